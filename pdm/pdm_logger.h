#pragma once

#include <atomic>
#include <cstdarg>
#include <string>

#include "nelvoutils/logger.h"

namespace talvo {
namespace PackageDownloadManager {

// The process-wide holder through which every line of the package download
// manager goes. Set once by the client before the first operation starts;
// while no logger is set nothing is logged.
class PDMLogger {
 public:
  static PDMLogger& getInstance();

  // The logger is not owned; the component name is kept, not read.
  void setLogger(nelvo::Logger* logger, const std::string& componentName);
  nelvo::Logger* getLogger() const { return logger_.load(); }
  const std::string& componentName() const { return componentName_; }

 private:
  PDMLogger() = default;

  // Read by the manager's threads while a client may change it.
  std::atomic<nelvo::Logger*> logger_{nullptr};
  std::string componentName_;
};

// One line through the holder's logger, with `component` as its component;
// nothing when no logger is set.
void PdmLog(int level, const char* component, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace PackageDownloadManager
}  // namespace talvo
