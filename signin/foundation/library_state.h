#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace talvo::kvl::internal::detail {

// The process-wide values beside the library context. They are never
// destroyed, so that teardown at process exit (the context, the logging core)
// can still read and set them.
struct LibraryGlobals {
  std::mutex stateLock;
  std::string state;
  std::atomic<bool> shutdown{false};
  std::mutex instanceLock;
  std::mutex sessionLock;
};

LibraryGlobals& Globals();

}  // namespace talvo::kvl::internal::detail
