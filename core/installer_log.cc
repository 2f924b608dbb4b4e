/*
 * Passes printf-style installer messages to the shared log hook as a va_list; the two functions
 * differ only in the tag.
 */
#include "core/installer_log.h"

#include <cstdarg>

#include "nelvoutils/nelvo_log.h"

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
  // Must follow the call, which still reads the arguments.
  va_end(args);
}
