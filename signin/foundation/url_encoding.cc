#include "signin/foundation/url_encoding.h"

#include <string_view>

#include "platform/text.h"

namespace talvo::kvl::internal {
namespace {

// Classified by hand rather than with <cctype>, whose answers for bytes of
// 128 and above follow the process locale.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void Encode(std::string_view input, std::string& out) {
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0)
      break;
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      platform::AppendHexByte(out, c);
    }
  }
}

}  // namespace

bool UrlEncode(const char* input, std::string& out) {
  if (input != nullptr)
    Encode(input, out);
  return true;
}

bool PercentEncode(const std::string& input, std::string& out) {
  Encode(input, out);
  return true;
}

}  // namespace talvo::kvl::internal
