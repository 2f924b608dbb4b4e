// Second-instance handling between two processes on the real pipe: a handler
// here over the recording context, the other copy a program of its own
// (core/testing/other_installer_peer.cc).
#include "core/other_installer_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/records/workflow_snapshot.h"
#include "api/testing/fake_application_context.h"
#include "core/testing/workflow_fixture.h"
#include "core/workflow_manager.h"
#include "nelvoutils/system_level_mutex.h"
#include "platform/file_io.h"
#include "platform/machine_names.h"
#include "platform/spawn.h"
#include "platform/timing.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"
#include "ui/testing/recording_view_mediator.h"

namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

constexpr double kScale = 0.1;
constexpr char kEvent[] = "IngestWrapper::sendEvent(,Boot Strap,check,installer-running,";
constexpr char kFocusPage[] = "ViewMediator::showSameInstallerAlreadyRunningExperience";
constexpr char kToFront[] = "ViewMediatorUIMac::bringApplicationToFront";
const std::string kTerminate =
    "WorkflowManager::setCurrentState(" + std::to_string(TERMINATE_ZEQ) + ")";

using testsupport::ThreadCount;
// Waits for `done`; the bound is far above the work's time on a busy machine.
using testsupport::WaitUntil;

Texts StartingWith(const Texts& calls, const std::string& prefix) {
  Texts found;
  for (const std::string& call : calls) {
    if (call.rfind(prefix, 0) == 0)
      found.push_back(call);
  }
  return found;
}

bool Has(const Texts& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

std::string PipePath(const char* end) {
  return platform::MachineWideName(std::string("/tmp/") + OtherInstallerHandler::kPipeName + end);
}

// A running copy waits for a joiner: both of its pipes are there.
bool Listening() {
  return testsupport::Inspect(PipePath("_IN")).exists &&
         testsupport::Inspect(PipePath("_OUT")).exists;
}

// The listening cycles a running copy here has begun: one per joining copy.
size_t CyclesBegun() {
  const std::vector<std::string> messages = testsupport::LogCapture::messages();
  return static_cast<size_t>(
      std::count(messages.begin(), messages.end(), "Waiting for IPC channel to terminate."));
}

// The other copy: the peer program in one of its roles, its standard input
// and output on pipes of the test.
class OtherCopy {
 public:
  explicit OtherCopy(std::vector<std::string> arguments) {
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
      return;
    platform::SpawnRequest request;
    request.argv = {build_paths::kOtherInstallerPeer, "--prefix=" + platform::MachineWidePrefix(),
                    "--scale=" + std::to_string(kScale)};
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.stdinFd = input[0];
    request.stdoutFd = output[1];
    pid_ = platform::StartProcess(request);
    close(input[0]);
    close(output[1]);
    input_ = input[1];
    output_ = output[0];
  }
  ~OtherCopy() {
    if (pid_) {
      kill(*pid_, SIGKILL);
      platform::WaitForProcess(*pid_);
    }
    if (input_ >= 0)
      close(input_);
    if (output_ >= 0)
      close(output_);
  }
  OtherCopy(const OtherCopy&) = delete;
  OtherCopy& operator=(const OtherCopy&) = delete;

  bool started() const { return pid_.has_value(); }

  // The next line it printed; empty when it ended first.
  std::string ReadLine() {
    std::string line;
    char c = 0;
    while (read(output_, &c, 1) == 1 && c != '\n')
      line += c;
    return line;
  }

  // Ends its standard input (unless it ends by itself), then reads what it
  // printed to its end: one text a line. `exitCode` gets its exit status (-1
  // when it did not exit).
  Texts Finish(int* exitCode = nullptr, bool endInput = true) {
    if (endInput && input_ >= 0) {
      close(input_);
      input_ = -1;
    }
    std::string text;
    platform::ReadAll(output_, text);
    std::optional<platform::ProcessExit> exit;
    if (pid_)
      exit = platform::WaitForProcess(*pid_);
    pid_.reset();
    if (exitCode != nullptr)
      *exitCode = exit && exit->exited ? exit->code : -1;
    Texts lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

 private:
  std::optional<pid_t> pid_;
  int input_ = -1;
  int output_ = -1;
};

class OtherInstallerHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Timing::SetScaleForTesting(kScale);
    coretest::InstallRecordingAnalytics(record_);
    context_ = std::make_unique<coretest::FakeApplicationContext>(record_);
    uitest::InstallRecordingViewMediator(*context_);
    context_->config.setValue("sapCode", "PHSP");
  }
  void TearDown() override {
    handler_.reset();
    context_.reset();
    QEVWrapper::destroyInstance();
    IngestWrapper::destroyInstance();
    platform::Timing::SetScaleForTesting(1);
  }
  OtherInstallerHandler& Handler() {
    if (!handler_)
      handler_ = std::make_unique<OtherInstallerHandler>(*context_);
    return *handler_;
  }
  // This copy's verdict as a joiner: the event it sent.
  std::string Verdict() {
    EXPECT_TRUE(WaitUntil([this] { return !record_->callsStartingWith(kEvent).empty(); }));
    const Texts events = record_->callsStartingWith(kEvent);
    return events.empty() ? "" : events.front();
  }

  testsupport::LogCapture log_;
  coretest::Record record_ = std::make_shared<coretest::CallRecord>();
  std::unique_ptr<coretest::FakeApplicationContext> context_;
  std::unique_ptr<OtherInstallerHandler> handler_;
};

