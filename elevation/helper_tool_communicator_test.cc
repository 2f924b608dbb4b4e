// The privileged helper tool's client against the helper's double on a socket
// of the test's own, and against the command double standing in for the
// authorization and bless commands.
#include "elevation/helper_tool_communicator.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nelvoutils/log_levels.h"
#include "platform/executable_path.h"
#include "platform/helper_tool.h"
#include "platform/host_root.h"
#include "platform/os_version.h"
#include "platform/timing.h"
#include "testbed/fixtures/recorded_doubles.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
// Spelled out apart from the class's own constant, so that changing the constant shows up as a
// failing test.
constexpr char kDefaultReply[] = "<output><result>Fail</result></output>";

// Points the process-wide settings (time scale, root, socket, commands) at a temporary folder and
// puts them back afterwards. The communicator is a singleton that outlives each test, so its
// connection has to be dropped between tests as well.
class HelperToolCommunicatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nominal times shrink to a hundredth: the 60 s reply limit passes in 600 ms and a 100 ms
    // bless pause in 1 ms.
    platform::Timing::SetScaleForTesting(0.01);
    platform::SetRootForTesting(dir_.path() + "/root");
    platform::SetHelperToolSocketPath(socket_);
    // A suite that does not run as root serves the socket as its own user.
    platform::SetHelperToolAcceptsOwnUidForTesting(true);
    HelperToolCommunicator::instance().disconnectForTesting();
    doubles_ = std::make_unique<testbed::HelperToolDoubles>(record_);
  }
  void TearDown() override {
    // The client's end goes first and the doubles next, while the temporary folder with their
    // socket and record still exists; the members are destroyed only after TearDown.
    HelperToolCommunicator::instance().disconnectForTesting();
    doubles_.reset();
    platform::SetHelperToolSocketPath("");
    platform::SetHelperToolAcceptsOwnUidForTesting(false);
    platform::SetAuthorizationCommand({});
    platform::SetHelperToolBlessCommand({});
    platform::ClearOperatingSystemVersionOverride();
    platform::SetExecutablePathForTesting("");
    platform::SetRootForTesting("");
    platform::Timing::SetScaleForTesting(1);
  }

  // The delay is nominal time, like the communicator's own waits, so the two can be compared
  // directly. A failed ASSERT_TRUE in here leaves this function only; the calling test carries on.
  void StartHelper(const std::string& mode, long user = -1, int64_t replyDelayMs = 0) {
    testbed::HelperToolDoubles::Scenario scenario;
    scenario.socket = socket_;
    scenario.mode = mode;
    scenario.user = user;
    scenario.replyDelayMs = replyDelayMs;
    doubles_->InstallHelperTool(helper_, scenario);
    ASSERT_TRUE(doubles_->StartHelperTool(helper_)) << mode;
  }

  // Sends with waitForFinish false, so the reply limit applies and a helper that stays silent ends
  // in a timeout instead of holding up the test.
  int32_t Launch(std::string& reply, const std::string& path = "/opt/child") {
    return HelperToolCommunicator::instance().launchProcessViaHelperTool(path, {"--a=1"}, false,
                                                                         reply, {}, {});
  }

  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of their declaration.
  testsupport::TempDir dir_;
  const std::string socket_ = dir_.path() + "/helper.sock";
  const std::string helper_ = dir_.path() + "/helper-tool";
  const std::string record_ = dir_.path() + "/record.jsonl";
  std::unique_ptr<testbed::HelperToolDoubles> doubles_;
  testsupport::LogCapture log_;
};

