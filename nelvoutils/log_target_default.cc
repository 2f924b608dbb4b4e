#include "nelvoutils/log_target_default.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "nelvoutils/file_utils.h"
#include "nelvoutils/log_helpers.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/log_message_filter.h"
#include "platform/console_user.h"
#include "platform/file_io.h"
#include "platform/local_time.h"
#include "platform/privileges.h"
#include "platform/safe_path.h"

namespace nelvo {
namespace {

constexpr int64_t kRotationCheckInterval = 900;  // seconds of logged time
constexpr size_t kMaxMessage = 4094;
// Messages are filtered whole before they are cut, so that a cut never keeps
// the start of a secret without the end that masking needs; beyond this the
// rest is dropped before filtering.
constexpr size_t kMaxFiltered = 1 << 20;

std::string Text(const char* text) {
  return text ? std::string(text) : std::string();
}

std::string BuildMessage(const char* format, va_list* args) {
  if (args == nullptr)
    return format;
  va_list copy;
  va_copy(copy, *args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0)
    return {};
  std::string message(std::min(static_cast<size_t>(length), kMaxFiltered) + 2, '\0');
  const int written = FormatLogMessage(message.data(), message.size(), format, args);
  message.resize(std::min(static_cast<size_t>(std::max(written, 0)), message.size() - 2));
  return message;
}

}  // namespace

LogTargetDefault::LogTargetDefault(std::string targetName)
    : LogTargetBase(std::move(targetName)), credentialKeys_(DefaultCredentialKeys()) {
  // Thread ids are left out only on operating-system versions older than
  // this host layer knows, so they are always written here.
  threadIdEnabled_ = true;
  buildHeader();
  applyMarkerFiles();
}

LogTargetDefault::~LogTargetDefault() {
  stop();
}

bool LogTargetDefault::openLogFile(const char* fileName, const char* folder) {
  const bool named = fileName != nullptr && fileName[0] != '\0';
  const std::string name = named ? std::string(fileName) : fileName_;
  // "." and ".." are their own last components but name folders.
  if (named && (!IsBareFileName(name) || name == "." || name == "..")) {
    usable_ = false;
    return false;
  }
  std::string path;
  if (folder != nullptr && folder[0] != '\0') {
    path = folder;
  } else {
    if (!GetConsoleUserLogsFolder(path)) {
      usable_ = false;
      return false;
    }
    path += "/Vandry/TVD";
    if (!IsFolderAtPath(path) && !CreateLogFolder(path)) {
      usable_ = false;
      return false;
    }
  }
  if (!AppendPathComponentString(path, name)) {
    usable_ = false;
    return false;
  }
  logPath_ = path;
  GetLastPathComponent(logPath_, fileName_);

  if (started_) {
    usable_ = openStream(stream_);
    // Writers of the new file meet in its own lock.
    if (usable_ && writeLock_)
      writeLock_->open(logPath_);
    return usable_;
  }
  platform::UniqueFd probe;
  usable_ = openStream(probe);
  return usable_;
}

void LogTargetDefault::setLogLevel(int level) {
  level_ = level;
  applyMarkerFiles();
}

void LogTargetDefault::applyMarkerFiles() {
  std::string folder;
  if (!GetUserLogsFolderByName(folder) && !GetConsoleUserLogsFolder(folder))
    return;
  const auto present = [&folder](const std::string& name) {
    return IsRegularFileAtPath(folder + "/" + name);
  };
  std::string trace = fileName_;
  std::string debug = fileName_;
  ReplacePathExtension(trace, "trace");
  ReplacePathExtension(debug, "debug");
  if (present(trace)) {
    level_ = kLogTrace;
  } else if (present(debug)) {
    level_ = std::min(level_, static_cast<int>(kLogDebug));
  } else if (present("rvk.trace")) {
    level_ = kLogTrace;
  } else if (present("rvk.debug")) {
    level_ = std::min(level_, static_cast<int>(kLogDebug));
  }
}

// The log file is opened without ever writing through a link: a link at its
// path is removed (its target untouched) and the file made anew; a linked
// folder above it, a file with several hard links or anything but a regular
// file is refused (platform::OpenPrivateFile, which the sign-in library's log
// shares). A new file is 0600 and, when made by root, handed to the console
// user through its descriptor, so the user's installer and its elevated child
// both write it. The stream is opened for reading too, so rotation copies from
// this very file.
bool LogTargetDefault::openStream(platform::UniqueFd& stream) {
  switch (NelvoUtils::FileUtils::CheckPathForLinks(logPath_, true, true)) {
    case NelvoUtils::FileUtils::kPathSafe:
      break;
    case NelvoUtils::FileUtils::kPathIsSymbolicLink:
      if (unlink(logPath_.c_str()) != 0 && errno != ENOENT)
        return false;
      break;
    default:
      return false;
  }
  std::optional<platform::UserAccount> user;
  if (platform::IsAdministrator())
    user = platform::ConsoleUser();
  platform::UniqueFd fd = platform::OpenPrivateFile(logPath_, platform::PrivateFileOpen::kAppend,
                                                    user ? &*user : nullptr);
  if (!fd.valid())
    return false;
  stream = std::move(fd);
  return true;
}

bool LogTargetDefault::start() {
  if (!usable_)
    return false;
  if (logPath_.empty()) {
    std::string path;
    if (!GetConsoleUserLogsFolder(path) || !AppendPathComponentString(path, fileName_))
      return false;
    logPath_ = path;
  }
  if (!openStream(stream_))
    return false;
  if (!writeLock_)
    writeLock_ = std::make_unique<LogFileLock>();
  if (!writeLock_->isOpen())
    writeLock_->open(logPath_);
  lastRotationCheck_ = lastLineTime_ = time(nullptr);
  if (writeLock_->acquire()) {
    checkRotation();
    writeLock_->release();
  }
  started_ = true;
  return true;
}

bool LogTargetDefault::stop() {
  stream_.reset();
  if (writeLock_) {
    writeLock_->close();
    writeLock_.reset();
  }
  started_ = false;
  return true;
}

bool LogTargetDefault::write(int level, const char* context0, const char* context1,
                             const char* context2, const char* context3, const char* component,
                             const char* subComponent, const char* format, va_list* args,
                             int64_t timeMs, bool lock) {
  if (format == nullptr || level < level_)
    return true;
  std::unique_lock<std::mutex> thisProcess;
  if (lock) {
    if (!writeLock_)
      return true;
    thisProcess = std::unique_lock<std::mutex>(threadsWriting_);
    {
      // A set that could not be had at start (its maker had not handed it
      // over yet) is asked for again.
      std::lock_guard guard(lockOpening_);
      if (!writeLock_->isOpen() && !writeLock_->open(logPath_))
        return true;
    }
    if (!writeLock_->acquire())
      return true;
    if (lastLineTime_ - lastRotationCheck_ >= kRotationCheckInterval && checkRotation())
      lastRotationCheck_ = lastLineTime_;
  }
  if (headerPending_)
    writeHeader(kLogInfo, context0, context1, context2, context3, nullptr, false);

  const char* const contexts[4] = {context0, context1, context2, context3};
  writeLine(
      formatLine(level, contexts, component, subComponent, BuildMessage(format, args), timeMs));
  if (lock)
    writeLock_->release();
  return true;
}

std::string LogTargetDefault::formatLine(int level, const char* const contexts[4],
                                         const char* component, const char* subComponent,
                                         std::string message, int64_t timeMs) {
  int64_t seconds = 0;
  int millis = 0;
  if (timeMs != 0) {
    seconds = timeMs / 1000;
    millis = static_cast<int>(timeMs % 1000);
  } else {
    struct timeval now {};
    GetCurrentTimeOfDay(now);
    seconds = now.tv_sec;
    millis = static_cast<int>(now.tv_usec / 1000);
  }
  lastLineTime_ = seconds;
  struct tm fields {};
  platform::ToLocalTime(static_cast<time_t>(seconds), fields);
  char stamp[300];
  std::snprintf(stamp, sizeof stamp, "%s:%.3d", platform::FormatTimeC("%x %X", fields).c_str(),
                millis);

  if (CarriesToken(message)) {
    message = kTokenSkippedMessage;
    level = kLogWarn;
  } else {
    MaskCredentials(message, credentialKeys_);
  }
  if (message.size() > kMaxMessage)
    message.resize(kMaxMessage);

  std::string line = stamp;
  const auto field = [&line, this](const std::string& text) {
    line += separator_;
    line += text;
  };
  field("[" + std::string(LogLevelName(level)) + "]");
  for (int i = 0; i < 4; ++i)
    field(Text(contexts[i]));
  field(Text(component));
  field(Text(subComponent));
  field(threadIdEnabled_ ? std::to_string(static_cast<int32_t>(gettid())) : "");
  field(std::to_string(static_cast<unsigned>(geteuid())));
  field(message);
  return line;
}

void LogTargetDefault::writeLine(const std::string& line) {
  if (!stream_.valid())
    return;
  std::string whole = line;
  whole += '\n';
  // Errors are not reported: the line is lost.
  (void)platform::WriteAll(stream_.get(), whole.data(), whole.size());
}

void LogTargetDefault::writeHeader(int level, const char* context0, const char* context1,
                                   const char* context2, const char* context3,
                                   const LogHeaderRecord* customHeader, bool lock) {
  headerPending_ = false;
  const LogHeaderRecord* header = &header_;
  if (customHeader != nullptr && !customHeader->merge) {
    header = customHeader;
  } else if (customHeader != nullptr) {
    if (!customHeader->topBanner.empty())
      header_.topBanner = customHeader->topBanner;
    if (!customHeader->bottomBanner.empty())
      header_.bottomBanner = customHeader->bottomBanner;
    for (const auto& [label, value] : customHeader->entries)
      header_.set(label, value);
  }
  const auto line = [&](const std::string& text) {
    write(level, context0, context1, context2, context3, "", "", text.c_str(), nullptr, 0, lock);
  };
  if (!header->topBanner.empty())
    line(header->topBanner);
  for (const auto& [label, value] : header->entries)
    line(label + value);
  if (!header->bottomBanner.empty())
    line(header->bottomBanner);
}

}  // namespace nelvo
