#pragma once

#include <cstdarg>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "nelvoutils/log_target_base.h"

namespace nelvo {

// The process-wide map from target name to the targets registered under it.
// It does not own the targets.
class LogTargetRegistry {
 public:
  static LogTargetRegistry& instance();

  // Starts the target, then registers it under its name (a second registration
  // of the same target is ignored). False for null or when start fails.
  bool addTarget(LogTargetBase* target);

  // Drops one registration; the last one stops the target and its result is
  // returned. True when the name is not registered at all.
  bool removeTarget(LogTargetBase* target);

  // Writes the message to every target of the name, in registration order.
  void dispatch(const char* targetName, int level, const char* context0, const char* context1,
                const char* context2, const char* context3, const char* component,
                const char* subComponent, const char* format, va_list args);

 private:
  LogTargetRegistry() = default;

  // Logging threads read while start-up and shutdown change the map.
  std::shared_mutex mutex_;
  std::map<std::string, std::vector<LogTargetBase*>> targets_;
};

}  // namespace nelvo
