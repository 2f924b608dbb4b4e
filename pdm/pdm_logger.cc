/*
 * Forwards printf-style lines to whichever logger the process-wide holder has at that moment, and
 * drops them while it has none.
 */
#include "pdm/pdm_logger.h"

namespace talvo {
namespace PackageDownloadManager {

PDMLogger& PDMLogger::getInstance() {
  static PDMLogger instance;
  return instance;
}

void PDMLogger::setLogger(nelvo::Logger* logger, const std::string& componentName) {
  logger_.store(logger);
  componentName_ = componentName;
}

void PdmLog(int level, const char* component, const char* format, ...) {
  // Loaded once into a local, so a concurrent setLogger cannot make it null between the check and
  // the call.
  nelvo::Logger* logger = PDMLogger::getInstance().getLogger();
  if (logger == nullptr || format == nullptr)
    return;
  va_list args;
  va_start(args, format);
  logger->logV(level, component ? component : "", "", format, args);
  va_end(args);
}

}  // namespace PackageDownloadManager
}  // namespace talvo
