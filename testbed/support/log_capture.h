#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "nelvoutils/nelvo_log.h"

namespace testsupport {

// Installs a log hook that keeps every line utility code logs through the
// installer-wide route, for the lifetime of the object (header-only, for tests
// that link the utility library).
class LogCapture {
 public:
  struct Line {
    int level;
    std::string component, subComponent, message;
  };

  LogCapture() {
    clear();
    SetLogCallback(&Hook, nullptr);
  }
  ~LogCapture() { SetLogCallback(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far. Threads may log meanwhile: read through the functions
  // below (which copy under the lock) while they run.
  static std::vector<Line>& lines() {
    static std::vector<Line> captured;
    return captured;
  }
  static std::vector<Line> snapshot() {
    std::lock_guard hold(mutex());
    return lines();
  }

  // The messages of the lines at `level`, in order.
  static std::vector<std::string> messagesAt(int level) {
    std::vector<std::string> messages;
    for (const Line& line : snapshot()) {
      if (line.level == level)
        messages.push_back(line.message);
    }
    return messages;
  }

  // Every message, in order.
  static std::vector<std::string> messages() {
    std::vector<std::string> all;
    for (const Line& line : snapshot())
      all.push_back(line.message);
    return all;
  }
  static bool contains(const std::string& message) {
    for (const Line& line : snapshot()) {
      if (line.message == message)
        return true;
    }
    return false;
  }
  static void clear() {
    std::lock_guard hold(mutex());
    lines().clear();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex lock;
    return lock;
  }
  static int Hook(int level, const char* component, const char* subComponent, const char*,
                  const char*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char message[1024];
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::lock_guard hold(mutex());
    lines().push_back({level, component, subComponent, message});
    return 0;
  }
};

}  // namespace testsupport
