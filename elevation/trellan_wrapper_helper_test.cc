// The messaging wrapper against the library's double (a real shared library
// loaded from the maker's common folder) on the testbed's message bus, which
// stands in for the desktop service's end.
#include "elevation/trellan_wrapper_helper.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/testing/fake_application_context.h"
#include "elevation/product_install_manager.h"
#include "elevation/vdd_manager.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/process_utils.h"
#include "platform/timing.h"
#include "testbed/fixtures/recorded_doubles.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"
#include "testbed/trellan/trellan_bus.h"
#include "ui/testing/recording_view_mediator.h"

namespace {

using Strings = std::vector<std::string>;

const std::string kStatus = "trellan.SuiteMessage.tvdc.apps.status";
const std::string kAck = "trellan.SuiteMessage.tvdc.apps.registrationAck";
const std::string kAppsLoaded = "trellan.SuiteMessage.any.tvdc.app.AppsUILoaded";
const std::string kDeployment = "trellan.SuiteMessage.any.tvdc.app.ProductDeploymentEvent";
const std::string kDeregister = "trellan.SuiteMessage.tvdc.apps.deregisterForStatusMessages";

// Each test gets its own temporary folder, bus, call file and fake context. The helper is made on
// demand, and the library is installed by the tests that need one, so a test can also run without
// it.
class TrellanWrapperHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scale is a static setting that outlives the fixture, which is why `TearDown` puts it
    // back to 1.
    platform::Timing::SetScaleForTesting(0.001);
    // The double finds the bus and its call file through the environment, so both variables are
    // set before a test can load it.
    setenv("VANDRY_FAKE_TRELLAN_BUS", bus_.path().c_str(), 1);
    setenv("VANDRY_FAKE_TRELLAN_CALLS", calls_.c_str(), 1);
    ASSERT_TRUE(bus_.listening()) << bus_.path();
    // The product code PHSP is the one the status messages in the tests below carry.
    context_.config.initFromXml("<config><sapCode>PHSP</sapCode><version>25.1</version></config>");
  }
  void TearDown() override {
    // Destroying the helper closes and unloads the library before its file is removed.
    helper_.reset();
    platform::Timing::SetScaleForTesting(1);
    // The tests of one process share its machine: the next finds no library
    // it did not install.
    std::error_code ignored;
    // The error code overload does not throw, so a test that installed no library passes through
    // here as well.
    std::filesystem::remove(TrellanWrapperHelper::libraryPath(), ignored);
  }
  // The library's double of that kind where the wrapper loads it.
  static void InstallLibrary(const char* built) {
    // The destination comes from the wrapper's own path function, so the copy lands exactly where
    // `initialize` looks. An earlier copy is overwritten.
    const std::string path = TrellanWrapperHelper::libraryPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(built, path, std::filesystem::copy_options::overwrite_existing);
  }
  // Creates the helper on first use. Tests that place a helper in the context never call this, so
  // they have just that one.
  TrellanWrapperHelper& Helper() {
    if (!helper_)
      helper_ = std::make_unique<TrellanWrapperHelper>();
    return *helper_;
  }
  // Waits (bounded far beyond the work) for the workflow's state: the handlers
  // run on the library's thread.
  bool StateBecomes(WorkflowStateId state) {
    // At most 20000 sleeps of 1 ms, thus at least 20 seconds before giving up. The loop returns as
    // soon as the state is seen, so a passing test does not pay for the bound.
    for (int i = 0; i < 20000; ++i) {
      if (context_.getWorkflowManager()->getCurrentState() == state)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // The calls the library recorded.
  Strings Calls() const {
    Strings lines;
    // Without a call file nothing was recorded, and the result is an empty list.
    std::string text = std::filesystem::exists(calls_) ? testsupport::ReadFile(calls_) : "";
    // Cuts one line off the front per round: "a\nb\n" gives "a" and "b". Text after the last
    // newline is not returned.
    for (size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1))
      lines.push_back(text.substr(0, end));
    return lines;
  }

  testsupport::LogCapture log_;
  // Members are initialised in the order of declaration: the folder has to come before the call
  // file and the bus, whose paths lie in it, and the record before the context that takes it.
  testsupport::TempDir dir_;
  std::string calls_ = dir_ / "calls";
  testbed::TrellanBus bus_{dir_ / "bus"};
  std::shared_ptr<coretest::CallRecord> record_ = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context_{record_};
  uitest::RecordingViewMediator& page_{uitest::InstallRecordingViewMediator(context_)};
  // Declared last and therefore destroyed first, while the context and the bus still exist.
  std::unique_ptr<TrellanWrapperHelper> helper_;
};

