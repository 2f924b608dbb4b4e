#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/timing.h"
#include "platform/timing_testing.h"
#include "signin/controller/kvl_controller.h"
#include "signin/controller/kvl_sso_handler.h"
#include "signin/controller/mocked_workflow_results.h"
#include "signin/controller/testing/scripted_kvl_app_lib.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/shared_locations.h"
#include "signin/foundation/signin_file_utils.h"
#include "signin/foundation/signin_logger.h"
#include "signin/foundation/testing/app_config.h"
#include "signin/foundation/testing/signin_recording_log_target.h"
#include "signin/identity/sign_in_path_status.h"
#include "signin/transport/in_memory_storage.h"
#include "testbed/support/test_support.h"

namespace talvo::kvlcontroller {
namespace {

using testsupport::ThreadCount;

using kvl::KvlStatusCode;
using kvl::internal::AuthCheckTrigger;
using kvl::internal::KvlLibContext;
using kvl::internal::KvlSSOHandler;
using kvl::testing::FacadeScript;
using kvl::testing::ScriptedKvlAppLib;
namespace in = kvl::internal;
using Clock = std::chrono::steady_clock;

constexpr int64_t kSecond = 1000000000;

int64_t WallNowNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * kSecond + now.tv_nsec;
}

// Replaces the flag file by one holding `content` modified at `ns`, as a
// single change the watcher reports (the time is set before the file
// appears under its name).
void Put(const std::string& path, const std::string& content, int64_t ns) {
  const std::string staged = path + ".staged";
  ASSERT_TRUE(in::WriteTextFile(staged, content));
  const timespec times[2] = {{ns / kSecond, ns % kSecond}, {ns / kSecond, ns % kSecond}};
  ASSERT_EQ(utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
  ASSERT_EQ(rename(staged.c_str(), path.c_str()), 0);
}

// Triggers delivered to a handler's callback.
class Delivered {
 public:
  KvlSSOHandler::Callback Callback() {
    return [this](AuthCheckTrigger trigger) {
      std::lock_guard lock(mutex_);
      triggers_.push_back(trigger);
      changed_.notify_all();
    };
  }
  std::vector<int32_t> WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return triggers_.size() >= count; });
    return triggers_;
  }
  // Until the last delivery carries `trigger` (a burst slowed down past the
  // debounce may arrive as two deliveries).
  std::vector<int32_t> WaitForLast(int32_t trigger) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !triggers_.empty() && triggers_.back() == trigger; });
    return triggers_;
  }
  std::vector<int32_t> Now() const {
    std::lock_guard lock(mutex_);
    return triggers_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int32_t> triggers_;
};

