/*
 * Turns a time into local calendar fields and writes such fields as text that does not depend on
 * the process's locale.
 */
#include "platform/local_time.h"

#include <locale.h>

namespace platform {
namespace {

// Made once and kept for the life of the process.
locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

bool ToLocalTime(time_t seconds, struct tm& fields) {
  tzset();
  return localtime_r(&seconds, &fields) != nullptr;
}

std::string FormatTimeC(const char* pattern, const struct tm& fields) {
  char buffer[256];
  const locale_t locale = CLocale();
  if (locale == static_cast<locale_t>(0))
    return {};
  // strftime_l returns 0 when the text and its terminator do not fit in the buffer, so an overlong
  // result comes back empty, not cut short.
  const size_t length = strftime_l(buffer, sizeof buffer, pattern, &fields, locale);
  return std::string(buffer, length);
}

}  // namespace platform
