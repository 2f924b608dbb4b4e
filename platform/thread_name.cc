/*
 * Keeps a thread's full name in thread-local storage beside the shortened one given to the kernel,
 * which serves as fallback for threads not named here.
 */
#include "platform/thread_name.h"

#include <pthread.h>
#include <unistd.h>

#include <optional>

namespace platform {
namespace {

// The kernel's limit, without the terminating NUL.
constexpr size_t kKernelNameBytes = 15;

thread_local std::optional<std::string> t_fullName;

}  // namespace

std::string CurrentThreadName() {
  if (t_fullName)
    return *t_fullName;
  char buffer[kKernelNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0)
    return {};
  return buffer;
}

void SetCurrentThreadName(const std::string& name) {
  // pthread_setname_np rejects longer names outright, so the name is cut first.
  pthread_setname_np(pthread_self(), name.substr(0, kKernelNameBytes).c_str());
  t_fullName = name;
}

uint64_t CurrentThreadId() {
  return static_cast<uint64_t>(gettid());
}

}  // namespace platform