// The watcher's log lines, waited for by text.
class SsoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The debounce's 5 s become 1 s: far above the moments between a test's
    // writes, so a burst is one delivery.
    platform::Timing::SetScaleForTesting(0.2);
    // A fresh context logs to this test's recording, also after a
    // controller shut the library down.
    KvlLibContext::DetachInstance().reset();
    in::SetLibraryState("", true);
    KvlLibContext::ClearShutdown();
  }
  void TearDown() override { platform::Timing::SetScaleForTesting(1); }

  int Count(const std::string& line) const {
    int count = 0;
    for (const auto& record : log_->Records())
      if (record.subComponent == "SSOWatcher" && record.message == line)
        ++count;
    return count;
  }
  // Log lines come from the watching task; waiting for one polls the
  // recording with a bound far above a file event's delivery.
  bool WaitForLine(const std::string& line, int count = 1) const {
    const auto bound = Clock::now() + std::chrono::seconds(60);
    while (Count(line) < count) {
      if (Clock::now() > bound)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // A watching handler: "ready" is written until the watch reports it.
  std::shared_ptr<KvlSSOHandler> Watching(Delivered& delivered) {
    auto handler = std::make_shared<KvlSSOHandler>(delivered.Callback());
    EXPECT_FALSE(handler->GetWatchedPath().empty());
    handler->StartWatching();
    const std::string ready = "ProcessSSOFileData: Unknown KVLU flag content: ready";
    const auto bound = Clock::now() + std::chrono::seconds(60);
    for (int i = 1; Count(ready) == 0 && Clock::now() < bound; ++i) {
      Put(handler->GetWatchedPath(), "ready", WallNowNs() + 10 * kSecond + i);
      const auto step = Clock::now() + std::chrono::milliseconds(50);
      while (Count(ready) == 0 && Clock::now() < step)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(Count(ready), 0);
    return handler;
  }

  in::testing::ScopedLogRecording log_;
};

constexpr char kAdded[] = "ProcessSSOFileData: KVLU add token detected";
constexpr char kRemoved[] = "ProcessSSOFileData: KVLU remove token detected";

TEST_F(SsoTest, FlagFileChanges) {
  // The watcher reads the file's content and time when it handles a change,
  // and the test's writes follow each other at once whatever their stamped
  // times: each write is handled before the next is made, else a later one
  // would be read for it. A change the handler drops logs nothing, so a write
  // of unknown content after it shows that it was handled.
  // What is checked races no debounce: the counts are the handler's lines, a
  // write is handled before the next is made, and a burst the debounce splits
  // still ends in the same last delivery. So the debounce's 5 s last 50 ms,
  // in a sanitized run too: each case waits it out once.
  platform::SetUnstretchedTimingScaleForTesting(0.01);
  struct Write {
    std::string content;
    int64_t offsetMs;  // from a whole second ahead; kBefore: before watching started
    const char* line;  // what handling it logs; nullptr: dropped
  };
  constexpr int64_t kBefore = -1000000;
  const std::string unknownSignIn = "ProcessSSOFileData: Unknown KVLU flag content: SIGNIN\n";
  struct Case {
    const char* name;
    std::vector<Write> writes;
    // Expected:
    int added;
    int removed;
    int32_t lastTrigger;
  };
  const Case cases[] = {
      {"sign-in twice, two seconds apart",
       {{"SIGNIN", 100, kAdded}, {"SIGNIN", 2100, kAdded}},
       2,
       0,
       3},
      {"sign-in twice within a second",
       {{"SIGNIN", 100, kAdded}, {"SIGNIN", 600, nullptr}, {"SIGNOUT", 3100, kRemoved}},
       1,
       1,
       2},
      {"sign-in, sign-out two seconds later",
       {{"SIGNIN", 100, kAdded}, {"SIGNOUT", 2100, kRemoved}},
       1,
       1,
       2},
      {"sign-in, sign-out within the second",
       {{"SIGNIN", 100, kAdded}, {"SIGNOUT", 600, kRemoved}},
       1,
       1,
       2},
      {"a change before watching",
       {{"SIGNOUT", kBefore, nullptr}, {"SIGNIN", 100, kAdded}},
       1,
       0,
       3},
      {"unknown content keeps nothing",
       {{"SIGNIN\n", 100, unknownSignIn.c_str()}, {"SIGNIN", 100, kAdded}},
       1,
       0,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    Delivered delivered;
    auto handler = Watching(delivered);
    const std::string path = handler->GetWatchedPath();
    const int64_t base = (WallNowNs() / kSecond + 20) * kSecond;
    std::map<std::string, int> seen;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      const Write& write = c.writes[i];
      SCOPED_TRACE(i);
      const int64_t at = write.offsetMs == kBefore ? 0 : write.offsetMs * 1000000;
      Put(path, write.content, write.offsetMs == kBefore ? WallNowNs() - 60 * kSecond : base + at);
      if (write.line) {
        ASSERT_TRUE(WaitForLine(write.line, ++seen[write.line]));
      } else {
        // Unknown content changes nothing the handler keeps.
        const std::string mark = "handled-" + std::to_string(i);
        Put(path, mark, base + at);
        ASSERT_TRUE(WaitForLine("ProcessSSOFileData: Unknown KVLU flag content: " + mark));
      }
    }
    EXPECT_EQ(Count(kAdded), c.added);
    EXPECT_EQ(Count(kRemoved), c.removed);
    // The burst's last trigger arrives once the debounce has passed (a burst
    // slowed down past the debounce arrives as two deliveries).
    delivered.WaitForLast(c.lastTrigger);
    handler->Stop();
  }
}

TEST_F(SsoTest, UnknownAndUnreadableChangesAreLoggedAndTheNextOneProcessed) {
  Delivered delivered;
  auto handler = Watching(delivered);
  const std::string path = handler->GetWatchedPath();
  const int64_t base = (WallNowNs() / kSecond + 20) * kSecond;
  Put(path, "SIGNIN\n", base);
  ASSERT_TRUE(WaitForLine("ProcessSSOFileData: Unknown KVLU flag content: SIGNIN\n"));
  handler->OnFlagFileChanged(in::kKvlFileWatcherReadFailed, "", 0);
  EXPECT_EQ(Count("operator(): Couldn't read KVLU flag file"), 1);
  EXPECT_EQ(Count(kAdded), 0);
  // Nothing was processed, so nothing is delivered.
  EXPECT_TRUE(delivered.Now().empty());
  Put(path, "SIGNOUT", base);
  ASSERT_TRUE(WaitForLine(kRemoved));
  EXPECT_EQ(delivered.WaitFor(1), std::vector<int32_t>{2});
  handler->Stop();
}

TEST_F(SsoTest, DebounceDeliversTheLastTriggerOnce) {
  Delivered delivered;
  auto handler = std::make_shared<KvlSSOHandler>(delivered.Callback());
  handler->StartWatching();
  const auto start = Clock::now();
  handler->CallbackAsync(in::kAuthCheckDeviceTokenAdded, 5);
  handler->CallbackAsync(in::kAuthCheckDeviceTokenRemoved, 5);
  EXPECT_EQ(delivered.WaitFor(1), std::vector<int32_t>{2});
  EXPECT_GE(Clock::now() - start, platform::Timing::Real(std::chrono::seconds(5)));
  // Later triggers get a waiter of their own.
  handler->CallbackAsync(in::kAuthCheckDeviceTokenAdded, 0);
  EXPECT_EQ(delivered.WaitFor(2), (std::vector<int32_t>{2, 3}));
  handler->Stop();
}

TEST_F(SsoTest, AStopWakesASleepingWaiterWhichDeliversNothing) {
  platform::Timing::SetScaleForTesting(1);
  std::thread([] {}).join();
  const size_t threadsBefore = ThreadCount();
  Delivered delivered;
  auto handler = std::make_shared<KvlSSOHandler>(delivered.Callback());
  handler->StartWatching();
  handler->CallbackAsync(in::kAuthCheckDeviceTokenAdded, 3600);
  const auto start = Clock::now();
  handler->Stop();
  // The waiter, detached, ends on its own once woken: an hour early.
  while (ThreadCount() > threadsBefore && Clock::now() - start < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ThreadCount(), threadsBefore);
  // A new handler's trigger is not lost to the stopped one's waiter.
  Delivered later;
  auto next = std::make_shared<KvlSSOHandler>(later.Callback());
  next->StartWatching();
  next->CallbackAsync(in::kAuthCheckDeviceTokenRemoved, 0);
  EXPECT_EQ(later.WaitFor(1), std::vector<int32_t>{2});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(delivered.Now().empty());
  next->Stop();
}

// The controller's recurring check over a scripted facade.
class KvlControllerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Timing::SetScaleForTesting(0.01);
    KvlLibContext::DetachInstance().reset();
    KvlLibContext::GetInstance()->SetAppConfig(in::testing::AppConfigFor(5, "https://i.test"));
    in::InMemoryStorage::GetInstance()->Reset();
  }
  void TearDown() override {
    controller_.reset();
    platform::Timing::SetScaleForTesting(1);
  }
  KvlController& Make() {
    in::SetLibraryState("", true);
    KvlLibContext::ClearShutdown();
    kvl::KvlAppLibConfig config;
    config.controllerMode = 1;
    controller_ =
        std::make_unique<KvlController>(config, std::make_unique<ScriptedKvlAppLib>(script_));
    controller_->InitializeWorkflows({"de_DE", "App", "2.1"}, false);
    return *controller_;
  }
  // Every request made so far, after its last run.
  std::vector<std::shared_ptr<Request>> Requests() {
    std::vector<std::shared_ptr<Request>> requests;
    for (uint64_t id = 1; id < 20; ++id)
      if (auto request = controller_->GetRequestMap().FindRequest(id)) {
        request->WaitForLastRun();
        requests.push_back(request);
      }
    return requests;
  }
  int Count(const std::string& line) const {
    int count = 0;
    for (const auto& record : log_->Records())
      if (record.subComponent == "KvlController" && record.message == line)
        ++count;
    return count;
  }
  bool WaitForLine(const std::string& line) const {
    const auto bound = Clock::now() + std::chrono::seconds(60);
    while (Count(line) == 0) {
      if (Clock::now() > bound)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  in::testing::ScopedLogRecording log_;
  std::shared_ptr<FacadeScript> script_ = std::make_shared<FacadeScript>();
  std::unique_ptr<KvlController> controller_;
};

TEST_F(KvlControllerCheckTest, TriggeredStateChanges) {
  const std::string invalidated = GetMockedWorkflowResults().deviceTokenInvalidated->GetResultUrl();
  const std::string added = GetMockedWorkflowResults().deviceTokenAdded->GetResultUrl();
  struct Case {
    const char* name;
    AuthCheckTrigger trigger;
    int32_t state;
    std::string storedToken;  // "" none stored
    std::string tokenGuid;
    // Expected:
    int32_t newState;
    bool signout;
    int invalidations;
    std::string refreshUrl;  // "" no refresh
    int32_t refreshType;
  };
  const auto kInvalid = in::kAuthCheckDeviceTokenInvalidated;
  const auto kRemoved = in::kAuthCheckDeviceTokenRemoved;
  const auto kAdded = in::kAuthCheckDeviceTokenAdded;
  const Case cases[] = {
      {"invalidated, signed in", kInvalid, 3, "dt", "u 1@x", 1, true, 1, invalidated + "u+1%40x",
       2},
      {"invalidated, signed in, no token user", kInvalid, 3, "dt", "", 1, true, 1,
       invalidated + "cached%40x", 2},
      {"invalidated, a stored profile", kInvalid, 2, "dt", "u", 1, false, 1, "", 0},
      {"invalidated, nobody", kInvalid, 1, "dt", "u", 1, false, 0, "", 0},
      {"removed, signed in", kRemoved, 3, "dt", "u", 1, true, 0, "", 0},
      {"removed, a stored profile", kRemoved, 2, "dt", "u", 1, true, 0, "", 0},
      {"removed, nobody", kRemoved, 1, "dt", "u", 1, false, 0, "", 0},
      {"added, signed in, the same token", kAdded, 3, "dt", "u", 3, false, 0, "", 0},
      {"added, signed in, another token", kAdded, 3, "other", "u", 2, true, 0, added, 1},
      {"added, signed in, none stored", kAdded, 3, "", "u", 2, true, 0, added, 1},
      {"added, a stored profile", kAdded, 2, "dt", "u", 2, false, 0, added, 1},
      {"added, nobody", kAdded, 1, "dt", "u", 2, false, 0, added, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<FacadeScript>();
    if (!c.storedToken.empty())
      script_->principal = {KvlStatusCode::Success,
                            std::make_shared<kvl::GetPrincipalApiResult>(
                                kvl::GetPrincipalApiResult{"id", c.storedToken, "u", ""})};
    KvlController& controller = Make();
    in::InMemoryStorage* storage = in::InMemoryStorage::GetInstance();
    storage->Reset();
    storage->SetPrincipal("dt");
    storage->SetTokenUserGuid(c.tokenGuid);
    storage->SetCachedUserGuid("cached@x");
    controller.SetAuthStateForTesting(c.state);
    // Recorded only: no recurring check runs to take it up.
    controller.ForceProfileRefresh(c.trigger, 3600);
    {
      std::lock_guard lock(KvlController::CheckLock());
      controller.HandleTriggeredStateChange();
    }
    const auto requests = Requests();
    EXPECT_EQ(controller.GetAuthState(), c.newState);
    const bool signedOut = std::any_of(requests.begin(), requests.end(), [](const auto& request) {
      return request->GetApi() == kRequestLocalSignout;
    });
    EXPECT_EQ(signedOut, c.signout);
    EXPECT_EQ(script_->tokenInvalidations, c.invalidations);
    if (c.refreshUrl.empty()) {
      EXPECT_TRUE(script_->profileCalls.empty());
    } else {
      ASSERT_EQ(script_->profileCalls.size(), 1u);
      EXPECT_EQ(script_->profileCalls[0].resultUrl, c.refreshUrl);
      EXPECT_EQ(script_->profileCalls[0].type, c.refreshType);
    }
    controller_.reset();
  }
}

TEST_F(KvlControllerCheckTest, NoPeriodicRefreshWhileNobodyIsKnownButCausesAreHandled) {
  KvlController& controller = Make();
  controller.SetAuthStateForTesting(1);
  controller.StartRecurringAuthAndProfileChecks();
  controller.EnableProfileRefresh(Clock::now());  // due at once
  controller.ForceProfileRefresh(in::kAuthCheckDeviceTokenRemoved, 0);
  ASSERT_TRUE(WaitForLine("HandleTriggeredStateChange: state trigger: 2, auth state: 1"));
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(controller.GetCheckCause(), in::kAuthCheckNone);
}

TEST_F(KvlControllerCheckTest, OfTwoCausesBeforeTheCheckOnlyTheLaterIsHandled) {
  // At full time: the earlier cause's hour never comes due while the test
  // sets the later one. Scaled down it was 36 s, which a sanitized build on a
  // loaded machine can spend between the two calls, and the check then
  // rightly took the earlier cause when it came due.
  platform::Timing::SetScaleForTesting(1);
  KvlController& controller = Make();
  controller.SetAuthStateForTesting(3);
  controller.StartRecurringAuthAndProfileChecks();
  controller.ForceProfileRefresh(in::kAuthCheckDeviceTokenAdded, 3600);
  controller.ForceProfileRefresh(in::kAuthCheckDeviceTokenRemoved, 0);
  ASSERT_TRUE(WaitForLine("HandleTriggeredStateChange: state trigger: 2, auth state: 3"));
  {
    // The line comes first in the handling, which the check does under its
    // lock: once the lock is free, its sign-out request has been made.
    std::lock_guard lock(KvlController::CheckLock());
  }
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->GetApi(), kRequestLocalSignout);
  EXPECT_EQ(Count("HandleTriggeredStateChange: state trigger: 3, auth state: 3"), 0);
}

TEST_F(KvlControllerCheckTest, ASignedInProfileWithoutAnIntervalIsRefreshedAfterSixHours) {
  // Six hours become 2.16 s, the check interval 0.18 s. The test waits for
  // the refresh itself and no work races either, so a sanitized run keeps
  // them.
  platform::SetUnstretchedTimingScaleForTesting(0.0001);
  KvlController& controller = Make();
  const uint64_t id = controller.ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
      kRequestProfile, nullptr, nullptr, [](uint64_t) {});
  const auto answered = Clock::now();
  controller.ProcessV2Profile(
      id,
      ProfileApiResult(KvlStatusCode::Success,
                       std::make_shared<kvl::GetKvlProfileResult>(
                           "", in::GetKvlProfileResultInternal("", "{\"userId\":\"u1\"}", 1, 0, 0),
                           0, kvl::GetKvlStatusCodeCategory())),
      in::RESPONSE_INITIAL);
  ASSERT_EQ(controller.GetAuthState(), 3);
  script_->WaitUntil([](FacadeScript& s) { return !s.profileCalls.empty(); });
  EXPECT_GE(Clock::now() - answered, platform::Timing::Real(platform::Timing::Nominal(21600000)));
  EXPECT_EQ(script_->profileCalls[0].type, 0);
  EXPECT_EQ(script_->profileCalls[0].resultUrl, "");
}

TEST_F(KvlControllerCheckTest, TheDestructorEndsTheCheckAndTheWatch) {
  platform::Timing::SetScaleForTesting(1);
  std::thread([] {}).join();
  const size_t threadsBefore = ThreadCount();
  KvlController& controller = Make();
  controller.SetAuthStateForTesting(1);
  controller.StartRecurringAuthAndProfileChecks();
  EXPECT_TRUE(controller.HasRecurringCheckTask());
  const auto start = Clock::now();
  controller_.reset();
  // Unwoken, the check would sleep for its 30 minutes.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // A thread the destructor has waited for can still be listed for a moment
  // after it: the kernel drops it from the task list after the join returns.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ThreadCount() == threadsBefore; }))
      << ThreadCount() << " threads, " << threadsBefore << " before";
}

TEST_F(KvlControllerCheckTest, ASignInElsewhereRefreshesTheProfile) {
  KvlController& controller = Make();
  controller.StartRecurringAuthAndProfileChecks();
  std::vector<std::string> paths;
  ASSERT_EQ(in::GetSSOWatchPaths(paths), 0);
  // The watch starts in the background: the flag is written until the
  // refresh comes.
  const std::string added = GetMockedWorkflowResults().deviceTokenAdded->GetResultUrl();
  const auto bound = Clock::now() + std::chrono::seconds(60);
  for (int64_t i = 1; Clock::now() < bound; ++i) {
    Put(paths[0], "SIGNIN", WallNowNs() + 10 * kSecond * i);
    bool refreshed = false;
    const auto step = Clock::now() + std::chrono::seconds(1);
    while (!refreshed && Clock::now() < step) {
      script_->Update([&](FacadeScript& s) { refreshed = !s.profileCalls.empty(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (refreshed)
      break;
  }
  ASSERT_FALSE(script_->profileCalls.empty());
  EXPECT_EQ(script_->profileCalls[0].resultUrl, added);
  EXPECT_EQ(script_->profileCalls[0].type, 1);
  EXPECT_EQ(controller.GetAuthState(), 2);
}

}  // namespace
}  // namespace talvo::kvlcontroller
