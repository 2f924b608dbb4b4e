#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nelvoutils/log_file_lock.h"
#include "nelvoutils/log_header_record.h"
#include "nelvoutils/log_target_base.h"
#include "platform/unique_fd.h"

namespace nelvo {

// The file log target: one line per message, appended to a log file that
// writers in every thread and process share through the file's LogFileLock.
// Lines that carry access or device tokens are replaced, credentials are
// masked, marker files in the user's log folder raise the verbosity, and the
// file is rotated into dated copies, with old copies cleaned up and a header
// of system facts at the top of each fresh log.
//
// A line is the local time in the C locale's form with milliseconds, "[LEVEL]",
// the four context strings, component, sub-component, the kernel's thread id,
// the effective uid and the message, joined by " | ". A message is filtered
// whole (token lines replaced, credentials masked) before it is cut to 4094
// characters, so a cut never keeps half a secret.
//
// Rotation runs under the write lock when the target starts and then at most
// once per 900 s of logged time. Unless "rvk.trace" beside the log holds exactly
// "keeplogs", clean-up then removes every entry of the log folder starting
// with the log's base name that is not dated today or yesterday, and all but
// the newest two dated copies, from the folder's descriptor without entering
// links.
//
// Calling order: construct, `openLogFile`, `setLogLevel`, then
// `LogTargetRegistry::addTarget` (which starts it); `removeTarget` at the end.
// `openLogFile` and `setLogLevel` are set-up calls: they must not run while
// other threads log through the target.
class LogTargetDefault : public LogTargetBase {
 public:
  explicit LogTargetDefault(std::string targetName);
  ~LogTargetDefault() override;

  // Chooses the log file: `fileName` (a bare name; null or empty keeps the
  // current one) in `folder` (null or empty: the user's log folder +
  // "/Vandry/TVD", made when missing). The file is opened (made when new) to
  // check it; false, and the target unusable, when it cannot be.
  bool openLogFile(const char* fileName, const char* folder);

  // Sets the level, then lets the marker files in the user's log folder lower
  // it: "<file base>.trace" or "rvk.trace" to 10, "<file base>.debug" or
  // "rvk.debug" to 20.
  void setLogLevel(int level);
  int getLogLevel() const { return level(); }

  bool start() override;
  bool stop() override;
  bool write(int level, const char* context0, const char* context1, const char* context2,
             const char* context3, const char* component, const char* subComponent,
             const char* format, va_list* args, int64_t timeMs, bool lock) override;
  void writeHeader(int level, const char* context0, const char* context1, const char* context2,
                   const char* context3, const LogHeaderRecord* customHeader, bool lock) override;

  const std::string& logPath() const { return logPath_; }
  const std::string& fileName() const { return fileName_; }
  bool usable() const { return usable_; }
  bool started() const { return started_; }
  const LogHeaderRecord& storedHeader() const { return header_; }
  const std::vector<std::string>& credentialKeys() const { return credentialKeys_; }

  // The size at which the log is rotated at a level: 50 MiB at 10 (TRACE),
  // 20 MiB at 20 (DEBUG), 10 MiB otherwise.
  static int64_t RotationThreshold(int level);
  // "<log path without extension> <date and time>.<extension>".
  static std::string MakeRotatedLogName(const std::string& logPath);

 private:
  // Opens `stream` on the log path for appending (see the .cc for the checks).
  bool openStream(platform::UniqueFd& stream);
  // Writes the line and its "\n" in one write.
  void writeLine(const std::string& line);
  std::string formatLine(int level, const char* const contexts[4], const char* component,
                         const char* subComponent, std::string message, int64_t timeMs);
  void applyMarkerFiles();

  // Rotation, clean-up and header (log_rotation.cc); run under the write lock.
  bool checkRotation();
  void cleanupOldLogs(int daysToKeep);
  void buildHeader();

  platform::UniqueFd stream_;
  std::unique_ptr<LogFileLock> writeLock_;
  std::mutex lockOpening_;  // a write lock opened late, by whichever thread comes first
  // The semaphore set orders writers across processes and threads, but a
  // kernel semaphore is invisible to the thread sanitizer: this process's
  // writers also pass this lock, taken before the set's.
  std::mutex threadsWriting_;
  LogHeaderRecord header_;
  bool headerPending_ = false;
  bool threadIdEnabled_ = true;
  int64_t lastRotationCheck_ = 0;
  int64_t lastLineTime_ = 0;
  std::vector<std::string> credentialKeys_;
};

}  // namespace nelvo
