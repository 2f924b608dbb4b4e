#include "installer_log/installer_log.h"

#include <cstdarg>
#include <mutex>

#include "nelvoutils/nelvo_log.h"

namespace {

// The hook's lock: a line's context strings and its write form one step, and
// the logger is never replaced while a line is written. Recursive, because a
// log target may itself log through the hook.
std::recursive_mutex& LogLock() {
  static std::recursive_mutex lock;
  return lock;
}

nelvo::Logger* g_logger = nullptr;  // under LogLock()

}  // namespace

void InstallerLog(int level, const char* className, const char* format, ...) {
  va_list args;
  va_start(args, format);
  nelvo::LogThroughHookV(level, "VIZA", className, "", "", format, args);
  va_end(args);
}

void InstallerLogTagged(int level, const char* className, const char* tag, const char* format,
                        ...) {
  va_list args;
  va_start(args, format);
  nelvo::LogThroughHookV(level, "VIZA", className, "", tag, format, args);
  va_end(args);
}

int installerLogCallback(int level, const char* component, const char* subComponent, const char*,
                         const char* contextB, const char* format, ...) {
  std::lock_guard lock(LogLock());
  if (g_logger == nullptr)
    return 0;
  g_logger->setContext(component);
  g_logger->setSubContext(subComponent);
  va_list args;
  va_start(args, format);
  g_logger->logV(level, contextB, component, format, args);
  va_end(args);
  return 0;
}

void SetInstallerLogger(nelvo::Logger* logger) {
  std::lock_guard lock(LogLock());
  g_logger = logger;
}
