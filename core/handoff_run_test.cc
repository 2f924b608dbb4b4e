// The parent's hand-off from the installed desktop client to the requested
// product, through the workflow's own states: the test steps the workflow as
// its thread does, with the real launcher, product installation, asynchronous
// products, messaging wrapper and Install Helper greeting against the doubles
// of the Install Helper, the desktop service and client and the messaging
// library.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/neighbours.h"
#include "core/testing/workflow_fixture.h"
#include "core/workflow_manager.h"
#include "elevation/testing/desktop_launch_peers.h"
#include "elevation/vdd_manager.h"
#include "platform/machine_names.h"
#include "platform/timing.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr char kPipe[] = "PARENT-PIPE";
constexpr char kRegister[] = "trellan.SuiteMessage.tvdc.apps.registerForStatusMessages";
constexpr char kDeregister[] = "trellan.SuiteMessage.tvdc.apps.deregisterForStatusMessages";
constexpr char kAck[] = "trellan.SuiteMessage.tvdc.apps.registrationAck";
constexpr char kAppsLoaded[] = "trellan.SuiteMessage.any.tvdc.app.AppsUILoaded";
// What the test hands the service once the run waits for its asynchronous
// products, when no registration comes to start them.
constexpr char kPlay[] = "testbed.playDeploymentEvents";

class HandOffRunTest : public coretest::WorkflowFixture {
 protected:
  // The hand-off's managers are the real ones, and so is the parent's
  // greeting of the Install Helper.
  void AdjustNeighbours(Neighbours& n) override {
    const Neighbours real = DefaultNeighbours();
    n.makeAsyncProductInstallManager = real.makeAsyncProductInstallManager;
    n.makeTrellanWrapperHelper = real.makeTrellanWrapperHelper;
    n.makeVDDManager = real.makeVDDManager;
    n.makeProductInstallManager = real.makeProductInstallManager;
    n.installHelperHandshake = real.installHelperHandshake;
  }

  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the desktop programs start as the console user: needs root";
    WorkflowFixture::SetUp();
    // The programs started as the console user reach their pipes and files
    // in the temporary folder, as in the system's own.
    chmod(platform::MachineWideName("/tmp").c_str(), 01777);
    // A tenth: the 120 s wait for the asynchronous products, which every
    // event restarts, is then 12 s, far above the service's start.
    platform::Timing::SetScaleForTesting(0.1);
    peers_ = std::make_unique<elevationtest::DesktopLaunchPeers>(root_.path(), home_);
    ASSERT_NO_FATAL_FAILURE(peers_->StartMessaging());

