// The real installer program as the elevated child of a windowed run: this
// process plays the parent (a plain user, a recording context and the real
// gateway), elevates through the helper tool's double, which starts a copy of
// the built program with the parent's pipe name, and closes its end.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/testing/recording_analytics.h"
#include "core/api/testing/fake_application_context.h"
#include "elevation/helper_tool_communicator.h"
#include "elevation/message_gateway.h"
#include "platform/executable_path.h"
#include "platform/machine_names.h"
#include "platform/timing.h"
#include "testbed/fixtures/installer_bundle_fixture.h"
#include "testbed/fixtures/recorded_doubles.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kCanary[] = "proxy-canary-5519";

class ElevatedChildTest : public ::testing::Test, protected testbed::InstallerBundleFixture {
 protected:
  ElevatedChildTest() : InstallerBundleFixture(VANDRY_INSTALLER_BUNDLE) {}

  void SetUp() override {
    // The child inherits the machine of the test through the helper's double.
    for (const std::string& entry : Environment()) {
      const size_t equals = entry.find('=');
      const std::string name = entry.substr(0, equals);
      if (std::getenv(name.c_str()) == nullptr) {
        setenv(name.c_str(), entry.substr(equals + 1).c_str(), 1);
        added_.push_back(name);
      }
    }
    platform::SetMachineWidePrefixForTesting(root_.path());
    chmod((root_ / "tmp").c_str(), 01777);
    HelperToolCommunicator::instance().disconnectForTesting();
    doubles_ = std::make_unique<testbed::ElevationRoads>(root_.path());
  }
  void TearDown() override {
    gateway_.reset();
    HelperToolCommunicator::instance().disconnectForTesting();
    context_.reset();
    doubles_.reset();
    for (const std::string& name : added_)
      unsetenv(name.c_str());
    platform::SetExecutablePathForTesting("");
    platform::SetMachineWidePrefixForTesting("");
  }

  std::vector<std::string> added_;
  std::unique_ptr<testbed::ElevationRoads> doubles_;
  coretest::Record record_ = std::make_shared<coretest::CallRecord>();
  std::unique_ptr<coretest::FakeApplicationContext> context_;
  std::unique_ptr<MessageGateway> gateway_;
  testsupport::LogCapture log_;
};

TEST_F(ElevatedChildTest, TheRealChildJoinsItsParentAndEndsWithIt) {
  const std::string program = CopyBundle(root_ / "Downloads");
  // The child's exit status, written the moment it ends.
  const std::string status = root_ / "child-status";
  const std::string launcher = root_ / "child-launcher";
  testsupport::WriteFile(launcher, "#!/bin/sh\n'" + program + "' \"$@\"\necho $? > '" + status +
                                       ".part'\nmv '" + status + ".part' '" + status + "'\n");
  chmod(launcher.c_str(), 0755);
  platform::SetExecutablePathForTesting(launcher);

  coretest::InstallRecordingAnalytics(record_);
  context_ = std::make_unique<coretest::FakeApplicationContext>(record_);
  context_->locale = "en_US";
  context_->setProxyCredentials("proxy-user", kCanary);
  context_->proxyRemember = true;
  gateway_ = std::make_unique<MessageGateway>();

  ASSERT_TRUE(gateway_->InitMessageGateway(context_->commandLine));
  // Nominal time runs at full speed here: the minute's wait outlasts the
  // program's start many times.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return gateway_->getState() == 2; }, 90s))
      << gateway_->getFailureTag();
  gateway_->sendProxyData();
  gateway_->sendViewMediatorMessage("e2eProbe", "{}", true);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        return Log().find("Message received from other viewMediator: 'e2eProbe'") !=
               std::string::npos;
      },
      30s))
      << Log();

  const auto closed = Clock::now();
  gateway_->closeGateway();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::Inspect(status).exists; }, 30s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed);
  RecordProperty("child_exit_ms", static_cast<int>(took.count()));
  EXPECT_EQ(testsupport::ReadFile(status), "0\n");
  // A second is the aim; a loaded machine under the sanitizers gets ten.
  EXPECT_LT(took, 10s);

  const std::string childLog = Log();
  EXPECT_NE(childLog.find("Error CB_PktID_Terminate"), std::string::npos) << childLog;
  EXPECT_EQ(childLog.find(kCanary), std::string::npos);
  for (const std::string& message : log_.messages())
    EXPECT_EQ(message.find(kCanary), std::string::npos) << message;
  // No pipe is left behind.
  EXPECT_FALSE(testsupport::Inspect(root_ / ("tmp/" + gateway_->pipeName + "_IN")).exists);
}

}  // namespace
