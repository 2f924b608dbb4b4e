// Windowed runs by the real program that fail or are ended, on a display of
// their own, their page clicked as a user clicks it (the autopilot clicks the
// page's own buttons; one dialog's are clicked with the pointer). Every way the
// sign-in page can fail to load ends in the network-error dialog, never in a
// window left blank, and the user's quit from that dialog ends the run with the
// quit's code; so does a package-install library the download network will not
// serve, from its retry dialog, whose Retry brings the dialog back while the
// network still refuses; a library that fails the installation, from its dialog
// with Quit alone; a system older than the installer runs on, from the dialog
// of the first check; a product whose compatibility script blocks the machine,
// from the dialog that names the failure; a desktop client's description the
// package service will not give or that does not parse, from the dialog that
// says so; a product the desktop service fails to install, from the dialog that
// says why in words; and a desktop service that dies while it installs the
// product, from the no-progress dialog once its time to answer is out. A
// cancelled administrator prompt leaves the user on the welcome page. A quit
// the user confirms while the library downloads, or a signal that ends the
// parent or the elevated child then, stops the download and removes what it
// got; a download that meets a full disk is retried from its dialog once the
// user has made room, and the run installs; a read-only temporary folder, which
// holds the pipes to the elevated child, ends the run in the error dialog
// before any prompt. While the library installs: a quit the user confirms stops
// it at its next step, and one the user takes back lets it go on to its end; an
// elevated child that dies ends the parent's run in the error dialog, not in a
// page that waits for it forever; a parent ended by a signal leaves its child
// to finish the installation it is in and end; a child ended by one ends the
// run as a confirmed quit does. And the test workflow, which runs every state
// in one process, signs in without waiting out its time-outs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "nelvoutils/run_folders.h"
#include "platform/unique_fd.h"
#include "testbed/fixtures/installer_scenario.h"
#include "testbed/fixtures/package_fixture.h"
#include "testbed/fixtures/page_on_screen.h"
#include "testbed/fixtures/windowed_run_fixture.h"
#include "testbed/server/test_server.h"
#include "testbed/support/own_mounts.h"
#include "testbed/support/test_support.h"
#include "testbed/support/x_windows.h"

namespace {

using Strings = std::vector<std::string>;
using testbed::FirstMissingInOrder;

// The page's answers: on from the welcome page, then the error dialog's Quit
// and the quit confirmation's Quit, clicked.
constexpr char kQuitFromTheErrorDialog[] = R"({"delayMs": 100,
 "answers": {"showWelcomeScreen": {"message": "welcomeContinue"},
             "showErrorAlert": {"click": "errorSecondary"},
             "showQuitConfirmation": {"click": "quitYes"}}})";

// A socket on 127.0.0.1 that is bound and never listens (a connection is
// refused), or listens and never accepts (a connection is taken and nothing
// ever answers); its port.
std::pair<platform::UniqueFd, int> LoopbackSocket(bool listening) {
  platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  if (listening) {
    EXPECT_EQ(listen(socket.get(), 16), 0);
  }
  return {std::move(socket), ntohs(address.sin_port)};
}

// The first file named `name` under `folder`, or "" (the folder may change
// while it is read).
std::string FileUnder(const std::string& folder, const std::string& name) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator entry(folder, error), end;
       !error && entry != end; entry.increment(error)) {
    if (entry->path().filename() == name)
      return entry->path();
  }
  return "";
}

struct Fault {
  friend void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }
  const char* name;
  // The sign-in page's load fails so: the URL error, or the answer's status.
  int code;
  // The time scale of the run (the view's time-out is half a minute).
  const char* timeScale = "1";
};

class SignInFailureTest : public ::testing::TestWithParam<Fault>,
                          protected testbed::WindowedRunFixture {};

TEST_P(SignInFailureTest, EndsInTheNetworkErrorDialogWhoseQuitEndsTheRunWith215) {
  const Fault fault = GetParam();
  auto [refusing, refusedPort] = LoopbackSocket(false);
  auto [silent, silentPort] = LoopbackSocket(true);
  testbed::TestServer plain;  // speaks no TLS
  plain.Start();
  Options options{.autopilotJson = kQuitFromTheErrorDialog};
  switch (fault.code) {
    case 500:
      options.editServices = testbed::EditRoutes("identity", [](Json::Value& route) {
        Json::Value down;
        down["status"] = 500;
        down["body"] = R"({"error": "down"})";
        down["times"] = 0;
        route["answers"]["/qis/authorize/v1"].append(down);
      });
      break;
    case -1004:
      options.identityOrigin = "https://127.0.0.1:" + std::to_string(refusedPort);
      break;
    case -1003:
      // A label over 63 bytes is no DNS name: the resolver fails it without a
      // query leaving the machine.
      options.identityOrigin = "https://" + std::string(64, 'a') + ".test";
      break;
    case -1200:
      options.identityOrigin = "https://127.0.0.1:" + std::to_string(plain.port());
      break;
    case -1001:
      options.identityOrigin = "https://127.0.0.1:" + std::to_string(silentPort);
      break;
  }
  ASSERT_NO_FATAL_FAILURE(LayOut(options));
  timeScale_ = fault.timeScale;
  const int status = WaitForExit(Start());
  const std::string log = Log();

  // The user quit from the dialog: the quit's code, whatever was up.
  EXPECT_EQ(status, 215) << Diagnosis();
  // The sign-in page's load failed four times (three tries again), each
  // once, then the dialog told the user that the servers cannot be reached,
  // and the quit ended the run: nothing was raised behind or after it.
  const std::string failed = "Error in qis html type: ";
  EXPECT_EQ(testbed::CountOf(log, failed), 4u) << log;
  EXPECT_EQ(testbed::CountOf(log, " code:" + std::to_string(fault.code) + "\n"), 4u) << log;
  EXPECT_EQ(FirstMissingInOrder(
                log, {"Performing operations for state: START_SIGNIN_WORKFLOW", failed, failed,
                      failed, failed, "messageFromNative: showErrorAlert",
                      // The display code after "Error code:" is masked in the log.
                      "autopilot: showErrorAlert shows: Servers unreachable The installer cannot "
                      "reach its servers. Error code: ",
                      "Check your firewall settings Turn off antivirus software for a moment Quit "
                      "Retry",
                      "autopilot: showErrorAlert answered by clicking errorSecondary (Quit)",
                      "messageFromNative: showQuitConfirmation",
                      "autopilot: showQuitConfirmation answered by clicking quitYes (Quit)",
                      "Executing UI action: 6", "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  EXPECT_EQ(testbed::CountOf(log, "messageFromNative: showErrorAlert"), 1u) << log;
  EXPECT_EQ(testbed::CountOf(log, "messageFromNative: showProxyAlert"), 0u) << log;
  EXPECT_EQ(testbed::CountOf(log, "messageFromNative: showPELKScreen"), 0u) << log;
  EXPECT_EQ(log.find("raised after the run ended"), std::string::npos) << log;

  // The load-error event reached the ingest service with the failure's code.
  bool loadErrorSent = false;
  for (const Json::Value& request : Requests()) {
    const std::string body = request["body"].asString();
    loadErrorSent = loadErrorSent || (body.find("qisHtmlLoadError") != std::string::npos &&
                                      body.find(std::to_string(fault.code)) != std::string::npos);
  }
  EXPECT_TRUE(loadErrorSent);

  // Nothing of the run is left: no sign-in, no client, no process but the
  // helper tool.
  EXPECT_EQ(log.find("Inside _storeDeviceToken"), std::string::npos);
  ExpectNothingInstalledOrLeftRunning();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SignInFailureTest,
    ::testing::Values(Fault{"AnErrorAnswer", 500}, Fault{"ARefusedConnection", -1004},
                      Fault{"AnUnresolvableHost", -1003}, Fault{"ATlsFailure", -1200},
                      // Four loads each wait out the view's time-out: 10 s
                      // each, far above a load that has work to do.
                      Fault{"AServerThatNeverAnswers", -1001, "0.34"}),
    [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

// The page's answers of a run that goes on to its installation and then
// meets an error with no retry: the dialog's only button, Quit, clicked.
constexpr char kOnToTheInstallThenQuit[] = R"({"delayMs": 100,
 "answers": {"showWelcomeScreen": {"message": "welcomeContinue"},
             "showGDPRScreen": {"message": "gdprConfirmed"},
             "showErrorAlert": {"click": "errorPrimary"}}})";

// The page's answers of a run that goes on to its installation and then
// meets an error it may retry: the dialog's Quit, then the confirmation's.
constexpr char kOnToTheInstallThenQuitAndConfirm[] = R"({"delayMs": 100,
 "answers": {"showWelcomeScreen": {"message": "welcomeContinue"},
             "showGDPRScreen": {"message": "gdprConfirmed"},
             "showErrorAlert": {"click": "errorSecondary"},
             "showQuitConfirmation": {"click": "quitYes"}}})";

// Runs that reach the library's installation of the desktop client, held
// there until the test lets it go on.
class DuringTheInstallTest : public ::testing::Test, protected testbed::WindowedRunFixture {
 protected:
  // Lays the run out with the page's answers `autopilot`, starts it and waits
  // until its elevated child (child_) installs, the library held after its
  // first record until the file go() names exists, then handing `next` (a
  // line of its script) before the rest.
  void StartHeldAtTheInstall(const char* autopilot, const std::string& next = "") {
    ASSERT_NO_FATAL_FAILURE(LayOut({.autopilotJson = autopilot}));
    std::string script = testsupport::ReadFile(QfxScriptPath());
    script.insert(script.find('\n') + 1, "hold " + go() + "\n" + next);
    testsupport::WriteFile(QfxScriptPath(), script);
    parent_ = Start();
    ASSERT_TRUE(WaitForLog("Performing operations for state: INSTALL_TVD")) << Diagnosis();
    child_ = ElevatedChild(parent_);
    ASSERT_GT(child_, 0) << Diagnosis();
  }
  std::string go() const { return root_ / "testbed/install-go"; }

  // Waits until the elevated child's lines of the transcript hold `text`.
  bool WaitForChildLine(const std::string& text) const {
    return testsupport::WaitUntil([&] {
      const Strings lines = testbed::LinesOf(Log(), "Admin");
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
      });
    });
  }

  pid_t parent_ = -1;
  pid_t child_ = -1;
};

