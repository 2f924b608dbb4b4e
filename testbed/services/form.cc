/*
 * Reads and writes form and query text and escapes text for HTML. DecodeForm splits the text first
 * and unescapes each part afterwards, giving ordered pairs that FormValue and HasFormField search
 * from the front. FormEncode is the counterpart used for building URLs.
 */
#include "testbed/services/form.h"

#include <algorithm>

#include "platform/text.h"

namespace testbed {
namespace {

std::optional<std::string> Unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the input is scanned, so a "%2B" that decodes to "+" stays a plus and does not become a
    // blank.
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      // -1 stands for a digit past the end as well as for a wrong one, so "%4" at the end is
      // refused. "%41" gives 4 * 16 + 1 = 65, the letter A.
      const int high = i + 1 < text.size() ? platform::HexDigitValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? platform::HexDigitValue(text[i + 2]) : -1;
      if (high < 0 || low < 0)
        return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<FormFields> DecodeForm(const std::string& text) {
  FormFields fields;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos)
      end = text.size();
    const std::string pair = text.substr(start, end - start);
    // Empty pairs are skipped: "a=1&&b" gives a with "1" and b with "". In "a=b=c" the value is
    // "b=c".
    if (!pair.empty()) {
      const size_t equals = pair.find('=');
      auto name = Unescape(pair.substr(0, equals));
      auto value = Unescape(equals == std::string::npos ? "" : pair.substr(equals + 1));
      if (!name || !value)
        return std::nullopt;
      fields.emplace_back(std::move(*name), std::move(*value));
    }
    start = end + 1;
  }
  return fields;
}

// A missing field and an empty one look the same here; HasFormField tells them apart.
std::string FormValue(const FormFields& fields, const std::string& name) {
  for (const auto& [key, value] : fields)
    if (key == name)
      return value;
  return "";
}

bool HasFormField(const FormFields& fields, const std::string& name) {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
}

std::string FormEncode(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // Unsigned, so that bytes above 127 compare and escape as their real value. A blank becomes an
    // escape rather than "+".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out.push_back(c);
    } else {
      platform::AppendPercentEscape(out, byte);
    }
  }
  return out;
}

std::string AddQueryParameter(const std::string& url, const std::string& name,
                              const std::string& value) {
  // The parameter has to go before the fragment: "/cb?x=1#top" with code "A" becomes
  // "/cb?x=1&code=A#top". Without a "#", npos makes `base` the whole URL.
  const size_t fragment = url.find('#');
  const std::string base = url.substr(0, fragment);
  const char separator = base.find('?') == std::string::npos ? '?' : '&';
  std::string out = base + separator + FormEncode(name) + "=" + FormEncode(value);
  if (fragment != std::string::npos)
    out += url.substr(fragment);
  return out;
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace testbed
