// The desktop service's and client's launches against their doubles, started
// as the console user (nobody) as the installer starts them, with the Install
// Helper's double serving the pipes they are re-pointed to.
#include "elevation/vdd_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analytics/analytics_utils.h"
#include "api/testing/fake_application_context.h"
#include "elevation/testing/desktop_launch_peers.h"
#include "elevation/trellan_wrapper_helper.h"
#include "nelvoutils/log_levels.h"
#include "platform/executable_path.h"
#include "platform/host_root.h"
#include "platform/machine_names.h"
#include "platform/timing.h"
#include "platform/timing_testing.h"
#include "testbed/fixtures/recorded_doubles.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"
#include "ui/testing/recording_view_mediator.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr uid_t kNobody = 65534;
const std::string kUuid = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";

class VDDManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the desktop programs start as the console user: needs root";
    chmod(dir_.path().c_str(), 0755);
    platform::SetRootForTesting(root_);
    platform::SetMachineWidePrefixForTesting(root_);
    mkdir(root_.c_str(), 0755);
    mkdir((root_ + "/tmp").c_str(), 0755);
    peers_ = std::make_unique<elevationtest::DesktopLaunchPeers>(root_, home_);
    desktop_ = &peers_->desktop;
    console_ = std::make_unique<testsupport::ScopedConsoleUser>(testsupport::NobodyWithHome(home_));
    const std::string bundle = root_ + "/Downloads/Vandry Installer.app";
    testsupport::WriteFile(bundle + "/Contents/Info.plist", "<plist/>");
    testsupport::WriteFile(bundle + "/Contents/MacOS/vandry-installer", "program");
    platform::SetExecutablePathForTesting(bundle + "/Contents/MacOS/vandry-installer");
    platform::Timing::SetScaleForTesting(0.01);

    context_ = std::make_unique<coretest::FakeApplicationContext>(record_);

    uitest::InstallRecordingViewMediator(*context_);
    Configure("<sapCode>PHSP</sapCode>");
    context_->workflowId = "W-BOOT";
    context_->zeqInstallerWorkflowId = "W-INST";
    context_->isUpdate = true;
    desktop_->InstallService(VDDManager::tdsPath());
    desktop_->InstallClient(VDDManager::tvdPath());
    manager_ = std::make_unique<VDDManager>();
  }
  void TearDown() override {
    manager_.reset();
    context_.reset();
    desktop_ = nullptr;
    peers_.reset();
    console_.reset();
    platform::SetExecutablePathForTesting("");
    platform::SetRootForTesting("");
    platform::SetMachineWidePrefixForTesting("");
    platform::Timing::SetScaleForTesting(1);
  }

  // config.xml's elements, with deep links a and b from the product data.
  void Configure(const std::string& elements) {
    context_->config.initFromXml("<config>" + elements + "</config>");
    context_->config.initFromEmbeddedJson(
        R"({"contextParams":{"deepLinkParams":{"b":"x%20y","a":"raw%zz"}}})");
  }
  IWorkflowManager* Workflow() { return context_->getWorkflowManager(); }

  // The parent's road to a helper that serves it: the child launches and
  // re-points the helper, the parent authenticates on the target pipe, and the
  // workflow's bridge is that one. Pipes the helper makes go to nobody, whom
  // the programs run as.
  void ConnectInstallHelper() {
    ASSERT_NO_FATAL_FAILURE(peers_->ConnectInstallHelper("PARENT-PIPE"));
    Workflow()->installHelperBridge.store(peers_->parentBridge());
  }

  // The argv of the `count`th start of a role, once it is there.
  Strings Start(const std::string& role, size_t count) {
    for (int i = 0; i < 2000 && desktop_->Starts(role).size() < count; ++i)
      std::this_thread::sleep_for(10ms);
    const auto starts = desktop_->Starts(role);
    return starts.size() >= count ? starts[count - 1] : Strings{"<no start " + role + ">"};
  }
  // The argument with that prefix, or empty.
  static std::string Find(const Strings& argv, const std::string& prefix) {
    for (const std::string& argument : argv)
      if (argument.rfind(prefix, 0) == 0)
        return argument;
    return "";
  }
  std::string Dump() const { return peers_->Dump(); }
  // The launcher's own lines at that level.
  static Strings LogAt(int level) {
    Strings lines;
    for (const testsupport::LogCapture::Line& line : testsupport::LogCapture::snapshot()) {
      if (line.level == level && line.subComponent == "VDDManager")
        lines.push_back(line.message);
    }
    return lines;
  }

  testsupport::TempDir dir_;
  const std::string root_ = dir_ / "root";
  const std::string home_ = dir_ / "home";
  testsupport::LogCapture log_;
  coretest::Record record_ = std::make_shared<coretest::CallRecord>();
  std::unique_ptr<coretest::FakeApplicationContext> context_;
  std::unique_ptr<testsupport::ScopedConsoleUser> console_;
  std::unique_ptr<elevationtest::DesktopLaunchPeers> peers_;
  testbed::DesktopProgramDoubles* desktop_ = nullptr;
  std::unique_ptr<VDDManager> manager_;
};

