/*
 * Talks to a privileged helper daemon over a Unix-domain socket and holds the settings for
 * reaching, installing and bypassing it. Open connects and checks who is on the other end before
 * handing out a connection. Send then writes one length-prefixed frame, and Receive feeds arriving
 * bytes to a HelperToolFrame until that reports a whole reply. The settings are shared by the
 * process and guarded by one mutex, apart from the test switch, which is atomic.
 */
#include "platform/helper_tool.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/executable_path.h"

namespace platform {
namespace {

constexpr char kHelperName[] = "com.talvo.tvd.installer.v2";
constexpr char kPkexec[] = "/usr/bin/pkexec";

std::mutex g_mutex;
std::string g_socketPath;
std::vector<std::string> g_authorization;
std::vector<std::string> g_bless;
std::vector<std::string> g_exec;
std::atomic<bool> g_acceptOwnUid{false};

// Returns a copy made under the lock, so callers can go on using the value while another thread
// replaces the setting.
template <typename T>
T Read(const T& value) {
  std::lock_guard lock(g_mutex);
  return value;
}

template <typename T>
void Write(T& target, T value) {
  std::lock_guard lock(g_mutex);
  target = std::move(value);
}

// Where the helper's installer ships in the running bundle.
std::string BundledHelperInstaller() {
  // Outside a bundle the installer is looked for beside the executable: /opt/x/tool gives the
  // folder /opt/x, and a path without a slash gives the current folder.
  const std::string executable = ExecutablePath();
  std::optional<std::string> bundle = BundleOfExecutable(executable);
  if (bundle)
    return *bundle + "/Contents/Library/LaunchServices/" + kHelperName;
  const size_t slash = executable.rfind('/');
  return (slash == std::string::npos ? std::string(".") : executable.substr(0, slash)) + "/" +
         kHelperName;
}

}  // namespace

std::string HelperToolSocketPath() {
  // An empty stored value stands for the default, which is worked out on each call; the command
  // getters below do the same.
  std::string path = Read(g_socketPath);
  return path.empty() ? std::string("/run/") + kHelperName + ".socket" : path;
}

void SetHelperToolSocketPath(std::string path) {
  Write(g_socketPath, std::move(path));
}

std::vector<std::string> AuthorizationCommand() {
  std::vector<std::string> argv = Read(g_authorization);
  return argv.empty() ? std::vector<std::string>{kPkexec, "/bin/true"} : argv;
}

void SetAuthorizationCommand(std::vector<std::string> argv) {
  Write(g_authorization, std::move(argv));
}

std::vector<std::string> HelperToolBlessCommand() {
  std::vector<std::string> argv = Read(g_bless);
  return argv.empty() ? std::vector<std::string>{kPkexec, BundledHelperInstaller()} : argv;
}

void SetHelperToolBlessCommand(std::vector<std::string> argv) {
  Write(g_bless, std::move(argv));
}

std::vector<std::string> PrivilegedExecCommand() {
  std::vector<std::string> argv = Read(g_exec);
  return argv.empty() ? std::vector<std::string>{kPkexec} : argv;
}

void SetPrivilegedExecCommand(std::vector<std::string> argv) {
  Write(g_exec, std::move(argv));
}

void SetHelperToolAcceptsOwnUidForTesting(bool accept) {
  g_acceptOwnUid.store(accept);
}

size_t HelperToolFrame::wanted() const {
  if (step_ != Step::kMore)
    return 0;
  // The text's length is unknown until the header is whole, so at first only the rest of the
  // header is asked for. A new frame wants 4 bytes; once those announce a length of 10, it wants
  // 10.
  if (headerHave_ < kHeaderSize)
    return kHeaderSize - headerHave_;
  return length_ - text_.size();
}

HelperToolFrame::Step HelperToolFrame::add(const char* data, size_t size) {
  // A finished or refused frame stays as it is, and further bytes are ignored.
  if (step_ != Step::kMore)
    return step_;
  if (size > wanted())
    return step_ = Step::kOversized;
  size_t used = 0;
  if (headerHave_ < kHeaderSize) {
    const size_t take = std::min(size, kHeaderSize - headerHave_);
    std::memcpy(header_ + headerHave_, data, take);
    headerHave_ += take;
    used = take;
    if (headerHave_ < kHeaderSize)
      return step_;
    // The bytes 00 00 01 02 give 258. Going through unsigned char keeps a byte of 0x80 or more
    // from being sign-extended over the higher bits.
    length_ = (static_cast<uint32_t>(static_cast<unsigned char>(header_[0])) << 24) |
              (static_cast<uint32_t>(static_cast<unsigned char>(header_[1])) << 16) |
              (static_cast<uint32_t>(static_cast<unsigned char>(header_[2])) << 8) |
              static_cast<uint32_t>(static_cast<unsigned char>(header_[3]));
    if (length_ > kMaxLength)
      return step_ = Step::kOversized;
    text_.reserve(length_);
  }
  text_.append(data + used, size - used);
  // A length of 0 completes the frame as soon as its header is in, with empty text.
  if (text_.size() == length_)
    step_ = Step::kComplete;
  return step_;
}

// The length is not checked against the cap here; Send does that before calling.
std::string HelperToolFrame::Encode(const std::string& text) {
  const uint32_t length = static_cast<uint32_t>(text.size());
  std::string frame;
  frame.reserve(kHeaderSize + text.size());
  frame.push_back(static_cast<char>(length >> 24));
  frame.push_back(static_cast<char>(length >> 16));
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(length));
  return frame + text;
}