TEST_F(OtherInstallerHandlerTest, TheRunningCopyAnswersEachCopyThatJoinsInTurn) {
  context_->workflowManager->setCurrentScreen(MAIN_SCREEN);
  ProgressSharedState progress;
  progress.percent = 42;
  context_->workflowManager->setProgressState(progress);
  // Ten nominal minutes, a minute here: a copy that leaves without a word is
  // noticed only after the bridge's five seconds of patience.
  context_->config.setValue("installerWaitTime", "600");
  ASSERT_TRUE(Handler().start(0));
  EXPECT_EQ(Handler().listeningTime(), 600000u);

  const std::string page = "event.count=42;event.pagename=" + ScreenName(MAIN_SCREEN);
  struct Case {
    const char* name;
    const char* sapCode;
    bool sameProduct;
  };
  // The third copy comes after the first two were answered: each is served by
  // a listening cycle of its own.
  const Case cases[] = {{"same product", "PHSP", true},
                        {"another product", "ILST", false},
                        {"a third copy, same product", "PHSP", true}};
  size_t fronts = 0;
  size_t cycle = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cycle before has ended and given its pipes back: a copy that came
    // while the last one was still being left would find nobody to answer.
    ++cycle;
    ASSERT_TRUE(WaitUntil([&] { return CyclesBegun() == cycle && Listening(); }));
    OtherCopy copy({"--role=handler", "--mode=1", std::string("--sap=") + c.sapCode});
    ASSERT_TRUE(copy.started());
    int exitCode = -1;
    const Texts calls = copy.Finish(&exitCode);
    EXPECT_EQ(exitCode, 0);
    const Texts events = StartingWith(calls, kEvent);
    ASSERT_EQ(events.size(), 1u) << testing::PrintToString(calls);
    if (c.sameProduct) {
      // Ends quietly: the state to terminate, no dialog.
      EXPECT_TRUE(
          std::regex_match(events.front(), std::regex(std::string(R"(.*,same-product\)\{)") + page +
                                                      R"(;trn\.number=\d+;trn\.quantity=300\})")))
          << events.front();
      EXPECT_TRUE(Has(calls, kTerminate));
      EXPECT_TRUE(Has(calls, "WorkflowManager::setCurrentUIAction(0)"));
      EXPECT_TRUE(StartingWith(calls, "WorkflowManager::handleError").empty());
      ++fronts;
      // The running copy shows its page's experience and comes to the front.
      EXPECT_TRUE(WaitUntil([&] { return record_->callsStartingWith(kToFront).size() == fronts; }));
      EXPECT_EQ(record_->callsStartingWith(kFocusPage).size(), fronts);
    } else {
      EXPECT_TRUE(std::regex_match(
          events.front(),
          std::regex(R"(.*,different-product\)\{event\.count=42;event\.error_code=81;)"
                     R"(event\.error_desc=PHSP;event\.error_type=qfx;event\.pagename=)" +
                     ScreenName(MAIN_SCREEN) + R"(;trn\.number=\d+;trn\.quantity=300\})")))
          << events.front();
      EXPECT_TRUE(Has(calls, "WorkflowManager::handleError(81,1)"));
      EXPECT_FALSE(Has(calls, kTerminate));
    }
  }
  // The running copy itself never decided anything.
  EXPECT_TRUE(record_->callsStartingWith("WorkflowManager::handleError").empty());
  EXPECT_TRUE(record_->callsStartingWith(kEvent).empty());
}

