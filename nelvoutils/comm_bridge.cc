#include "nelvoutils/comm_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <utility>

#include "nelvoutils/file_utils.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"
#include "nelvoutils/string_utils.h"
#include "platform/machine_names.h"
#include "platform/timing.h"

namespace {

using namespace std::chrono_literals;
using nelvo::kLogError;
using nelvo::kLogInfo;
using nelvo::kLogTrace;
using nelvo::kLogWarn;

constexpr size_t kHeaderSize = 12;
constexpr int kMaxWriteTries = 3000;
// Before the peer's first complete header the reader accepts this many reads
// that find no writer (about five seconds for the peer to open its end).
constexpr int kEmptyReadsTolerated = 1000;
constexpr int kHeaderPauseMs = 5;
constexpr timespec kBodyPause{0, 500'000};
// writeAll's result when the connection was closed by another thread meanwhile.
constexpr int kClosedMeanwhile = -2;

const char kReadFailed[] = "Error in reading data from the pipe";
const char kPeerGone[] = "Pipe is closed on other end or is invalid";
const char kSendFailed[] = "Error in sending the data to the pipe";

void Log(int level, const char* format, ...) NELVO_PRINTF(2, 3);
void Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  nelvo::UtilityLogV(nullptr, level, "CommBridge", format, args);
  va_end(args);
}

// One lock guards the message queues of every bridge of the process.
NamedLock& MessageQueueLock() {
  static NamedLock lock("jbw.CB.messageQueue");
  return lock;
}

std::string NewTransferLockName() {
  std::string uuid;
  StringUtils::GenerateUUID(uuid);
  return "jbw.CB.PipeDataTransfer" + uuid;
}

// Waits until `fd` has something to read (or its writer left); false when the
// wake pipe fired instead.
bool WaitReadable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR)
      continue;
    // A failing poll leaves the error to the read that follows.
    return n < 0 || fds[1].revents == 0;
  }
}

// Pauses before the next header, cut short by the wake pipe; false when woken.
bool HeaderPause(int wake) {
  pollfd fds{wake, POLLIN, 0};
  return poll(&fds, 1, kHeaderPauseMs) <= 0;
}

}  // namespace

CommBridge::CommBridge()
    : transferLockName_(NewTransferLockName()), transferLock_(transferLockName_) {}

CommBridge::~CommBridge() {
  bool open;
  {
    std::lock_guard lock(state_);
    open = readerActive_ || readFd_ >= 0 || writeFd_ >= 0 || !madeFifos_.empty();
  }
  if (open || readerHeld_ || initialised_)
    closeBridge();
}

void CommBridge::setExpectedPeerUid(uid_t uid) {
  std::lock_guard lifecycle(lifecycle_);
  expectedPeer_ = uid;
}

void CommBridge::setMadeFifoOwner(uid_t uid) {
  std::lock_guard lifecycle(lifecycle_);
  madeFifoOwner_ = uid;
}

