#pragma once

namespace nelvo {

// A message is written when its level is at least the target's level.
enum LogLevel : int {
  kLogTrace = 10,
  kLogDebug = 20,
  kLogInfo = 30,
  kLogWarn = 40,
  kLogError = 50,
  kLogFatal = 60,
  kLogNone = 70,
};

// "TRACE" ... "NONE"; "ALL" for any other value.
const char* LogLevelName(int level);

}  // namespace nelvo
