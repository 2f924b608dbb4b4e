// The parent's hand-off from the installed desktop client to the requested
// product, with the doubles of the Install Helper, the desktop service and
// client and the messaging library: a small driver takes the workflow through
// what the hand-off states call, in their order, with the real launcher,
// product installation, asynchronous products and messaging wrapper behind
// a recording context.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/api/testing/fake_application_context.h"
#include "elevation/async_product_install_manager.h"
#include "elevation/elevation_manager.h"
#include "elevation/install_helper_interface.h"
#include "elevation/product_install_manager.h"
#include "elevation/trellan_wrapper_helper.h"
#include "elevation/vdd_manager.h"
#include "nelvoutils/comm_bridge.h"
#include "platform/executable_path.h"
#include "platform/host_root.h"
#include "platform/machine_names.h"
#include "platform/timing.h"
#include "testbed/fixtures/recorded_doubles.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"
#include "testbed/trellan/trellan_bus.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr uid_t kNobody = 65534;

class HandOffRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the desktop programs start as the console user: needs root";
    chmod(dir_.path().c_str(), 0755);
    platform::SetRootForTesting(root_);
    platform::SetMachineWidePrefixForTesting(root_);
    mkdir(root_.c_str(), 0755);
    mkdir((root_ + "/tmp").c_str(), 0755);
    mkdir(home_.c_str(), 0700);
    ASSERT_EQ(chown(home_.c_str(), kNobody, kNobody), 0);
    console_ = std::make_unique<testsupport::ScopedConsoleUser>(testsupport::NobodyWithHome(home_));
    const std::string bundle = root_ + "/Downloads/Vandry Installer.app";
    testsupport::WriteFile(bundle + "/Contents/Info.plist", "<plist/>");
    testsupport::WriteFile(bundle + "/Contents/MacOS/vandry-installer", "program");
    platform::SetExecutablePathForTesting(bundle + "/Contents/MacOS/vandry-installer");
    // A tenth: the 120 s wait for the asynchronous products, which every
    // event restarts, is then 12 s, far above the service's start.
    platform::Timing::SetScaleForTesting(0.1);
    bus_ = std::make_unique<testbed::TrellanBus>(home_ + "/bus");
    ASSERT_TRUE(bus_->listening()) << bus_->path();
    setenv("VANDRY_FAKE_TRELLAN_BUS", bus_->path().c_str(), 1);
    const std::string library = TrellanWrapperHelper::libraryPath();
    std::filesystem::create_directories(std::filesystem::path(library).parent_path());
    std::filesystem::copy_file(VANDRY_FAKE_TRELLAN, library,
                               std::filesystem::copy_options::overwrite_existing);

    context_ = std::make_unique<coretest::FakeApplicationContext>(record_);
    context_->config.initFromXml("<config><sapCode>PHSP</sapCode></config>");
    context_->tvdVersion = "6.2";
    desktop_ = std::make_unique<testbed::DesktopProgramDoubles>(home_ + "/desktop.jsonl");
    desktop_->InstallService(VDDManager::tdsPath(),
                             "bus=" + bus_->path() +
                                 "\nsapCode=PHSP\ngapMs=10\nevents=Start,Progress:40,End\n"
                                 "run=progress:50,completed\n");
    desktop_->InstallClient(VDDManager::tvdPath(),
                            "bus=" + bus_->path() + "\nappsLoadedDelayMs=100\n");
    context_->vddManager = std::make_unique<VDDManager>();
    context_->asyncProductInstallManager = std::make_unique<AsyncProductInstallManager>();
    context_->productInstallManager = std::make_unique<ProductInstallManager>();
    context_->trellanWrapperHelper = std::make_unique<TrellanWrapperHelper>();
  }
  void TearDown() override {
    if (context_ != nullptr) {
      context_->getTrellanWrapperHelper()->close();
      context_->getProductInstallManager()->stop();
      context_->vddManager.reset();
      context_->productInstallManager.reset();
      context_->trellanWrapperHelper.reset();
      context_.reset();
    }
    desktop_.reset();
    if (parentBridge_ != nullptr)
      InstallHelperInterface::destroyCommBridge(parentBridge_);
    if (childBridge_ != nullptr)
      InstallHelperInterface::destroyCommBridge(childBridge_);
    console_.reset();
    unsetenv("VANDRY_FAKE_TRELLAN_BUS");
    platform::SetExecutablePathForTesting("");
    platform::SetRootForTesting("");
    platform::SetMachineWidePrefixForTesting("");
    platform::Timing::SetScaleForTesting(1);
  }

  IWorkflowManager* Workflow() { return context_->getWorkflowManager(); }

  // The elevated child's and the parent's roads to the Install Helper.
  void ConnectInstallHelper() {
    testbed::InstallHelperDouble::Scenario scenario;
    scenario.pipeOwner = kNobody;
    helper_.Install(root_, scenario);
    InstallHelperInterface::createCommBridge(childBridge_);
    ASSERT_TRUE(ElevationManager::launchInstallHelper(childBridge_, "PARENT-PIPE"));
    ASSERT_TRUE(helper_.WaitFor("pipeMade"));
    InstallHelperInterface::createCommBridge(parentBridge_);
    parentBridge_->setExpectedPeerUid(kNobody);
    ASSERT_TRUE(InstallHelperInterface::handshake(parentBridge_, "PARENT-PIPE"));
    Workflow()->installHelperBridge.store(parentBridge_);
  }

  // Waits (bounded far beyond the work) for the state the library's thread
  // sets.
  bool StateBecomes(WorkflowStateId state) {
    for (int i = 0; i < 30000 && Workflow()->getCurrentState() != state; ++i)
      std::this_thread::sleep_for(1ms);
    return Workflow()->getCurrentState() == state;
  }

  std::string Dump() const {
    std::string text;
    for (const auto& record : desktop_->Records())
      text += record.toStyledString();
    return text;
  }

  testsupport::TempDir dir_;
  const std::string root_ = dir_ / "root";
  const std::string home_ = dir_ / "home";
  testsupport::LogCapture log_;
  coretest::Record record_ = std::make_shared<coretest::CallRecord>();
  std::unique_ptr<coretest::FakeApplicationContext> context_;
  std::unique_ptr<testsupport::ScopedConsoleUser> console_;
  std::unique_ptr<testbed::TrellanBus> bus_;
  testbed::InstallHelperDouble helper_{dir_ / "helper.jsonl"};
  std::unique_ptr<testbed::DesktopProgramDoubles> desktop_;
  CommBridge* childBridge_ = nullptr;
  CommBridge* parentBridge_ = nullptr;
};

