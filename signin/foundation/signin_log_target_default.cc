/*
 * Formats log records and headers as lines of Name=Value pairs and appends them to a log file,
 * from time to time moving older content into stamped copies. SetLogFile or, failing that, Open
 * settles the path; Open then takes the descriptor and tries a first roll. WriteHeader and
 * WriteRecord hold writeMutex_ while they roll if due, format and append. The formatters pass the
 * seconds of the line's own time stamp back into lastRecordTime_, and the following write compares
 * it with lastRollTime_, so record times rather than the clock decide when a roll falls due.
 */
#include "signin/foundation/signin_log_target_default.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/file_io.h"
#include "platform/local_time.h"
#include "platform/thread_name.h"
#include "signin/foundation/library_files.h"
#include "signin/foundation/log_redaction.h"
#include "signin/foundation/signin_file_utils.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/time_utils.h"

namespace talvo::kvl::internal {
namespace {

// Differs from the base class's starting name, KVLClientDefault.log, which does roll.
constexpr char kDefaultLogFile[] = "KVLClient_default.log";
// The header's optional seventh pair.
constexpr char kExtraName[] = "ExtraInfo";
constexpr size_t kMessageBuffer = 4096;
constexpr size_t kCopyChunk = 4096;

int64_t NowSeconds() {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  return now.tv_sec;
}

// Copies the whole file open at `from` into `to`; false on any failed read or
// write.
bool CopyAll(int from, int to) {
  char buffer[kCopyChunk];
  for (off_t offset = 0;;) {
    // Reading at an explicit offset starts at byte 0 wherever the descriptor's own position stands
    // and leaves that position alone. The log descriptor must therefore be readable as well as
    // writable.
    const ssize_t got = pread(from, buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (got == 0)
      return true;
    if (!platform::WriteAll(to, buffer, static_cast<size_t>(got)))
      return false;
    offset += got;
  }
}

}  // namespace

std::string GetThreadIdText() {
  return std::to_string(platform::CurrentThreadId());
}

std::string FormatLogHeader(const std::string& separator, const char* sessionId,
                            const char* codecId, const char* deviceId, const char* osUserId,
                            const char* extra, int64_t* seconds) {
  LogTargetBase::Fields fields;
  if (sessionId != nullptr)
    fields.emplace_back("SessionID", sessionId);
  fields.emplace_back("Timestamp", LogTargetDefault::FormatTimestamp(0, seconds));
  fields.emplace_back("ThreadID", GetThreadIdText());
  fields.emplace_back("CodecID", codecId != nullptr ? codecId : "");
  fields.emplace_back("DeviceID", deviceId != nullptr ? deviceId : "");
  fields.emplace_back("OSUserID", osUserId != nullptr ? osUserId : "");
  if (extra != nullptr && extra[0] != '\0')
    fields.emplace_back(kExtraName, extra);
  return LogTargetBase::JoinFields(fields, separator);
}

std::string FormatLogRecord(const std::string& separator, int64_t timeMs, const char* sessionId,
                            const char* component, const char* subComponent, const char* errorId,
                            std::string message, int64_t* seconds) {
  LogTargetBase::Fields fields;
  if (sessionId != nullptr)
    fields.emplace_back("SessionID", sessionId);
  fields.emplace_back("Timestamp", LogTargetDefault::FormatTimestamp(timeMs, seconds));
  fields.emplace_back("ThreadID", GetThreadIdText());
  std::string componentText = component != nullptr ? component : "";
  // "Auth" and "Token" give "Auth_Token". A null sub-component adds nothing, while an empty one
  // still adds the underscore.
  if (subComponent != nullptr)
    componentText += std::string("_") + subComponent;
  fields.emplace_back("Component", componentText);
  if (errorId != nullptr && errorId[0] != '\0')
    fields.emplace_back("ErrorID", errorId);
  // Must run before the emptiness test and the quoting, so that both see the redacted text.
  RedactLogMessage(message);
  if (!message.empty())
    fields.emplace_back("Description", "\"" + message + "\"");
  return LogTargetBase::JoinFields(fields, separator);
}

LogTargetDefault::LogTargetDefault(const char* name) {
  LoadLogControlConfig(30, "");
  SetName(name);
}

LogTargetDefault::~LogTargetDefault() = default;

std::string LogTargetDefault::FormatTimestamp(int64_t timeMs, int64_t* seconds) {
  int64_t secs = 0;
  int millis = 0;
  if (timeMs != 0) {
    secs = timeMs / 1000;
    // 1700000000123 splits into 1700000000 seconds and 123 milliseconds, written as ":123" between
    // the time and the zone.
    millis = static_cast<int>(timeMs % 1000);
  } else {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    secs = now.tv_sec;
    millis = static_cast<int>(now.tv_usec / 1000);
  }
  if (seconds != nullptr)
    *seconds = secs;
  struct tm fields {};
  platform::ToLocalTime(static_cast<time_t>(secs), fields);
  char ms[8];
  std::snprintf(ms, sizeof ms, ":%03d", millis);
  return platform::FormatTimeC("%Y-%m-%dT%X", fields) + ms + platform::FormatTimeC("%z", fields);
}

bool LogTargetDefault::SetLogFile(const std::string& fileName, const std::string& folder) {
  // Taken before fileName_ is overwritten below, since an empty argument means the current name.
  const std::string name = fileName.empty() ? fileName_ : fileName;
  if (!folder.empty()) {
    filePath_ = folder;
  } else {
    // The folder is made (from the home's descriptor) by the query itself; a
    // path that is still no folder is not made here by name.
    std::string logFolder;
    OSUtils::GetLogFolder(logFolder);
    filePath_ = logFolder;
    if (!IsFolder(logFolder)) {
      enabled_ = false;
      return false;
    }
  }
  if (!fileName.empty() && !IsBareFileName(fileName)) {
    enabled_ = false;
    return false;
  }
  AppendPathComponent(filePath_, name);
  stream_.reset();
  GetBaseName(filePath_, fileName_);
  // On an open target the new file takes over at once, without a roll and with lastRollTime_
  // unchanged. Before Open the descriptor is dropped again and just the file remains.
  if (opened_) {
    enabled_ = OpenLogStream(stream_);
  } else {
    platform::UniqueFd probe;  // makes the file now
    enabled_ = OpenLogStream(probe);
  }
  return enabled_;
}

bool LogTargetDefault::OpenLogStream(platform::UniqueFd& stream) {
  stream = OpenLibraryFile(filePath_, LibraryFileMode::kAppend);
  return stream.valid();
}

bool LogTargetDefault::ResolveLogFilePath() {
  std::string folder;
  if (OSUtils::GetLogFolder(folder) != 0)
    return false;
  filePath_ = folder;
  return AppendPathComponent(filePath_, fileName_);
}

bool LogTargetDefault::Open() {
  if (!enabled_)
    return false;
  if (filePath_.empty() && !ResolveLogFilePath())
    return false;
  if (!OpenLogStream(stream_))
    return false;
  lastRollTime_ = lastRecordTime_ = NowSeconds();
  {
    std::lock_guard lock(writeMutex_);
    // The result is not used: if this roll fails, Open still succeeds and the old lines stay in
    // the file until a roll falls due.
    RollLogFile();
  }
  opened_ = true;
  return true;
}

// Later writes find no valid descriptor, so WriteLine drops their text while they still return
// true. The path is kept, so Open can be called again.
bool LogTargetDefault::Close() {
  stream_.reset();
  opened_ = false;
  return true;
}

// With a last roll at 1000 and an interval of 1800, a record stamped 2800 is still written to the
// old file; the write after it sees 2800 - 1000 >= 1800 and rolls first. lastRollTime_ moves only
// on success, which is what makes a failed roll come up again.
void LogTargetDefault::RollIfDue() {
  if (lastRecordTime_ - lastRollTime_ >= rollInterval_ && RollLogFile())
    lastRollTime_ = lastRecordTime_;
}

bool LogTargetDefault::RollLogFile() {
  if (!stream_.valid())
    return false;
  struct stat st {};
  if (fstat(stream_.get(), &st) != 0)
    return false;
  // An empty file counts as rolled, so the interval starts anew and no empty copy is made.
  if (st.st_size == 0)
    return true;
  if (filePath_.find(kDefaultLogFile) != std::string::npos)
    return false;

  // The stamp goes before the extension: "a.log" becomes "a", a space, the stamp and ".log".
  std::string rolled = filePath_;
  std::string stamp;
  std::string extension;
  StripPathExtension(rolled);
  GetTimeStampText(stamp);
  rolled += " " + stamp;
  if (GetPathExtension(filePath_, extension) && !AppendPathExtension(rolled, extension))
    return false;
  platform::UniqueFd copy = OpenLibraryFile(rolled, LibraryFileMode::kNew);
  if (!copy.valid())
    return false;
  // The copy is closed by hand because close can report a late write error, and release() keeps
  // the destructor from closing it twice. If CopyAll fails, close is skipped and the destructor
  // does it.
  const bool copied = CopyAll(stream_.get(), copy.get()) && close(copy.release()) == 0;
  if (!copied) {
    unlink(rolled.c_str());
    return false;
  }
  return TruncateLogFile(stream_.get());
}

bool LogTargetBase::TruncateLogFile(int fd) {
  return ftruncate(fd, 0) == 0;
}

void LogTargetDefault::WriteLine(const std::string& line) {
  if (!stream_.valid())
    return;
  const std::string text = line + "\n";
  platform::WriteAll(stream_.get(), text.data(), text.size());
}

bool LogTargetDefault::WriteHeader(const char* sessionId, const char* codecId, const char* deviceId,
                                   const char* osUserId, const char* extra) {
  std::lock_guard lock(writeMutex_);
  RollIfDue();
  WriteLine(
      FormatLogHeader(separator_, sessionId, codecId, deviceId, osUserId, extra, &lastRecordTime_));
  return true;
}

bool LogTargetDefault::WriteRecord(int32_t level, const char* sessionId, const char*,
                                   const char* component, const char* subComponent,
                                   const char* errorId, const char*, const char* format,
                                   va_list args, int64_t timeMs) {
  // A dropped record leaves `args` unread, causes no roll and does not move lastRecordTime_.
  if (level < level_)
    return true;
  std::lock_guard lock(writeMutex_);
  RollIfDue();
  // At most 4094 characters of a message are kept.
  char buffer[kMessageBuffer] = {};
  // With a null format the zeroed buffer stays an empty text, and FormatLogRecord then leaves out
  // the Description pair.
  if (format != nullptr)
    std::vsnprintf(buffer, sizeof buffer - 1, format, args);
  WriteLine(FormatLogRecord(separator_, timeMs, sessionId, component, subComponent, errorId, buffer,
                            &lastRecordTime_));
  return true;
}

}  // namespace talvo::kvl::internal
