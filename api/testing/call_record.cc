/*
 * Keeps the calls and packets the fakes report in two lists guarded by one mutex. Readers get
 * copies, so a test can walk them while other threads go on recording.
 */
#include "api/testing/call_record.h"

#include <algorithm>

namespace coretest {

void CallRecord::add(std::string call) {
  if (afterCall) {
    // The text is moved into the list below, so the callback needs a copy of its own.
    const std::string recorded = call;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    afterCall(recorded);  // outside the lock: it may record calls of its own
    return;
  }
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> CallRecord::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> CallRecord::callsStartingWith(const std::string& prefix) const {
  std::vector<std::string> found;
  for (const std::string& call : calls()) {
    // A call shorter than the prefix does not match; an empty prefix matches every call.
    if (call.compare(0, prefix.size(), prefix) == 0)
      found.push_back(call);
  }
  return found;
}

bool CallRecord::contains(const std::string& call) const {
  // calls() takes the mutex itself, which is not recursive, so it must not be held here.
  const std::vector<std::string> all = calls();
  return std::find(all.begin(), all.end(), call) != all.end();
}

void CallRecord::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  packets_.clear();
}

void CallRecord::addPacket(int32_t type, std::string payload) {
  std::lock_guard lock(mutex_);
  packets_.emplace_back(type, std::move(payload));
}

std::vector<std::pair<int32_t, std::string>> CallRecord::packets() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

}  // namespace coretest