TEST_F(TrellanWrapperHelperTest, InitializeRegistersTheClientOnce) {
  InstallLibrary(build_paths::kFakeTrellan);
  ASSERT_TRUE(Helper().initialize());
  EXPECT_TRUE(Helper().isInitialized());
  EXPECT_TRUE(bus_.WaitForClient("VDDI"));
  // The library's own line reaches the installer-wide hook.
  EXPECT_TRUE(log_.contains("client VDDI joined the bus"));
  // The second call answers true from the flag alone, so the call file still holds a single
  // registration.
  EXPECT_TRUE(Helper().initialize());
  EXPECT_EQ(Calls(), Strings{"initializeTrellan VDDI"});
  EXPECT_TRUE(log_.contains("Already initialized. return"));
}

TEST_F(TrellanWrapperHelperTest, AMissingLibraryIsReportedWithTheLoadersText) {
  // No library was installed, so the load itself fails, before a symbol is looked up.
  EXPECT_FALSE(Helper().initialize());
  EXPECT_FALSE(Helper().isLoaded());
  const Strings warnings = log_.messagesAt(nelvo::kLogWarn);
  bool found = false;
  for (const std::string& line : warnings) {
    // `rfind` with position 0 tests for a prefix. The remainder of the line is the loader's own
    // text, of which only the reason is checked.
    found =
        found || (line.rfind("Could not load library TrellanWrapper.dylib : Error : ", 0) == 0 &&
                  line.find("No such file") != std::string::npos);
  }
  EXPECT_TRUE(found) << testing::PrintToString(warnings);
  EXPECT_TRUE(Calls().empty());
}

// Without sendMessage the helper stays uninitialised with the library loaded;
// a later attempt resolves again, and the destructor still closes the
// framework before unloading.
TEST_F(TrellanWrapperHelperTest, ALibraryWithoutSendMessageStaysLoadedButUnusable) {
  InstallLibrary(build_paths::kFakeTrellanWithoutSend);
  EXPECT_FALSE(Helper().initialize());
  EXPECT_FALSE(Helper().isInitialized());
  EXPECT_TRUE(Helper().isLoaded());
  // The first failure left the flag unset, so this attempt repeats the lookup and logs the same
  // error, which makes the two lines counted below.
  EXPECT_FALSE(Helper().initialize());
  const std::string missing =
      "Could not get handle to TrellanWrapper.dylib lib function sendMessage() !";
  int seen = 0;
  for (const std::string& line : log_.messagesAt(nelvo::kLogError))
    seen += line == missing ? 1 : 0;
  EXPECT_EQ(seen, 2);
  // Ends at the warning in `sendTrellanMessage`, because the helper is not initialised and its
  // send pointer is null.
  Helper().sendTrellanMessage("trellan.SuiteMessage.tvdc.apps.registerForStatusMessages", "");
  helper_.reset();
  // There is no registration in the list: `sendMessage` is looked up before `initializeTrellan` is
  // called. The close was resolved earlier and therefore runs from the destructor.
  EXPECT_EQ(Calls(), Strings{"closeTrellan"});
}

TEST_F(TrellanWrapperHelperTest, AFailingInitializeIsReported) {
  InstallLibrary(build_paths::kFakeTrellanInitFails);
  EXPECT_FALSE(Helper().initialize());
  EXPECT_FALSE(Helper().isInitialized());
  EXPECT_TRUE(
      log_.contains("TrellanWrapper.dylib lib function initializeTrellan() returned error!"));
  helper_.reset();
  // The close follows even a registration that returned an error, since it depends only on the
  // resolved symbol.
  EXPECT_EQ(Calls(), (Strings{"initializeTrellan VDDI", "closeTrellan"}));
}