TEST_F(OtherInstallerHandlerTest, AnActiveMessageThatIsNotXmlIsTheProductCode) {
  struct Case {
    const char* payload;
    bool sameProduct;
  };
  for (const Case& c : {Case{"PHSP", true}, Case{"ILST", false}}) {
    SCOPED_TRACE(c.payload);
    record_->clearCalls();
    handler_.reset();
    OtherCopy first({"--role=first", std::string("--payload=") + c.payload});
    ASSERT_TRUE(WaitUntil(Listening));
    ASSERT_TRUE(Handler().start(1));
    const std::string verdict = Verdict();
    if (c.sameProduct) {
      EXPECT_EQ(verdict, std::string(kEvent) + "same-product){trn.quantity=300}");
      // The handler ends the run right after it sends the event, on its own thread.
      EXPECT_TRUE(WaitUntil([&] { return record_->contains(kTerminate); }));
      // The running copy was asked for focus.
      EXPECT_EQ(first.Finish(), Texts{"packet 2"});
    } else {
      EXPECT_EQ(verdict, std::string(kEvent) +
                             "different-product){event.error_code=81;event.error_desc=ILST;"
                             "event.error_type=qfx;trn.quantity=300}");
      EXPECT_TRUE(record_->contains("WorkflowManager::handleError(81,1)"));
      EXPECT_EQ(first.Finish(), Texts{});
    }
  }
}

// A running copy that does not listen (installerWaitTime "0") leaves a copy
// that joins with nobody to answer it: 3 s later it is error 81, with the
// installer-like processes of the machine in its event.
TEST_F(OtherInstallerHandlerTest, WithoutAListenerTheJoinerReportsNoResponse) {
  context_->config.setValue("installerWaitTime", "0");
  ASSERT_TRUE(Handler().start(0));
  EXPECT_EQ(Handler().listeningTime(), 0u);
  EXPECT_EQ(CyclesBegun(), 0u);

  // Two processes whose names say installer, among the machine's others. The
  // name is this test's own: another copy of the suite on the machine starts
  // rivals of its own, which the list holds too.
  testsupport::TempDir folder;
  const std::string rivalName = "talvo-" + std::to_string(getpid());
  const std::string rival = folder.path() + "/" + rivalName;
  std::filesystem::copy_file(build_paths::kSleeper, rival);
  std::vector<pid_t> rivals;
  for (int i = 0; i < 2; ++i) {
    platform::SpawnRequest request;
    request.argv = {rival};
    std::optional<pid_t> pid = platform::StartProcess(request);
    ASSERT_TRUE(pid);
    rivals.push_back(*pid);
  }

  OtherCopy copy({"--role=handler", "--mode=1", "--sap=PHSP", "--wait-time=20"});
  const auto before = platform::Timing::NowMs();
  const Texts calls = copy.Finish();
  const auto waited = platform::Timing::NowMs() - before;
  for (pid_t pid : rivals) {
    kill(pid, SIGKILL);
    platform::WaitForProcess(pid);
  }
  const Texts events = StartingWith(calls, kEvent);
  ASSERT_EQ(events.size(), 1u) << testing::PrintToString(calls);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      events.front(), match,
      std::regex(R"(.*,no-response\)\{event\.error_code=81;event\.error_desc=commBridgeInitFailed;)"
                 R"(event\.error_type=qfx;trn\.product=(.*);trn\.quantity=20;)"
                 R"(vdq\.sub_error_code=4\})")))
      << events.front();
  EXPECT_TRUE(Has(calls, "WorkflowManager::handleError(81,1)"));
  EXPECT_GE(waited, 2500);  // its three seconds for a listener

  // The processes' names joined with " | ", each one installer-like.
  Texts names;
  const std::string list = match[1];
  for (size_t at = 0; at <= list.size();) {
    const size_t bar = list.find(" | ", at);
    names.push_back(list.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos)
      break;
    at = bar + 3;
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), rivalName), 2) << list;
  for (std::string name : names) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    EXPECT_TRUE(
        name.find("installer") != std::string::npos || name.find("talvo") != std::string::npos ||
        name.find("set-up") != std::string::npos || name.find("vandry") != std::string::npos)
        << name;
  }
}