// Compares the whole text, which pins the order of the elements, the order inside each list and
// files before folders. Moving one addChildToNode call in buildActionRequest is enough to fail it.
TEST_F(HelperToolCommunicatorTest, RequestKeepsCmdArgsFirstAndDependenciesOnlyWhenGiven) {
  EXPECT_EQ(HelperToolCommunicator::buildActionRequest(
                "/opt/x", {"--pipename=P", "--locale=en_US"}, false,
                {{"/a/TalvoQFX.dylib", "resources"}, {"/a/b", "/c"}}, {{"/d", "e"}}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<action>\n"
            "  <actionType>createProcess</actionType>\n"
            "  <actionArgs>\n"
            "    <cmdArgs>\n"
            "      <cmdArg>--pipename=P</cmdArg>\n"
            "      <cmdArg>--locale=en_US</cmdArg>\n"
            "    </cmdArgs>\n"
            "    <processPath>/opt/x</processPath>\n"
            "    <waitForFinish>false</waitForFinish>\n"
            "    <dependencies>\n"
            "      <file>\n"
            "        <source>/a/TalvoQFX.dylib</source>\n"
            "        <destination>resources</destination>\n"
            "      </file>\n"
            "      <file>\n"
            "        <source>/a/b</source>\n"
            "        <destination>/c</destination>\n"
            "      </file>\n"
            "      <folder>\n"
            "        <source>/d</source>\n"
            "        <destination>e</destination>\n"
            "      </folder>\n"
            "    </dependencies>\n"
            "  </actionArgs>\n"
            "</action>\n");
  // The second request covers what the first leaves out: no dependencies element when both lists
  // are empty, escaping of & and <, and the "true" form of waitForFinish.
  const std::string plain =
      HelperToolCommunicator::buildActionRequest("/opt/x", {"a&<b"}, true, {}, {});
  EXPECT_EQ(plain.find("dependencies"), std::string::npos) << plain;
  EXPECT_NE(plain.find("<cmdArg>a&amp;&lt;b</cmdArg>"), std::string::npos) << plain;
  EXPECT_NE(plain.find("<waitForFinish>true</waitForFinish>"), std::string::npos) << plain;
}

TEST_F(HelperToolCommunicatorTest, EachReplyGivesItsStatusAndText) {
  struct Case {
    std::string mode;
    int32_t status;
    std::string reply;  // empty: what the helper sent is not checked
  };
  // "no-retcode" shows that success needs only the result element, and "lowercase" that its text
  // must match exactly. In the last three modes no complete reply arrives, so the caller gets the
  // default one.
  const std::vector<Case> cases = {
      {"success", 4, "<output><result>Success</result><retCode>0</retCode></output>"},
      {"no-retcode", 4, "<output><result>Success</result></output>"},
      {"fail", 2, "<output><result>Fail</result></output>"},
      {"lowercase", 2, "<output><result>success</result><retCode>0</retCode></output>"},
      {"not-xml", 2, "this is not <xml"},
      {"silent", 3, kDefaultReply},
      {"close-mid-frame", 1, kDefaultReply},
      {"oversized", 1, kDefaultReply},
  };
  for (const Case& c : cases) {
    StartHelper(c.mode);
    // A value that no mode sends, so the check below also proves that reply is overwritten when no
    // answer came.
    std::string reply = "untouched";
    EXPECT_EQ(Launch(reply), c.status) << c.mode;
    EXPECT_EQ(reply, c.reply) << c.mode;
    // The next helper serves the same socket. After a mode that ended well the communicator still
    // holds its connection to the stopped helper, and has to notice that before the next request.
    doubles_->StopHelperTools();
  }
  // One request per case: a failed exchange is not repeated behind the caller's back.
  EXPECT_EQ(doubles_->Events("request").size(), cases.size());
  EXPECT_TRUE(log_.contains("sendMessageToHelperTool: Wait Timed Out"));
  EXPECT_TRUE(
      log_.contains("sendMessageToHelperTool initWithXMLString failed for string "
                    "this is not <xml"));

  // Nobody listens: nothing is sent.
  std::string reply;
  EXPECT_EQ(Launch(reply), 0);
  EXPECT_EQ(reply, kDefaultReply);
  EXPECT_TRUE(log_.contains("sendMessageToHelperTool failed!"));
}

// The peer is refused while connecting, so the status is 0 with the default reply. SetUp lets the
// suite's own uid through, but this test runs as root, so that exception does not cover uid 65534.
TEST_F(HelperToolCommunicatorTest, AHelperThatIsNotRootIsNeverSentTheRequest) {
  if (geteuid() != 0)
    GTEST_SKIP() << "the helper's double drops to nobody: needs root";
  StartHelper("success", 65534);
  std::string reply;
  EXPECT_EQ(Launch(reply), 0);
  EXPECT_EQ(reply, kDefaultReply);
  bool refused = false;
  // The reason is only a part of the "Cannot connect to" message, hence the search inside each
  // error text.
  for (const std::string& message : log_.messagesAt(nelvo::kLogError))
    refused = refused || message.find("peer runs as uid 65534, not root") != std::string::npos;
  EXPECT_TRUE(refused);
}

// At a scale of 0.01 the answer is due after 120000 ms x 0.01 = 1.2 s, while the normal limit
// would end the wait after 0.6 s with status 3.
TEST_F(HelperToolCommunicatorTest, WaitForFinishInAnyCaseWaitsPastTheReplyLimit) {
  // The answer comes after twice the nominal 60 s.
  StartHelper("success", -1, 2 * HelperToolCommunicator::kReplyWaitMs);
  const std::string request =
      HelperToolCommunicator::buildActionRequest("/opt/x", {}, true, {}, {});
  std::string upper = request;
  // The angle brackets keep the match on the element's text, and all six characters are replaced
  // by as many. This upper-case form is one that buildActionRequest itself does not write.
  upper.replace(upper.find(">true<"), 6, ">TRUE<");
  std::string reply;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HelperToolCommunicator::instance().sendMessageToHelperTool(upper, reply, "tool"), 4);
  // Only a lower bound is checked, so a slow machine cannot fail it. Together with status 4 it
  // shows that the wait went on beyond the limit.
  EXPECT_GE(
      std::chrono::steady_clock::now() - start,
      platform::Timing::Real(platform::Timing::Nominal(HelperToolCommunicator::kReplyWaitMs)));
  EXPECT_TRUE(log_.contains("sendMessageToHelperTool: waitforfinish is true"));
}