// The service gets a pipe of its own that the helper serves, the product
// information of the run and the deep links, and is started once; the client
// afterwards is only told that the service runs.
TEST_F(VDDManagerTest, TheServiceReachesTheHelperOnItsOwnPipeAndIsStartedOnce) {
  Configure("<sapCode>PHSP</sapCode><isInAppInstaller>true</isInAppInstaller>");
  record_->translationModeEnabled = true;
  Workflow()->setCurrentState(LAUNCH_TDS);
  ConnectInstallHelper();

  ASSERT_TRUE(manager_->launchTDS());
  const Strings argv = Start("service", 1);
  const std::string bridgeName = Find(argv, "--helperBridgeName=").substr(19);
  const std::string xmlPath = Find(argv, "--inputXmlPath=").substr(15);
  EXPECT_EQ(argv,
            (Strings{"--mode=VDDI", "--subMode=singleApp", "--zeqWorkflowID=W-BOOT",
                     "--zeqInstallerWorkflowID=W-INST", "--skipVDDUpdate=false",
                     "--helperBridgeName=" + bridgeName, "--appletID=AppsPanel_BL",
                     "--appletVersion=1.0", "--inputXmlPath=" + xmlPath, "--a=raw%zz", "--b=x y"}));
  EXPECT_TRUE(std::regex_match(bridgeName, std::regex(kUuid)));
  EXPECT_TRUE(manager_->isProductInfoXmlPassed());
  EXPECT_EQ(desktop_->Events("started")[0]["uid"].asInt64(), kNobody);

  // The helper was re-pointed on the parent's bridge and greeted the service
  // on the new pipe.
  ASSERT_TRUE(desktop_->WaitFor("helperSync")) << Dump();
  EXPECT_EQ(desktop_->Events("helperSync")[0]["pipe"].asString(), bridgeName);
  EXPECT_NE(desktop_->Events("helperSync")[0]["payload"].asString().find("<msgId>SYNC</msgId>"),
            std::string::npos);
  const auto reinit = peers_->helper.Events("reinit");
  ASSERT_EQ(reinit.size(), 2u);
  EXPECT_EQ(reinit[1]["pipe"].asString(), "PARENT-PIPE");
  EXPECT_EQ(reinit[1]["pipeName"].asString(), bridgeName);

  // The product information file is the user's own and carries the run's facts.
  ASSERT_TRUE(desktop_->WaitFor("inputXml"));
  const Json::Value input = desktop_->Events("inputXml")[0];
  EXPECT_TRUE(input["readable"].asBool());
  EXPECT_EQ(xmlPath.rfind(root_ + "/tmp/vandry-product-info-65534/productInfo-", 0), 0u) << xmlPath;
  const std::string content = input["content"].asString();
  EXPECT_NE(content.find("<SAPCode>PHSP</SAPCode>"), std::string::npos) << content;
  EXPECT_NE(content.find("<skipTranslatedAppDialog>true</skipTranslatedAppDialog>"),
            std::string::npos);
  EXPECT_EQ(testsupport::Inspect(xmlPath).uid, kNobody);

  EXPECT_TRUE(manager_->launchTDS());
  EXPECT_TRUE(testsupport::LogCapture::contains("Talvo Desktop Service is already launched"));
  EXPECT_TRUE(manager_->launchTVD(false, true, false, false));
  EXPECT_EQ(Start("client", 1),
            (Strings{"--mode=VDDI", "--subMode=singleApp", "--zeqWorkflowID=W-BOOT",
                     "--zeqInstallerWorkflowID=W-INST", "--skipVDDUpdate=false",
                     "--dims=0:0:800:600:0", "--tdsPrelaunched=true"}));
  EXPECT_EQ(desktop_->Starts("service").size(), 1u);
  EXPECT_EQ(peers_->helper.Events("reinit").size(), 2u);
  // The state stays LAUNCH_TDS: the destructor still ends the wait and joins
  // it.
  manager_.reset();
}