TEST_F(TrellanWrapperHelperTest, MessagesGoToTheServiceInTheLibrarysRecord) {
  InstallLibrary(build_paths::kFakeTrellan);
  ASSERT_TRUE(Helper().initialize());
  Helper().sendTrellanMessage("trellan.SuiteMessage.tvdc.apps.registerForStatusMessages", "");
  Helper().sendTrellanMessage("trellan.SuiteMessage.tvdc.apps.performAppAction", "<data/>");
  // Waits for the second of the two messages, so that both are there when the list is read.
  ASSERT_TRUE(bus_.WaitForMessage("trellan.SuiteMessage.tvdc.apps.performAppAction"));
  const auto messages = bus_.Messages();
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& message : messages) {
    EXPECT_EQ(message.from, "VDDI");
    EXPECT_EQ(message.to, "KRDS");
    EXPECT_EQ(message.fourth, "");
    EXPECT_EQ(message.flag, 0);
  }
  EXPECT_EQ(messages[0].name, "trellan.SuiteMessage.tvdc.apps.registerForStatusMessages");
  EXPECT_EQ(messages[0].data, "");  // an empty text, not a null pointer
  EXPECT_EQ(messages[1].data, "<data/>");
  EXPECT_TRUE(log_.contains(
      "sending Msg to AppsBL trellan.SuiteMessage.tvdc.apps.registerForStatusMessages"));
}

// The four names reach the launcher, the product installation and the
// asynchronous products (recorded); names that differ in case or length reach
// nobody.
TEST_F(TrellanWrapperHelperTest, IncomingMessagesReachTheirHandlersByExactName) {
  InstallLibrary(build_paths::kFakeTrellan);
  context_.vddManager = std::make_unique<VDDManager>();
  context_.productInstallManager = std::make_unique<ProductInstallManager>();
  // The helper lives in the context here, so that handlers which answer through the context use
  // the same library as the one that delivers to them.
  context_.trellanWrapperHelper = std::make_unique<TrellanWrapperHelper>();
  auto* helper = static_cast<TrellanWrapperHelper*>(context_.trellanWrapperHelper.get());
  // A running installation whose status wait only ends its periods.
  context_.getWorkflowManager()->setCurrentState(INSTALL_PRODUCT);
  ASSERT_TRUE(helper->initialize());
  ASSERT_TRUE(bus_.WaitForClient("VDDI"));

  // Three near misses go first: a capital S, one character too many and one too few. A loose
  // comparison would show below, as a parse failure from "<x/>" or as an early end of the
  // workflow.
  ASSERT_TRUE(bus_.Deliver("VDDI", "trellan.SuiteMessage.tvdc.apps.Status", "<x/>"));
  ASSERT_TRUE(bus_.Deliver("VDDI", kStatus + "2", "<x/>"));
  ASSERT_TRUE(bus_.Deliver("VDDI", kAppsLoaded.substr(0, kAppsLoaded.size() - 1), ""));
  ASSERT_TRUE(bus_.Deliver("VDDI", kDeployment, "<event>ASYNC</event>"));
  ASSERT_TRUE(bus_.Deliver("VDDI", kAck, ""));
  ASSERT_TRUE(bus_.Deliver("VDDI", kStatus,
                           "<response><sapCode>PHSP</sapCode><status><command>install</command>"
                           "<status>Completed</status></status></response>"));
  // The completed status makes the installation sign off from status messages, so this message
  // shows that the status was handled.
  ASSERT_TRUE(bus_.WaitForMessage(kDeregister));
  EXPECT_TRUE(StateBecomes(POST_PRODUCT_INSTALL));
  EXPECT_TRUE(log_.contains("Inside processAppsBLMsg, Regsiter ACK received."));
  EXPECT_EQ(record_->callsStartingWith("AsyncProductInstallManager::handleDeploymentEvent"),
            Strings{"AsyncProductInstallManager::handleDeploymentEvent(<event>ASYNC</event>)"});
  EXPECT_FALSE(log_.contains("Inside processAppsBLMsg, Status Msg Parsing failed"));

  // Sent last because it ends the workflow. No launch is waiting for it, so the handler takes the
  // branch that terminates.
  ASSERT_TRUE(bus_.Deliver("VDDI", kAppsLoaded, ""));
  EXPECT_TRUE(StateBecomes(TERMINATE_ZEQ));
  EXPECT_TRUE(context_.getWorkflowManager()->launchAgentPending.load());
  // The library stops calling before the handlers' objects go.
  helper->close();
  context_.productInstallManager.reset();
  context_.vddManager.reset();
}

