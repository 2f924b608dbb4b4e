#pragma once

#include <sys/time.h>

#include <string>

namespace talvo::kvl::internal {

// True with the variable's value when it is set (also to an empty text).
bool GetEnvironmentVariable(const std::string& name, std::string& value);

// The current time in seconds and microseconds; 0 on success.
int GetTimeOfDay(struct timeval& time);

// The current local time as "2021-03-04 05-06-07-089" (milliseconds last),
// written whatever locale the process has chosen. Always true.
bool GetTimeStampText(std::string& text);

}  // namespace talvo::kvl::internal