int CommBridge::initCommBridge(int context, const std::string& pipeName, bool waitForPeer,
                               uint32_t timeoutMs, CommBridgeCallback callback, void* userData) {
  Log(kLogTrace, "Inside initCommBridge, creating pipe %s", pipeName.c_str());
  std::lock_guard lifecycle(lifecycle_);
  ScopedLock transfer(&transferLock_);
  if (callback != nullptr) {
    std::lock_guard lock(state_);
    callback_ = callback;
    userData_ = userData;
  }
  if (initialised_) {
    Log(kLogInfo, "Pipe already initialized.");
    return 5;
  }
  if (pipeName.empty()) {
    Log(kLogWarn, "Pipe name is empty.");
    return -7;
  }
  if (context < CBPipeContextFirst || context > CBPipeContextJoiningAlternate) {
    Log(kLogWarn, "Pipe context is invalid with value %i", context);
    return -7;
  }
  // The reader of an earlier connection has ended, or ends now that the
  // connection is closed.
  int joinError = 0;
  if (!joinReader(&joinError)) {
    Log(kLogWarn, "pthread_join failed with return code %i", joinError);
    return -6;
  }

  basePath_ = platform::MachineWideName("/tmp/" + pipeName);
  bool writesOut = context <= CBPipeContextFirstAlternate;
  std::string writePath = basePath_ + (writesOut ? "_OUT" : "_IN");
  std::string readPath = basePath_ + (writesOut ? "_IN" : "_OUT");

  int probe = -1;
  int result = preparePipe(writePath, true, &probe);
  if (result != 0) {
    abandonConnect(-1);
    return result;
  }
  // Only the peer may be the reader this end waits for.
  close(probe);
  int readFd = -1;
  result = preparePipe(readPath, false, &readFd);
  if (result != 0) {
    abandonConnect(-1);
    return result;
  }
  Log(kLogTrace, "Opening read pipe returned status %i", readFd);

  int writeFd = -1;
  result = openWritePipe(writePath, waitForPeer, timeoutMs, &writeFd);
  if (result != 0) {
    abandonConnect(readFd);
    return result;
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    Log(kLogError, "Creating the reader's wake pipe failed, errno = %i", errno);
    close(writeFd);
    abandonConnect(readFd);
    return -6;
  }

  {
    std::lock_guard lock(state_);
    readFd_ = readFd;
    writeFd_ = writeFd;
    wakeFds_[0] = wake[0];
    wakeFds_[1] = wake[1];
    readerActive_ = true;
  }
  initialised_ = true;
  {
    ScopedLock queue(&MessageQueueLock());
    queue_.clear();
  }
  // A write to a pipe whose reader is gone then fails instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  running_ = true;
  if (!reader_.create(&CommBridge::ReaderMain, this)) {
    Log(kLogError, "Creating new thread for read pipe failed with status %i.", -1);
    running_ = false;
    std::lock_guard lock(state_);
    readerActive_ = false;
    closePipesLocked(false);
    for (int& fd : wakeFds_) {
      close(fd);
      fd = -1;
    }
    return -6;
  }
  readerHeld_ = true;
  return 0;
}

int CommBridge::makePipes(const std::string& pipeName) {
  std::lock_guard lifecycle(lifecycle_);
  if (initialised_)
    return 5;
  if (pipeName.empty()) {
    Log(kLogWarn, "Pipe name is empty.");
    return -7;
  }
  const std::string base = platform::MachineWideName("/tmp/" + pipeName);
  for (const char* suffix : {"_IN", "_OUT"}) {
    const std::string path = base + suffix;
    struct stat made {};
    const bool madeHere = mkfifo(path.c_str(), 0600) == 0;
    if (!madeHere || lstat(path.c_str(), &made) != 0) {
      Log(kLogError, "Making pipe %s failed, errno = %i", path.c_str(), errno);
      if (madeHere)
        unlink(path.c_str());
      std::lock_guard lock(state_);
      removeMadeFifosLocked();
      return -6;
    }
    std::lock_guard lock(state_);
    madeFifos_.push_back({path, made.st_dev, made.st_ino});
  }
  return 0;
}

int CommBridge::preparePipe(const std::string& path, bool isWritePipe, int* fd) {
  if (mkfifo(path.c_str(), 0600) == 0) {
    struct stat made {};
    if (lstat(path.c_str(), &made) == 0) {
      std::lock_guard lock(state_);
      madeFifos_.push_back({path, made.st_dev, made.st_ino});
    }
  } else if (errno == EEXIST) {
    if (NelvoUtils::FileUtils::CheckPathForLinks(path, false, true) !=
        NelvoUtils::FileUtils::kPathSafe) {
      Log(kLogError, "Pipe %s is a link, refusing it.", path.c_str());
      return -4;
    }
    Log(kLogInfo, isWritePipe ? "Write pipe already exists." : "Read pipe already exists.");
  } else {
    int error = errno;
    int accessCode = access(path.c_str(), F_OK);
    if (isWritePipe)
      Log(kLogError,
          "Creating write pipe failed with access code %i and mkfifo code %i, errno = %i",
          accessCode, -1, error);
    else
      Log(kLogError, "Creating read pipe failed with access code %i & mkfifo code %i, errno = %i",
          accessCode, -1, error);
    return -6;
  }

  // Whatever is at the path now is examined again through its descriptor, so
  // nothing swapped in after the path's check is used.
  int opened = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) {
    int error = errno;
    if (isWritePipe)
      Log(kLogError, "Opening write pipe failed with errno %i", error);
    else
      Log(kLogError, "Opening read pipe failed with return code %i, errno = %i", opened, error);
    // A symbolic link (ELOOP) or a socket (ENXIO) at the path is refused.
    return error == ELOOP || error == ENXIO ? -4 : -6;
  }
  if (!acceptableFifo(opened, path)) {
    close(opened);
    return -4;
  }
  if (!handOverMadeFifo(opened, path)) {
    close(opened);
    return -6;
  }
  *fd = opened;
  return 0;
}

