/*
 * Turns a level number into its upper-case name; a number between the named steps, such as 35,
 * gives "ALL" rather than the nearest name.
 */
#include "nelvoutils/log_levels.h"

namespace nelvo {

const char* LogLevelName(int level) {
  switch (level) {
    case kLogTrace:
      return "TRACE";
    case kLogDebug:
      return "DEBUG";
    case kLogInfo:
      return "INFO";
    case kLogWarn:
      return "WARN";
    case kLogError:
      return "ERROR";
    case kLogFatal:
      return "FATAL";
    case kLogNone:
      return "NONE";
    default:
      return "ALL";
  }
}

}  // namespace nelvo
