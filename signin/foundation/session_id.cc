#include "signin/foundation/session_id.h"

#include "signin/foundation/library_state.h"
#include "signin/foundation/secure_clock.h"
#include "signin/foundation/unique_id.h"

namespace talvo::kvl::internal {
namespace {

// Guarded by the session lock.
struct SessionState {
  std::shared_ptr<const SessionId> holder;
  std::string last;
};

SessionState& Session() {
  static auto* state = new SessionState;
  return *state;
}

}  // namespace

std::shared_ptr<const SessionId> GetSessionId() {
  auto& globals = detail::Globals();
  {
    std::lock_guard lock(globals.sessionLock);
    if (Session().holder)
      return Session().holder;
  }
  // Made outside the lock, which only ever guards a swap; when two threads
  // race, the first one stored wins and the other identifier is dropped.
  auto made = std::make_shared<const SessionId>(CreateUniqueId() + "." +
                                                std::to_string(SecureClock::GetCurrentTime(0)));
  std::lock_guard lock(globals.sessionLock);
  if (!Session().holder) {
    Session().holder = std::move(made);
    Session().last = Session().holder->GetValue();
  }
  return Session().holder;
}

bool CheckSessionId(std::string& out, const std::string& candidate) {
  const size_t slash = candidate.find('/');
  if (candidate.empty() || slash == std::string::npos)
    return false;
  std::lock_guard lock(detail::Globals().sessionLock);
  // Before the first identifier is made nothing is recognised, not even a
  // candidate that starts with "/".
  if (Session().last.empty() || candidate.compare(0, slash, Session().last) != 0)
    return false;
  out = candidate;
  return true;
}

bool ResetSessionId() {
  std::shared_ptr<const SessionId> dropped;
  std::lock_guard lock(detail::Globals().sessionLock);
  dropped.swap(Session().holder);
  return true;
}

}  // namespace talvo::kvl::internal
