#include "download/engine_log.h"

#include <cstdarg>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "nelvoutils/log_levels.h"

namespace dle {
namespace {

constexpr const char* kEngineLogName = "YMR";

// Lines are written under the shared side, so closing (the exclusive side)
// never frees the logger under a thread that is writing with it.
std::shared_mutex g_mutex;
std::unique_ptr<nelvo::Logger> g_logger;

void SetUpLocked() {
  g_logger = std::make_unique<nelvo::Logger>(kEngineLogName);
}

void Write(int level, const char* format, va_list args) {
  {
    std::shared_lock reading(g_mutex);
    if (g_logger) {
      g_logger->logV(level, "", "", format, args);
      return;
    }
  }
  std::unique_lock setting(g_mutex);
  if (!g_logger)
    SetUpLocked();
  g_logger->logV(level, "", "", format, args);
}

}  // namespace

nelvo::Logger* getEngineLogger() {
  std::unique_lock setting(g_mutex);
  if (!g_logger)
    SetUpLocked();
  return g_logger.get();
}

void closeEngineLog() {
  std::unique_lock setting(g_mutex);
  g_logger.reset();
}

#define DLE_LOG_AT(level)       \
  do {                          \
    va_list args;               \
    va_start(args, format);     \
    Write(level, format, args); \
    va_end(args);               \
  } while (0)

void logTrace(const char* format, ...) {
  DLE_LOG_AT(nelvo::kLogTrace);
}
void logInfo(const char* format, ...) {
  DLE_LOG_AT(nelvo::kLogInfo);
}
void logWarn(const char* format, ...) {
  DLE_LOG_AT(nelvo::kLogWarn);
}
void logError(const char* format, ...) {
  DLE_LOG_AT(nelvo::kLogError);
}
#undef DLE_LOG_AT

}  // namespace dle
