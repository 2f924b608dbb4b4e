/*
 * Keeps formatted log lines in memory so that tests can look at them afterwards. The constructor
 * registers the object with the global registry and the destructor removes it; in between, write
 * appends to a list guarded by a mutex, and the query functions work on copies of it.
 */
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "nelvoutils/log_target_base.h"
#include "nelvoutils/log_target_registry.h"

namespace testsupport {

// A log target that keeps every line written under its name while it lives
// (header-only, for tests that link the utility library). Loggers made with the
// same target name write to it.
class RecordingLogTarget : public nelvo::LogTargetBase {
 public:
  struct Line {
    int level;
    std::string component;
    std::string message;
  };

  // Registration comes last, when the mutex and the list already exist, as another thread may
  // write at once.
  explicit RecordingLogTarget(const std::string& targetName) : LogTargetBase(targetName) {
    nelvo::LogTargetRegistry::instance().addTarget(this);
  }
  ~RecordingLogTarget() override { nelvo::LogTargetRegistry::instance().removeTarget(this); }

  bool start() override { return true; }
  bool stop() override { return true; }
  bool write(int level, const char*, const char*, const char*, const char*, const char* component,
             const char*, const char* format, va_list* args, int64_t, bool) override {
    char message[4096];
    // Without arguments the format is plain text, so a "%" in it must not be interpreted. Either
    // way, text beyond 4095 bytes is cut off.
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
  // Matches the whole message, not a part of it. It must not hold the mutex itself: lines() locks
  // it, and std::mutex is not recursive.
  bool contains(int level, const std::string& message) {
    for (const Line& line : lines()) {
      if (line.level == level && line.message == message)
        return true;
    }
    return false;
  }
  bool contains(const std::string& message) {
    for (const Line& line : lines()) {
      if (line.message == message)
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

}  // namespace testsupport
