#pragma once

#include <optional>

#include "nelvoutils/named_lock.h"
#include "platform/console_user.h"

// The guard that code acting for the console user takes (folder lookups,
// launches as that user). It serialises those sections process-wide on one
// recursive lock, so they never interleave and nest on one thread, and it
// tells the section which console user it acts for. It never changes the
// process's effective user: the section reaches the user's folders and
// launches through the host layer, which works for that account directly.
class SwitchToLoginUserCriticalSection {
 public:
  SwitchToLoginUserCriticalSection();
  ~SwitchToLoginUserCriticalSection();
  SwitchToLoginUserCriticalSection(const SwitchToLoginUserCriticalSection&) = delete;
  SwitchToLoginUserCriticalSection& operator=(const SwitchToLoginUserCriticalSection&) = delete;

  // The console user when the section began, none without one.
  const std::optional<platform::UserAccount>& consoleUser() const { return consoleUser_; }

  // The process-wide recursive lock named "SwitchToLoginUserCriticalSection".
  static NamedLock& Lock();

 private:
  std::optional<platform::UserAccount> consoleUser_;
};
