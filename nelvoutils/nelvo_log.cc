/*
 * Routes utility messages to a logger passed in, else to the process-wide hook, else to the
 * fallback logger. Hook and fallback are atomics, so they can be replaced while other threads log.
 */
#include "nelvoutils/nelvo_log.h"

#include <atomic>
#include <cstdio>
#include <vector>

namespace {

std::atomic<NelvoLogCallback> g_hook{nullptr};
std::atomic<nelvo::Logger*> g_fallback{nullptr};

}  // namespace

bool SetLogCallback(NelvoLogCallback hook, nelvo::Logger* fallbackLogger) {
  g_hook.store(hook);
  g_fallback.store(fallbackLogger);
  return true;
}

NelvoLogCallback GetLogCallback() {
  return g_hook.load();
}

nelvo::Logger* GetFallbackLogger() {
  return g_fallback.load();
}

namespace nelvo {

void UtilityLog(Logger* own, int level, const char* className, const char* format, ...) {
  va_list args;
  va_start(args, format);
  UtilityLogV(own, level, className, format, args);
  va_end(args);
}

bool LogThroughHookV(int level, const char* component, const char* subComponent,
                     const char* contextA, const char* contextB, const char* format, va_list args) {
  // Read once, so the pointer tested is also the one called, even if the hook is replaced
  // meanwhile.
  NelvoLogCallback hook = g_hook.load();
  if (hook == nullptr)
    return false;
  va_list copy;
  // Measuring uses up a va_list, so it runs on a copy and args stays fresh for the real
  // formatting. "pid %d" with 42 measures 6, giving a 7-byte buffer with its terminator.
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0)
    return true;
  std::vector<char> message(static_cast<size_t>(length) + 1);
  std::vsnprintf(message.data(), message.size(), format, args);
  hook(level, component, subComponent, contextA, contextB, "%s", message.data());
  return true;
}

void UtilityLogV(Logger* own, int level, const char* className, const char* format, va_list args) {
  if (format == nullptr)
    return;
  if (own == nullptr) {
    if (LogThroughHookV(level, "NelvoUtils", className, "", "", format, args))
      return;
    own = g_fallback.load();
    if (own == nullptr)
      return;
  }
  own->logV(level, "", className, format, args);
}

}  // namespace nelvo