bool CommBridge::handOverMadeFifo(int fd, const std::string& path) {
  if (!madeFifoOwner_)
    return true;
  struct stat facts {};
  if (fstat(fd, &facts) != 0) {
    Log(kLogError, "Pipe %s cannot be examined, errno = %i", path.c_str(), errno);
    return false;
  }
  bool made = false;
  {
    std::lock_guard lock(state_);
    for (const MadeFifo& fifo : madeFifos_)
      made =
          made || (fifo.path == path && fifo.device == facts.st_dev && fifo.inode == facts.st_ino);
  }
  // A FIFO the peer made is the peer's already.
  if (!made || facts.st_uid == *madeFifoOwner_)
    return true;
  if (fchown(fd, *madeFifoOwner_, static_cast<gid_t>(-1)) != 0) {
    Log(kLogError, "Handing pipe %s to user %i failed, errno = %i", path.c_str(),
        static_cast<int>(*madeFifoOwner_), errno);
    return false;
  }
  return true;
}

int CommBridge::openWritePipe(const std::string& path, bool waitForPeer, uint32_t timeoutMs,
                              int* fd) {
  uint32_t attempts = waitForPeer ? timeoutMs / kConnectAttemptMs : 1;
  int opened = -1;
  for (uint32_t attempt = 0; attempt < attempts && opened < 0; ++attempt) {
    // Opening succeeds once the peer has opened this FIFO for reading (ENXIO
    // until then).
    opened = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0 && errno != ENXIO) {
      int error = errno;
      Log(kLogError, "Opening write pipe failed with errno %i", error);
      return error == ELOOP ? -4 : -6;
    }
    if (opened >= 0 && !acceptableFifo(opened, path)) {
      close(opened);
      return -4;
    }
    if (!connectPause()) {
      if (opened >= 0)
        close(opened);
      opened = -1;
      break;
    }
  }
  Log(kLogTrace, "Opening write pipe returned status %i", opened);
  if (opened < 0) {
    Log(kLogError, "Opening write pipe failed. Errno couldn't be determined.");
    return 4;
  }
  *fd = opened;
  return 0;
}

bool CommBridge::acceptableFifo(int fd, const std::string& path) {
  struct stat facts {};
  if (fstat(fd, &facts) != 0) {
    Log(kLogError, "Pipe %s cannot be examined, errno = %i", path.c_str(), errno);
    return false;
  }
  if (!S_ISFIFO(facts.st_mode)) {
    Log(kLogError, "Pipe %s is not a FIFO, refusing it.", path.c_str());
    return false;
  }
  if (facts.st_nlink != 1) {
    Log(kLogError, "Pipe %s has %i links, refusing it.", path.c_str(),
        static_cast<int>(facts.st_nlink));
    return false;
  }
  uid_t owner = facts.st_uid;
  if (owner != geteuid() && owner != 0 && !(expectedPeer_ && owner == *expectedPeer_) &&
      !(madeFifoOwner_ && owner == *madeFifoOwner_)) {
    Log(kLogError, "Pipe %s belongs to user %i, refusing it.", path.c_str(),
        static_cast<int>(owner));
    return false;
  }
  return true;
}

bool CommBridge::connectPause() {
  std::unique_lock lock(state_);
  bool stop = closeRequestedChanged_.wait_until(
      lock, platform::Timing::Deadline(std::chrono::milliseconds(kConnectAttemptMs)),
      [this] { return closeRequested_; });
  return !stop;
}

void CommBridge::abandonConnect(int readFd) {
  if (readFd >= 0)
    close(readFd);
  std::lock_guard lock(state_);
  removeMadeFifosLocked();
}

