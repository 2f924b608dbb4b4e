// The elevated child's start: the authorization prompt, the helper tool
// blessed and asked to start this executable, and the privileged-exec road
// when that fails, each played by the command and helper-tool doubles. The
// executable is the command double in the child's role, so a test sees the
// arguments it was started with and as whom.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/fake_application_context.h"
#include "elevation/helper_tool_communicator.h"
#include "elevation/message_gateway.h"
#include "nelvoutils/log_levels.h"
#include "platform/executable_path.h"
#include "platform/helper_tool.h"
#include "platform/host_root.h"
#include "platform/timing.h"
#include "testbed/fixtures/recorded_doubles.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Each test scripts how the prompt, the blessing and the helper will answer, launches through
// MessageGatewayMac, and then reads back what the doubles recorded and what was logged. The prompt
// decides first: a refusal ends the launch with false. After consent, a failed blessing or a bad
// helper answer leads to the privileged start, and the launch fails only when that cannot begin
// either. The doubles' records add up over a test, so a start is picked by its number. The helper
// connection is a process-wide singleton and has to be dropped whenever the script changes.
class ElevatedRelaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Timing::SetScaleForTesting(0.01);
    platform::SetRootForTesting(dir_.path() + "/root");
    // The communicator outlives each fixture, so a connection from an earlier test could still be
    // open here.
    HelperToolCommunicator::instance().disconnectForTesting();
    doubles_ = std::make_unique<testbed::ElevationRoads>(dir_.path());
    Roads(0, "success", 0);
    // The double stands at the very path reported as the running executable, so whichever road
    // starts "this executable" starts the double, which records its arguments.
    doubles_->InstallCommand(executable_, "child", 0);
    platform::SetExecutablePathForTesting(executable_);
    context_ = std::make_unique<coretest::FakeApplicationContext>(record_);
    context_->locale = "en_US";
    gateway_ = std::make_unique<MessageGateway>();
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the connection goes before the doubles it may lead to,
    // and the gateway before the context.
    HelperToolCommunicator::instance().disconnectForTesting();
    gateway_.reset();
    context_.reset();
    doubles_.reset();
    platform::SetExecutablePathForTesting("");
    platform::SetRootForTesting("");
    platform::Timing::SetScaleForTesting(1);
  }

  // The prompt's exit, the helper's answer, the bless command's exit (which
  // starts the helper when 0).
  void Roads(int prompt, const std::string& helperMode, int bless) {
    // Without this, the next launch could go on over a connection made under the former script
    // instead of meeting the new one.
    HelperToolCommunicator::instance().disconnectForTesting();
    doubles_->Set(prompt, helperMode, bless, 0);
  }

  // The argv of the `count`th start of a role once it started (the
  // privileged start and the child are not waited for).
  Strings Nth(const std::string& role, size_t count) {
    // Polls for at most 2000 * 10 ms, about 20 s of real time, which the time scale does not
    // shorten. `count` starts at 1. With too few starts the result is a placeholder such as "<no
    // child>", so the caller's comparison fails with a readable text instead of indexing past the
    // end.
    for (int i = 0; i < 2000 && doubles_->Argvs(role).size() < count; ++i)
      std::this_thread::sleep_for(10ms);
    const auto argvs = doubles_->Argvs(role);
    return argvs.size() >= count ? argvs[count - 1] : Strings{"<no " + role + ">"};
  }
  Strings Child(size_t count) { return Nth("child", count); }
  // The exact argument list, in order, of a child started without a test value; the locale is the
  // one SetUp puts on the context.
  Strings Arguments() const { return {"--pipename=" + gateway_->pipeName, "--locale=en_US"}; }

  testsupport::TempDir dir_;
  // Initialised in declaration order: the folder needs dir_, and the executable's path needs this
  // folder, so the three must keep their order.
  const std::string bundleFolder_ = dir_.path() + "/Downloads";
  const std::string executable_ =
      bundleFolder_ + "/Vandry Installer.app/Contents/MacOS/vandry-installer";
  coretest::Record record_ = std::make_shared<coretest::CallRecord>();
  std::unique_ptr<testbed::ElevationRoads> doubles_;
  std::unique_ptr<coretest::FakeApplicationContext> context_;
  std::unique_ptr<MessageGateway> gateway_;
  testsupport::LogCapture log_;
};