TEST_F(HandOffRunTest, FromTheServicesStartToTheVisibleClient) {
  ASSERT_TRUE(context_->getAsyncProductInstallManager()->isAsyncInstallSupported());
  // The messaging library first, so the service's first messages find the run.
  ASSERT_TRUE(context_->getTrellanWrapperHelper()->initialize());
  ConnectInstallHelper();

  // LAUNCH_TDS starts the service and waits for the asynchronous products.
  Workflow()->setCurrentState(INSTALLING_ASYNC_PRODUCT);
  ASSERT_TRUE(context_->getVDDManager()->launchTDS());
  ASSERT_TRUE(StateBecomes(INSTALL_PRODUCT)) << Dump();
  EXPECT_EQ(record_->callsStartingWith("ViewMediator::updateAsyncProgress"),
            Strings{"ViewMediator::updateAsyncProgress(46)"});

  // INSTALL_PRODUCT registers for the product's statuses.
  context_->getProductInstallManager()->registerWithAppBL();
  ASSERT_TRUE(StateBecomes(POST_PRODUCT_INSTALL)) << Dump();
  EXPECT_EQ(record_->callsStartingWith("ViewMediator::updateProductProgress"),
            Strings{"ViewMediator::updateProductProgress(50)"});

  // LAUNCH_VDD: the client hidden, its apps-loaded message, then visible once.
  // The launch waits up to 20 s for the message, at full time here.
  platform::Timing::SetScaleForTesting(1);
  Workflow()->setCurrentState(LAUNCH_VDD);
  ASSERT_TRUE(context_->getVDDManager()->launchTVDAfterInstall());
  ASSERT_TRUE(desktop_->WaitFor("appsLoadedSent")) << Dump();
  const auto clients = desktop_->Starts("client");
  ASSERT_EQ(clients.size(), 2u) << Dump();
  auto hidden = [](const Strings& argv) {
    return std::find(argv.begin(), argv.end(), "--showwindow=false") != argv.end();
  };
  EXPECT_TRUE(hidden(clients[0]));
  EXPECT_FALSE(hidden(clients[1]));
  EXPECT_EQ(desktop_->Starts("service").size(), 1u);
  EXPECT_FALSE(log_.contains("Timeout while waiting for Apps loaded message."));
}

}  // namespace