// The delay of 20000 nominal ms is 200 ms of real time, long enough for the second thread to ask
// while the first exchange is still open.
TEST_F(HelperToolCommunicatorTest, ASecondThreadsRequestIsSentOnlyAfterTheFirstReply) {
  // Requests without a reply limit, so only the lock orders them.
  StartHelper("fail", -1, 20000);
  const std::string request =
      HelperToolCommunicator::buildActionRequest("/opt/x", {}, true, {}, {});
  auto send = [&request] {
    std::string reply;
    return HelperToolCommunicator::instance().sendMessageToHelperTool(request, reply, "tool");
  };
  int32_t first = 0;
  // Either thread may get the lock first; the checks hold both ways because both requests expect
  // the same status. `first` is read only after join, so the two threads do not race for it.
  std::thread other([&] { first = send(); });
  const int32_t second = send();
  other.join();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 2);
  Strings order;
  for (const Json::Value& record : doubles_->Records())
    order.push_back(record["event"].asString());
  // Without the lock around the whole exchange, two "request" events could stand next to each
  // other before the first "answering".
  EXPECT_EQ(order, (Strings{"started", "request", "answering", "request", "answering"}));
}

// The first launch leaves an open connection, and stopping the helper makes it stale. The second
// launch must replace it on its own, with no failed request in between for the caller to handle.
TEST_F(HelperToolCommunicatorTest, ARestartedHelperIsReachedThroughANewConnection) {
  StartHelper("success");
  std::string reply;
  EXPECT_EQ(Launch(reply), 4);
  doubles_->StopHelperTools();
  StartHelper("success");
  EXPECT_EQ(Launch(reply), 4);
  EXPECT_TRUE(log_.contains("connection with helper tool invalidated"));
  // Both helpers write to the same record, so two requests mean one for each launch and no resend.
  EXPECT_EQ(doubles_->Events("request").size(), 2u);
}