    // The run installed a desktop client recent enough for asynchronous
    // products (the recording survey has nothing to wait for).
    context_->tvdVersion = "6.2";
    context_->installHelperPipeName = kPipe;
    manager_->modifySharedState([](WorkflowSharedState& r) {
      r.tvdInstallPerformed = 1;
      r.installHelperLaunched = 1;
    });
    peers_->desktop.InstallClient(VDDManager::tvdPath(),
                                  "bus=" + peers_->busPath() + "\nappsLoadedDelayMs=100\n");
    const Neighbours& neighbours = context_->neighbours();
    context_->asyncProductInstallManager = neighbours.makeAsyncProductInstallManager();
    context_->trellanWrapperHelper = neighbours.makeTrellanWrapperHelper();
    context_->vddManager = neighbours.makeVDDManager();
  }

  void TearDown() override {
    if (context_ == nullptr)
      return;  // skipped
    if (context_->trellanWrapperHelper)
      context_->trellanWrapperHelper->close();
    if (context_->productInstallManager)
      context_->productInstallManager->stop();
    context_->vddManager.reset();
    context_->productInstallManager.reset();
    context_->trellanWrapperHelper.reset();
    WorkflowFixture::TearDown();
    peers_.reset();
  }

  // An in-app installer or not. The service plays its deployment events when
  // a message `eventsOn` reaches it, acknowledges the registration and plays
  // the product's statuses; its gaps are far above a step.
  void Configure(bool inApp, const std::string& eventsOn) {
    context_->config.initFromXml(std::string("<config><sapCode>PHSP</sapCode><isInAppInstaller>") +
                                 (inApp ? "true" : "false") + "</isInAppInstaller></config>");
    peers_->desktop.InstallService(VDDManager::tdsPath(),
                                   "bus=" + peers_->busPath() +
                                       "\nsapCode=PHSP\ngapMs=3000\nevents=Start,Progress:40,End\n"
                                       "eventsOn=" +
                                       eventsOn + "\nrun=progress:50,completed\n");
  }

  // The elevated child started the Install Helper, which made the parent's
  // pipe; the parent greets it on the workflow's bridge in its first hand-off
  // state, where the run starts.
  void StartHandOff() {
    ASSERT_NO_FATAL_FAILURE(
        peers_->StartInstallHelper(kPipe, manager_->installHelperBridge.load()));
    ASSERT_TRUE(manager_->acquireInstallerLocks());
    manager_->setCurrentState(POST_TVD_INSTALL_PARENT);
    Forget();
  }

  // Steps the workflow as its thread does until the state is `until` (not
  // run; bounded far beyond the work) and gives the names of the states it
  // went through, each once in a row. A state the messaging thread sets
  // between the look at the state and the step's own look is run unseen by
  // the first, so the names of the states a step ran come from the lines it
  // logged.
  Strings RunUntil(WorkflowStateId until) {
    Strings states;
    auto add = [&states](const std::string& name) {
      if (states.empty() || states.back() != name)
        states.push_back(name);
    };
    size_t logged = KepLogSize();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (manager_->getCurrentState() != until && std::chrono::steady_clock::now() < deadline) {
      add(manager_->stateName(manager_->getCurrentState()));
      manager_->runCurrentState();
      if (KepLogSize() > logged) {
        for (const std::string& name : StatesLogged(logged))
          add(name);
      }
      std::this_thread::sleep_for(1ms);
    }
    return states;
  }

  // The page's progress messages since the hand-off started.
  Strings Progress() const {
    Strings progress;
    for (const std::string& message : PageMessages()) {
      if (message.rfind("update", 0) == 0)
        progress.push_back(message);
    }
    return progress;
  }
  // Who sent the bus's messages of that name.
  Strings Senders(const std::string& name) const {
    Strings from;
    for (const testbed::TrellanBus::Message& message : peers_->bus()->Messages(name))
      from.push_back(message.from);
    return from;
  }
  // What the service received, by name.
  Strings ServiceReceived() const {
    Strings received;
    for (const Json::Value& record : peers_->desktop.Events("received"))
      received.push_back(record["name"].asString());
    return received;
  }
  // Whether each client start was hidden.
  Strings ClientStarts() const {
    Strings starts;
    for (const Strings& argv : peers_->desktop.Starts("client")) {
      const bool hidden = std::find(argv.begin(), argv.end(), "--showwindow=false") != argv.end();
      starts.push_back(hidden ? "hidden" : "visible");
    }
    return starts;
  }
  bool Logged(const std::string& text) const { return KepLog().find(text) != std::string::npos; }
  // Waits (bounded far beyond the work) until the run logged `text`.
  bool WaitForLog(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!Logged(text) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return Logged(text);
  }

  std::unique_ptr<elevationtest::DesktopLaunchPeers> peers_;
};

