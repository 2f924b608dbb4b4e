/*
 * Brings the escapes of both addresses to one spelling and then tests plain equality, so the order
 * of the arguments makes no difference.
 */
#include "platform/web_view/load_address.h"

#include <cctype>

namespace platform::web {

namespace {

std::string WithUpperCaseEscapes(const std::string& address) {
  std::string spelled = address;
  // The bound leaves room for two digits after "%", so a trailing "%" or "%3" stays as it is.
  for (size_t at = 0; at + 2 < spelled.size(); ++at) {
    if (spelled[at] != '%' || !std::isxdigit(static_cast<unsigned char>(spelled[at + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(spelled[at + 2])))
      continue;
    for (size_t digit = at + 1; digit <= at + 2; ++digit)
      spelled[digit] = static_cast<char>(std::toupper(static_cast<unsigned char>(spelled[digit])));
    at += 2;
  }
  return spelled;
}

}  // namespace

bool IsSameLoadAddress(const std::string& asked, const std::string& reported) {
  return WithUpperCaseEscapes(asked) == WithUpperCaseEscapes(reported);
}

}  // namespace platform::web