TEST_F(ElevatedRelaunchTest, ARefusedPromptStartsNothing) {
  // Each exit code has its own log text, so a message captured in an earlier pass cannot satisfy a
  // later one.
  for (const auto& [exit, message] :
       std::vector<std::pair<int, std::string>>{{126, "Authorization cancelled by user"},
                                                {127, "Unable to create authorization (-60005)"},
                                                {1, "Unable to create authorization (-60008)"}}) {
    Roads(exit, "success", 0);
    EXPECT_FALSE(MessageGatewayMac::elevateAndLaunchProcess(*gateway_));
    EXPECT_TRUE(log_.contains(message)) << message;
  }
  // Checked after the loop, so it holds for all three refusals: neither the helper road nor the
  // privileged one was tried.
  EXPECT_TRUE(doubles_->Argvs("bless").empty());
  EXPECT_TRUE(doubles_->Argvs("exec").empty());
  EXPECT_TRUE(doubles_->Argvs("child").empty());
  // The prompt shows over the installer's window.
  EXPECT_EQ(record_->callsStartingWith("ViewMediatorUIMac::bringApplicationToFront").size(), 3u);
}

TEST_F(ElevatedRelaunchTest, TheBlessedHelperStartsTheChildWithItsArguments) {
  // The pipe name is a UUID in upper-case hex, grouped 8-4-4-4-12; the child gets it on its
  // command line as the pipe to use.
  EXPECT_TRUE(
      std::regex_match(gateway_->pipeName,
                       std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_TRUE(MessageGatewayMac::elevateAndLaunchProcess(*gateway_));
  // Waiting for the child comes first: the request that started it is then already recorded and
  // can be read below without waiting.
  EXPECT_EQ(Child(1), Arguments());
  EXPECT_EQ(doubles_->Argvs("bless"), std::vector<Strings>{{"installer"}});
  EXPECT_EQ(doubles_->Events("request")[0]["processPath"].asString(), executable_);
  EXPECT_EQ(doubles_->Events("request")[0]["xml"].asString().find("dependencies"),
            std::string::npos);
  EXPECT_TRUE(log_.contains("Launch process was successful with retCode 0"));
  EXPECT_TRUE(doubles_->Argvs("exec").empty());
  // Without root the double cannot run as uid 0, so the user is checked only when the test itself
  // runs as root.
  if (geteuid() == 0) {
    EXPECT_EQ(doubles_->Started("child")[0]["uid"].asInt64(), 0);
  }

  // A parent started with a test value hands it on, last.
  const char* argv[] = {"vandry-installer", "--test=qa run"};
  // The count of 2 includes the program name. The value holds a space and must reach the child as
  // one argument, neither split nor quoted.
  context_->commandLine.parseCommandLine(2, argv);
  EXPECT_TRUE(MessageGatewayMac::elevateAndLaunchProcess(*gateway_));
  Strings withTest = Arguments();
  withTest.push_back("--test=qa run");
  EXPECT_EQ(Child(2), withTest);
}

TEST_F(ElevatedRelaunchTest, APreDeliveredLayoutHandsTheLibraryToTheHelper) {
  const std::string library = bundleFolder_ + "/resources/TalvoQFX.dylib";
  // Written before both launches, so the first request lacks the dependency because of its source,
  // not because the file is absent.
  testsupport::WriteFile(library, "library");
  context_->installSource = 5;  // the OEM layout sends none
  EXPECT_TRUE(MessageGatewayMac::elevateAndLaunchProcess(*gateway_));
  context_->installSource = 1;
  EXPECT_TRUE(MessageGatewayMac::elevateAndLaunchProcess(*gateway_));

  const auto requests = doubles_->Events("request");
  // Stops the test here on a wrong count, since the lines below index both requests: 0 is source
  // 5, 1 is source 1.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["xml"].asString().find("dependencies"), std::string::npos);
  EXPECT_NE(requests[1]["xml"].asString().find("    <dependencies>\n"
                                               "      <file>\n"
                                               "        <source>" +
                                               library +
                                               "</source>\n"
                                               "        <destination>resources</destination>\n"
                                               "      </file>\n"
                                               "    </dependencies>\n"),
            std::string::npos)
      << requests[1]["xml"].asString();
  // The destination "resources" is taken relative to the executable's folder: the library beside
  // the bundle, Downloads/resources, ends up inside it under Contents/MacOS/resources.
  const std::string copy =
      bundleFolder_ + "/Vandry Installer.app/Contents/MacOS/resources/TalvoQFX.dylib";
  EXPECT_EQ(testsupport::ReadFile(copy), "library");
  EXPECT_TRUE(log_.contains("ESD mode: passing QFX path to copy to resources " + library));
}

TEST_F(ElevatedRelaunchTest, EveryFailureAfterThePromptFallsBackToThePrivilegedStart) {
  struct Case {
    std::string helperMode;
    int bless;
    std::string message;
  };
  // One row per way the helper road can end: an answer without a return code, a blessing that
  // fails, no answer (status 3) and a reported failure (status 2). Each still has to return true,
  // because the privileged start takes over.
  const std::vector<Case> cases = {
      {"no-retcode", 0, "Invalid XML returned from VDHelperTool."},
      {"success", 1, "Failed to bless helper tool."},
      {"silent", 0, "Failure returned by launchElevatedProcessViaHelperTool. Status: 3"},
      {"fail", 0, "Failure returned by launchElevatedProcessViaHelperTool. Status: 2"},
  };
  context_->installSource = 1;
  size_t count = 0;
  for (const Case& c : cases) {
    Roads(0, c.helperMode, c.bless);
    EXPECT_TRUE(MessageGatewayMac::elevateAndLaunchProcess(*gateway_)) << c.helperMode;
    EXPECT_TRUE(log_.contains(c.message)) << c.message;
    // Each case adds one privileged start and one child, so `count` picks the pair that belongs to
    // this case.
    ++count;
    // The privileged start gets the program first and then the same arguments the helper would
    // have passed on, so the child cannot tell the two roads apart by its command line.
    Strings exec = {executable_};
    for (const std::string& argument : Arguments())
      exec.push_back(argument);
    EXPECT_EQ(Nth("exec", count), exec) << c.message;
    EXPECT_EQ(Child(count), Arguments()) << c.message;
  }
  EXPECT_TRUE(log_.contains("AuthorizationExecuteWithPrivileges succeeded."));

  // A privileged start that cannot even begin is the one failure left.
  Roads(0, "success", 1);
  // The blessing fails as well, so the launch gets as far as this command, which does not exist
  // and so cannot be started.
  platform::SetPrivilegedExecCommand({dir_.path() + "/missing"});
  EXPECT_FALSE(MessageGatewayMac::elevateAndLaunchProcess(*gateway_));
  EXPECT_TRUE(log_.contains("AuthorizationExecuteWithPrivileges failed with status: 2"));
}

// Blessing on its own asks the prompt and installs the helper but sends it no request, so no child
// can come of it.
TEST_F(ElevatedRelaunchTest, BlessingAloneSaysWhetherTheHelperWasInstalled) {
  EXPECT_TRUE(MessageGatewayMac::blessHelperTool());
  Roads(0, "success", 1);
  EXPECT_FALSE(MessageGatewayMac::blessHelperTool());
  EXPECT_TRUE(log_.contains("Failed to bless helper tool."));
  // A refused prompt stops before the bless command, so this call adds nothing to the count below.
  // The six failed attempts all come from the single call before it, which retries.
  Roads(126, "success", 0);
  EXPECT_FALSE(MessageGatewayMac::blessHelperTool());
  EXPECT_EQ(doubles_->Argvs("bless").size(), 7u);  // one, then six failed attempts
  EXPECT_TRUE(doubles_->Events("request").empty());
}

}  // namespace