HelperToolConnection::Opened HelperToolConnection::Open(
    std::optional<HelperToolConnection>& connection, std::string& why) {
  // Any earlier connection is dropped first, so the optional holds a value only when kConnected is
  // returned.
  connection.reset();
  const std::string path = HelperToolSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the copy below includes; a longer one
  // would overrun sun_path.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    why = "socket path unusable: " + path;
    return Opened::kNoHelper;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    why = std::string("socket: ") + std::strerror(errno);
    return Opened::kNoHelper;
  }
  int result;
  do {
    result = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    why = "connect " + path + ": " + std::strerror(errno);
    return Opened::kNoHelper;
  }
  // The kernel supplies these credentials, so the peer cannot claim another uid. They are checked
  // before any request is sent, and on a mismatch fd closes the socket as it goes out of scope.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
    why = std::string("peer credentials unreadable: ") + std::strerror(errno);
    return Opened::kUntrustedPeer;
  }
  const bool trusted = peer.uid == 0 || (g_acceptOwnUid.load() && peer.uid == getuid());
  if (!trusted) {
    why = "peer runs as uid " + std::to_string(peer.uid) + ", not root";
    return Opened::kUntrustedPeer;
  }
  connection.emplace(HelperToolConnection(std::move(fd)));
  return Opened::kConnected;
}

bool HelperToolConnection::Send(const std::string& text) {
  if (text.size() > HelperToolFrame::kMaxLength)
    return false;
  const std::string frame = HelperToolFrame::Encode(text);
  size_t sent = 0;
  while (sent < frame.size()) {
    // A stream socket may take only part of the frame, hence the loop. MSG_NOSIGNAL turns a closed
    // peer into an error return instead of a SIGPIPE that could end the process.
    const ssize_t n = send(fd_.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

HelperToolConnection::Received HelperToolConnection::Receive(std::string& reply,
                                                             std::optional<Timing::Nominal> limit) {
  HelperToolFrame frame;
  const auto deadline = limit ? Timing::Deadline(*limit) : std::chrono::steady_clock::time_point();
  char buffer[16384];
  while (frame.step() == HelperToolFrame::Step::kMore) {
    // A timeout of -1 makes poll wait indefinitely, which is the case without a limit. With one,
    // the time left is worked out anew each round, so a peer sending a byte at a time cannot
    // stretch it.
    int timeout = -1;
    if (limit) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero())
        return Received::kTimedOut;
      // Rounded up, so the last poll does not return just before the deadline.
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd waiting{fd_.get(), POLLIN, 0};
    const int ready = poll(&waiting, 1, timeout);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      return Received::kFailed;
    if (ready == 0)
      continue;  // the deadline test above decides
    // Reading no more than the frame wants leaves later bytes in the socket, where Usable will
    // notice them.
    const ssize_t n = recv(fd_.get(), buffer, std::min(sizeof buffer, frame.wanted()), 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return Received::kFailed;
    if (n == 0)
      return Received::kClosed;
    if (frame.add(buffer, static_cast<size_t>(n)) == HelperToolFrame::Step::kOversized)
      return Received::kOversized;
  }
  // The caller's string is set only for a whole frame; on every other result it keeps its old
  // content.
  reply = frame.text();
  return Received::kReply;
}

// Looks without waiting or consuming anything. No reply is due between requests, so any event, be
// it data, a hangup or an error, makes the connection unusable, as does a failing poll.
bool HelperToolConnection::Usable() const {
  pollfd probe{fd_.get(), POLLIN | POLLRDHUP, 0};
  int ready;
  do {
    ready = poll(&probe, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

}  // namespace platform
