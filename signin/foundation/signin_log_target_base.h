#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace talvo::kvl::internal {

// A destination for the library's log records, registered in LoggingCore under
// its own name. LoggingCore opens a target when it is added and closes and
// destroys it when it is removed. Targets run while LogMutex is held, so
// nothing they do may log.
class LogTargetBase {
 public:
  LogTargetBase() = default;
  virtual ~LogTargetBase() = default;
  LogTargetBase(const LogTargetBase&) = delete;
  LogTargetBase& operator=(const LogTargetBase&) = delete;

  virtual bool Open() = 0;
  // Always true.
  virtual bool Close() = 0;
  // Always true.
  virtual bool WriteHeader(const char* sessionId, const char* codecId, const char* deviceId,
                           const char* osUserId, const char* extra) = 0;
  // `args` belongs to this call alone; `timeMs` is milliseconds since 1970, 0
  // meaning now. Always true.
  virtual bool WriteRecord(int32_t level, const char* sessionId, const char* context,
                           const char* component, const char* subComponent, const char* errorId,
                           const char* detail, const char* format, va_list args,
                           int64_t timeMs) = 0;

  // Name=Value pairs of one line, in order.
  using Fields = std::vector<std::pair<const char*, std::string>>;
  // The pairs as "Name=Value", joined by `separator`.
  static std::string JoinFields(const Fields& fields, const std::string& separator) {
    std::string line;
    for (const auto& [name, value] : fields) {
      if (!line.empty())
        line += separator;
      line += name;
      line += "=";
      line += value;
    }
    return line;
  }

  // Empties the log file open at `fd` (the target's own descriptor, so appends
  // go on at the new end) once its rolled copy is complete. False when that
  // fails.
  static bool TruncateLogFile(int fd);

  bool SetName(const char* name) {
    if (name == nullptr)
      return false;
    name_ = name;
    return true;
  }
  const std::string& GetName() const { return name_; }
  int32_t GetLevel() const { return level_; }
  int64_t GetRollInterval() const { return rollInterval_; }
  const std::string& GetFileName() const { return fileName_; }

  // Sets the level (to `defaultLevel`, then from the log control file named
  // after `name`, or failing that from the marker files in the library log
  // folder) and lowers the roll interval to the control file's upload
  // interval. Runs while the logger is made, so it never logs.
  void LoadLogControlConfig(int32_t defaultLevel, const std::string& name);

  // The number of LoggingCore registrations (0 or 1); used only by LoggingCore.
  int32_t AddRef() {
    std::lock_guard lock(countMutex_);
    return ++registrationCount_;
  }
  int32_t Release() {
    std::lock_guard lock(countMutex_);
    return --registrationCount_;
  }
  int32_t GetRefCount() const {
    std::lock_guard lock(countMutex_);
    return registrationCount_;
  }

 protected:
  std::string name_;
  std::string fileName_ = "KVLClientDefault.log";
  int32_t level_ = 30;           // records below it are dropped
  int64_t rollInterval_ = 1800;  // seconds

 private:
  mutable std::mutex countMutex_;
  int32_t registrationCount_ = 0;
};

}  // namespace talvo::kvl::internal
