#include "signin/foundation/thread_wrapper.h"

#include <thread>
#include <utility>

#include "signin/foundation/signin_os_utils.h"

namespace talvo::kvl::internal {
namespace {

void RunNamed(const std::function<void()>& job, const std::string& name) {
  const std::string previous = OSUtils::SetThreadName(name);
  try {
    if (job)
      job();
  } catch (...) {
    // A job's failure ends its own thread only; whoever needs its outcome
    // reads what the job stored before it threw.
  }
  OSUtils::RestoreThreadName(previous);
}

}  // namespace

std::future<void> ThreadWrapper::RunAsync(std::function<void()> job, const std::string& name) {
  return std::async(std::launch::async, [job = std::move(job), name]() { RunNamed(job, name); });
}

void ThreadWrapper::RunDetached(std::function<void()> job, const std::string& name) {
  std::thread([job = std::move(job), name]() { RunNamed(job, name); }).detach();
}

}  // namespace talvo::kvl::internal
