#pragma once

#include <memory>
#include <string>

namespace talvo::kvl::internal {

// The identifier that marks every log record, analytics event and request of
// one library session: a unique id, ".", and the wall-clock milliseconds since
// 1970 when it was made. It never holds "/".
class SessionId {
 public:
  explicit SessionId(std::string value) : value_(std::move(value)) {}
  std::string GetValue() const { return value_; }

 private:
  const std::string value_;
};

// The session's identifier, made on first use. Holders stay valid after a
// reset; they then hold the old identifier.
std::shared_ptr<const SessionId> GetSessionId();

// True when `candidate` is the last session identifier followed by "/" and
// anything: the whole candidate is then copied to `out`, else `out` is left.
bool CheckSessionId(std::string& out, const std::string& candidate);

// Forgets the identifier, so that the next GetSessionId makes a new one;
// CheckSessionId keeps recognising the old one until then. Always true.
bool ResetSessionId();

}  // namespace talvo::kvl::internal
