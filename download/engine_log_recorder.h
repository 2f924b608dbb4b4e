#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "nelvoutils/log_target_base.h"
#include "nelvoutils/log_target_registry.h"

namespace dle::testing {

// Keeps every line written to the engine's log while it lives (tests only).
class EngineLogRecorder : public nelvo::LogTargetBase {
 public:
  struct Line {
    int level;
    std::string subComponent;
    std::string message;
  };

  EngineLogRecorder() : LogTargetBase("YMR") {
    nelvo::LogTargetRegistry::instance().addTarget(this);
  }
  ~EngineLogRecorder() override { nelvo::LogTargetRegistry::instance().removeTarget(this); }

  bool start() override { return true; }
  bool stop() override { return true; }
  bool write(int level, const char*, const char*, const char*, const char*, const char* component,
             const char*, const char* format, va_list* args, int64_t, bool) override {
    char message[4096];
    if (args)
      vsnprintf(message, sizeof message, format, *args);
    else
      snprintf(message, sizeof message, "%s", format);
    std::lock_guard hold(mutex_);
    lines_.push_back({level, component ? component : "", message});
    return true;
  }
  void writeHeader(int, const char*, const char*, const char*, const char*,
                   const nelvo::LogHeaderRecord*, bool) override {}

  std::vector<Line> lines() {
    std::lock_guard hold(mutex_);
    return lines_;
  }
  bool contains(int level, const std::string& message) {
    for (const Line& line : lines()) {
      if (line.level == level && line.message == message)
        return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard hold(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace dle::testing
