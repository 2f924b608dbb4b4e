#include "signin/foundation/thread_wrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>

#include "platform/thread_name.h"

namespace talvo::kvl::internal {
namespace {

// What a job's thread is called while the job runs and when the thread ends:
// a thread-local's destructor runs at thread exit, after the wrapper's own
// clean-up, so it sees the name the thread was left with.
std::mutex g_namesLock;
std::condition_variable g_namesChanged;
std::string g_during;
std::string g_atExit;
bool g_exited = false;

struct NameAtExit {
  ~NameAtExit() {
    std::lock_guard lock(g_namesLock);
    g_atExit = platform::CurrentThreadName();
    g_exited = true;
    g_namesChanged.notify_all();
  }
};

void NamedJobThatThrows() {
  thread_local NameAtExit atExit;
  {
    std::lock_guard lock(g_namesLock);
    g_during = platform::CurrentThreadName();
  }
  throw std::runtime_error("the job failed");
}

TEST(ThreadWrapperTest, AThrowingJobLeavesAReadyFutureAndTheThreadsOldName) {
  // A new thread starts with the kernel name of the thread that made it.
  platform::SetCurrentThreadName("kvl-starter");
  {
    std::future<void> done = ThreadWrapper::RunAsync(NamedJobThatThrows, "Task");
    ASSERT_TRUE(done.valid());
    done.wait();
    EXPECT_NO_THROW(done.get());
  }  // joined
  std::lock_guard lock(g_namesLock);
  EXPECT_TRUE(std::regex_match(g_during, std::regex("^com\\.talvo\\.kvl-Task-0x[0-9a-f]+$")))
      << g_during;
  EXPECT_TRUE(g_exited);
  EXPECT_EQ(g_atExit, "kvl-starter");
}

TEST(ThreadWrapperTest, AnUnnamedDetachedJobRunsOnItsOwnThread) {
  g_exited = false;
  platform::SetCurrentThreadName("kvl-starter");
  ThreadWrapper::RunDetached(NamedJobThatThrows, "");
  std::unique_lock lock(g_namesLock);
  // The detached thread is waited for through its own signal, never a timer.
  g_namesChanged.wait(lock, [] { return g_exited; });
  EXPECT_TRUE(std::regex_match(g_during, std::regex("^com\\.talvo\\.kvl-0x[0-9a-f]+$")))
      << g_during;
  EXPECT_EQ(g_atExit, "kvl-starter");
  EXPECT_EQ(platform::CurrentThreadName(), "kvl-starter");
}

}  // namespace
}  // namespace talvo::kvl::internal