// Runs the prompt double with each exit code that has a status of its own, and with 1 for all the
// others.
TEST_F(HelperToolCommunicatorTest, AuthorizationStatusFollowsThePromptsExit) {
  const std::string prompt = dir_.path() + "/prompt";
  const std::vector<std::pair<int, int32_t>> cases = {
      {0, 0}, {126, -60006}, {127, -60005}, {1, -60008}};
  for (const auto& [exit, status] : cases) {
    doubles_->InstallCommand(prompt, "prompt", exit);
    // The first entry is the program that is run and the second its argument, which is why the
    // record checked below holds only "/bin/true".
    platform::SetAuthorizationCommand({prompt, "/bin/true"});
    AuthorizationRef authorization;
    EXPECT_EQ(HelperToolCommunicator::instance().getAuthorizationRef(authorization), status);
    EXPECT_EQ(authorization.granted, status == 0);
  }
  EXPECT_EQ(doubles_->Argvs("prompt").size(), cases.size());
  EXPECT_EQ(doubles_->Argvs("prompt")[0], Strings{"/bin/true"});
  // A program that does not exist must count as a failed start. Were it reported as exit code 127,
  // it would be taken for a refusal, -60005.
  platform::SetAuthorizationCommand({dir_.path() + "/missing"});
  AuthorizationRef authorization;
  EXPECT_EQ(HelperToolCommunicator::instance().getAuthorizationRef(authorization), -60008);
}

TEST_F(HelperToolCommunicatorTest, BlessingTriesSixTimesWithItsPausesAndLogsTheLastError) {
  // Back to real time, so that the pauses can be measured: six of 100 ms, one after each failure
  // including the last, give the 600 ms expected below.
  platform::Timing::SetScaleForTesting(1);
  const std::string bless = dir_.path() + "/bless";
  doubles_->InstallCommand(bless, "bless", 3);
  platform::SetHelperToolBlessCommand({bless, "installer"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(HelperToolCommunicator::instance().blessHelper(AuthorizationRef{true}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  EXPECT_EQ(doubles_->Argvs("bless"), std::vector<Strings>(6, Strings{"installer"}));
  // Compares the complete list of error messages, so it also shows that the first five failures
  // are not logged one by one.
  EXPECT_EQ(log_.messagesAt(nelvo::kLogError),
            (Strings{"Inside blessHelper | Error in blessing SMJobBlessHelper",
                     "Inside blessHelper | Error: the command exited with status 3"}));

  doubles_->InstallCommand(bless, "bless", 0);
  EXPECT_TRUE(HelperToolCommunicator::instance().blessHelper(AuthorizationRef{true}));
  // Six failed runs plus one: the first success ends the loop at once.
  EXPECT_EQ(doubles_->Argvs("bless").size(), 7u);
}

// A helper a blessing started outlives its starter: the roads' fixture ends it
// all the same, also once its copy was laid out again for the next test.
TEST_F(HelperToolCommunicatorTest, TheHelpersBlessingsStartedEndWithTheFixture) {
  auto roads = std::make_unique<testbed::ElevationRoads>(dir_.path() + "/roads");
  // The second round lays the same files out again while the helper of the first is still running,
  // so the fixture has to remember both.
  for (int bless = 0; bless < 2; ++bless) {
    roads->Set();
    HelperToolCommunicator::instance().disconnectForTesting();
    ASSERT_TRUE(HelperToolCommunicator::instance().blessHelper(AuthorizationRef{true}));
  }
  std::vector<pid_t> helpers;
  for (const Json::Value& started : roads->Started("helperTool"))
    helpers.push_back(static_cast<pid_t>(started["pid"].asInt64()));
  ASSERT_EQ(helpers.size(), 2u);
  // Running, not a zombie: it still runs a program.
  auto running = [](pid_t pid) {
    // The overload with an error code returns an empty path instead of throwing when the process
    // is gone.
    std::error_code error;
    return !std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).empty();
  };
  // Checked before the reset; otherwise helpers that had never run would pass the check after it.
  for (pid_t pid : helpers)
    EXPECT_TRUE(running(pid)) << pid;
  roads.reset();
  for (pid_t pid : helpers)
    EXPECT_FALSE(running(pid)) << pid;
}

// A helper whose test was killed midway (nothing of the test ends it) ends
// with that test.
TEST_F(HelperToolCommunicatorTest, AHelperEndsWithTheTestThatLaidItOut) {
  // The child plays the part of the test that gets killed: it does nothing but sleep until the
  // signal comes. It would leave through _exit, which skips the exit handlers and buffers
  // inherited from the real test process.
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    pause();
    _exit(0);
  }
  testbed::HelperToolDoubles::Scenario scenario;
  scenario.socket = socket_;
  scenario.endWith = test;
  doubles_->InstallHelperTool(helper_, scenario);
  const bool started = doubles_->StartHelperTool(helper_);
  // Comes before the check of `started`, so that a helper that failed to start does not leave the
  // child sleeping. waitpid then collects the child, which would otherwise stay in the process
  // table as a zombie.
  kill(test, SIGKILL);
  waitpid(test, nullptr, 0);
  ASSERT_TRUE(started);
  const std::vector<Json::Value> starts = doubles_->Started("helperTool");
  ASSERT_EQ(starts.size(), 1u);
  const std::string exe = "/proc/" + std::to_string(starts[0]["pid"].asInt64()) + "/exe";
  // The helper notices the end of the test by itself and at its own pace, hence polling for up to
  // 20 s instead of a single look.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        std::error_code error;
        return std::filesystem::read_symlink(exe, error).empty();
      },
      std::chrono::seconds(20)));
}

