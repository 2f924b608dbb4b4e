#pragma once

#include <ctime>
#include <string>

namespace platform {

// Local calendar fields of `seconds` (localtime_r, after re-reading the time
// zone so that a changed zone counts); false when they cannot be had.
bool ToLocalTime(time_t seconds, struct tm& fields);

// `fields` written with a strftime `pattern` in the C locale, whatever locale
// the process has chosen (the window toolkit sets one); at most 255
// characters.
std::string FormatTimeC(const char* pattern, const struct tm& fields);

}  // namespace platform