// A running copy that leaves once a copy joined, or never answers it.
TEST_F(OtherInstallerHandlerTest, ARunningCopyThatGoesOrNeverAnswersIsNoResponseToo) {
  for (const Texts& first : {Texts{"--role=first", "--payload="}, Texts{"--role=first"}}) {
    SCOPED_TRACE(first.size() == 1 ? "gone" : "silent");
    record_->clearCalls();
    handler_.reset();
    OtherCopy running(first);
    ASSERT_TRUE(WaitUntil(Listening));
    ASSERT_TRUE(Handler().start(1));
    const std::string verdict = Verdict();
    EXPECT_TRUE(std::regex_match(
        verdict,
        std::regex(
            R"(.*,no-response\)\{event\.error_code=81;event\.error_desc=commBridgeIPCFailed;)"
            R"(event\.error_type=qfx;trn\.product=.*;trn\.quantity=300;)"
            R"(vdq\.sub_error_code=\})")))
        << verdict;
    EXPECT_TRUE(record_->contains("WorkflowManager::handleError(81,1)"));
    handler_.reset();
    running.Finish();
  }
  // The copy that went at once left its pipes behind.
  std::filesystem::remove(PipePath("_IN"));
  std::filesystem::remove(PipePath("_OUT"));
}

TEST_F(OtherInstallerHandlerTest, TheListeningTimeComesFromTheWaitTimeInSeconds) {
  struct Case {
    const char* text;
    uint64_t ms;
  };
  for (const Case& c : {Case{"0", 0}, Case{"300", 300000}, Case{"600", 600000},
                        Case{"1000", 600000}, Case{"0x10", 16000}, Case{"-5", 600000},
                        Case{"99999999999999999", 600000}, Case{"soon", 0}}) {
    EXPECT_EQ(OtherInstallerHandler::ListeningTimeFor(c.text), c.ms) << c.text;
  }
  context_->config.setValue("installerWaitTime", "1000");
  ASSERT_TRUE(Handler().start(0));
  EXPECT_EQ(Handler().listeningTime(), 600000u);
  // A running copy never turns into a joiner.
  EXPECT_FALSE(Handler().start(1));
  EXPECT_EQ(Handler().mode(), 0);
}

// The listening time is counted from the handler's making, so its last cycle
// may have less left than one connect attempt of the bridge: that rest is
// waited out, not spent in connects that fail at once, each with a thread and
// two error lines.
TEST_F(OtherInstallerHandlerTest, TheEndOfTheListeningTimeIsWaitedOutNotSpunThrough) {
  context_->config.setValue("installerWaitTime", "10");
  Handler();
  // Ten attempts fit into what is left, then 450 ms remain.
  platform::Timing::Sleep(std::chrono::milliseconds(4550));
  ASSERT_TRUE(Handler().start(0));
  platform::Timing::Sleep(std::chrono::milliseconds(10000 - 4550 + 1000));
  EXPECT_LE(CyclesBegun(), 2u);
  const std::vector<std::string> messages = testsupport::LogCapture::messages();
  EXPECT_LE(std::count(messages.begin(), messages.end(), "Error initializing OtherInstaller IPC"),
            2);
}

