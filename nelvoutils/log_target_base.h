#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

namespace nelvo {

struct LogHeaderRecord;

// A destination for log lines, registered in the LogTargetRegistry under its
// target name. The registry starts a target when it is first registered and
// stops it when its last registration goes.
class LogTargetBase {
 public:
  explicit LogTargetBase(std::string targetName) : targetName_(std::move(targetName)) {}
  virtual ~LogTargetBase() = default;
  LogTargetBase(const LogTargetBase&) = delete;
  LogTargetBase& operator=(const LogTargetBase&) = delete;

  virtual bool start() = 0;
  virtual bool stop() = 0;

  // Writes one message. `args` is null when `format` is the message itself;
  // `timeMs` is milliseconds since the epoch, 0 meaning now; `lock` asks for the
  // target's cross-process write lock. Always true.
  virtual bool write(int level, const char* context0, const char* context1, const char* context2,
                     const char* context3, const char* component, const char* subComponent,
                     const char* format, va_list* args, int64_t timeMs, bool lock) = 0;

  // Writes the header of system facts; `customHeader` may be null.
  virtual void writeHeader(int level, const char* context0, const char* context1,
                           const char* context2, const char* context3,
                           const LogHeaderRecord* customHeader, bool lock) = 0;

  const std::string& targetName() const { return targetName_; }
  int level() const { return level_; }

  // The number of registry entries holding this target.
  unsigned registrationCount() const {
    std::lock_guard guard(registrationMutex_);
    return registrationCount_;
  }
  unsigned addRegistration() {
    std::lock_guard guard(registrationMutex_);
    return ++registrationCount_;
  }
  unsigned dropRegistration() {
    std::lock_guard guard(registrationMutex_);
    return registrationCount_ > 0 ? --registrationCount_ : 0;
  }

 protected:
  std::string targetName_;
  std::string separator_ = " | ";
  std::string fileName_ = "Nelvo.log";
  std::string logPath_;
  int level_ = 30;
  bool usable_ = true;
  bool started_ = false;

 private:
  mutable std::mutex registrationMutex_;
  unsigned registrationCount_ = 0;
};

}  // namespace nelvo
