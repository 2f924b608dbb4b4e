/*
 * Formats printf-style lines into one process-wide logger whose file target is created lazily, by
 * the first line written or the first request for the logger. Closing drops both, and a later call
 * sets them up again. URLs can be stripped of credentials, query and fragment before they are
 * logged.
 */
#include "download/engine_log.h"

#include <algorithm>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "nelvoutils/log_helpers.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/log_target_default.h"
#include "nelvoutils/log_target_registry.h"

namespace dle {
namespace {

constexpr const char* kEngineLogName = "YMR";
constexpr const char* kEngineLogFile = "DLM.log";
constexpr const char* kEngineLogFolder = "/Vandry/TVD/TalvoDownload";

// Lines are written under the shared side, so closing (the exclusive side)
// never frees the logger under a thread that is writing with it.
std::shared_mutex g_mutex;
std::unique_ptr<nelvo::Logger> g_logger;
std::unique_ptr<nelvo::LogTargetDefault> g_target;

// A folder or file that cannot be made leaves the engine without a log file;
// it goes on all the same.
void SetUpLocked() {
  // Set before the steps that can fail, so a failed setup is not retried on each line, only after
  // a close.
  g_logger = std::make_unique<nelvo::Logger>(kEngineLogName);
  g_target = std::make_unique<nelvo::LogTargetDefault>(kEngineLogName);
  std::string folder;
  if (!nelvo::GetConsoleUserLogsFolder(folder))
    return;
  folder += kEngineLogFolder;
  nelvo::CreateLogFolder(folder);
  if (!g_target->openLogFile(kEngineLogFile, folder.c_str()))
    return;
  g_target->setLogLevel(nelvo::kLogInfo);
  nelvo::LogTargetRegistry::instance().addTarget(g_target.get());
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
  // A shared lock cannot be upgraded, so another thread may have finished setup between the two
  // locks.
  if (!g_logger)
    SetUpLocked();
  g_logger->logV(level, "", "", format, args);
}

}  // namespace

// The pointer is borrowed and dangles after closeEngineLog.
nelvo::Logger* getEngineLogger() {
  std::unique_lock setting(g_mutex);
  if (!g_logger)
    SetUpLocked();
  return g_logger.get();
}

void closeEngineLog() {
  std::unique_lock setting(g_mutex);
  // The registry was given a raw pointer, so the target leaves it before being destroyed.
  if (g_target)
    nelvo::LogTargetRegistry::instance().removeTarget(g_target.get());
  g_target.reset();
  g_logger.reset();
}

// Expands inside the variadic function itself, since va_start needs that function's last named
// parameter, format.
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

std::string urlForLog(const std::string& url) {
  const std::string shown = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = shown.find("://");
  const size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t authorityEnd = std::min(shown.find('/', authority), shown.size());
  // The last @ counts, so a password containing one is removed whole; an @ in the path is outside
  // the range.
  const size_t at = shown.substr(authority, authorityEnd - authority).rfind('@');
  if (at == std::string::npos)
    return shown;
  return shown.substr(0, authority) + shown.substr(authority + at + 1);
}

}  // namespace dle