// An in-app installer: the service installs the asynchronous products, then
// the requested one once registered; the client started hidden takes over
// when its apps view loaded.
TEST_F(HandOffRunTest, InAppTheServiceInstallsThenTheHiddenClientTakesOver) {
  Configure(true, kRegister);
  ASSERT_NO_FATAL_FAILURE(StartHandOff()) << KepLog();
  EXPECT_EQ(RunUntil(LAUNCH_VDD),
            (Strings{"POST_TVD_INSTALL_PARENT", "LAUNCH_TDS", "INSTALL_ASYNC_PRODUCT",
                     "INSTALLING_ASYNC_PRODUCT", "INSTALL_PRODUCT", "INSTALLING_PRODUCT",
                     "POST_PRODUCT_INSTALL"}))
      << peers_->Dump();
  EXPECT_EQ(RunUntil(TERMINATE_ZEQ), Strings{"LAUNCH_VDD"});
  ASSERT_TRUE(WaitForLog("Apps laoded msg received, Terminating VDD Installer")) << KepLog();

  // The parent greeted the Install Helper, whose new pipe the service joined.
  EXPECT_FALSE(Logged("Failed to handshake with Install Helper"));
  EXPECT_TRUE(peers_->desktop.WaitFor("helperSync")) << peers_->Dump();
  EXPECT_EQ(peers_->desktop.Starts("service").size(), 1u);
  // The page followed the service's start, its asynchronous products and the
  // product; registered, acknowledged, deregistered once the product
  // completed.
  EXPECT_EQ(Progress(), (Strings{"updateTdsInitProgress", "updateAsyncProgress(46)",
                                 "updateProductProgress(50)", "updateProductProgress(100)"}));
  // A registration goes out again when its acknowledgement is late; each is
  // acknowledged.
  const Strings received = ServiceReceived();
  ASSERT_GE(received.size(), 2u);
  Strings expected(received.size() - 1, kRegister);
  expected.push_back(kDeregister);
  EXPECT_EQ(received, expected);
  EXPECT_EQ(Senders(kAck), Strings(received.size() - 1, "KRDS"));
  // The client hidden, whose apps-loaded message ended the run.
  EXPECT_EQ(Senders(kAppsLoaded), Strings{"TVD"});
  EXPECT_EQ(ClientStarts(), Strings{"hidden"});
  EXPECT_TRUE(manager_->launchAgentPending.load());
}

// Not in-app: the service only installs the asynchronous products; the client
// starts hidden, and visible once its apps view loaded.
TEST_F(HandOffRunTest, TheServicesProductsThenTheClientHiddenThenVisibleOnce) {
  Configure(false, kPlay);
  ASSERT_NO_FATAL_FAILURE(StartHandOff()) << KepLog();
  EXPECT_EQ(RunUntil(INSTALLING_ASYNC_PRODUCT),
            (Strings{"POST_TVD_INSTALL_PARENT", "LAUNCH_TDS", "INSTALL_ASYNC_PRODUCT"}));
  ASSERT_TRUE(peers_->bus()->WaitForClient("KRDS")) << peers_->Dump();
  ASSERT_TRUE(peers_->bus()->Deliver("KRDS", kPlay, ""));
  EXPECT_EQ(RunUntil(LAUNCH_VDD),
            (Strings{"INSTALLING_ASYNC_PRODUCT", "INSTALL_PRODUCT", "POST_PRODUCT_INSTALL"}))
      << peers_->Dump();
  // The launch waits up to 20 s for the apps-loaded message, at full time
  // here. The hidden client sends it once that wait has begun: one sent
  // before finds nobody waiting and ends the run at once instead.
  platform::Timing::SetScaleForTesting(1);
  const std::string gate = platform::MachineWideName("/tmp/apps-loaded-gate");
  peers_->desktop.InstallClient(VDDManager::tvdPath(),
                                "bus=" + peers_->busPath() + "\nappsLoadedAfter=" + gate + "\n");
  std::thread releaser([this, &gate] {
    auto* launcher = dynamic_cast<VDDManager*>(context_->vddManager.get());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (launcher != nullptr && !launcher->isWaitingForAppsLoaded() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    std::ofstream{gate};
  });
  EXPECT_EQ(RunUntil(TERMINATE_ZEQ), Strings{"LAUNCH_VDD"});
  releaser.join();

  EXPECT_FALSE(Logged("Failed to handshake with Install Helper"));
  EXPECT_TRUE(peers_->desktop.WaitFor("helperSync")) << peers_->Dump();
  EXPECT_EQ(Progress(), (Strings{"updateTdsInitProgress", "updateAsyncProgress(46)",
                                 "updateProductProgress(100)"}));
  EXPECT_EQ(ServiceReceived(), Strings{kPlay});
  EXPECT_EQ(Senders(kAppsLoaded), Strings{"TVD"});
  EXPECT_EQ(ClientStarts(), (Strings{"hidden", "visible"})) << peers_->Dump();
  EXPECT_FALSE(Logged("Timeout while waiting for Apps loaded message."));
}

}  // namespace