int CommBridge::sendMessage(const CBPacket& packet) {
  ScopedLock transfer(&transferLock_);
  if (!initialised_) {
    int fd;
    {
      std::lock_guard lock(state_);
      fd = writeFd_;
    }
    Log(kLogWarn, "Pipe %i not initialized, aborting write.", fd);
    return -4;
  }
  // The payload is text: it ends at its first NUL, as the receiver reads it.
  size_t textLength = strnlen(packet.payload.c_str(), packet.payload.size());
  size_t length = textLength + 1;
  if (length > kCBMaxFrameLength) {
    Log(kLogWarn, "Data size %i is larger than max buffer size, aborting write.",
        static_cast<int>(length));
    return 2;
  }
  {
    std::lock_guard lock(state_);
    if (writeFd_ < 0) {
      Log(kLogWarn, "Out pipe handle is invalid, aborting write.");
      return -1;
    }
  }

  char header[kHeaderSize];
  uint32_t length32 = static_cast<uint32_t>(length);
  std::memcpy(header, &packet.type, 4);
  std::memcpy(header + 4, &packet.id, 4);
  std::memcpy(header + 8, &length32, 4);
  int result = writeAll(header, kHeaderSize);
  if (result == kClosedMeanwhile)
    return -4;
  if (result != 0) {
    Log(kLogWarn, "Writing info packet to pipe failed with error code %i", result);
    if (result == 3)
      return 3;
    failConnection(kSendFailed, false);
    return -1;
  }
  result = writeAll(packet.payload.c_str(), length);
  if (result == kClosedMeanwhile)
    return -4;
  if (result != 0) {
    Log(kLogWarn, "Writing data packet to pipe failed with error code %i", result);
    failConnection(kSendFailed, false);
    return -1;
  }
  return 0;
}

int CommBridge::writeAll(const char* data, size_t count) {
  size_t written = 0;
  int tries = 0;
  for (;;) {
    ssize_t n;
    int error;
    int fd;
    {
      // Each write happens under the state lock, so the descriptor cannot be
      // closed under it; the write never blocks.
      std::lock_guard lock(state_);
      if (!initialised_ || writeFd_ < 0)
        return kClosedMeanwhile;
      fd = writeFd_;
      n = write(fd, data + written, count - written);
      error = errno;
    }
    if (n > 0) {
      written += static_cast<size_t>(n);
      if (written == count)
        return 0;
    } else if (n == 0) {
      Log(kLogWarn, "Aborting write on pipe %i , pipe closed on other end.", fd);
      return -1;
    } else if (error == EINTR) {
      continue;
    } else if (error != EAGAIN) {
      Log(kLogWarn, "Aborting write on pipe %i , errno: %i", fd, error);
      return -1;
    }
    // A partial write or a full pipe: wait for the peer to read.
    if (++tries >= kMaxWriteTries) {
      Log(kLogWarn, "Aborting write on pipe %i , max tries exceeded", fd);
      return 3;
    }
    platform::Timing::Sleep(10ms);
  }
}

int CommBridge::readMessage(CBPacket& packet) {
  ScopedLock queue(&MessageQueueLock());
  if (!queue_.empty()) {
    packet = std::move(queue_.front());
    queue_.pop_front();
    return 0;
  }
  packet = CBPacket{};
  return initialised_ ? 1 : -4;
}

int CommBridge::closeBridge() {
  Log(kLogTrace, "Inside closeBridge");
  {
    // A connect that is still waiting for its peer gives up at once.
    std::lock_guard lock(state_);
    closeRequested_ = true;
  }
  closeRequestedChanged_.notify_all();
  std::lock_guard lifecycle(lifecycle_);
  running_ = false;
  {
    std::lock_guard lock(state_);
    closePipesLocked(false);
  }
  Log(kLogTrace, "All pipes closed properly");
  int result = 0;
  int joinError = 0;
  if (!joinReader(&joinError)) {
    Log(kLogWarn, "pthread_join failed with return code %i", joinError);
    result = -3;
  }
  std::lock_guard lock(state_);
  closeRequested_ = false;
  return result;
}

bool CommBridge::closePipes() {
  std::lock_guard lock(state_);
  closePipesLocked(false);
  return true;
}

void CommBridge::closePipesLocked(bool onReader) {
  if (writeFd_ >= 0) {
    Log(kLogTrace, "Closing outPipe %i", writeFd_);
    close(writeFd_);
    writeFd_ = -1;
  }
  if (readFd_ >= 0) {
    if (readerActive_ && !onReader) {
      // The reader may be waiting on the descriptor: it closes it on its way out.
      char byte = 1;
      [[maybe_unused]] ssize_t ignored = write(wakeFds_[1], &byte, 1);
    } else {
      Log(kLogTrace, "Closing inPipe %i", readFd_);
      close(readFd_);
      readFd_ = -1;
    }
  }
  initialised_ = false;
  removeMadeFifosLocked();
}

void CommBridge::removeMadeFifosLocked() {
  // Only the FIFO this bridge made goes, never one that has taken its place.
  for (const MadeFifo& made : madeFifos_) {
    struct stat now {};
    if (lstat(made.path.c_str(), &now) == 0 && now.st_dev == made.device &&
        now.st_ino == made.inode)
      unlink(made.path.c_str());
  }
  madeFifos_.clear();
}