// The elevated child is killed (a crash, or the system ending it) while the
// library installs the desktop client: the parent, whose page waits on the
// child's progress, learns it from the closed pipe, tells the user the
// installation cannot go on, and the dialog's Quit, which acts in the parent
// (the child it would once have gone to is gone), ends the run with the
// quit's code. Nothing is left installed or started, and no process of the
// run is left but the helper tool.
TEST_F(DuringTheInstallTest, AChildThatDiesEndsTheParentsRunInTheErrorDialog) {
  ASSERT_NO_FATAL_FAILURE(StartHeldAtTheInstall(kOnToTheInstallThenQuit));
  ASSERT_EQ(kill(child_, SIGKILL), 0);

  const int status = WaitForExit(parent_);
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  EXPECT_EQ(FirstMissingInOrder(log, {"Performing operations for state: INSTALL_TVD",
                                      "Admin only state and otherProcessNotActive",
                                      "messageFromNative: showErrorAlert",
                                      "autopilot: showErrorAlert answered by clicking errorPrimary",
                                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  EXPECT_EQ(testbed::CountOf(log, "messageFromNative: showErrorAlert"), 1u) << log;
  EXPECT_EQ(log.find("raised after the run ended"), std::string::npos) << log;
  // A child killed outright cannot remove its run folders: they are marked as
  // its own, and the next run of its user removes them, as here.
  EXPECT_NE(NelvoUtils::RemoveAbandonedRunFolders(root_ / "tmp"), std::vector<std::string>{});
  ExpectNothingInstalledOrLeftRunning();
}

// The elevated child is asked to end by a signal (an administrator's kill,
// the system going down) while the library installs: it ends the run as a
// confirmed quit does: the library stops at its next step, and both
// processes end with the quit's code, nothing installed or left running but
// the helper tool.
TEST_F(DuringTheInstallTest, ASignalToTheChildEndsTheRunAsAConfirmedQuitDoes) {
  ASSERT_NO_FATAL_FAILURE(StartHeldAtTheInstall(kOnToTheInstallThenQuit, "record 5 50 0 0\n"));
  ASSERT_EQ(kill(child_, SIGTERM), 0);
  ASSERT_TRUE(WaitForChildLine("Executing UI action: 6")) << Diagnosis();
  testsupport::WriteFile(go(), "");

  const int status = WaitForExit(parent_);
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  // The child's own road, as a confirmed quit's.
  std::string child;
  for (const std::string& line : testbed::LinesOf(log, "Admin"))
    child += line + "\n";
  EXPECT_EQ(
      FirstMissingInOrder(child, {"Signal 15 received: ending the run", "Executing UI action: 6",
                                  "Installation of TVD is cancelled",
                                  "Performing operations for state: TERMINATE_ZEQ"}),
      "")
      << log;
  EXPECT_EQ(testbed::CountOf(log, "messageFromNative: showErrorAlert"), 0u) << log;
  ExpectNothingInstalledOrLeftRunning();
}

// The parent is ended by a signal (the user's session ends) while its
// elevated child installs: the parent ends with the signal's failure; the
// child, which lost its parent, lets the library finish the installation it
// is in (stopping it midway could leave half a client) and then ends, with
// no process of the run left but the helper tool, no client started and
// nothing left in the temporary folder.
TEST_F(DuringTheInstallTest, AParentEndedBySignalLeavesTheChildToFinishAndEnd) {
  ASSERT_NO_FATAL_FAILURE(StartHeldAtTheInstall(kOnToTheInstallThenQuit));
  ASSERT_EQ(kill(parent_, SIGTERM), 0);

  const int status = WaitForExit(parent_);
  const std::string log = Log();
  EXPECT_NE(status, 0) << Diagnosis();
  EXPECT_NE(log.find("Signal 15 received: ending the run"), std::string::npos) << log;
  // The child saw its parent go, and is still installing.
  ASSERT_TRUE(WaitForChildLine("Error CB_PktID_Terminate")) << Diagnosis();
  EXPECT_EQ(kill(child_, 0), 0);

  testsupport::WriteFile(go(), "");
  EXPECT_EQ(WaitForRunToBeGone({"HelperTool"}), Strings{}) << Diagnosis();
  EXPECT_TRUE(testsupport::Inspect(testbed::DesktopClientBundle(root_.path())).exists);
  EXPECT_TRUE(desktop_.Starts("client").empty());
  EXPECT_EQ(LeftInTheTemporaryFolder(), Strings{});
}

// The user closes the window while the library installs: the quit's
// confirmation comes from the elevated child, which runs the install, and
// the user's yes reaches the library at its next step, which it stops there;
// both processes end with the quit's code, no client is left installed or
// started and no process of the run is left but the helper tool.
TEST_F(DuringTheInstallTest, AQuitConfirmedWhileTheLibraryInstallsStopsItAtItsNextStep) {
  // The library's next step after the hold: an install phase, whose record
  // the library waits to have answered (progress reports are not).
  ASSERT_NO_FATAL_FAILURE(
      StartHeldAtTheInstall(kOnToTheInstallThenQuitAndConfirm, "record 5 50 0 0\n"));
  ASSERT_TRUE(testsupport::CloseWindowsOf(display_.name(), parent_));
  ASSERT_TRUE(WaitForChildLine("Executing UI action: 6")) << Diagnosis();
  testsupport::WriteFile(go(), "");

  const int status = WaitForExit(parent_);
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  EXPECT_EQ(FirstMissingInOrder(
                log, {"Forwarding cancelButtonClicked to the elevated process",
                      "messageFromNative: showQuitConfirmation",
                      "autopilot: showQuitConfirmation answered by clicking quitYes (Quit)",
                      "Forwarding quitConfirmationYesClicked to the elevated process",
                      "Installation of TVD is cancelled",
                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  EXPECT_EQ(testbed::CountOf(log, "messageFromNative: showErrorAlert"), 0u) << log;
  ExpectNothingInstalledOrLeftRunning();
}

// The user closes the window while the library installs, then takes the quit
// back: the confirmation's Continue, clicked with the pointer on the screen,
// reaches the elevated child, whose library goes on past its next step; the
// run installs and launches the desktop client and ends with success.
TEST_F(DuringTheInstallTest, AQuitTakenBackLetsTheInstallationGoOnToItsEnd) {
  ASSERT_NO_FATAL_FAILURE(StartHeldAtTheInstall(testbed::kWindowedAutopilot, "record 5 50 0 0\n"));
  ASSERT_TRUE(testsupport::CloseWindowsOf(display_.name(), parent_));
  ASSERT_TRUE(WaitForLog("messageFromNative: showQuitConfirmation")) << Diagnosis();
  const std::optional<testbed::Area> keepOn =
      testbed::WaitForButton(display_.name(), testbed::SecondaryButtonLeftOf);
  ASSERT_TRUE(keepOn) << Diagnosis();
  ASSERT_TRUE(testsupport::ClickAt(display_.name(), keepOn->centerX(), keepOn->centerY()));
  // The child has the user's word (its UI action 7, go on) before the
  // library takes its next step.
  ASSERT_TRUE(WaitForChildLine("Executing UI action: 7")) << Diagnosis();
  testsupport::WriteFile(go(), "");

  const int status = WaitForExit(parent_);
  const std::string log = Log();
  EXPECT_EQ(status, 0) << Diagnosis();
  EXPECT_EQ(
      FirstMissingInOrder(log, {"Forwarding cancelButtonClicked to the elevated process",
                                "messageFromNative: showQuitConfirmation",
                                "Forwarding quitConfirmationNoClicked to the elevated process",
                                "Performing operations for state: POST_TVD_INSTALL_ADMIN",
                                "Performing operations for state: LAUNCH_VDD",
                                "Performing operations for state: TERMINATE_ZEQ"}),
      "")
      << log;
  EXPECT_EQ(testbed::CountOf(log, "messageFromNative: showQuitConfirmation"), 1u) << log;
  EXPECT_EQ(log.find("Installation of TVD is cancelled"), std::string::npos) << log;
  EXPECT_TRUE(testsupport::Inspect(testbed::DesktopClientBundle(root_.path())).exists);
  EXPECT_EQ(desktop_.Starts("client").size(), 1u);
}

class DownloadFailureTest : public ::testing::Test, protected testbed::WindowedRunFixture {};

// The download network will not serve the package-install library (its
// manifest answers 503 however often the engine asks again): the elevated
// child's download gives up with an error the user may retry, its dialog
// comes up on the parent's page, and the user's confirmed Quit ends both
// processes with the quit's code, nothing installed and nothing left but the
// helper tool.
TEST_F(DownloadFailureTest, ALibraryTheNetworkWillNotServeEndsInTheRetryDialogWhoseQuitEndsTheRun) {
  ASSERT_NO_FATAL_FAILURE(
      LayOut({.autopilotJson = kOnToTheInstallThenQuitAndConfirm,
              .editServices = testbed::EditRoutes("download_network", [](Json::Value& route) {
                route["packages"][0]["manifest_status"] = 503;
              })}));
  // The engine's tries again take most of a minute at full time.
  timeScale_ = "0.1";
  const int status = WaitForExit(Start());
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  EXPECT_EQ(FirstMissingInOrder(
                log, {"Performing operations for state: DOWNLOAD_AND_LOAD_QFX",
                      "A user retryable error has occured while downloading the file. errotType = "
                      "-40 extendedErrorCode = 503",
                      "messageFromNative: showErrorAlert",
                      "autopilot: showErrorAlert shows: The installation could not continue The "
                      "download could not be completed.",
                      "Quit Retry",
                      "autopilot: showErrorAlert answered by clicking errorSecondary (Quit)",
                      "messageFromNative: showQuitConfirmation",
                      "autopilot: showQuitConfirmation answered by clicking quitYes (Quit)",
                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  EXPECT_EQ(testbed::CountOf(log, "messageFromNative: showErrorAlert"), 1u) << log;
  ExpectNothingInstalledOrLeftRunning();
}

// The same dialog as the user meets it, clicked with the pointer on the
// screen: its Retry asks the child to try again, whose download meets the
// same answer and brings the dialog back; its Quit, then the quit
// confirmation's, end the run with the quit's code.
TEST_F(DownloadFailureTest, ItsButtonsClickedOnTheScreenRetryThenQuit) {
  ASSERT_NO_FATAL_FAILURE(
      LayOut({.autopilotJson = R"({"delayMs": 100,
 "answers": {"showWelcomeScreen": {"message": "welcomeContinue"},
             "showGDPRScreen": {"message": "gdprConfirmed"}}})",
              .editServices = testbed::EditRoutes("download_network", [](Json::Value& route) {
                route["packages"][0]["manifest_status"] = 503;
              })}));
  timeScale_ = "0.1";
  const pid_t pid = Start();

  // The dialogs that follow one another here differ in height, so their
  // buttons lie apart (as ClickWhenShown needs).
  ASSERT_NO_FATAL_FAILURE(ClickWhenShown("showErrorAlert", 1, "error-retry", testbed::ThePrimary));
  ASSERT_NO_FATAL_FAILURE(
      ClickWhenShown("showErrorAlert", 2, "error-quit", testbed::SecondaryButtonLeftOf));
  ASSERT_NO_FATAL_FAILURE(
      ClickWhenShown("showQuitConfirmation", 1, "quit-yes", testbed::ThePrimary));

  const int status = WaitForExit(pid);
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  EXPECT_EQ(FirstMissingInOrder(log, {"messageFromNative: showErrorAlert",
                                      "Forwarding retryClicked to the elevated process",
                                      "messageFromNative: showErrorAlert",
                                      "messageFromNative: showQuitConfirmation",
                                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  // The child tried again at the user's word, and met the same answer.
  EXPECT_EQ(testbed::CountOf(log,
                             "A user retryable error has occured while downloading the "
                             "file. errotType = -40 extendedErrorCode = 503"),
            2u)
      << log;
  EXPECT_EQ(testbed::CountOf(log, "messageFromNative: showErrorAlert"), 2u) << log;
  EXPECT_EQ(log.find("answered by clicking"), std::string::npos) << log;
  ExpectNothingInstalledOrLeftRunning();
}

// Runs that end in the log collection: the library's download fails (its
// manifest answers 503), the feature service switches the collection on, and
// the download network serves the maker's log collector (its double), which
// keeps a record of what it saw.
class LogCollectionTest : public DownloadFailureTest {
 protected:
  // Lays the run out with the page answered on to the failed download and
  // the quit confirmed (with the consent as it comes), and with `answers`
  // besides; the tool, signed by `signer`, is given `toolScenario` lines
  // besides its record and logs folder.
  void LayOutWithTheCollector(
      const std::string& answers, const std::string& toolScenario = "",
      testbed::LctContentOptions::Signer signer = testbed::LctContentOptions::Signer::kMaker) {
    // The tool's package and, written as the tool's user, its record.
    ASSERT_TRUE(std::filesystem::create_directories(tool()));
    ASSERT_EQ(chmod(tool().c_str(), 0777), 0);
    testbed::MakeLctContent(tool() + "/content",
                            {.signer = signer,
                             .scenario = "record=" + record() + "\nlogs=" +
                                         root_ / "home/.local/state/LCT\n" + toolScenario});
    ASSERT_NO_FATAL_FAILURE(LayOut(
        {.autopilotJson = R"({"delayMs": 100,
 "answers": {"showWelcomeScreen": {"message": "welcomeContinue"},
             "showGDPRScreen": {"message": "gdprConfirmed"},
             "showErrorAlert": {"click": "errorSecondary"},
             "showQuitConfirmation": {"click": "quitYes"})" +
                          (answers.empty() ? "" : ",\n" + answers) + "}}",
         .editServices = [&](Json::Value& scenario) {
           testbed::EditRoutes("download_network", [&](Json::Value& route) {
             route["packages"][0]["manifest_status"] = 503;
             Json::Value collector;
             collector["name"] = "DUZIV";
             collector["source"] = tool() + "/content";
             route["packages"].append(collector);
           })(scenario);
           testbed::EditRoutes("feature_service", [](Json::Value& route) {
             route["body"] =
                 R"(<feature-response><feature-entry id="com.talvo.vdq.fg.feature.enableLct" )"
                 R"(state="ENABLED"><data>{"errorCodeList":"P206"}</data></feature-entry>)"
                 R"(</feature-response>)";
           })(scenario);
         }}));
    timeScale_ = "0.1";  // the download's retries of the library's manifest
  }
  std::string tool() const { return root_ / "lct"; }
  std::string record() const { return tool() + "/record"; }

  // The data of the collection's report (its "Log Collection" event of
  // subtype "log") the ingest service got; null when none came.
  Json::Value CollectionReport() const {
    for (const Json::Value& request : Requests()) {
      const Json::Value body = testbed::ParseJson(request["body"].asString());
      for (const Json::Value& event : body["events"]) {
        const Json::Value& data = event["data"];
        if (data["event.subcategory"] == "Log Collection" && data["event.subtype"] == "log")
          return data;
      }
    }
    return Json::Value();
  }
};

// The user quits after the download failed and lets the run send its logs
// (the confirmation's consent, checked as it comes): the parent downloads the
// maker's log collector, checks its signature and runs it with a token file
// only the tool's user reads, shows the collection's end, and the user's Quit
// there ends the run with the quit's code. The token reaches no log, and
// nothing is left installed, running or in the temporary folder.
TEST_F(LogCollectionTest, AQuitWithTheLogsSentRunsTheCollectorThenEnds) {
  ASSERT_NO_FATAL_FAILURE(LayOutWithTheCollector(""));
  const pid_t pid = Start();
  // The collection's end, as the user sees it: its Quit is the screen's one
  // button. The screen can lag behind the page by a dialog or two, whose
  // primary buttons have a secondary one beside them.
  ASSERT_NO_FATAL_FAILURE(ClickWhenShown(
      "showLCTComplete", 1, "lct-quit",
      [](const testsupport::Screen& screen, const testbed::Area& primary) {
        return testbed::SecondaryButtonLeftOf(screen, primary) ? std::nullopt
                                                               : std::optional(primary);
      }));

  const int status = WaitForExit(pid);
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  EXPECT_EQ(
      FirstMissingInOrder(
          log,
          {"autopilot: showQuitConfirmation answered by clicking quitYes (Quit)",
           "Inside startLctWorkflow, LCT workflow started.", "messageFromNative: showLCTProgress",
           "Inside downloadLCT, LCT validation successful",
           "Inside launchLCTBinary, LCT launched successfully",
           "messageFromNative: showLCTComplete", "Performing operations for state: TERMINATE_ZEQ"}),
      "")
      << log;
  // The tool got its command line, read its configuration and a token file
  // only its user could read, which went with the run's temporary folder.
  const std::string seen = testsupport::ReadFile(record());
  for (const char* line : {"arg sourceApp=LCA\n", "arg hostName=VDDI\n", "config_read 1\n",
                           "token_mode 600\n", "folder_mode 700\n"})
    EXPECT_NE(seen.find(line), std::string::npos) << line << "\n" << seen;
  // The value of the record's line "`key` value".
  auto recorded = [&](const std::string& key) {
    const size_t at = seen.find("\n" + key + " ");
    if (at == std::string::npos)
      return std::string();
    const size_t start = at + key.size() + 2;
    return seen.substr(start, seen.find('\n', start) - start);
  };
  const std::string token = recorded("token");
  ASSERT_FALSE(token.empty()) << seen;
  EXPECT_EQ(log.find(token), std::string::npos);
  // Its success was reported with the archive it made and the run's error.
  const std::string made = recorded("archive");
  ASSERT_EQ(made.rfind("TalvoLogs_", 0), 0u) << seen;
  const Json::Value report = CollectionReport();
  EXPECT_EQ(report["event.type"], "success") << report;
  EXPECT_EQ(report["event.value"], made) << report;
  EXPECT_EQ(report["event.error_code"], "201") << report;
  ExpectNothingInstalledOrLeftRunning();
}

// The log collector the network serves is signed by somebody else: the run
// never starts it, reports why, and still ends at the collection's end,
// whose Quit ends the run with the quit's code.
TEST_F(LogCollectionTest, ACollectorNotSignedByTheMakerIsNeverRun) {
  ASSERT_NO_FATAL_FAILURE(LayOutWithTheCollector(R"("showLCTComplete": {"click": "lctQuit"})", "",
                                                 testbed::LctContentOptions::Signer::kStranger));
  const int status = WaitForExit(Start());
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  EXPECT_EQ(FirstMissingInOrder(log, {"Inside startLctWorkflow, LCT workflow started.",
                                      "Inside downloadLCT, LCT validation failed",
                                      "messageFromNative: showLCTComplete",
                                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  EXPECT_EQ(log.find("Inside launchLCTBinary"), std::string::npos) << log;
  EXPECT_FALSE(testsupport::Inspect(record()).exists);
  const Json::Value report = CollectionReport();
  EXPECT_EQ(report["event.type"], "error") << report;
  EXPECT_EQ(report["vdq.sub_error_code"], "4") << report;
  ExpectNothingInstalledOrLeftRunning();
}

// The user closes the window while the collector runs: the run asks once
// more, and the confirmed quit ends the run with the quit's code, the tool
// stopped (it would run on by itself) and nothing left in the temporary folder.
TEST_F(LogCollectionTest, AQuitWhileTheCollectorRunsStopsIt) {
  ASSERT_NO_FATAL_FAILURE(LayOutWithTheCollector(R"("showLCTQuitConfirm": {"click": "quitYes"})",
                                                 "release=" + tool() + "/never\n"));
  const pid_t pid = Start();
  ASSERT_TRUE(WaitForLog("Inside getLCTProcessID, LCT process ID received.")) << Diagnosis();
  ASSERT_TRUE(testsupport::CloseWindowsOf(display_.name(), pid));

  const int status = WaitForExit(pid);
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  EXPECT_EQ(FirstMissingInOrder(log, {"messageFromNative: showLCTQuitConfirm",
                                      "autopilot: showLCTQuitConfirm answered by clicking quitYes",
                                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  EXPECT_EQ(log.find("messageFromNative: showLCTComplete"), std::string::npos) << log;
  ExpectNothingInstalledOrLeftRunning();
}

// A signal ends the run while the collector runs (the user's session ends):
// the run ends at once with the quit's code it already had, the tool stopped
// and nothing left behind.
TEST_F(LogCollectionTest, ASignalWhileTheCollectorRunsStopsIt) {
  ASSERT_NO_FATAL_FAILURE(LayOutWithTheCollector("", "release=" + tool() + "/never\n"));
  const pid_t pid = Start();
  ASSERT_TRUE(WaitForLog("Inside getLCTProcessID, LCT process ID received.")) << Diagnosis();
  ASSERT_EQ(kill(pid, SIGTERM), 0);

  const int status = WaitForExit(pid);
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  EXPECT_NE(log.find("Signal 15 received: ending the run"), std::string::npos) << log;
  EXPECT_EQ(log.find("messageFromNative: showLCTComplete"), std::string::npos) << log;
  ExpectNothingInstalledOrLeftRunning();
}

class LibraryFailureTest : public ::testing::Test, protected testbed::WindowedRunFixture {};

// The package-install library fails the desktop client's installation with
// its code 46, no retry offered: the parent's page says the installation
// files could not be extracted, with Quit alone; the user's Quit ends both
// processes with the quit's code, nothing installed, nothing left but the
// helper tool.
TEST_F(LibraryFailureTest, ItsErrorDialogOffersQuitAloneWhichEndsTheRun) {
  ASSERT_NO_FATAL_FAILURE(LayOut({.autopilotJson = R"({"delayMs": 100,
 "answers": {"showWelcomeScreen": {"message": "welcomeContinue"},
             "showGDPRScreen": {"message": "gdprConfirmed"},
             "showErrorAlert": {"click": "errorPrimary"}}})"}));
  testbed::WriteClientInstallScript(desktop_, root_ / "testbed/staging/Vandry", QfxScriptPath(),
                                    root_.path(), 46);
  const int status = WaitForExit(Start());
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  EXPECT_EQ(
      FirstMissingInOrder(
          log, {"Performing operations for state: INSTALL_TVD", "messageFromNative: showErrorAlert",
                "autopilot: showErrorAlert shows: The installation could not continue The "
                "installation files could not be extracted. Error code: ",
                "autopilot: showErrorAlert answered by clicking errorPrimary (Quit)",
                "Executing UI action: 6", "Performing operations for state: TERMINATE_ZEQ"}),
      "")
      << log;
  EXPECT_EQ(testbed::CountOf(log, "messageFromNative: showErrorAlert"), 1u) << log;
  ExpectNothingInstalledOrLeftRunning();
}

class CompatibilityBlockTest : public ::testing::Test, protected testbed::WindowedRunFixture {};

// The installer came for a product whose compatibility script, from the
// catalogue, blocks this machine: the run asks the script before the welcome
// page and shows the failure it names with the product's system
// requirements; the user's confirmed Quit ends the run with the quit's code
// before any administrator prompt, nothing installed.
TEST_F(CompatibilityBlockTest, ItsFailureIsShownBeforeTheWelcomePageAndTheUsersQuitEndsTheRun) {
  // The product's script, which blocks every machine for its memory.
  constexpr char kBlocking[] = R"(function checkCompatibility(info, hw) { return '{"checkResult":)"
                               R"("fail","action":"block","failingList":[{"type":"RAM",)"
                               R"("message":"Needs 64 GB of memory"}]}'; })";
  ASSERT_NO_FATAL_FAILURE(
      LayOut({.autopilotJson = R"({"delayMs": 100,
 "answers": {"showErrorAlert": {"click": "errorSecondary"},
             "showQuitConfirmation": {"click": "quitYes"}}})",
              .editServices = testbed::EditRoutes(
                  "catalogue", [&](Json::Value& route) { route["scripts"]["5.4.0"] = kBlocking; }),
              .inAppProduct = "PHSP"}));
  const int status = WaitForExit(Start());
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  EXPECT_EQ(FirstMissingInOrder(
                log, {"Performing operations for state: CHECK_PRODUCT_SYSTEM_REQUIREMENTS",
                      "Current system is incompatibile for version '5.4.0'. Showing error.",
                      "messageFromNative: showErrorAlert",
                      "autopilot: showErrorAlert shows: Update required An update is required. "
                      "Error code: ",
                      "Needs 64 GB of memory Quit System requirements",
                      "autopilot: showErrorAlert answered by clicking errorSecondary (Quit)",
                      "autopilot: showQuitConfirmation answered by clicking quitYes (Quit)",
                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  EXPECT_EQ(log.find("messageFromNative: showWelcomeScreen"), std::string::npos) << log;
  EXPECT_TRUE(helper_.Argvs("prompt").empty());
  ExpectNothingInstalledOrLeftRunning();
}

class ProductFailureTest : public ::testing::Test, protected testbed::WindowedRunFixture {};

// The desktop service installs the product the installer came for and
// reports that it failed (its code 121, the product's files could not be
// written): the page tells the user so in words, not by the text's key, with
// Retry and Quit; the user's confirmed Quit ends the run with the quit's
// code, the desktop client never started.
TEST_F(ProductFailureTest, ItsErrorIsShownInWordsAndTheUsersQuitEndsTheRun) {
  ASSERT_NO_FATAL_FAILURE(
      LayOut({.autopilotJson = kOnToTheInstallThenQuitAndConfirm, .inAppProduct = "PHSP"}));
  desktop_.InstallService(testbed::DesktopServicePath(root_.path()),
                          "bus=" + bus_->path() +
                              "\nsapCode=PHSP\ngapMs=10\nevents=Start,Progress:40,End\n"
                              "run=progress:30,failed:121\n");
  const int status = WaitForExit(Start());
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  EXPECT_EQ(FirstMissingInOrder(
                log, {"Performing operations for state: INSTALL_ASYNC_PRODUCT",
                      "status from AppsBL : Failed", "messageFromNative: showErrorAlert",
                      "autopilot: showErrorAlert shows: The application's files could not be "
                      "written. Error code: ",
                      "Quit Retry",
                      "autopilot: showErrorAlert answered by clicking errorSecondary (Quit)",
                      "autopilot: showQuitConfirmation answered by clicking quitYes (Quit)",
                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  EXPECT_EQ(log.find("shows: vdq."), std::string::npos) << log;
  EXPECT_EQ(log.find("Performing operations for state: LAUNCH_VDD"), std::string::npos) << log;
  EXPECT_TRUE(desktop_.Starts("client").empty());
  // The desktop service stays up, as the system's service would, with the
  // helper tool.
  EXPECT_EQ(WaitForRunToBeGone({"HelperTool", "Talvo Desktop S"}), Strings{});
}

// The desktop service dies while it installs the product the installer came
// for: nothing tells the installer but the silence, so the page keeps the
// progress until the service's time to answer is out (the asynchronous
// products' wait, then the installation's own); then it opens the desktop
// client, where the user may finish the installation, and says the
// installation is not moving on, with Quit, which ends the run with the
// quit's code.
TEST_F(ProductFailureTest,
       ADesktopServiceThatDiesMidwayEndsInTheNoProgressDialogWhoseQuitEndsTheRun) {
  ASSERT_NO_FATAL_FAILURE(
      LayOut({.autopilotJson = kOnToTheInstallThenQuit, .inAppProduct = "PHSP"}));
  desktop_.InstallService(testbed::DesktopServicePath(root_.path()),
                          "bus=" + bus_->path() +
                              "\nsapCode=PHSP\ngapMs=10\nevents=Start,Progress:40,End\n"
                              "run=progress:30\n");
  // The two waits take five minutes at full time.
  timeScale_ = "0.1";
  const pid_t parent = Start();
  ASSERT_TRUE(WaitForLog("status from AppsBL : inProgress")) << Diagnosis();
  int killed = 0;
  for (const std::string& process : RunProcesses()) {
    if (process.find(" Talvo Desktop S") != std::string::npos)
      killed += kill(std::stoi(process), SIGKILL) == 0 ? 1 : 0;
  }
  ASSERT_EQ(killed, 1) << Diagnosis();

  const int status = WaitForExit(parent);
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  EXPECT_EQ(FirstMissingInOrder(
                log, {"status from AppsBL : inProgress", "Async Progress waiting timeout.",
                      "Performing operations for state: INSTALL_PRODUCT", "AppsBL response TimeOUT",
                      "messageFromNative: showErrorAlert",
                      "autopilot: showErrorAlert shows: The installation cannot continue The "
                      "installation is not moving on.",
                      "autopilot: showErrorAlert answered by clicking errorPrimary (Quit)",
                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  EXPECT_EQ(desktop_.Starts("client").size(), 1u) << log;
  EXPECT_EQ(WaitForRunToBeGone({"HelperTool"}), Strings{}) << Diagnosis();
}

// The page's answers: on from the welcome page, and yes to a quit.
constexpr char kContinueThenConfirmQuit[] = R"({"delayMs": 100,
 "answers": {"showWelcomeScreen": {"message": "welcomeContinue"},
             "showQuitConfirmation": {"click": "quitYes"}}})";

class OlderSystemTest : public ::testing::Test, protected testbed::WindowedRunFixture {};

// On a system older than the downloaded installer runs on (10.12) the run
// stops at its first check: the page tells the user to update the system and
// offers only Quit, which ends the run with the quit's code before any
// prompt, sign-in or download, leaving no process but the helper tool.
TEST_F(OlderSystemTest, TheUpdateTheSystemDialogsQuitEndsTheRunBeforeAnythingElse) {
  ASSERT_NO_FATAL_FAILURE(LayOut({.autopilotJson = R"({"delayMs": 100,
 "answers": {"showErrorAlert": {"click": "errorPrimary"},
             "showQuitConfirmation": {"click": "quitYes"}}})"}));
  testsupport::WriteFile(root_ / "etc/os-release", "ID=x\nVERSION_ID=\"10.11.6\"\n");
  const int status = WaitForExit(Start());
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  EXPECT_EQ(FirstMissingInOrder(
                log, {"Performing operations for state: CHECK_GENERAL_SYSTEM_REQUIREMENTS",
                      "Current OS is not supported.", "messageFromNative: showErrorAlert",
                      "autopilot: showErrorAlert shows: ",
                      "Update the operating system to install this application.",
                      "autopilot: showErrorAlert answered by clicking errorPrimary (Quit)",
                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  for (const char* never : {"Performing operations for state: CHECK_FOR_PROXY",
                            "messageFromNative: showWelcomeScreen", "| Admin |"})
    EXPECT_EQ(log.find(never), std::string::npos) << never << "\n" << log;
  EXPECT_TRUE(helper_.Argvs("prompt").empty());
  bool olderSent = false;
  for (const Json::Value& request : Requests())
    olderSent = olderSent || request["body"].asString().find("older-os") != std::string::npos;
  EXPECT_TRUE(olderSent);
  ExpectNothingInstalledOrLeftRunning();
}

class RefusedElevationTest : public ::testing::Test, protected testbed::WindowedRunFixture {};

// The user cancels the administrator prompt that the welcome page's Continue
// brings up: no elevated child is started, the services hear of the refusal
// and the welcome page stays for the user to try again or leave; the user
// closes the window, and the confirmed quit ends the run with the quit's
// code, leaving no process of the run but the helper tool.
TEST_F(RefusedElevationTest, ACancelledPromptStartsNoChildAndTheUsersQuitEndsTheRunWith215) {
  ASSERT_NO_FATAL_FAILURE(LayOut({.autopilotJson = kContinueThenConfirmQuit}));
  // The authorization command's status for a prompt the user cancelled.
  helper_.InstallCommand(root_ / "testbed/commands/prompt", "prompt", 126);
  const pid_t pid = Start();
  ASSERT_TRUE(WaitForLog("User cancelled on the elevation prompt.")) << Diagnosis();
  ASSERT_TRUE(testsupport::CloseWindowsOf(display_.name(), pid));

  const int status = WaitForExit(pid);
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  EXPECT_EQ(FirstMissingInOrder(
                log, {"autopilot: showWelcomeScreen answered with welcomeContinue",
                      "Authorization cancelled by user", "User cancelled on the elevation prompt.",
                      "messageFromNative: showQuitConfirmation",
                      "autopilot: showQuitConfirmation answered by clicking quitYes",
                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  EXPECT_EQ(helper_.Argvs("prompt").size(), 1u);
  EXPECT_EQ(log.find("| Admin |"), std::string::npos) << "an elevated child ran";
  EXPECT_EQ(testbed::CountOf(log, "messageFromNative: showErrorAlert"), 0u) << log;
  bool refusalSent = false;
  for (const Json::Value& request : Requests())
    refusalSent = refusalSent ||
                  request["body"].asString().find("zeq-security-prompt-no") != std::string::npos;
  EXPECT_TRUE(refusalSent);
  EXPECT_EQ(WaitForRunToBeGone({"HelperTool"}), Strings{});
}

// The test workflow runs every state in its one process and has no proxy
// check, whose wait takes the library's first answer: its sign-in is stored at
// once all the same (the library's answer to it ends the store's wait), and
// the run goes on to install and launch the desktop client.
class TestWorkflowTest : public ::testing::Test, protected testbed::WindowedRunFixture {};

TEST_F(TestWorkflowTest, SignsInWithoutWaitingOutTheStoresTimeOut) {
  ASSERT_NO_FATAL_FAILURE(LayOut({.sapCode = "TEST"}));
  const pid_t pid = Start();
  // The store's wait ends signalled, or after its time-out (200 s) failed.
  const std::string signalled = "Inside _storeDeviceToken wait signaled";
  const std::string timedOut = "StoreDeviceToken API failed with -1 code and Timeout";
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const std::string log = Log();
        return log.find(signalled) != std::string::npos || log.find(timedOut) != std::string::npos;
      },
      std::chrono::seconds(280)))
      << Diagnosis();
  ASSERT_EQ(Log().find(timedOut), std::string::npos) << Diagnosis();
  const int status = WaitForExit(pid);
  const std::string log = Log();
  EXPECT_EQ(status, 0) << Diagnosis();
  EXPECT_EQ(log.find("Performing operations for state: CHECK_FOR_PROXY"), std::string::npos);
  // The store's wait (the workflow's thread) and the library's answer (its
  // own thread) may log in either order: the answer may come before the wait
  // begins, which then ends at once. Each comes before the signalled end.
  for (const char* storeStep : {"Inside waitForAPIEvent for API StoreDeviceToken",
                                "expecting callback after storeDeviceToken call"}) {
    EXPECT_EQ(
        FirstMissingInOrder(
            log, {"Performing operations for state: SIGNIN_COMPLETE", storeStep,
                  "Inside _storeDeviceToken wait signaled", "messageFromNative: showGDPRScreen",
                  "messageFromNative: showMainScreen", "messageFromNative: showInstallComplete",
                  "Performing operations for state: LAUNCH_VDD"}),
        "")
        << log;
  }
  EXPECT_EQ(testbed::CountOf(log, "messageFromNative: showErrorAlert"), 0u) << log;
  // The user is signed in on the machine and the client is installed and
  // was started.
  EXPECT_TRUE(testsupport::Inspect(testbed::DesktopClientBundle(root_.path())).exists);
  EXPECT_EQ(desktop_.Starts("client").size(), 1u);
}

}  // namespace

// Runs whose elevated child downloads the package-install library, slowly
// served, when the test ends them.
class DuringTheDownloadTest : public DownloadFailureTest {
 protected:
  // Starts the run and waits until its download is under way: its partial
  // file is there.
  void StartInTheDownload() {
    ASSERT_NO_FATAL_FAILURE(
        LayOut({.autopilotJson = kOnToTheInstallThenQuitAndConfirm,
                .editServices = testbed::EditRoutes("download_network", [](Json::Value& route) {
                  route["packages"][0]["faults"]["rate_limit"] = 1000;
                })}));
    parent_ = Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      partial_ = FileUnder(root_ / "tmp", "RUVID.zip.kozdownload");
      return !partial_.empty();
    })) << Diagnosis();
  }

  // The download was stopped and what it got removed with the run's
  // temporary folder; nothing installed, nothing left but the helper tool.
  void ExpectTheDownloadStoppedAndRemoved(const std::string& log) const {
    EXPECT_EQ(FirstMissingInOrder(log, {"QFX downloading in new thread",
                                        "The run ends: the download is cancelled"}),
              "")
        << log;
    EXPECT_EQ(testbed::CountOf(log, "messageFromNative: showErrorAlert"), 0u) << log;
    ExpectNothingInstalledOrLeftRunning();
    EXPECT_FALSE(testsupport::Inspect(partial_).exists);
    EXPECT_FALSE(testsupport::Inspect(std::filesystem::path(partial_).parent_path()).exists);
  }

  pid_t parent_ = -1;
  std::string partial_;
};

// The user closes the window while the library downloads: the child asks the
// user to confirm on the parent's page, stops the download at the confirmed
// Quit, and both processes end with the quit's code.
TEST_F(DuringTheDownloadTest, AQuitConfirmedStopsItAndRemovesWhatItGot) {
  ASSERT_NO_FATAL_FAILURE(StartInTheDownload());
  ASSERT_TRUE(testsupport::CloseWindowsOf(display_.name(), parent_));

  const int status = WaitForExit(parent_);
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  EXPECT_EQ(FirstMissingInOrder(
                log, {"Forwarding cancelButtonClicked to the elevated process",
                      "messageFromNative: showQuitConfirmation",
                      "autopilot: showQuitConfirmation answered by clicking quitYes (Quit)",
                      "Forwarding quitConfirmationYesClicked to the elevated process",
                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  ExpectTheDownloadStoppedAndRemoved(log);
}

// The elevated child is asked to end by a signal while the library
// downloads: it stops the download as a confirmed quit does, and both
// processes end with the quit's code.
TEST_F(DuringTheDownloadTest, ASignalToTheChildStopsItAndRemovesWhatItGot) {
  ASSERT_NO_FATAL_FAILURE(StartInTheDownload());
  const pid_t child = ElevatedChild(parent_);
  ASSERT_GT(child, 0) << Diagnosis();
  ASSERT_EQ(kill(child, SIGTERM), 0);

  const int status = WaitForExit(parent_);
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  EXPECT_EQ(FirstMissingInOrder(log, {"Signal 15 received: ending the run",
                                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  ExpectTheDownloadStoppedAndRemoved(log);
}

// The parent is ended by a signal (the user's session ends) while the
// library downloads: the child, which lost its parent, stops the download
// (nothing is installed yet that an end midway could break) and ends too.
TEST_F(DuringTheDownloadTest, ASignalToTheParentStopsItAndRemovesWhatItGot) {
  ASSERT_NO_FATAL_FAILURE(StartInTheDownload());
  ASSERT_EQ(kill(parent_, SIGTERM), 0);

  const int status = WaitForExit(parent_);
  const std::string log = Log();
  EXPECT_NE(status, 0) << Diagnosis();
  EXPECT_NE(log.find("Signal 15 received: ending the run"), std::string::npos) << log;
  ASSERT_EQ(WaitForRunToBeGone({"HelperTool"}), Strings{}) << Diagnosis();
  const std::string ended = Log();
  EXPECT_EQ(FirstMissingInOrder(
                ended, {"Error CB_PktID_Terminate", "The run ends: the download is cancelled"}),
            "")
      << ended;
  ExpectTheDownloadStoppedAndRemoved(ended);
}

// Runs whose temporary folder is a volume of the test's own, in a mount
// namespace of its own: full, or read-only.
using TemporaryFolderTest = testsupport::WithOwnMounts<DownloadFailureTest>;

// The temporary folder has no room for the package-install library: the
// elevated child's download stops on the full disk, the parent's page says
// there is not enough disk space with Quit and Retry, and once the user has
// made room (the test, after the first dialog) a Retry downloads the library
// and the run installs and launches the desktop client, ending with success
// and its temporary folders removed. A Retry before the room is there meets
// the full disk again, and its dialog again.
TEST_F(TemporaryFolderTest, AFullOneStopsTheDownloadAndTheDialogsRetryGoesOnOnceThereIsRoom) {
  // Room for the run's folders and the application description, not for
  // the library's package.
  testsupport::TmpfsMount temporary(root_ / "tmp", 24, false);
  ASSERT_TRUE(temporary.mounted()) << std::strerror(errno);
  ASSERT_EQ(chmod((root_ / "tmp").c_str(), 01777), 0);
  std::string autopilot = testbed::kWindowedAutopilot;
  autopilot.replace(autopilot.rfind("}}"), 2, R"(, "showErrorAlert": {"click": "errorPrimary"}}})");
  ASSERT_NO_FATAL_FAILURE(LayOut({.autopilotJson = autopilot}));
  const pid_t parent = Start();
  ASSERT_TRUE(WaitForLog("messageFromNative: showErrorAlert")) << Diagnosis();
  ASSERT_TRUE(temporary.Resize(4096)) << std::strerror(errno);

  const int status = WaitForExit(parent);
  const std::string log = Log();
  EXPECT_EQ(status, 0) << Diagnosis();
  EXPECT_EQ(
      FirstMissingInOrder(
          log, {"Performing operations for state: DOWNLOAD_AND_LOAD_QFX",
                "A user retryable error has occured while downloading the file. errotType = "
                "-30",
                "messageFromNative: showErrorAlert",
                "autopilot: showErrorAlert shows: There is not enough disk space for the "
                "download.",
                "Quit Retry", "autopilot: showErrorAlert answered by clicking errorPrimary (Retry)",
                "Forwarding retryClicked to the elevated process", "QFX validation successful",
                "Performing operations for state: INSTALL_TVD",
                "Performing operations for state: LAUNCH_VDD"}),
      "")
      << log;
  EXPECT_TRUE(testsupport::Inspect(testbed::DesktopClientBundle(root_.path())).exists);
  EXPECT_EQ(desktop_.Starts("client").size(), 1u);
  EXPECT_EQ(WaitForRunToBeGone({"HelperTool", "Talvo Installer"}), Strings{}) << Diagnosis();
  // No folder of the run is left in the temporary folder.
  EXPECT_EQ(FileUnder(root_ / "tmp", ".vandry-run"), "");
}

// The temporary folder is read-only: the parent cannot make the pipes it
// would talk to its elevated child through, so the user's Continue from the
// welcome page starts no prompt and no child, and the run, which no try can
// mend, says the installation cannot go on (where a refused prompt would
// leave the user on the welcome page, clicking Continue to no end); its
// Quit, the one answer it offers, ends the run with the quit's code, nothing installed and nothing
// left but the helper tool.
TEST_F(TemporaryFolderTest, AReadOnlyOneEndsTheRunInTheErrorDialogBeforeAnyPrompt) {
  testsupport::TmpfsMount temporary(root_ / "tmp", 1024, false);
  ASSERT_TRUE(temporary.mounted()) << std::strerror(errno);
  ASSERT_EQ(chmod((root_ / "tmp").c_str(), 01777), 0);
  ASSERT_NO_FATAL_FAILURE(LayOut({.autopilotJson = kOnToTheInstallThenQuit}));
  ASSERT_EQ(mount("tmpfs", (root_ / "tmp").c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  const int status = WaitForExit(Start());
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  EXPECT_EQ(FirstMissingInOrder(
                log, {"autopilot: showWelcomeScreen answered with welcomeContinue",
                      "Read-only file system", "Failed to make the pipes for the elevated process.",
                      "The channel to the elevated process cannot be made",
                      "messageFromNative: showErrorAlert",
                      "autopilot: showErrorAlert shows: The installation could not continue The "
                      "installer could not start.",
                      "autopilot: showErrorAlert answered by clicking errorPrimary (Quit)",
                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  EXPECT_EQ(log.find("User cancelled on elevation permission."), std::string::npos) << log;
  EXPECT_EQ(log.find("Performing operations for state: START_SIGNIN_WORKFLOW"), std::string::npos)
      << log;
  EXPECT_TRUE(testbed::LinesOf(log, "Admin").empty()) << log;
  ExpectNothingInstalledOrLeftRunning();
}

struct DescriptionFault {
  friend void PrintTo(const DescriptionFault& fault, std::ostream* out) { *out << fault.name; }
  const char* name;
  // The package service's route's change.
  std::function<void(Json::Value& route)> edit;
  // What the elevated child logs, and what its dialog says.
  const char* logged;
  const char* shown;
};

class ApplicationDescriptionTest : public ::testing::TestWithParam<DescriptionFault>,
                                   protected testbed::WindowedRunFixture {};

// The package service will not give the desktop client's application
// description, or gives one that does not parse: the elevated child's dialog
// on the parent's page says why, with Quit alone, and its Quit ends both
// processes with the quit's code before any library is downloaded, nothing
// installed and nothing left but the helper tool.
TEST_P(ApplicationDescriptionTest, ThatCannotBeHadEndsInItsDialogWhoseQuitEndsTheRun) {
  const DescriptionFault fault = GetParam();
  ASSERT_NO_FATAL_FAILURE(
      LayOut({.autopilotJson = kOnToTheInstallThenQuit,
              .editServices = testbed::EditRoutes("package_service", fault.edit)}));
  const int status = WaitForExit(Start());
  const std::string log = Log();
  EXPECT_EQ(status, 215) << Diagnosis();
  EXPECT_EQ(FirstMissingInOrder(
                log, {"Performing operations for state: DOWNLOAD_TVD_APPLICATION_XML", fault.logged,
                      "messageFromNative: showErrorAlert",
                      std::string("autopilot: showErrorAlert shows: The installation could not "
                                  "continue ") +
                          fault.shown,
                      "autopilot: showErrorAlert answered by clicking errorPrimary (Quit)",
                      "Performing operations for state: TERMINATE_ZEQ"}),
            "")
      << log;
  EXPECT_EQ(log.find("Performing operations for state: DOWNLOAD_AND_LOAD_QFX"), std::string::npos)
      << log;
  ExpectNothingInstalledOrLeftRunning();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ApplicationDescriptionTest,
    ::testing::Values(
        DescriptionFault{"ServiceFails", [](Json::Value& route) { route["status"] = 500; },
                         "Fatal error has occured. errotType = -40 extendedErrorCode = 500",
                         "The download could not be completed."},
        DescriptionFault{"DoesNotParse",
                         [](Json::Value& route) { route["applications"] = "<applications><br"; },
                         "Invalid/corrupt application info xml recieved from server",
                         "The installation files could not be extracted."}),
    [](const ::testing::TestParamInfo<DescriptionFault>& info) { return info.param.name; });
