#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/unique_fd.h"
#include "signin/foundation/signin_log_target_base.h"

namespace talvo::kvl::internal {

// The library's log file target: appends one line of Name=Value pairs per
// record to its file, drops records below its level, never writes a secret
// (whole messages are replaced), and rolls the file into a time-stamped copy
// beside it when it opens and then every roll interval.
//
// The file is opened without following a link: a link or anything but a
// plain file at its path disables the target and is left alone. A new file is
// 0600 and, from a root process, belongs to the console user. A roll copies
// the file and empties it through the open descriptor only after every byte
// of the copy was written; a failed copy leaves the file as it was and the
// roll is tried again at the next write. Rolls come at the opening and on the
// first write after a write that came a roll interval (1800 s, or less by the
// control file's upload interval) after the last roll; "KVLClient_default.log"
// is never rolled. Messages are cut at 4094 characters; time stamps are
// written in the C locale.
class LogTargetDefault : public LogTargetBase {
 public:
  // Reads the level from the marker files (no control file name yet).
  explicit LogTargetDefault(const char* name);
  ~LogTargetDefault() override;

  // Chooses the file: `fileName` (a bare name; empty keeps the current one) in
  // `folder`, or in the library log folder when `folder` is empty; makes the
  // file. False, and the target disabled, when that fails.
  bool SetLogFile(const std::string& fileName, const std::string& folder);

  bool Open() override;
  bool Close() override;
  bool WriteHeader(const char* sessionId, const char* codecId, const char* deviceId,
                   const char* osUserId, const char* extra) override;
  bool WriteRecord(int32_t level, const char* sessionId, const char* context, const char* component,
                   const char* subComponent, const char* errorId, const char* detail,
                   const char* format, va_list args, int64_t timeMs) override;

  const std::string& GetFilePath() const { return filePath_; }
  bool IsEnabled() const { return enabled_; }

  // "2026-12-13T17:21:25:007+0100" for `timeMs` (0: now), written in the C
  // locale whatever locale the process has.
  static std::string FormatTimestamp(int64_t timeMs, int64_t* seconds = nullptr);

 private:
  bool OpenLogStream(platform::UniqueFd& stream);
  bool ResolveLogFilePath();
  // Both run under writeMutex_.
  void RollIfDue();
  bool RollLogFile();
  void WriteLine(const std::string& line);

  std::string separator_ = " ";
  std::string filePath_;
  bool enabled_ = true;
  bool opened_ = false;
  platform::UniqueFd stream_;
  int64_t lastRollTime_ = 0;    // seconds since 1970
  int64_t lastRecordTime_ = 0;  // seconds since 1970
  std::mutex writeMutex_;
};

// The decimal id of the calling thread.
std::string GetThreadIdText();

// The header line: SessionID (when given), Timestamp (now), ThreadID, CodecID,
// DeviceID, OSUserID and, when `extra` is not empty, the extra pair. `seconds`
// receives the time stamp's seconds.
std::string FormatLogHeader(const std::string& separator, const char* sessionId,
                            const char* codecId, const char* deviceId, const char* osUserId,
                            const char* extra, int64_t* seconds);

// The record line of an already formatted message: SessionID (when given),
// Timestamp, ThreadID, Component (with "_" and the sub-component when given),
// ErrorID (when not empty) and the message in double quotes (when not empty
// after redaction: a message holding a token or a password is replaced whole).
// `seconds` receives the time stamp's seconds.
std::string FormatLogRecord(const std::string& separator, int64_t timeMs, const char* sessionId,
                            const char* component, const char* subComponent, const char* errorId,
                            std::string message, int64_t* seconds);

}  // namespace talvo::kvl::internal
