#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "api/testing/recording_fakes.h"
#include "core/qfx_library.h"
#include "core/testing/workflow_fixture.h"
#include "core/workflow_manager.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"
#include "nelvoutils/system_level_mutex.h"
#include "nelvoutils/system_level_semaphore.h"
#include "platform/code_signature.h"
#include "platform/console_user.h"
#include "platform/timing.h"
#include "testbed/signing/signing.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace {

using Texts = std::vector<std::string>;

bool Has(const Texts& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool Held(int id) {
  return IsSystemLevelSemaphoreHeld(id, 1, SystemLevelSemaphore::kInTemporaryFolder, "");
}

// What a started program wrote to `path`, once it holds `complete` (the
// program may have made the file and not written it yet); empty when it never
// does within a bound far beyond a start on a busy machine.
std::string WrittenSoon(const std::string& path, const std::string& complete) {
  for (int i = 0; i < 3000; ++i) {
    if (testsupport::Inspect(path).exists) {
      const std::string text = testsupport::ReadFile(path);
      if (text.find(complete) != std::string::npos)
        return text;
    }
    usleep(10000);
  }
  return "";
}

const char* const kNoProgressDialog =
    "showErrorAlert(vdq.error.product.noProgress,quitInstallation,,,vdq.error.product.noProgress."
    "title,,"
    "false,product.openVDD|product.quitLaunch,)";

class HandoffStatesTest : public coretest::WorkflowFixture {
 protected:
  void SetUp() override {
    WorkflowFixture::SetUp();
    // The programs started as the console user write below it.
    chmod(root_.path().c_str(), 0755);
  }
  void InApp(bool inApp) {
    context_->config.initFromXml(std::string("<config><sapCode>PHSP</sapCode>") +
                                 (inApp ? "<isInAppInstaller>true</isInAppInstaller>" : "") +
                                 "</config>");
  }
  // Pending asynchronous installs: supported, and the desktop client
  // installed in this run.
  void AsyncPending(bool pending) {
    record_->asyncInstallSupported = pending;
    manager_->modifySharedState([](WorkflowSharedState& r) { r.tvdInstallPerformed = 1; });
  }
  // Whether the run's survey has nothing to wait for.
  void SurveyUnavailable(bool unavailable) {
    auto* survey = dynamic_cast<coretest::FakeSurveyManager*>(context_->getSurveyManager());
    ASSERT_NE(survey, nullptr);
    survey->surveyUnavailable = unavailable;
  }
  // The calls of the neighbours the hand-off reaches, in order.
  Texts HandOffCalls() const {
    Texts calls;
    for (const std::string& call : Calls("")) {
      for (const char* prefix :
           {"HelperToolCommunicator::", "InstallHelperInterface::", "UserProfile::set",
            "UserProfile::store",
            "TrellanWrapperHelper::", "VDDManager::", "ProductInstallManager::", "SurveyManager::",
            "ApplicationShell::", "IngestWrapper::send", "QEVWrapper::send"}) {
        if (call.rfind(prefix, 0) == 0)
          calls.push_back(call);
      }
    }
    return calls;
  }
};

TEST_F(HandoffStatesTest, TheParentAfterTheDesktopClientTradesItsLocksAndGoesOnToTheService) {
  struct Case {
    const char* name;
    int32_t reBless;
    uint8_t helperLaunched;
    Texts calls;
    bool blessError;
  };
  const std::string success = "IngestWrapper::sendEvent(,VDQ Install,success,install,)";
  const std::vector<Case> cases = {
      {"re-blessed, helper greeted",
       4,
       1,
       {"HelperToolCommunicator::reBlessHelperToolUsingZEQ", success,
        "InstallHelperInterface::handshake(HelperPipe)", "UserProfile::setProxyCredentials",
        "UserProfile::storeDeviceTokenAndGetUserProfile"},
       false},
      {"re-bless refused, no helper",
       3,
       0,
       {"HelperToolCommunicator::reBlessHelperToolUsingZEQ", success,
        "UserProfile::setProxyCredentials", "UserProfile::storeDeviceTokenAndGetUserProfile"},
       true},
  };
  context_->installHelperPipeName = "HelperPipe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    ASSERT_TRUE(manager_->acquireInstallerLocks());
    record_->reBlessStatus = c.reBless;
    manager_->modifySharedState(
        [&c](WorkflowSharedState& r) { r.installHelperLaunched = c.helperLaunched; });
    EXPECT_EQ(Step(POST_TVD_INSTALL_PARENT), LAUNCH_TDS);
    EXPECT_EQ(HandOffCalls(), c.calls);
    EXPECT_EQ(Has(log.messagesAt(nelvo::kLogError), "Failed to bless helper tool using ZEQ"),
              c.blessError);
    // Only the desktop client's installation lock is held: a second copy may
    // take the bootstrapper lock now.
    NelvoUtils::SystemLevelMutex second(InstallationLockId::kBootstrapper);
    EXPECT_TRUE(second.lock());
    second.unlock();
    EXPECT_FALSE(Held(InstallationLockId::kZeq));
    EXPECT_TRUE(Held(InstallationLockId::kTvdInstallation));
    manager_->releaseLocks(false);
    EXPECT_FALSE(Held(InstallationLockId::kTvdInstallation));
  }
}