bool CommBridge::joinReader(int* errorCode) {
  if (!readerHeld_)
    return true;
  if (!reader_.join(errorCode))
    return false;
  readerHeld_ = false;
  std::lock_guard lock(state_);
  for (int& fd : wakeFds_) {
    close(fd);
    fd = -1;
  }
  return true;
}

void CommBridge::enqueue(CBPacket packet) {
  {
    ScopedLock queue(&MessageQueueLock());
    queue_.push_back(std::move(packet));
  }
  notify();
}

void CommBridge::failConnection(const char* reason, bool onReader) {
  {
    // Closing and queuing happen in one step under the queue lock, so an owner
    // that reads the terminate packet finds the bridge closed, and one that
    // finds it closed finds the packet queued.
    ScopedLock queue(&MessageQueueLock());
    if (!active())
      return;  // closed by the owner or by the other side of this bridge
    {
      std::lock_guard lock(state_);
      closePipesLocked(onReader);
    }
    queue_.push_back(CBPacket{CB_PktID_Terminate, kCBPacketNone,
                              static_cast<uint32_t>(std::strlen(reason) + 1), reason});
  }
  notify();
}

void CommBridge::notify() {
  CommBridgeCallback callback;
  void* userData;
  {
    std::lock_guard lock(state_);
    callback = callback_;
    userData = userData_;
  }
  if (callback != nullptr)
    callback(userData);
}

void CommBridge::ReaderMain(void* bridge) {
  static_cast<CommBridge*>(bridge)->readLoop();
}

void CommBridge::readLoop() {
  int fd, wake;
  {
    std::lock_guard lock(state_);
    fd = readFd_;
    wake = wakeFds_[0];
  }
  enum class End { kStopped, kReadError, kPeerGone } end = End::kStopped;
  int emptyReads = 0;
  while (active()) {
    if (!HeaderPause(wake))
      break;
    unsigned char header[kHeaderSize];
    ssize_t n = read(fd, header, kHeaderSize);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN) {
        if (!WaitReadable(fd, wake))
          break;
        continue;
      }
      Log(kLogWarn, "Error in reading packet info from the pipe %i, errno = %i", fd, errno);
      end = End::kReadError;
      break;
    }
    if (n == 0) {
      // No writer holds the FIFO open: the peer has not opened it yet, or left.
      if (emptyReads < kEmptyReadsTolerated) {
        ++emptyReads;
        continue;
      }
      end = End::kPeerGone;
      break;
    }
    CBPacket packet;
    uint32_t length = 0;
    if (n == static_cast<ssize_t>(kHeaderSize)) {
      std::memcpy(&packet.type, header, 4);
      std::memcpy(&packet.id, header + 4, 4);
      std::memcpy(&length, header + 8, 4);
    }
    // A length outside 1..409600 ends the connection before anything is allocated.
    if (n != static_cast<ssize_t>(kHeaderSize) || length < 1 || length > kCBMaxFrameLength) {
      end = End::kPeerGone;
      break;
    }
    emptyReads = kEmptyReadsTolerated;

    std::string body(length, '\0');
    size_t received = 0;
    while (received < length) {
      if (!active())
        break;
      n = read(fd, body.data() + received, length - received);
      if (n > 0) {
        received += static_cast<size_t>(n);
        if (received < length)
          nanosleep(&kBodyPause, nullptr);
      } else if (n == 0) {
        end = End::kPeerGone;
        break;
      } else if (errno == EAGAIN) {
        if (!WaitReadable(fd, wake))
          break;
      } else if (errno != EINTR) {
        Log(kLogWarn, "Error in reading packet buffer from the pipe %i, errno = %i", fd, errno);
        end = End::kReadError;
        break;
      }
    }
    if (received < length)
      break;  // stopped, failed or the peer left: a partial body is dropped
    body.resize(strnlen(body.data(), length));
    packet.length = static_cast<uint32_t>(body.size() + 1);
    packet.payload = std::move(body);
    enqueue(std::move(packet));
  }

  if (end == End::kReadError) {
    failConnection(kReadFailed, true);
  } else if (end == End::kPeerGone) {
    Log(kLogInfo, "Pipe %i is closed on other end or is invalid", fd);
    failConnection(kPeerGone, true);
  }
  std::lock_guard lock(state_);
  if (readFd_ >= 0) {
    Log(kLogTrace, "Closing inPipe %i", readFd_);
    close(readFd_);
    readFd_ = -1;
  }
  readerActive_ = false;
}
