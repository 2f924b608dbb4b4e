// Windowed installations by the real program on a display of its own, its
// page answered by the page's autopilot: the parent sees itself as a plain
// user and elevates through the authorization command's and helper tool's
// doubles, the elevated child joins it over the pipes, and the run signs in,
// downloads and installs through the library double and launches the desktop
// client, also when the services around the installation fail.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testbed/fixtures/page_on_screen.h"
#include "testbed/fixtures/windowed_run_fixture.h"
#include "testbed/support/test_support.h"
#include "testbed/support/x_windows.h"

namespace {

using Strings = std::vector<std::string>;
using testbed::FirstMissingInOrder;
using testbed::LinesOf;

bool HasPrefixed(const Strings& list, const std::string& prefix) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& item) { return item.rfind(prefix, 0) == 0; });
}

bool AnyLine(const Strings& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

using testbed::Area;

class WindowedInstallTest : public ::testing::Test, protected testbed::WindowedRunFixture {
 protected:
  // The fields of the ingest events of a type and subtype the services
  // received.
  std::vector<Json::Value> IngestEvents(const std::string& type, const std::string& subtype) const {
    std::vector<Json::Value> found;
    for (const Json::Value& request : Requests()) {
      if (request["path"].asString() != "/ingest/")
        continue;
      const Json::Value body = testbed::ParseJson(request["body"].asString());
      for (const Json::Value& event : body["events"]) {
        if (event["data"]["event.type"].asString() == type &&
            event["data"]["event.subtype"].asString() == subtype)
          found.push_back(event["data"]);
      }
    }
    return found;
  }

  size_t RequestsTo(const std::string& method, const std::string& path) const {
    const std::vector<Json::Value> requests = Requests();
    return std::count_if(requests.begin(), requests.end(), [&](const Json::Value& request) {
      return request["method"].asString() == method && request["path"].asString() == path;
    });
  }
};

TEST_F(WindowedInstallTest, APlainUserParentElevatesSignsInInstallsAndLaunchesTheClient) {
  ASSERT_NO_FATAL_FAILURE(LayOut({.fromDiskImage = true}));
  const pid_t pid = Start();
  const int status = WaitForExit(pid);
  const std::string log = Log();
  ASSERT_EQ(status, 0) << testsupport::ReadFile(OutputPath()) << log;

  // The parent asked for rights once; the blessed helper tool started the
  // child, which joined over the pipes and ran the administrator's states.
  EXPECT_EQ(helper_.Argvs("prompt").size(), 1u);
  ASSERT_EQ(helper_.Events("launched").size(), 2u);
  const Json::Value child = helper_.Events("launched")[0]["argv"];
  ASSERT_TRUE(child.isArray() && child.size() >= 2) << child;
  EXPECT_EQ(child[0].asString(), program_);
  EXPECT_EQ(child[1].asString().rfind("--pipename=", 0), 0u) << child;
  const Strings parent = LinesOf(log, "Setup");
  const Strings admin = LinesOf(log, "Admin");
  for (const char* state : {"DOWNLOAD_TVD_APPLICATION_XML", "DOWNLOAD_AND_LOAD_QFX", "INSTALL_TVD",
                            "POST_TVD_INSTALL_ADMIN"}) {
    EXPECT_TRUE(AnyLine(admin, std::string("Performing operations for state: ") + state)) << state;
    EXPECT_FALSE(AnyLine(parent, std::string("Performing operations for state: ") + state))
        << state;
  }
  EXPECT_FALSE(AnyLine(admin, "Not admin and child process")) << log;

  // The page's road: the welcome page, the sign-in, whose page sent the view
  // back to the intercept origin with a device token, the notice, the main
  // page, the completion page and the client's launch. The page logs a message
  // when it gets it, later than the run sends it: the run's own states after a
  // message may come first (the child starts its download as the main page
  // is sent), so the two are in order only where the page's answer leads on.
  EXPECT_EQ(FirstMissingInOrder(
                log, {"messageFromNative: showWelcomeScreen",
                      "autopilot: showWelcomeScreen answered with welcomeContinue",
                      "Performing operations for state: START_SIGNIN_WORKFLOW",
                      "Performing operations for state: SIGNIN_COMPLETE",
                      "messageFromNative: showGDPRScreen", "messageFromNative: showMainScreen",
                      "messageFromNative: showInstallComplete",
                      "Performing operations for state: LAUNCH_VDD",
                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  // The run's road from the main page: the child's download and installation,
  // then the parent's completion page.
  EXPECT_EQ(
      FirstMissingInOrder(log, {"Performing operations for state: SHOW_MAIN_SCREEN",
                                "Performing operations for state: DOWNLOAD_TVD_APPLICATION_XML",
                                "Performing operations for state: INSTALL_TVD",
                                "Performing operations for state: POST_TVD_INSTALL_PARENT",
                                "messageFromNative: showInstallComplete"}),
      "")
      << log;
  EXPECT_EQ(RequestsTo("GET", "/qis/authorize/v1"), 1u);
  const std::vector<Json::Value> requests = Requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const Json::Value& request) {
    return request["path"].asString() == "/qis/token/v1" &&
           request["body"].asString().find("grant_type=device") != std::string::npos;
  }));
  // The notice is the console user's.
  const testsupport::FileFacts notice =
      testsupport::Inspect(root_ / "home/.local/share/Talvo/PII/com.talvo.pii.prefs");
  EXPECT_TRUE(notice.exists);
  EXPECT_EQ(notice.uid, 65534u);

  // The child downloaded the application description and the bootstrapper's
  // package, whose library it verified, loaded and ran.
  EXPECT_EQ(RequestsTo("GET", "/core/v1/applications"), 1u);
  EXPECT_GE(RequestsTo("GET", "/TalvoESD/RUVID/RUVID.zip"), 1u);
  EXPECT_NE(testsupport::ReadFile(root_ / "home/.local/state/Vandry/TVD/TalvoDownload/DLM.log")
                .find("RUVID"),
            std::string::npos);
  EXPECT_TRUE(AnyLine(admin, "QFX validation successful")) << log;
  EXPECT_TRUE(testsupport::Inspect(testbed::DesktopClientBundle(root_.path())).exists);

  // The progress the parent's page was sent rose to 100.
  std::vector<double> progress;
  for (const std::string& line : parent) {
    const std::string marker = "updateProgress Msg send with progress : ";
    const size_t at = line.find(marker);
    if (at != std::string::npos)
      progress.push_back(std::atof(line.c_str() + at + marker.size()));
  }
  ASSERT_FALSE(progress.empty()) << log;
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100.0);
  EXPECT_GE(testbed::CountOf(log, "messageFromNative: updateProgress"), progress.size());

  // The Install Helper authenticated the child's and the parent's clients.
  const std::vector<Json::Value> auths = installHelper_.Events("auth");
  ASSERT_FALSE(auths.empty());
  for (const Json::Value& auth : auths)
    EXPECT_TRUE(auth["tokenValid"].asBool() && auth["token2Valid"].asBool()) << auth;

  // The installed client was launched as the console user with its window's
  // place and a product-information file of its own it could read.
  ASSERT_TRUE(desktop_.WaitFor("inputXml"));
  const std::vector<Strings> starts = desktop_.Starts("client");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(HasPrefixed(starts[0], "--dims="));
  EXPECT_TRUE(HasPrefixed(starts[0], "--inputXmlPath="));
  const Json::Value inputXml = desktop_.Events("inputXml").at(0);
  EXPECT_TRUE(inputXml["readable"].asBool()) << inputXml;
  EXPECT_NE(inputXml["content"].asString().find("<product_info>"), std::string::npos);
  EXPECT_EQ(inputXml["path"].asString().rfind(root_ / "tmp/vandry-product-info-65534/", 0), 0u);
  EXPECT_EQ(desktop_.Events("started").at(0)["uid"].asInt(), 65534);

  // Nothing of the run outlives it but the helper tool, which stays up as the
  // system's daemon would, and the Install Helper, which waits for the
  // client's connection to the pipe it was last asked for (the client's
  // double does not make it).
  EXPECT_EQ(WaitForRunToBeGone({"HelperTool", "Talvo Installer"}), Strings{});

  // The run's copy from a temporary folder waited for it to end, detached the
  // disk image, deleted it and then its own copy.
  const std::string marker = "Copying App Successful at temp location ";
  const std::string cleanupLog = Log();
  const size_t copied = cleanupLog.find(marker);
  ASSERT_NE(copied, std::string::npos) << cleanupLog;
  const size_t start = copied + marker.size();
  const std::string copy = cleanupLog.substr(start, cleanupLog.find_first_of(" \n", start) - start);
  EXPECT_EQ(copy.rfind(root_ / "tmp/", 0), 0u) << copy;
  EXPECT_FALSE(testsupport::Inspect(copy).exists) << copy;
  EXPECT_EQ(ImageToolCalls(), "detach " + root_ / "Downloads/\n");
  EXPECT_FALSE(testsupport::Inspect(ImagePath()).exists);
  // Of the run's temporary files only the one it handed the client is left,
  // beside the pipe of the Install Helper's that waits for the client.
  const std::vector<Json::Value> pipes = installHelper_.Events("pipeMade");
  ASSERT_FALSE(pipes.empty());
  const std::string waiting = pipes.back()["pipe"].asString();
  Strings left = LeftInTheTemporaryFolder();
  std::sort(left.begin(), left.end());
  Strings expected = {waiting + "_IN", waiting + "_OUT", "vandry-product-info-65534"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// An installer for another product installs the desktop client, then has
// the desktop service install the product over the messaging library, and
// hands over to the client, started hidden, and ends. The client's word that
// its applications are loaded may come before the run's end or after it: the
// run does not wait for it here.
TEST_F(WindowedInstallTest, AnInstallerForAProductHasTheDesktopServiceInstallIt) {
  ASSERT_NO_FATAL_FAILURE(LayOut({.inAppProduct = "PHSP"}));
  const int status = WaitForExit(Start());
  const std::string log = Log();
  ASSERT_EQ(status, 0) << log;
  EXPECT_EQ(FirstMissingInOrder(log, {"Performing operations for state: POST_TVD_INSTALL_PARENT",
                                      "Performing operations for state: LAUNCH_TDS",
                                      "Performing operations for state: INSTALL_ASYNC_PRODUCT",
                                      "status from AppsBL : Completed",
                                      "Performing operations for state: POST_PRODUCT_INSTALL",
                                      "messageFromNative: showInstallComplete",
                                      "Performing operations for state: LAUNCH_VDD",
                                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  // The product's compatibility script, from the catalogue, admitted the
  // machine.
  EXPECT_NE(log.find("Script execution for checking system requirements has succeeded with "
                     "result: {\"checkResult\":\"success\"}"),
            std::string::npos)
      << log;
  // The service, started as the console user, took the parent's
  // registration for the product's statuses.
  const std::vector<Json::Value> started = desktop_.Events("started");
  ASSERT_FALSE(started.empty());
  for (const Json::Value& start : started)
    EXPECT_EQ(start["uid"].asInt(), 65534) << start;
  EXPECT_EQ(desktop_.Starts("service").size(), 1u);
  EXPECT_FALSE(bus_->Messages("trellan.SuiteMessage.tvdc.apps.registerForStatusMessages").empty());
  const std::vector<Strings> clients = desktop_.Starts("client");
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_TRUE(HasPrefixed(clients[0], "--showwindow=false"));
  EXPECT_TRUE(desktop_.WaitFor("appsLoadedSent"));
  // The service joined the pipe the parent had the Install Helper serve for
  // it, which the helper opened with SYNC.
  EXPECT_TRUE(desktop_.WaitFor("helperSync", 1, std::chrono::seconds(60)))
      << testsupport::ReadFile(records_.desktopPrograms);
}

// The library's download of the desktop client fails once: the child's
// error reaches the parent's page with a retry, the page's retry goes back to
// the child, whose library tries again, and the run succeeds.
TEST_F(WindowedInstallTest, ADownloadThatFailsOnceIsRetriedFromTheParentsPage) {
  std::string autopilot = testbed::kWindowedAutopilot;
  autopilot.replace(autopilot.rfind("}}"), 2,
                    R"(, "showErrorAlert": {"message": "retryClicked"}}})");
  ASSERT_NO_FATAL_FAILURE(LayOut({.autopilotJson = autopilot}));
  std::string script = testsupport::ReadFile(QfxScriptPath());
  script.insert(script.find('\n') + 1, "prompt 0 30 206\n");
  testsupport::WriteFile(QfxScriptPath(), script);

  const int status = WaitForExit(Start());
  const std::string log = Log();
  EXPECT_EQ(status, 0) << log;
  EXPECT_TRUE(AnyLine(LinesOf(log, "Setup"), "messageFromNative: showErrorAlert")) << log;
  EXPECT_EQ(testbed::CountOf(log, "messageFromNative: showErrorAlert"), 1u);
  const Strings steps = {"Performing operations for state: INSTALL_TVD",
                         "messageFromNative: showErrorAlert",
                         "autopilot: showErrorAlert answered with retryClicked",
                         "Forwarding retryClicked to the elevated process",
                         "Executing UI action: 3",
                         "Performing operations for state: POST_TVD_INSTALL_ADMIN",
                         "Performing operations for state: LAUNCH_VDD"};
  EXPECT_EQ(FirstMissingInOrder(log, steps), "") << log;
  EXPECT_EQ(desktop_.Starts("client").size(), 1u);

  // The user's retry is told to the services with the error it answered:
  // its code and what its dialog said.
  const std::vector<Json::Value> retries = IngestEvents("click", "retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0]["event.error_code"].asString(), "206") << retries[0];
  EXPECT_EQ(retries[0]["event.error_desc"].asString().rfind("vdq.error.", 0), 0u) << retries[0];
}

// The services around the installation fail (the feature flags, the
// survey's questions and the onboarding content answer 500): none of them is
// the installation's, so the run installs and launches the desktop client
// as ever, with no error shown.
TEST_F(WindowedInstallTest, ServicesAroundTheInstallationThatFailLeaveItAsItWas) {
  ASSERT_NO_FATAL_FAILURE(LayOut({.editServices = [](Json::Value& scenario) {
    testbed::EditRoutes("feature_service",
                        [](Json::Value& route) { route["status"] = 500; })(scenario);
    testbed::EditRoutes("content_service", [](Json::Value& route) {
      for (const char* reply : {"onboarding", "questionnaire", "answers"})
        route[reply]["status"] = 500;
    })(scenario);
  }}));

  const int status = WaitForExit(Start());
  const std::string log = Log();
  EXPECT_EQ(status, 0) << Diagnosis();
  EXPECT_EQ(FirstMissingInOrder(
                log, {"ZWS get response Failed 500", "Performing operations for state: INSTALL_TVD",
                      "Performing operations for state: LAUNCH_VDD"}),
            "")
      << log;
  EXPECT_EQ(log.find("messageFromNative: showErrorAlert"), std::string::npos) << log;
  EXPECT_TRUE(testsupport::Inspect(testbed::DesktopClientBundle(root_.path())).exists);
  EXPECT_EQ(desktop_.Starts("client").size(), 1u);
}

// The user's view of a windowed run, looked at and clicked through the
// display: while the installation runs (the library double holds it) the
// screen shows the progress bar, and the survey that came meanwhile below
// it; the user's click on the survey's Continue closes the survey, and the
// progress stays in view until the installation goes on to its end.
TEST_F(WindowedInstallTest, TheProgressIsInViewWhileTheInstallationRunsAndTheUserAnswersTheSurvey) {
  ASSERT_NO_FATAL_FAILURE(LayOut(
      {.editServices = testbed::EditRoutes("content_service", [](Json::Value& route) {
         route["questionnaire"]["body"] = R"({"questions":[{"question":"What brings you here?"}]})";
       })}));
  const std::string go = root_ / "testbed/install-go";
  std::string script = testsupport::ReadFile(QfxScriptPath());
  script.insert(script.find('\n') + 1, "hold " + go + "\n");
  testsupport::WriteFile(QfxScriptPath(), script);
  const pid_t pid = Start();
  ASSERT_TRUE(WaitForLog("messageFromNative: loadSurvey")) << Diagnosis();
  // The survey can come before the elevated child reaches the install (its
  // download may still run): the screen is looked at once the install runs,
  // held by the library until the test lets it go.
  ASSERT_TRUE(WaitForLog("Performing operations for state: INSTALL_TVD")) << Diagnosis();

  // The engine paints a moment after the page changed: the screen is looked
  // at until it shows what is awaited. The last look is kept as a PNG file in
  // $VANDRY_TEST_SCREENSHOTS, when set, for a person to look at.
  const char* folder = std::getenv("VANDRY_TEST_SCREENSHOTS");
  auto keep = [&](const testsupport::Screen& screen, const std::string& name) {
    if (folder)
      testsupport::SavePng(screen, std::string(folder) + "/" + name + ".png");
  };
  testsupport::Screen screen;
  std::optional<Area> bar, button;
  const bool surveyShown = testsupport::WaitUntil(
      [&] {
        screen = testsupport::CaptureScreen(display_.name());
        bar = testbed::ProgressTrack(screen);
        button = testbed::PrimaryButton(screen);
        return bar && button && button->y > bar->y;
      },
      std::chrono::seconds(120));
  keep(screen, "install-with-survey");
  ASSERT_TRUE(surveyShown) << "bar " << bar.has_value() << ", button " << button.has_value() << "\n"
                           << Diagnosis();

  ASSERT_TRUE(testsupport::ClickAt(display_.name(), button->centerX(), button->centerY()));
  ASSERT_TRUE(WaitForLog("Set Survey State 4")) << Diagnosis();
  const bool surveyClosed = testsupport::WaitUntil(
      [&] {
        screen = testsupport::CaptureScreen(display_.name());
        return testbed::ProgressTrack(screen) && !testbed::PrimaryButton(screen);
      },
      std::chrono::seconds(120));
  keep(screen, "install-after-survey");
  EXPECT_TRUE(surveyClosed);

  testsupport::WriteFile(go, "");
  const int status = WaitForExit(pid);
  EXPECT_EQ(status, 0) << Log();
}

// The whole road as a user takes it, every page clicked with the pointer on
// the screen and nothing answered by the autopilot: the welcome page's
// Continue elevates and signs in, the notice's Continue goes on to the
// installation, and the completion page's Open launches the client.
TEST_F(WindowedInstallTest, AUserWhoClicksThroughEveryPageHasTheClientInstalledAndOpened) {
  ASSERT_NO_FATAL_FAILURE(LayOut({.autopilotJson = R"({"answers": {}})"}));
  const pid_t pid = Start();
  ASSERT_NO_FATAL_FAILURE(ClickWhenShown("showWelcomeScreen", 1, "welcome", testbed::ThePrimary));
  ASSERT_NO_FATAL_FAILURE(ClickWhenShown("showGDPRScreen", 1, "notice", testbed::ThePrimary));
  // The main page can show the survey's Continue; the completion page has no
  // progress bar.
  ASSERT_NO_FATAL_FAILURE(ClickWhenShown(
      "showInstallComplete", 1, "complete",
      [](const testsupport::Screen& screen, const Area& primary) -> std::optional<Area> {
        if (testbed::ProgressTrack(screen))
          return std::nullopt;
        return primary;
      }));

  const int status = WaitForExit(pid);
  const std::string log = Log();
  EXPECT_EQ(status, 0) << Diagnosis();
  EXPECT_EQ(FirstMissingInOrder(
                log, {"messageFromNative: showWelcomeScreen",
                      "Performing operations for state: START_SIGNIN_WORKFLOW",
                      "messageFromNative: showGDPRScreen", "messageFromNative: showMainScreen",
                      "Performing operations for state: INSTALL_TVD",
                      "messageFromNative: showInstallComplete",
                      "Performing operations for state: LAUNCH_VDD",
                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  EXPECT_EQ(log.find("autopilot: showWelcomeScreen answered"), std::string::npos) << log;
  EXPECT_TRUE(testsupport::Inspect(testbed::DesktopClientBundle(root_.path())).exists);
  EXPECT_EQ(desktop_.Starts("client").size(), 1u);
}

// The page's answers that quit at the welcome page: its Quit button, or
// nothing there (the test closes the window instead), then yes to the quit's
// confirmation.
constexpr char kQuitAtWelcome[] = R"({"delayMs": 100,
 "answers": {"showWelcomeScreen": {"message": "cancelButtonClicked"},
             "showQuitConfirmation": {"message": "quitConfirmationYesClicked",
                                      "data": {"feedback": "", "lctConsentValue": false}}}})";
constexpr char kConfirmQuit[] = R"({"delayMs": 100,
 "answers": {"showQuitConfirmation": {"message": "quitConfirmationYesClicked",
                                      "data": {"feedback": "", "lctConsentValue": false}}}})";

class WindowedQuitTest : public WindowedInstallTest, public ::testing::WithParamInterface<bool> {};

// A quit before anything went wrong still asks (the run could be retried),
// and the confirmed quit ends the run through its terminating state with the
// user's quit code, before any elevation.
TEST_P(WindowedQuitTest, AQuitFromTheWelcomePageIsConfirmedAndEndsTheRunWith215) {
  const bool closeWindow = GetParam();
  ASSERT_NO_FATAL_FAILURE(LayOut({.autopilotJson = closeWindow ? kConfirmQuit : kQuitAtWelcome}));
  const pid_t pid = Start();
  if (closeWindow) {
    ASSERT_TRUE(WaitForLog("messageFromNative: showWelcomeScreen")) << Log();
    ASSERT_TRUE(testsupport::CloseWindowsOf(display_.name(), pid));
    ASSERT_TRUE(WaitForLog("messageFromNative: showQuitConfirmation")) << Diagnosis();
  }
  const int status = WaitForExit(pid);
  const std::string log = Log();
  EXPECT_EQ(status, 215) << log;
  EXPECT_EQ(FirstMissingInOrder(log, {"messageFromNative: showWelcomeScreen",
                                      "messageFromNative: showQuitConfirmation",
                                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  EXPECT_EQ(testbed::CountOf(log, "messageFromNative: showQuitConfirmation"), 1u);
  EXPECT_EQ(log.find("received: ending the run"), std::string::npos);
  EXPECT_TRUE(helper_.Argvs("prompt").empty());
  EXPECT_EQ(WaitForRunToBeGone({}), Strings{});
}

INSTANTIATE_TEST_SUITE_P(PageOrWindow, WindowedQuitTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ClosingTheWindow" : "ThePagesQuitButton";
                         });

}  // namespace