TEST_F(HandoffStatesTest, SilentAndRvkRunsEndAfterTheDesktopClientWithSuccess) {
  for (bool rvk : {false, true}) {
    SCOPED_TRACE(rvk ? "rvk" : "silent");
    context_->isRvkMode = rvk;
    EXPECT_EQ(SilentStep(POST_TVD_INSTALL_PARENT), "Installation successful.\n");
    EXPECT_EQ(manager_->getCurrentState(), TERMINATE_ZEQ);
    EXPECT_EQ(manager_->getExitCode(), 0);
    Texts expected = {"IngestWrapper::sendEvent(,VDQ Install,success,install,)"};
    if (!rvk)
      expected.insert(expected.begin(), "HelperToolCommunicator::reBlessHelperToolUsingZEQ");
    EXPECT_EQ(HandOffCalls(), expected);
  }
}

TEST_F(HandoffStatesTest, TheDesktopServiceIsLaunchedForInAppAndAsynchronousInstalls) {
  struct Case {
    const char* name;
    bool inApp;
    bool async;
    bool trellan;
    bool service;
    WorkflowStateId next;
    Texts calls;
    Texts page;
  };
  const std::string inAppError = "IngestWrapper::sendErrorEvent(,,error,711,kep,";
  const std::vector<Case> cases = {
      {"nothing to hand over", false, false, true, true, POST_PRODUCT_INSTALL, {}, {}},
      {"in-app, messaging fails",
       true,
       false,
       false,
       true,
       PRODUCT_INSTALL_ERROR,
       {"TrellanWrapperHelper::initialize", "ProductInstallManager::updateCancelButtonState(1)",
        "VDDManager::launchTVDAfterInstall", inAppError + "trellan-init-failed,0){event.count=37}"},
       {kNoProgressDialog}},
      {"in-app, service fails",
       true,
       false,
       true,
       false,
       PRODUCT_INSTALL_ERROR,
       {"TrellanWrapperHelper::initialize", "VDDManager::launchTDS",
        "ProductInstallManager::updateCancelButtonState(1)", "VDDManager::launchTVDAfterInstall",
        inAppError + "tds-launch-failed,0){event.count=37}"},
       {kNoProgressDialog}},
      {"asynchronous, messaging fails",
       false,
       true,
       false,
       true,
       POST_PRODUCT_INSTALL,
       {"TrellanWrapperHelper::initialize"},
       {}},
      {"asynchronous, service fails",
       false,
       true,
       true,
       false,
       POST_PRODUCT_INSTALL,
       {"TrellanWrapperHelper::initialize", "VDDManager::launchTDS"},
       {}},
      {"asynchronous, launched",
       false,
       true,
       true,
       true,
       INSTALL_ASYNC_PRODUCT,
       {"TrellanWrapperHelper::initialize", "VDDManager::launchTDS"},
       {"updateTdsInitProgress"}},
      {"in-app, launched",
       true,
       false,
       true,
       true,
       INSTALL_ASYNC_PRODUCT,
       {"TrellanWrapperHelper::initialize", "VDDManager::launchTDS"},
       {"updateTdsInitProgress"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InApp(c.inApp);
    AsyncPending(c.async);
    record_->trellanInitialized = c.trellan;
    record_->desktopServiceStarts = c.service;
    manager_->setProgressState({0, 0, 37});
    manager_->acquireTVDInstallationLock();
    EXPECT_EQ(Step(LAUNCH_TDS), c.next);
    EXPECT_EQ(HandOffCalls(), c.calls);
    EXPECT_EQ(PageMessages(), c.page);
    EXPECT_EQ(DialogTextsMissing(), Texts{});
    // The service's launch gives every lock back first.
    EXPECT_EQ(Held(InstallationLockId::kTvdInstallation), !Has(c.calls, "VDDManager::launchTDS"));
    manager_->releaseLocks(false);
  }
}

TEST_F(HandoffStatesTest, TheProductStatesRegisterAndWaitOnlyForAnInAppInstaller) {
  struct Case {
    const char* name;
    WorkflowStateId state;
    bool inApp;
    bool async;
    WorkflowStateId next;
    Texts calls;
  };
  const std::vector<Case> cases = {
      {"async, in-app",
       INSTALL_ASYNC_PRODUCT,
       true,
       true,
       INSTALLING_ASYNC_PRODUCT,
       {"ProductInstallManager::registerWithAppBL"}},
      {"async", INSTALL_ASYNC_PRODUCT, false, true, INSTALLING_ASYNC_PRODUCT, {}},
      {"in-app",
       INSTALL_ASYNC_PRODUCT,
       true,
       false,
       INSTALL_PRODUCT,
       {"ProductInstallManager::registerWithAppBL"}},
      {"install, in-app",
       INSTALL_PRODUCT,
       true,
       false,
       INSTALLING_PRODUCT,
       {"ProductInstallManager::resetAppsBLTimer"}},
      {"install", INSTALL_PRODUCT, false, false, POST_PRODUCT_INSTALL, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InApp(c.inApp);
    AsyncPending(c.async);
    EXPECT_EQ(Step(c.state), c.next);
    EXPECT_EQ(Calls("ProductInstallManager::"), c.calls);
  }
  // Supported, but the desktop client was current: nothing asynchronous.
  InApp(false);
  record_->asyncInstallSupported = true;
  manager_->modifySharedState([](WorkflowSharedState& r) { r.tvdInstallPerformed = 0; });
  EXPECT_EQ(Step(INSTALL_ASYNC_PRODUCT), INSTALL_PRODUCT);
}

// The messaging library's thread handles the product's completion just as the
// step that starts the wait for the product begins (the hook stands in for it
// at the step's first line): the completion is kept and the run goes on to the
// completion page instead of waiting for a product that is done.
WorkflowManager* g_completing = nullptr;
NelvoLogCallback g_log = nullptr;
int CompleteAsTheStepBegins(int level, const char* component, const char* subComponent,
                            const char* contextA, const char* contextB, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char message[1024];
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (g_completing != nullptr &&
      std::string(message) == "Performing operations for state: INSTALL_PRODUCT")
    g_completing->setCurrentState(POST_PRODUCT_INSTALL);
  if (g_log != nullptr)
    g_log(level, component, subComponent, contextA, contextB, "%s", message);
  return 0;
}

TEST_F(HandoffStatesTest, AProductCompletedAsItsWaitBeginsIsNotWaitedFor) {
  InApp(true);
  AsyncPending(false);
  g_completing = manager_;
  g_log = GetLogCallback();
  SetLogCallback(&CompleteAsTheStepBegins, GetFallbackLogger());
  const WorkflowStateId next = Step(INSTALL_PRODUCT);
  SetLogCallback(g_log, GetFallbackLogger());
  g_completing = nullptr;
  EXPECT_EQ(next, POST_PRODUCT_INSTALL);
  EXPECT_TRUE(Calls("ProductInstallManager::").empty());
}

TEST_F(HandoffStatesTest, TheCompletionPageWaitsForTheSurveyBeforeTheLaunch) {
  SurveyUnavailable(false);
  EXPECT_EQ(Step(POST_PRODUCT_INSTALL), WAITING_TO_LAUNCH_VDD);
  EXPECT_EQ(PageMessages(), (Texts{"updateProductProgress(100)", "showInstallComplete"}));
  EXPECT_NE(KepLog().find("Survey not complete, show open app count"), std::string::npos);
  // A waiting state: nothing runs until the page's "openVDD".
  Forget();
  manager_->runCurrentState();
  EXPECT_EQ(manager_->getCurrentState(), WAITING_TO_LAUNCH_VDD);
  EXPECT_TRUE(Calls("VDDManager::").empty());

  SurveyUnavailable(true);
  EXPECT_EQ(Step(POST_PRODUCT_INSTALL), LAUNCH_VDD);
  EXPECT_EQ(PageMessages(), (Texts{"updateProductProgress(100)"}));
}

TEST_F(HandoffStatesTest, TheDesktopClientsLaunchEndsTheRunWithItsAgentPending) {
  for (bool starts : {true, false}) {
    SCOPED_TRACE(starts ? "started" : "not started");
    testsupport::LogCapture log;
    record_->desktopClientStarts = starts;
    manager_->launchAgentPending = false;
    manager_->acquireTVDInstallationLock();
    EXPECT_EQ(Step(LAUNCH_VDD), TERMINATE_ZEQ);
    EXPECT_TRUE(manager_->launchAgentPending.load());
    EXPECT_EQ(Calls("VDDManager::"), Texts{"VDDManager::launchTVDAfterInstall"});
    EXPECT_EQ(PageMessages(), Texts{"showLaunchingScreen"});
    EXPECT_FALSE(Held(InstallationLockId::kTvdInstallation));
    EXPECT_EQ(Has(log.messagesAt(nelvo::kLogWarn), "Failed to launch VDD"), !starts);
  }
}

// The product found installed from the application store starts (its
// executable a script that says it ran), and the clean-up copy after it.
TEST_F(HandoffStatesTest, AnAlreadyInstalledProductIsLaunchedWhenTheStateIsSet) {
  const std::string marker = root_ / "drop/product-ran";
  std::filesystem::create_directories(root_ / "drop");
  chmod((root_ / "drop").c_str(), 0777);
  const std::string bundle = root_ / "opt/Product.app";
  testsupport::WriteFile(bundle + "/Contents/Info.plist",
                         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                         "<key>CFBundleIdentifier</key><string>com.talvo.product</string>"
                         "<key>CFBundleExecutable</key><string>Product</string></dict></plist>");
  testsupport::WriteFile(bundle + "/Contents/MacOS/Product",
                         "#!/bin/sh\necho ran > '" + marker + "'\n");
  ASSERT_EQ(chmod((bundle + "/Contents/MacOS/Product").c_str(), 0755), 0);
  record_->bundleId = "com.talvo.product";
  manager_->detectAppStoreProduct();
  ASSERT_EQ(manager_->getAppStoreLaunchPath(), bundle + "/Contents/MacOS/Product");

  const std::string relaunched = root_ / "relaunched";
  const std::string installer =
      bundleFolder_ + "/" + kBundleName + "/Contents/MacOS/vandry-installer";
  testsupport::WriteFile(installer, "#!/bin/sh\necho \"$@\" > '" + relaunched + "'\n");
  ASSERT_EQ(chmod(installer.c_str(), 0755), 0);
  context_->mountedVolumePath = "/media/Vandry";

  EXPECT_EQ(Step(LAUNCH_ALREADY_INSTALLED_PRODUCT), TERMINATE_ZEQ);
  EXPECT_EQ(WrittenSoon(marker, "\n"), "ran\n");
  EXPECT_EQ(WrittenSoon(relaunched, "\n"),
            "--volumeName=/media/Vandry --parentPID=" + std::to_string(getpid()) + "\n");
  EXPECT_EQ(PageMessages(), Texts{"showLaunchingScreen"});
  EXPECT_EQ(HandOffCalls(),
            (Texts{"QEVWrapper::sendServiceEvent(zeq-appstore-product-launch)",
                   "IngestWrapper::sendEvent(zeq-appstore-product-launch,Boot Strap,click,launch,"
                   "app-store)"}));
}

// The terminating states: the launch agent (a property list under ROOT naming
// the id reporter) and the clean-up copy (a recording executable) only after
// a launch of the desktop client.
class TerminateTest : public HandoffStatesTest {
 protected:
  void SetUp() override {
    HandoffStatesTest::SetUp();
    std::filesystem::create_directories(root_ / "drop");
    chmod((root_ / "drop").c_str(), 0777);
    installer_ = bundleFolder_ + "/" + kBundleName + "/Contents/MacOS/vandry-installer";
    testsupport::WriteFile(installer_, "#!/bin/sh\necho \"$@\" > '" + Relaunched() + "'\n");
    chmod(installer_.c_str(), 0755);
    context_->mountedVolumePath = "/media/Vandry";
    // The agent runs as the console user, who may not reach the build folder
    // (a checkout under a home folder only its owner can enter): it runs from
    // a copy in this test's own folder, which every user can reach.
    reporter_ = root_ / "drop/id-reporter";
    std::filesystem::copy_file(build_paths::kIdReporter, reporter_);
    chmod(reporter_.c_str(), 0755);
  }

  std::string Report() const { return root_ / "drop/agent-report"; }
  std::string Relaunched() const { return root_ / "drop/relaunched"; }
  void WriteAgent(const std::string& dictionary) {
    testsupport::WriteFile(
        root_ / "var/LaunchAgents/com.talvo.TalvoVandry.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + dictionary + "</dict></plist>");
  }
  std::string ReporterAgent() const {
    return "<key>ProgramArguments</key><array><string>" + reporter_ + "</string><string>" +
           Report() + "</string></array>";
  }
  // The terminating step's own calls of the mediator.
  Texts WindowCalls() const {
    Texts calls;
    for (const std::string& call : Calls("ViewMediator::")) {
      if (call == "ViewMediator::hideWindow" || call == "ViewMediator::quitApplication")
        calls.push_back(call);
    }
    return calls;
  }

  std::string installer_;
  std::string reporter_;
};

TEST_F(TerminateTest, AfterTheClientsLaunchTheAgentRunsAsTheConsoleUserAndTheCopyStarts) {
  WriteAgent(ReporterAgent());
  ASSERT_EQ(Step(LAUNCH_VDD), TERMINATE_ZEQ);
  Forget();
  manager_->runCurrentState();
  EXPECT_TRUE(context_->terminate.load());

  EXPECT_NE(WrittenSoon(Report(), "\ngid ").find("uid 65534 65534 65534\n"), std::string::npos);
  EXPECT_EQ(WrittenSoon(Relaunched(), "\n"),
            "--volumeName=/media/Vandry --parentPID=" + std::to_string(getpid()) + "\n");
  EXPECT_EQ(HandOffCalls(), (Texts{"ApplicationShell::setActivationPolicy(2)",
                                   "SurveyManager::submitSurveyAnswers"}));
  EXPECT_EQ(WindowCalls(), (Texts{"ViewMediator::hideWindow", "ViewMediator::quitApplication"}));
  EXPECT_EQ(manager_->getLockState(), LOCK_STATE_RELEASED);
}

TEST_F(TerminateTest, AFatalErrorNeitherStartsTheAgentNorRelaunches) {
  WriteAgent(ReporterAgent());
  manager_->launchAgentPending = true;
  EXPECT_EQ(Step(FATAL_ERROR_STATE), FATAL_ERROR_STATE);
  EXPECT_TRUE(context_->terminate.load());
  EXPECT_EQ(WindowCalls(), (Texts{"ViewMediator::hideWindow", "ViewMediator::quitApplication"}));
  usleep(300000);
  EXPECT_FALSE(testsupport::Inspect(Report()).exists);
  EXPECT_FALSE(testsupport::Inspect(Relaunched()).exists);
}

TEST_F(TerminateTest, SilentRvkAndChildRunsSkipWhatBelongsToTheWindowedParent) {
  struct Case {
    const char* name;
    bool silent, rvk, child;
    Texts calls;
  };
  const std::vector<Case> cases = {
      {"windowed",
       false,
       false,
       false,
       {"ApplicationShell::setActivationPolicy(2)", "SurveyManager::submitSurveyAnswers"}},
      {"silent", true, false, false, {"SurveyManager::submitSurveyAnswers"}},
      {"rvk", false, true, false, {"SurveyManager::submitSurveyAnswers"}},
      {"child", false, false, true, {"ApplicationShell::setActivationPolicy(2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_->isSilent = c.silent;
    context_->isRvkMode = c.rvk;
    context_->isChild = c.child;
    Step(TERMINATE_ZEQ);
    EXPECT_EQ(HandOffCalls(), c.calls);
  }
}

TEST_F(TerminateTest, AnAgentIsStartedOnlyWhenItsListAndAConsoleUserAreThere) {
  struct Case {
    const char* name;
    std::string dictionary;  // none: no file
    bool consoleUser;
    std::string logged;
  };
  const std::string path = root_ / "var/lib/../LaunchAgents/com.talvo.TalvoVandry.plist";
  const std::vector<Case> cases = {
      {"no file", "", true, "LaunchdPlist file is not present at " + path},
      {"no console user", ReporterAgent(), false,
       "getpwuid returned NULL pointer to logged in user"},
      {"no program", "<key>Label</key><string>agent</string>", true,
       "The launch agent " + path + " names no program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ / "var/LaunchAgents");
    if (!c.dictionary.empty())
      WriteAgent(c.dictionary);
    if (!c.consoleUser)
      platform::SetConsoleUserForTesting(std::nullopt);
    testsupport::LogCapture log;
    manager_->loadLaunchAgent();
    EXPECT_TRUE(Has(log.messages(), c.logged));
    platform::SetConsoleUserForTesting(testsupport::NobodyWithHome(home_));
  }
  usleep(300000);
  EXPECT_FALSE(testsupport::Inspect(Report()).exists);
  // Known folder 2 was made on the way.
  EXPECT_TRUE(testsupport::Inspect(root_ / "var/lib").is_dir);

  // A list naming only its Program starts it without arguments.
  testsupport::WriteFile(root_ / "drop/agent.sh", "#!/bin/sh\nid -u > '" + Report() + "'\n");
  chmod((root_ / "drop/agent.sh").c_str(), 0755);
  WriteAgent("<key>Program</key><string>" + root_ / "drop/agent.sh" + "</string>");
  manager_->loadLaunchAgent();
  EXPECT_EQ(WrittenSoon(Report(), "\n"), "65534\n");
}

// The whole road of a silent run with the pre-delivered layout, in process:
// real locks, the signed package-install library double as the layout's
// library (scripted by the test), recording fakes for the neighbours.
class SilentRunTest : public coretest::WorkflowFixture {
 protected:
  void SetUp() override {
    WorkflowFixture::SetUp();
    context_->isSilent = true;
    context_->isAdmin = true;
    context_->installSource = 1;
    context_->viewMediator = context_->neighbours().makeViewMediatorSilent();
    platform::SetCodeSigningAnchorPath(testbed::MakerRootPath());
    setenv("VANDRY_FAKE_QFX_SCRIPT", (root_ / "qfx-script").c_str(), 1);
    const std::string library = bundleFolder_ + "/resources/TalvoQFX.dylib";
    std::filesystem::create_directories(bundleFolder_ + "/resources");
    std::filesystem::copy_file(build_paths::kFakeQfx, library,
                               std::filesystem::copy_options::overwrite_existing);
    testbed::SignFile(library, testbed::MakerIdentity());
  }
  void TearDown() override {
    unsetenv("VANDRY_FAKE_QFX_SCRIPT");
    platform::SetCodeSigningAnchorPath("");
    WorkflowFixture::TearDown();
  }
  // The states the run performed, in order, as its log names them.
  Texts StatesPerformed() const {
    size_t from = 0;
    Texts states;
    for (const std::string& state : StatesLogged(from)) {
      if (states.empty() || states.back() != state)
        states.push_back(state);
    }
    return states;
  }

  // Runs the workflow from its start to its end with the library's script:
  // what the run printed, and its exit code.
  int32_t Run(const std::string& script, std::string& printed) {
    testsupport::WriteFile(root_ / "qfx-script", script);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(manager_->StartWorkflow());
    const int32_t exitCode = manager_->waitForWorkflowThread();
    // A failed install ends in FATAL_ERROR_STATE, whose handler may end the
    // loop before the install thread has printed and moved on.
    for (int i = 0; i < 3000 && manager_->getCurrentState() != TERMINATE_ZEQ; ++i)
      usleep(10000);
    printed = testing::internal::GetCapturedStdout();
    return exitCode;
  }
  // What ends every silent run: the locks given back, nothing of the windowed
  // parent's hand-off.
  void ExpectEnded() {
    EXPECT_EQ(manager_->getCurrentState(), TERMINATE_ZEQ);
    EXPECT_EQ(manager_->getLockState(), LOCK_STATE_RELEASED);
    EXPECT_FALSE(NelvoUtils::IsSystemLevelMutexLocked(InstallationLockId::kBootstrapper));
    EXPECT_FALSE(Held(InstallationLockId::kTvdInstallation));
    EXPECT_TRUE(Calls("ApplicationShell::").empty());
    EXPECT_TRUE(Calls("InstallHelperInterface::").empty());
    EXPECT_TRUE(Calls("VDDManager::").empty());
  }

  // The pre-delivered layout's products are counted on the way.
  const Texts start_ = {"ACQUIRE_LOCKS",         "CHECK_GENERAL_SYSTEM_REQUIREMENTS",
                        "CHECK_FOR_PROXY",       "DOWNLOAD_TVD_APPLICATION_XML",
                        "DOWNLOAD_AND_LOAD_QFX", "INSTALL_TVD"};
};

TEST_F(SilentRunTest, AnInstalledClientEndsTheRunWithSuccess) {
  std::string printed;
  // The library lays the client down where the run looks for it.
  const std::string client = InstalledClientExecutablePath();
  const std::string bundle = client.substr(0, client.size() - sizeof("/Contents/MacOS/Vandry") + 1);
  EXPECT_EQ(Run("record 5 0 0 0\nrecord 4 50 0 0\nfinal 0\nbundle 5.4.0 " + bundle + "\n", printed),
            0);
  EXPECT_EQ(printed, "Installation successful.\n");
  Texts states = start_;
  states.insert(states.end(),
                {"POST_TVD_INSTALL_ADMIN", "POST_TVD_INSTALL_PARENT", "TERMINATE_ZEQ"});
  EXPECT_EQ(StatesPerformed(), states);
  ExpectEnded();
  EXPECT_EQ(Calls("AsyncProductInstallManager::"),
            (Texts{"AsyncProductInstallManager::parseProductsXml",
                   "AsyncProductInstallManager::installAsyncProducts"}));
  EXPECT_EQ(Calls("IngestWrapper::sendEvent(,VDQ"),
            Texts{"IngestWrapper::sendEvent(,VDQ Install,success,install,)"});
}

// A step follows at once the one that moved the run on, and the end waits for
// no window: the whole road takes a fraction of the step period per state.
TEST_F(SilentRunTest, EachStepFollowsTheChangeItWaitsFor) {
  // The nominal 50 ms period lasts 400 ms here: nine states and the end took
  // more than 7 s when every step waited for the period and the end half a
  // second more.
  platform::Timing::SetScaleForTesting(8);
  const std::string client = InstalledClientExecutablePath();
  const std::string bundle = client.substr(0, client.size() - sizeof("/Contents/MacOS/Vandry") + 1);
  const auto start = std::chrono::steady_clock::now();
  std::string printed;
  EXPECT_EQ(Run("record 5 0 0 0\nrecord 4 50 0 0\nfinal 0\nbundle 5.4.0 " + bundle + "\n", printed),
            0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(printed, "Installation successful.\n");
  EXPECT_LT(took, std::chrono::seconds(3));
  ExpectEnded();
}

TEST_F(SilentRunTest, AFailedInstallEndsTheRunWithTheLibrarysCode) {
  std::string printed;
  EXPECT_EQ(Run("record 5 0 0 0\nfinal 46\n", printed), 46);
  EXPECT_EQ(printed, "Installation failed with error code: 46\n");
  Texts states = StatesPerformed();
  ASSERT_FALSE(states.empty());
  EXPECT_TRUE(states.back() == "TERMINATE_ZEQ" || states.back() == "FATAL_ERROR_STATE");
  states.pop_back();
  EXPECT_EQ(states, start_);
  ExpectEnded();
  EXPECT_TRUE(Calls("AsyncProductInstallManager::install").empty());
}

}  // namespace