// A service slow to get running (a loaded machine, a sanitized build) still
// meets the helper: both wait for the other in real time, however far the
// test scales its waits down. The service here starts two seconds late, past
// its two nominal minutes at this scale.
TEST_F(VDDManagerTest, AServiceSlowToStartStillMeetsTheHelper) {
  const std::string gate = root_ + "/service-may-start";
  desktop_->InstallService(VDDManager::tdsPath(), "startAfter=" + gate + "\n");
  Workflow()->setCurrentState(LAUNCH_TDS);
  ConnectInstallHelper();

  ASSERT_TRUE(manager_->launchTDS());
  ASSERT_TRUE(peers_->helper.WaitFor("pipeMade", 2)) << Dump();
  std::this_thread::sleep_for(2s);
  testsupport::WriteFile(gate, "");
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        return !desktop_->Events("helperSync").empty() || !desktop_->Events("helperFailed").empty();
      },
      60s))
      << Dump();
  EXPECT_TRUE(desktop_->Events("helperFailed").empty()) << Dump();
  ASSERT_EQ(desktop_->Events("helperSync").size(), 1u) << Dump();
  EXPECT_EQ("--helperBridgeName=" + desktop_->Events("helperSync")[0]["pipe"].asString(),
            Find(Start("service", 1), "--helperBridgeName="));
  manager_.reset();
}

// At the end of a workflow that launched the service the client starts
// hidden, then visible, told each time that the service runs; the product
// information for the client lists the reference products. Without deep links
// neither arguments nor a line about them appear.
TEST_F(VDDManagerTest, AfterTheServiceTheClientStartsHiddenThenVisible) {
  manager_.reset();
  context_.reset();
  context_ = std::make_unique<coretest::FakeApplicationContext>(record_);
  uitest::InstallRecordingViewMediator(*context_);
  context_->config.initFromXml("<config><sapCode>PHSP</sapCode></config>");
  context_->workflowId = "W-BOOT";
  context_->zeqInstallerWorkflowId = "W-INST";
  manager_ = std::make_unique<VDDManager>();
  record_->refProductList = {"KPRO", "KRUS"};
  Workflow()->setCurrentState(LAUNCH_TDS);
  ConnectInstallHelper();
  ASSERT_TRUE(manager_->launchTDS());
  Workflow()->setCurrentState(LAUNCH_VDD);
  EXPECT_TRUE(manager_->launchTVDAfterInstall());

  const Strings mode = {"--mode=VDDI", "--zeqWorkflowID=W-BOOT", "--zeqInstallerWorkflowID=W-INST",
                        "--skipVDDUpdate=true"};
  // Both starts are in before the first is read: a start's place is when it
  // began, and the hidden client may record after the visible one.
  const Strings visible = Start("client", 2);
  Strings hidden = Start("client", 1);
  const std::string xml = Find(hidden, "--inputXmlPath=");
  Strings expected = mode;
  for (const char* argument :
       {"--showwindow=false", "--appletID=AppsPanel_BL", "--appletVersion=1.0"})
    expected.push_back(argument);
  expected.push_back(xml);
  expected.push_back("--tdsPrelaunched=true");
  EXPECT_EQ(hidden, expected);
  expected = mode;
  expected.push_back("--dims=0:0:800:600:0");
  expected.push_back("--tdsPrelaunched=true");
  EXPECT_EQ(visible, expected);
  EXPECT_EQ(desktop_->Starts("client").size(), 2u);
  EXPECT_EQ(Find(Start("service", 1), "--a="), "");

  ASSERT_TRUE(desktop_->WaitFor("inputXml", 2));
  std::string content;
  for (const Json::Value& input : desktop_->Events("inputXml"))
    if (input["role"].asString() == "client")
      content = input["content"].asString();
  EXPECT_NE(content.find("<refProduct>KPRO</refProduct>"), std::string::npos) << content;
  EXPECT_NE(content.find("<refProduct>KRUS</refProduct>"), std::string::npos);
  for (const std::string& line : testsupport::LogCapture::messages())
    EXPECT_EQ(line.find("deepLink"), std::string::npos) << line;
}

