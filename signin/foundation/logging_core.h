#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace talvo::kvl::internal {

class LogTargetBase;

// The process-wide registry of log targets, keyed by logger name; it hands
// every record to each target under the record's name, in registration order.
// It takes no lock of its own: its map is read and changed only by the thread
// that holds LogMutex (debug builds check this).
class LoggingCore {
 public:
  // The one instance, made on first use and released at process exit; every
  // Logger holds a further reference.
  static std::shared_ptr<LoggingCore> GetInstance();

  LoggingCore() = default;
  // Marks the library shut down, then removes every target.
  ~LoggingCore();
  LoggingCore(const LoggingCore&) = delete;
  LoggingCore& operator=(const LoggingCore&) = delete;

  // Opens `target` and registers it under its name. On true the core holds the
  // target and destroys it when it is removed; on false (null, or it would not
  // open) nothing is registered and the caller keeps it. Adding a registered
  // target again opens it again and keeps the one registration.
  bool AddTarget(LogTargetBase* target);

  // Unregisters, closes and destroys `target`. True when no list exists under
  // its name; false when the list does not hold it.
  bool RemoveTarget(LogTargetBase* target);

  // Removes every target of every name; the names stay with empty lists.
  void RemoveAllTargets();

  void Dispatch(const char* name, int32_t level, const char* sessionId, const char* context,
                const char* component, const char* subComponent, const char* errorId,
                const char* detail, const char* format, va_list args, int64_t timeMs);

  void DispatchHeader(const char* name, const char* sessionId, const char* codecId,
                      const char* deviceId, const char* osUserId, const char* extra);

 private:
  void RemoveAll();
  // The targets under `name`, empty when there are none.
  const std::vector<LogTargetBase*>& TargetsOf(const char* name) const;

  std::map<std::string, std::vector<LogTargetBase*>> targets_;
};

}  // namespace talvo::kvl::internal
