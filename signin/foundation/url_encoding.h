#pragma once

#include <string>

namespace talvo::kvl::internal {

// Percent-encoding of form bodies and query strings. ASCII letters and digits
// and "-", ".", "_", "~" are kept, a blank becomes "+", every other byte "%"
// and two lower-case hexadecimal digits (bytes of 128 and above always, whatever
// the locale). Both stop at the first NUL byte and append to `out`, which they
// never clear; both return true.
bool UrlEncode(const char* input, std::string& out);
bool PercentEncode(const std::string& input, std::string& out);

}  // namespace talvo::kvl::internal