// Both the bless double and the helper would succeed if they were reached, so the failures below
// can only come from the version check. The empty records confirm that neither was asked.
TEST_F(HelperToolCommunicatorTest, AnOldHostNeitherBlessesNorReBlesses) {
  platform::SetOperatingSystemVersionForTesting(platform::OsVersion{10, 7, 0});
  const std::string bless = dir_.path() + "/bless";
  doubles_->InstallCommand(bless, "bless", 0);
  platform::SetHelperToolBlessCommand({bless});
  StartHelper("success");
  EXPECT_FALSE(HelperToolCommunicator::isXPCSupported());
  EXPECT_FALSE(HelperToolCommunicator::instance().blessHelper(AuthorizationRef{true}));
  EXPECT_EQ(HelperToolCommunicator::instance().reBlessHelperToolUsingZEQ(), 2);
  EXPECT_TRUE(doubles_->Argvs("bless").empty());
  EXPECT_TRUE(doubles_->Events("request").empty());

  // 10.8 is the first host that has it; so is one whose version is unknown.
  platform::SetOperatingSystemVersionForTesting(platform::OsVersion{10, 8, 0});
  EXPECT_TRUE(HelperToolCommunicator::isXPCSupported());
  platform::SetOperatingSystemVersionForTesting(std::nullopt);
  EXPECT_TRUE(HelperToolCommunicator::isXPCSupported());
}

// The invented executable path shows that only its last part, "vandry-installer", is used; its
// folder gives way to the shared one under the test's root.
TEST_F(HelperToolCommunicatorTest, ReBlessStartsTheSharedCopyAndReturnsTheRealStatus) {
  platform::SetExecutablePathForTesting("/anywhere/Some.app/Contents/MacOS/vandry-installer");
  const std::string expected = dir_.path() +
                               "/root/opt/Utilities/Talvo Vandry/Utils/Vandry Installer.app/"
                               "Contents/MacOS/vandry-installer";
  // Two different outcomes, so a fixed return value could not pass.
  for (const auto& [mode, status] :
       std::vector<std::pair<std::string, int32_t>>{{"fail", 2}, {"success", 4}}) {
    StartHelper(mode);
    EXPECT_EQ(HelperToolCommunicator::instance().reBlessHelperToolUsingZEQ(), status) << mode;
    doubles_->StopHelperTools();
  }
  const auto requests = doubles_->Events("request");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["processPath"].asString(), expected);
  // The mode switch is the only argument, and waitForFinish must be "false" so that the call keeps
  // its reply limit.
  EXPECT_EQ(requests[0]["cmdArgs"].size(), 1u);
  EXPECT_EQ(requests[0]["cmdArgs"][0].asString(), "--mode=blessHelper");
  EXPECT_EQ(requests[0]["waitForFinish"].asString(), "false");
  // Nobody listens: the request's own status, not success.
  EXPECT_EQ(HelperToolCommunicator::instance().reBlessHelperToolUsingZEQ(), 0);
}

}  // namespace
