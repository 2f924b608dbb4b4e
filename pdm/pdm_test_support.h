/*
 * Records log output in memory for tests: construction registers the object as a log target, each
 * write formats its line into a vector, and destruction unregisters it. Code under test logs
 * through the embedded logger, after which the captured lines can be read or searched.
 */
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "nelvoutils/log_target_base.h"
#include "nelvoutils/log_target_registry.h"
#include "nelvoutils/logger.h"

namespace talvo {
namespace PackageDownloadManager {

// A log target that keeps every line, registered under its own name for the
// lifetime of the object, with a logger writing to it.
class CapturingLog : public nelvo::LogTargetBase {
 public:
  struct Line {
    int level;
    std::string component, message;
  };

  CapturingLog() : LogTargetBase("pdm-test"), logger_("pdm-test") {
    level_ = 0;
    nelvo::LogTargetRegistry::instance().addTarget(this);
  }
  // The registry was given a pointer to this object, so it has to be removed before the object is
  // gone.
  ~CapturingLog() override { nelvo::LogTargetRegistry::instance().removeTarget(this); }

  bool start() override { return true; }
  bool stop() override { return true; }
  bool write(int level, const char*, const char*, const char*, const char*, const char* component,
             const char*, const char* format, va_list* args, int64_t, bool) override {
    // Longer text is cut to 4095 characters plus the terminator.
    char message[4096];
    // Without an argument list the format is already final text; printing it through "%s" keeps a
    // percent sign literal.
    if (args)
      std::vsnprintf(message, sizeof message, format, *args);
    else
      std::snprintf(message, sizeof message, "%s", format);
    lines.push_back({level, component, message});
    return true;
  }
  void writeHeader(int, const char*, const char*, const char*, const char*, const char*,
                   bool) override {}

  nelvo::Logger* logger() { return &logger_; }
  // Matches the whole formatted message: with "after 2" recorded, "after" is not found.
  bool contains(const std::string& message) const {
    for (const Line& line : lines) {
      if (line.message == message)
        return true;
    }
    return false;
  }

  std::vector<Line> lines;

 private:
  nelvo::Logger logger_;
};

}  // namespace PackageDownloadManager
}  // namespace talvo
