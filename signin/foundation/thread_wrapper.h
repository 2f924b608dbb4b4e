#pragma once

#include <functional>
#include <future>
#include <string>

namespace talvo::kvl::internal {

// The library's only ways to start threads. Either way the new thread is named
// after `name` (OSUtils::SetThreadName), runs `job`, drops any exception the
// job throws and gets its previous name back before it ends, so a failing job
// ends its own thread and nothing else.
class ThreadWrapper {
 public:
  ThreadWrapper() = delete;

  // Starts `job` on a thread of its own (std::async with the async launch
  // policy). Destroying the returned future, or its last move, waits until the
  // job has returned.
  static std::future<void> RunAsync(std::function<void()> job, const std::string& name);
  // Starts `job` on a new thread and detaches it at once: nobody waits for it,
  // so the job must not use anything that may be gone before it ends.
  static void RunDetached(std::function<void()> job, const std::string& name);
};

}  // namespace talvo::kvl::internal
