#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/timing.h"
#include "platform/unique_fd.h"

namespace platform {

// The maker's privileged helper tool is a root daemon on a Unix-domain socket.
// A request is one frame, a 4-byte big-endian length and then the text; the
// reply is framed the same way. The helper is trusted only when the kernel's
// peer credentials (SO_PEERCRED) show uid 0.
//
// Settings, each with a production default and a setter (an empty value
// restores the default):
//   the socket path:                 /run/com.talvo.tvd.installer.v2.socket
//   the authorization prompt:        /usr/bin/pkexec /bin/true
//   the helper's installation:       /usr/bin/pkexec <bundle>/Contents/Library/LaunchServices/
//                                    com.talvo.tvd.installer.v2
//   running a program privileged:    /usr/bin/pkexec, then the program and its arguments
// The commands are argv arrays, run without a shell.
std::string HelperToolSocketPath();
void SetHelperToolSocketPath(std::string path);
std::vector<std::string> AuthorizationCommand();
void SetAuthorizationCommand(std::vector<std::string> argv);
std::vector<std::string> HelperToolBlessCommand();
void SetHelperToolBlessCommand(std::vector<std::string> argv);
std::vector<std::string> PrivilegedExecCommand();
void SetPrivilegedExecCommand(std::vector<std::string> argv);

// Test-only: a helper running as this process's own user is trusted too (tests
// that do not run as root serve the socket themselves).
void SetHelperToolAcceptsOwnUidForTesting(bool accept);

// Reads one frame from bytes as they arrive. The length is checked before any
// room is made for the text, so a peer cannot make the reader allocate more
// than the cap.
class HelperToolFrame {
 public:
  static constexpr size_t kHeaderSize = 4;
  static constexpr uint32_t kMaxLength = 1u << 20;

  enum class Step { kMore, kComplete, kOversized };

  // How many bytes the frame still needs; never more, so a read of that many
  // never takes bytes of a later frame.
  size_t wanted() const;
  // Takes `size` bytes (at most `wanted()`; more is refused as kOversized).
  Step add(const char* data, size_t size);
  Step step() const { return step_; }
  // The text, once complete.
  const std::string& text() const { return text_; }

  // A frame holding `text`.
  static std::string Encode(const std::string& text);

 private:
  char header_[kHeaderSize] = {};
  size_t headerHave_ = 0;
  uint32_t length_ = 0;
  std::string text_;
  Step step_ = Step::kMore;
};

// One connection to the helper, kept between requests.
class HelperToolConnection {
 public:
  enum class Opened { kConnected, kNoHelper, kUntrustedPeer };
  enum class Received { kReply, kClosed, kOversized, kTimedOut, kFailed };

  // Connects to the socket and checks its peer. A peer that is not root (nor,
  // when allowed for tests, this process's user) is closed at once. `why`
  // says what failed.
  static Opened Open(std::optional<HelperToolConnection>& connection, std::string& why);

  // Writes one frame; false when the connection failed.
  bool Send(const std::string& text);
  // Waits for one reply frame: without limit when `limit` is empty. A peer
  // that closes before the whole frame is kClosed; a length over the cap is
  // kOversized.
  Received Receive(std::string& reply, std::optional<Timing::Nominal> limit);
  // False once the helper closed its end, failed, or sent something nobody
  // asked for: such a connection is not used again.
  bool Usable() const;

  HelperToolConnection(HelperToolConnection&&) = default;
  HelperToolConnection& operator=(HelperToolConnection&&) = default;

 private:
  explicit HelperToolConnection(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace platform