TEST_F(TrellanWrapperHelperTest, TheFrameworkClosesOnceAndNothingCallsBackAfter) {
  InstallLibrary(build_paths::kFakeTrellan);
  context_.productInstallManager = std::make_unique<ProductInstallManager>();
  context_.getWorkflowManager()->setCurrentState(INSTALLING_PRODUCT);
  ASSERT_TRUE(Helper().initialize());
  ASSERT_TRUE(bus_.WaitForClient("VDDI"));
  Helper().close();
  // With false the call waits for the client to be gone from the bus.
  EXPECT_TRUE(bus_.WaitForClient("VDDI", false));
  // With no client left the delivery itself fails, so the acknowledgement cannot reach the
  // handler.
  EXPECT_FALSE(bus_.Deliver("VDDI", kAck, ""));
  // The helper still counts as initialised here; it is the closed flag that stops this send, and
  // the bus stays empty.
  Helper().sendTrellanMessage("trellan.SuiteMessage.tvdc.apps.registerForStatusMessages", "");
  helper_.reset();
  // Both `close` and the destructor ran, yet the library saw one close.
  EXPECT_EQ(Calls(), (Strings{"initializeTrellan VDDI", "closeTrellan"}));
  EXPECT_TRUE(bus_.Messages().empty());
  EXPECT_FALSE(log_.contains("Inside processAppsBLMsg, Regsiter ACK received."));
}

// The desktop service's double on the bus acknowledges the registration and
// plays its status run, which takes the installation to its end.
TEST_F(TrellanWrapperHelperTest, TheServicesStatusRunTakesTheInstallationToItsEnd) {
  InstallLibrary(build_paths::kFakeTrellan);
  testbed::DesktopProgramDoubles desktop(dir_ / "desktop.jsonl");
  const std::string service = dir_ / "service/tds";
  // The run line is the double's script. Its first three steps give the three view calls expected
  // below: progress 10, extracting, progress 60. The completed step ends the installation.
  desktop.InstallService(service, "bus=" + bus_.path() +
                                      "\nsapCode=PHSP\ngapMs=10\n"
                                      "run=progress:10,extracting,progress:60,completed\n");
  context_.productInstallManager = std::make_unique<ProductInstallManager>();
  context_.trellanWrapperHelper = std::make_unique<TrellanWrapperHelper>();
  IWorkflowManager* workflow = context_.getWorkflowManager();
  workflow->setCurrentState(INSTALL_PRODUCT);
  ASSERT_TRUE(context_.getTrellanWrapperHelper()->initialize());
  int64_t error = 0, status = 0;
  ASSERT_TRUE(ProcessUtils::LaunchProcess(service, {}, error, false, status, false, nullptr));
  // The registration below is addressed to this endpoint, so the service has to be on the bus
  // first.
  ASSERT_TRUE(bus_.WaitForClient("KRDS"));

  context_.getProductInstallManager()->registerWithAppBL();
  ASSERT_TRUE(bus_.WaitForMessage(kDeregister));
  EXPECT_TRUE(StateBecomes(POST_PRODUCT_INSTALL));
  EXPECT_EQ(record_->callsStartingWith("ViewMediator::updateProduct"),
            (Strings{"ViewMediator::updateProductProgress(10)",
                     "ViewMediator::updateProductExtractProgress",
                     "ViewMediator::updateProductProgress(60)"}));
  // The service records the deregistration last (a slow acknowledgement may
  // have had the registration sent more than once).
  Strings received;
  // Reads the service's record afresh each round until the deregistration is its last entry, or
  // until 20000 rounds of at least 1 ms have passed.
  for (int i = 0; i < 20000 && (received.empty() || received.back() != kDeregister); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    received.clear();
    for (const Json::Value& entry : desktop.Events("received"))
      received.push_back(entry["name"].asString());
  }
  // At least the registration and the deregistration. The bound also keeps `front` and `back` off
  // an empty list, and allows for repeated registrations.
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received.front(), "trellan.SuiteMessage.tvdc.apps.registerForStatusMessages");
  EXPECT_EQ(received.back(), kDeregister);
  // Closed before the product manager goes, because the library's thread may still call into it
  // until then.
  context_.getTrellanWrapperHelper()->close();
  context_.productInstallManager.reset();
}

}  // namespace
