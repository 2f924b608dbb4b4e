#pragma once

#include <cstdarg>

#include "nelvoutils/logger.h"

// The installer-wide log hook: level, component, sub-component, context A,
// context B, format and the format's arguments. Its result is never examined.
typedef int (*NelvoLogCallback)(int level, const char* component, const char* subComponent,
                                const char* contextA, const char* contextB, const char* format,
                                ...);

// Sets the hook and the fallback logger (either may be null). Always true.
bool SetLogCallback(NelvoLogCallback hook, nelvo::Logger* fallbackLogger);

NelvoLogCallback GetLogCallback();
nelvo::Logger* GetFallbackLogger();

namespace nelvo {

// Formats the message and hands it to the hook as one "%s" argument (the hook
// takes "...", so a va_list cannot be passed on). False when no hook is set.
bool LogThroughHookV(int level, const char* component, const char* subComponent,
                     const char* contextA, const char* contextB, const char* format, va_list args)
    NELVO_PRINTF(6, 0);

// How utility code logs: through its own logger when it was given one (empty
// component, its class name as sub-component), else through the hook (component
// "NelvoUtils", its class name, empty contexts), else through the fallback
// logger as through its own; with none of them the message is dropped.
void UtilityLog(Logger* own, int level, const char* className, const char* format, ...)
    NELVO_PRINTF(4, 5);
void UtilityLogV(Logger* own, int level, const char* className, const char* format, va_list args)
    NELVO_PRINTF(4, 0);

}  // namespace nelvo