// The handler goes with the context at the end of every run, usually while
// its listener still waits for a copy that never comes.
TEST_F(OtherInstallerHandlerTest, DestroyingEndsItsThreadsWithinASecond) {
  // The thread sanitizer's runtime starts a thread of its own with the
  // process's first: one started and joined first puts it in the baseline.
  std::thread([] {}).join();
  const size_t threads = ThreadCount();
  struct Case {
    const char* name;
    int mode;
  };
  for (const Case& c :
       {Case{"listener waiting in its connect", 0}, Case{"joiner connected and reading", 1}}) {
    SCOPED_TRACE(c.name);
    // Unscaled, so the joiner's wait for an answer outlasts the test's steps.
    platform::Timing::SetScaleForTesting(1);
    std::unique_ptr<OtherCopy> first;
    if (c.mode == 1) {
      first = std::make_unique<OtherCopy>(Texts{"--role=first", "--payload="});
      ASSERT_TRUE(WaitUntil(Listening));
    }
    ASSERT_TRUE(Handler().start(c.mode));
    if (c.mode == 0)
      ASSERT_TRUE(WaitUntil(Listening));
    else
      ASSERT_EQ(first->ReadLine(), "joined");
    EXPECT_GT(ThreadCount(), threads);
    const auto before = std::chrono::steady_clock::now();
    handler_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    // A joined thread can stay listed for a moment after the join returns.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads; }))
        << ThreadCount() << " threads, " << threads << " before";
    // Nothing decided on the way out.
    EXPECT_TRUE(record_->callsStartingWith(kEvent).empty());
    EXPECT_TRUE(record_->callsStartingWith("WorkflowManager::handleError").empty());
  }
}

// The workflow's first state hands a run that finds the bootstrapper lock
// held over to the real handler.
class HandOverTest : public coretest::WorkflowFixture {
 protected:
  void SetUp() override {
    WorkflowFixture::SetUp();
    platform::Timing::SetScaleForTesting(kScale);
    context_->config.setValue("sapCode", "PHSP");
    context_->otherInstallerHandler = std::make_unique<OtherInstallerHandler>(*context_);
    ASSERT_TRUE(bootstrapper_.lock());  // another copy's
  }
  void TearDown() override {
    bootstrapper_.unlock();
    WorkflowFixture::TearDown();
  }
  NelvoUtils::SystemLevelMutex bootstrapper_{InstallationLockId::kBootstrapper};
};

TEST_F(HandOverTest, ASecondRunOfTheSameProductEndsQuietly) {
  OtherCopy running({"--role=handler", "--mode=0", "--sap=PHSP", "--serve=1"});
  ASSERT_TRUE(WaitUntil(Listening));
  EXPECT_EQ(Step(ACQUIRE_LOCKS), ACQUIRE_LOCKS);
  ASSERT_TRUE(WaitUntil([this] { return manager_->getCurrentState() == TERMINATE_ZEQ; }));
  EXPECT_EQ(manager_->getCurrentUIAction(), UI_ACTION_NONE);
  EXPECT_EQ(manager_->getExitCode(), 0);
  // The running copy came to the front (and then ended by itself).
  const Texts calls = running.Finish(nullptr, false);
  EXPECT_TRUE(Has(calls, kToFront)) << testing::PrintToString(calls);
  EXPECT_TRUE(Has(calls, kFocusPage));
}

TEST_F(HandOverTest, ASilentRunWithNobodyToAnswerEndsWithError81) {
  context_->isSilent = true;
  context_->viewMediator = context_->neighbours().makeViewMediatorSilent();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(manager_->StartWorkflow());
  const int32_t exitCode = manager_->waitForWorkflowThread();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(exitCode, 81);
  EXPECT_EQ(printed, "Installation failed with error code: 81\n");
  EXPECT_EQ(manager_->getCurrentState(), TERMINATE_ZEQ);
}

}  // namespace