// The client started hidden says over the messaging library that its apps
// view loaded, which ends the launch's wait: the visible start follows at once
// rather than after 20 s (real time here, far beyond the double's start).
TEST_F(VDDManagerTest, TheHiddenClientsAppsLoadedMessageEndsTheWait) {
  platform::Timing::SetScaleForTesting(1);
  ASSERT_NO_FATAL_FAILURE(peers_->StartMessaging());
  desktop_->InstallClient(VDDManager::tvdPath(),
                          "bus=" + peers_->busPath() + "\nappsLoadedDelayMs=300\n");
  // The messaging library reaches the run's launcher.
  context_->vddManager = std::move(manager_);
  auto* launcher = static_cast<VDDManager*>(context_->vddManager.get());
  TrellanWrapperHelper messaging;
  ASSERT_TRUE(messaging.initialize());

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(launcher->launchTVD(true, false, false, false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << Dump();
  EXPECT_FALSE(testsupport::LogCapture::contains("Timeout while waiting for Apps loaded message."));
  EXPECT_TRUE(desktop_->WaitFor("appsLoadedSent")) << Dump();
  EXPECT_EQ(Find(Start("client", 1), "--showwindow="), "--showwindow=false");
  EXPECT_EQ(Find(Start("client", 2), "--showwindow="), "");
  EXPECT_EQ(Workflow()->getCurrentState(), WorkflowStateId{});
  messaging.close();
}

// Without a service each client launch that asks for it re-points the helper
// to a pipe of its own. The two clients record their starts in whatever order
// they get running, so the helper's re-points name the order of the launches.
TEST_F(VDDManagerTest, EveryClientLaunchWithoutAServiceRepointsTheHelper) {
  ConnectInstallHelper();
  ASSERT_TRUE(manager_->launchTVD(false, true, false, false));
  ASSERT_TRUE(manager_->launchTVD(false, true, false, false));
  ASSERT_TRUE(peers_->helper.WaitFor("reinit", 3));
  const std::string first = peers_->helper.Events("reinit")[1]["pipeName"].asString();
  const std::string second = peers_->helper.Events("reinit")[2]["pipeName"].asString();
  EXPECT_TRUE(std::regex_match(first, std::regex(kUuid)));
  EXPECT_NE(first, second);
  Strings secondClient;
  std::set<std::string> names;
  // Both starts are read once both are in: a start read alone may be the later
  // launch that got running first.
  Start("client", 2);
  for (const Strings& argv : desktop_->Starts("client")) {
    const std::string name = Find(argv, "--helperBridgeName=").substr(19);
    names.insert(name);
    if (name == second)
      secondClient = argv;
  }
  EXPECT_EQ(names, (std::set<std::string>{first, second}));
  EXPECT_EQ(secondClient,
            (Strings{"--mode=VDDI", "--zeqWorkflowID=W-BOOT", "--zeqInstallerWorkflowID=W-INST",
                     "--skipVDDUpdate=false", "--dims=0:0:800:600:0", "--tdsPrelaunched=false",
                     "--a=raw%zz", "--b=x y", "--helperBridgeName=" + second}));
}

// The flags the end of a workflow chooses, and the arguments that follow the
// run's facts. Nothing serves the helper's bridge here: REINIT fails, which
// the client's launch logs and goes past.
TEST_F(VDDManagerTest, TheClientsCommandLineFollowsTheStateAndTheRun) {
  std::string storedBoot, storedInstaller;
  AnalyticsFramework::getWorkflowId(storedBoot, AnalyticsFramework::kBootstrapperWorkflowId, false);
  AnalyticsFramework::getWorkflowId(storedInstaller, AnalyticsFramework::kInstallerWorkflowId,
                                    false);
  ASSERT_FALSE(storedBoot.empty());
  struct Case {
    std::string name, config;
    WorkflowStateId state;
    bool isUpdate;
    std::string workflowId;
    Strings expected;  // "<xml>" and "<pipe>" stand for the file's and the
                       // pipe's arguments
  } cases[] = {
      {"after an error, visible",
       "<sapCode>PHSP</sapCode>",
       PRODUCT_INSTALL_ERROR,
       true,
       "W-BOOT",
       {"--mode=VDDI", "--zeqWorkflowID=W-BOOT", "--zeqInstallerWorkflowID=W-INST",
        "--skipVDDUpdate=false", "--dims=0:0:800:600:0", "<xml>", "--tdsPrelaunched=false",
        "--a=raw%zz", "--b=x y", "<pipe>"}},
      {"in-app, hidden; a fresh install skips the update; empty id falls back",
       "<sapCode>PHSP</sapCode><isInAppInstaller>true</isInAppInstaller>",
       LAUNCH_VDD,
       false,
       "",
       {"--mode=VDDI", "--subMode=singleApp", "--zeqWorkflowID=" + storedBoot,
        "--zeqInstallerWorkflowID=W-INST", "--skipVDDUpdate=true", "--showwindow=false", "<xml>",
        "--tdsPrelaunched=false", "--a=raw%zz", "--b=x y", "<pipe>"}},
      {"the client itself skips the update; no service: visible at once",
       "<sapCode>SVDC</sapCode>",
       LAUNCH_VDD,
       true,
       "W-BOOT",
       {"--mode=VDDI", "--zeqWorkflowID=W-BOOT", "--zeqInstallerWorkflowID=W-INST",
        "--skipVDDUpdate=true", "--dims=0:0:800:600:0", "<xml>", "--tdsPrelaunched=false",
        "--a=raw%zz", "--b=x y", "<pipe>"}},
  };
  size_t starts = 0;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Configure(row.config);
    Workflow()->setCurrentState(row.state);
    context_->isUpdate = row.isUpdate;
    context_->workflowId = row.workflowId;
    testsupport::LogCapture::clear();
    EXPECT_TRUE(manager_->launchTVDAfterInstall());
    Strings argv = Start("client", ++starts);
    for (std::string& argument : argv) {
      if (argument.rfind("--appletID=", 0) == 0)
        argument = "<xml>";
      else if (std::regex_match(argument, std::regex("--helperBridgeName=" + kUuid)))
        argument = "<pipe>";
    }
    // The three product-information arguments stand together.
    auto xml = std::find(argv.begin(), argv.end(), "<xml>");
    ASSERT_NE(xml, argv.end());
    EXPECT_EQ(xml[1], "--appletVersion=1.0");
    ASSERT_EQ(xml[2].rfind("--inputXmlPath=", 0), 0u);
    argv.erase(xml + 1, xml + 3);
    EXPECT_EQ(argv, row.expected);
    EXPECT_EQ(LogAt(nelvo::kLogError), Strings{"Failed to reinit second Install Helper"});
  }
  context_->workflowId.clear();
  context_->zeqInstallerWorkflowId.clear();
  EXPECT_TRUE(manager_->launchTVD(false, false, true, false));
  EXPECT_EQ(Start("client", ++starts),
            (Strings{"--mode=VDDI", "--zeqWorkflowID=" + storedBoot,
                     "--zeqInstallerWorkflowID=" + storedInstaller, "--skipVDDUpdate=true",
                     "--showwindow=false", "--tdsPrelaunched=false", "--a=raw%zz", "--b=x y"}));
}

TEST_F(VDDManagerTest, LaunchesThatCannotHappenAreFailures) {
  // No bridge to re-point the helper on: the service is not started.
  EXPECT_FALSE(manager_->launchTDS());
  EXPECT_EQ(LogAt(nelvo::kLogError), Strings{"launchTDS: Failed to reinit second Install Helper"});

  // A service that does not start.
  ConnectInstallHelper();
  unlink(VDDManager::tdsPath().c_str());
  testsupport::LogCapture::clear();
  EXPECT_FALSE(manager_->launchTDS());
  EXPECT_FALSE(manager_->isProductInfoXmlPassed());
  EXPECT_TRUE(testsupport::LogCapture::contains("Launched Talvo Desktop Service from path " +
                                                VDDManager::tdsPath() +
                                                " with errorcode 2 and returncode 0"));

  // Nor does the client: no launch reports success.
  unlink(VDDManager::tvdPath().c_str());
  EXPECT_FALSE(manager_->launchTVD(false, false, false, false));
  Workflow()->setCurrentState(LAUNCH_VDD);
  EXPECT_FALSE(manager_->launchTVDAfterInstall());
  EXPECT_TRUE(desktop_->Starts("service").empty());
  EXPECT_TRUE(desktop_->Starts("client").empty());
}

// A product information file that cannot be written leaves its three
// arguments out; the launch goes on.
TEST_F(VDDManagerTest, AFileThatCannotBeWrittenLeavesItsArgumentsOut) {
  // A link where the user's private folder belongs.
  const std::string folder = root_ + "/tmp/vandry-product-info-65534";
  ASSERT_EQ(symlink(home_.c_str(), folder.c_str()), 0);
  EXPECT_TRUE(manager_->launchTVD(false, false, false, true));
  EXPECT_EQ(Find(Start("client", 1), "--appletID="), "");
  EXPECT_EQ(Find(Start("client", 1), "--inputXmlPath="), "");
  EXPECT_TRUE(testsupport::LogCapture::contains(
      "Inside getProductXMLArguments, arguments not added into ProductXML ."));
  EXPECT_FALSE(manager_->isProductInfoXmlPassed());
}

// A hidden start is followed by exactly one visible start: at once when the
// apps-loaded message comes, after the 20 s without it; a message before the
// wait began ends the workflow and the visible start still follows the 20 s.
TEST_F(VDDManagerTest, AHiddenStartIsFollowedByOneVisibleStart) {
  // The message's wait at full time (20 s, far above the client's answer).
  platform::Timing::SetScaleForTesting(1);
  Workflow()->setCurrentState(LAUNCH_VDD);
  const Strings hidden = {"--mode=VDDI",
                          "--zeqWorkflowID=W-BOOT",
                          "--zeqInstallerWorkflowID=W-INST",
                          "--skipVDDUpdate=false",
                          "--showwindow=false",
                          "--tdsPrelaunched=false",
                          "--a=raw%zz",
                          "--b=x y"};
  Strings visible = hidden;
  visible[4] = "--dims=0:0:800:600:0";

  // The message comes while the launch waits: the client started hidden tells
  // it.
  std::thread client([this] {
    Start("client", 1);
    const auto bound = std::chrono::steady_clock::now() + platform::Timing::Real(20s);
    while (!manager_->isWaitingForAppsLoaded() && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(1ms);
    manager_->handleAppsLoadedMsg();
  });
  EXPECT_TRUE(manager_->launchTVD(true, false, false, false));
  client.join();
  // Ended by the message, not by the 20 s.
  EXPECT_FALSE(testsupport::LogCapture::contains("Timeout while waiting for Apps loaded message."));
  EXPECT_TRUE(testsupport::LogCapture::contains("Launch Vandry in visible mode"));
  EXPECT_EQ(Start("client", 1), hidden);
  EXPECT_EQ(Start("client", 2), visible);
  EXPECT_EQ(Workflow()->getCurrentState(), LAUNCH_VDD);

  // No message: the 20 s end the wait. They are 1 s, in a sanitized run too:
  // no answer comes that they would have to outlast.
  platform::SetUnstretchedTimingScaleForTesting(0.05);
  testsupport::LogCapture::clear();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager_->launchTVD(true, false, false, false));
  EXPECT_GE(std::chrono::steady_clock::now() - start, platform::Timing::Real(20s));
  EXPECT_TRUE(testsupport::LogCapture::contains("Timeout while waiting for Apps loaded message."));
  EXPECT_EQ(Start("client", 4), visible);

  // The message between the hidden start and the wait finds nobody waiting.
  testsupport::LogCapture::clear();
  manager_->setHiddenLaunchHookForTesting([this] { manager_->handleAppsLoadedMsg(); });
  EXPECT_TRUE(manager_->launchTVD(true, false, false, false));
  EXPECT_EQ(Workflow()->getCurrentState(), TERMINATE_ZEQ);
  EXPECT_TRUE(Workflow()->launchAgentPending.load());
  EXPECT_TRUE(testsupport::LogCapture::contains("Timeout while waiting for Apps loaded message."));
  EXPECT_EQ(Start("client", 6), visible);
  EXPECT_EQ(record_->callsStartingWith("WorkflowManager::syncWorkflowState").size(), 1u);
  EXPECT_EQ(desktop_->Starts("client").size(), 6u);
}

// With nobody waiting the client has taken over, unless the installation
// failed.
TEST_F(VDDManagerTest, AnAppsLoadedMessageWithNobodyWaitingEndsTheWorkflow) {
  Workflow()->setCurrentState(PRODUCT_INSTALL_ERROR);
  manager_->handleAppsLoadedMsg();
  EXPECT_EQ(Workflow()->getCurrentState(), PRODUCT_INSTALL_ERROR);
  EXPECT_FALSE(Workflow()->launchAgentPending.load());

  Workflow()->setCurrentState(INSTALLING_PRODUCT);
  manager_->handleAppsLoadedMsg();
  EXPECT_EQ(Workflow()->getCurrentState(), TERMINATE_ZEQ);
  EXPECT_TRUE(Workflow()->launchAgentPending.load());
  EXPECT_EQ(record_->callsStartingWith("WorkflowManager::syncWorkflowState").size(), 1u);
  EXPECT_EQ(LogAt(nelvo::kLogError),
            Strings{"Apps laoded msg received, Terminating VDD Installer"});
}

// The asynchronous products' progress keeps the wait going; 120 s without it
// move the workflow on to the requested product. Once the service is
// launched, the period races only the test's own resets, never the manager's
// work: a sanitized run's stretch would only lengthen it.
TEST_F(VDDManagerTest, WithoutProgressForAPeriodTheAsyncProductsAreGivenUp) {
  platform::Timing::SetScaleForTesting(0.02);
  ConnectInstallHelper();
  Workflow()->setCurrentState(INSTALLING_ASYNC_PRODUCT);
  ASSERT_TRUE(manager_->launchTDS());
  platform::SetUnstretchedTimingScaleForTesting(0.02);  // a period is 2.4 s
  // Resets an eighth of a period apart for a period and a half.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < platform::Timing::Real(180s)) {
    manager_->resetTDSTimer();
    std::this_thread::sleep_for(platform::Timing::Real(15s));
  }
  EXPECT_EQ(Workflow()->getCurrentState(), INSTALLING_ASYNC_PRODUCT);
  EXPECT_TRUE(testsupport::LogCapture::contains("inside resetTDSTimer, Timer Reset."));
  const auto bound = std::chrono::steady_clock::now() + platform::Timing::Real(1200s);
  while (Workflow()->getCurrentState() != INSTALL_PRODUCT &&
         std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Workflow()->getCurrentState(), INSTALL_PRODUCT);
  EXPECT_TRUE(testsupport::LogCapture::contains(
      "inside tdsWaitingThreadProc, Async Progress waiting timeout."));
}

}  // namespace
