#include "nelvoutils/log_message_filter.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "nelvoutils/string_utils.h"
#include "platform/secret_text.h"

namespace nelvo {
namespace {

constexpr const char* kMask = "****";

// The message and a lower-case copy of it, kept in step so that searches
// ignore case and replacements land in both.
class Masker {
 public:
  explicit Masker(std::string& message)
      : message_(message), lower_(StringUtils::ToLower(message)) {}

  size_t find(const std::string& lowerText, size_t from) const {
    return lower_.find(lowerText, from);
  }
  char at(size_t position) const { return position < lower_.size() ? lower_[position] : '\0'; }
  size_t size() const { return lower_.size(); }
  std::string lowerText(size_t start, size_t end) const {
    return lower_.substr(start, end - start);
  }

  // Masks [start, end) when it is not empty; the position after the mask.
  size_t mask(size_t start, size_t end) {
    if (end <= start)
      return end;
    message_.replace(start, end - start, kMask);
    lower_.replace(start, end - start, kMask);
    return start + std::strlen(kMask);
  }

  size_t skipSpaces(size_t position) const {
    while (position < size() && (at(position) == ' ' || at(position) == '\t'))
      ++position;
    return position;
  }

  // A quote, or a quote escaped with a backslash (JSON inside a JSON text);
  // the length of what was found, 0 for none.
  size_t quoteAt(size_t position) const {
    if (at(position) == '"')
      return 1;
    if (at(position) == '\\' && at(position + 1) == '"')
      return 2;
    return 0;
  }

 private:
  std::string& message_;
  std::string lower_;
};

void MaskElements(Masker& text, const std::string& key) {
  const std::string open = "<" + key + ">";
  const std::string close = "</" + key + ">";
  for (size_t from = 0;;) {
    const size_t opening = text.find(open, from);
    if (opening == std::string::npos)
      return;
    const size_t start = opening + open.size();
    const size_t closing = text.find(close, start);
    if (closing == std::string::npos)
      return;
    from = text.mask(start, closing) + close.size();
  }
}

// The end of a quoted value starting at `start` (after its opening quote of
// `quoteLength` characters); npos when it does not end.
size_t QuotedValueEnd(const Masker& text, size_t start, size_t quoteLength) {
  for (size_t at = start; at < text.size(); ++at) {
    if (quoteLength == 2 && text.quoteAt(at) == 2)
      return at;
    if (quoteLength == 1) {
      if (text.at(at) == '\\') {
        ++at;  // an escaped character
        continue;
      }
      if (text.at(at) == '"')
        return at;
    }
  }
  return std::string::npos;
}

bool EndsBareValue(char c) {
  return c == '\0' || c == ',' || c == ';' || c == '&' || c == '}' || c == ']' || c == '\\' ||
         c == '"' || std::isspace(static_cast<unsigned char>(c));
}

size_t BareValueEnd(const Masker& text, size_t start) {
  size_t end = start;
  while (!EndsBareValue(text.at(end)))
    ++end;
  return end;
}

void MaskMembers(Masker& text, const std::string& key) {
  const std::string name = "\"" + key;
  for (size_t from = 0;;) {
    const size_t found = text.find(name, from);
    if (found == std::string::npos)
      return;
    from = found + name.size();
    // The name's closing quote, plain or escaped like its opening one.
    const size_t quote = (found > 0 && text.at(found - 1) == '\\') ? 2 : 1;
    if (text.quoteAt(from) != quote)
      continue;
    size_t at = text.skipSpaces(from + quote);
    if (text.at(at) != ':')
      continue;
    at = text.skipSpaces(at + 1);
    if (const size_t valueQuote = text.quoteAt(at); valueQuote > 0) {
      const size_t start = at + valueQuote;
      const size_t end = QuotedValueEnd(text, start, valueQuote);
      if (end == std::string::npos)
        return;
      from = text.mask(start, end);
      continue;
    }
    if (text.at(at) == '{' || text.at(at) == '[')
      continue;  // an object or list: its own members are looked at one by one
    const size_t end = BareValueEnd(text, at);
    if (text.lowerText(at, end) != "null")
      from = text.mask(at, end);
  }
}

// "Authorization" (also "Proxy-Authorization"), then ":" or "=" and perhaps
// quotes: the value after its scheme word, if it has one.
void MaskAuthorizationValues(Masker& text) {
  const std::string word = "authorization";
  for (size_t from = 0;;) {
    const size_t found = text.find(word, from);
    if (found == std::string::npos)
      return;
    size_t at = found + word.size();
    from = at;
    at = text.skipSpaces(at + text.quoteAt(at));
    if (text.at(at) != ':' && text.at(at) != '=')
      continue;
    at = text.skipSpaces(at + 1);
    at += text.quoteAt(at);
    size_t scheme = at;
    while (std::isalpha(static_cast<unsigned char>(text.at(scheme))) || text.at(scheme) == '-')
      ++scheme;
    if (scheme > at && text.at(scheme) == ' ') {
      const size_t credentials = text.skipSpaces(scheme);
      if (!EndsBareValue(text.at(credentials)))
        at = credentials;
    }
    from = text.mask(at, BareValueEnd(text, at));
  }
}

// "Bearer" as a word, then blanks and the token.
void MaskBearerTokens(Masker& text) {
  const std::string word = "bearer";
  for (size_t from = 0;;) {
    const size_t found = text.find(word, from);
    if (found == std::string::npos)
      return;
    from = found + word.size();
    if (found > 0 && std::isalpha(static_cast<unsigned char>(text.at(found - 1))))
      continue;
    if (text.at(from) != ' ' && text.at(from) != '\t')
      continue;
    const size_t start = text.skipSpaces(from);
    from = text.mask(start, BareValueEnd(text, start));
  }
}

// A password named in prose, as a word followed by blanks, perhaps "is" or "was", and a value:
// the value ("the password is hunter2", "password 'a b'"). The sign-in library's filter drops
// such a line; here the value alone goes, so a line that only mentions a password loses a word.
void MaskPasswordProse(Masker& text) {
  for (const std::string word : {"password", "passwd", "passphrase"}) {
    for (size_t from = 0;;) {
      const size_t found = text.find(word, from);
      if (found == std::string::npos)
        break;
      from = found + word.size();
      if (found > 0 && std::isalnum(static_cast<unsigned char>(text.at(found - 1))))
        continue;
      if (text.at(from) != ' ' && text.at(from) != '\t')
        continue;
      size_t at = text.skipSpaces(from);
      for (const std::string link : {"is", "was"}) {
        const size_t after = at + link.size();
        if (text.lowerText(at, after) == link &&
            (text.at(after) == ' ' || text.at(after) == '\t')) {
          at = text.skipSpaces(after);
          break;
        }
      }
      size_t end = BareValueEnd(text, at);
      if (const char quote = text.at(at); quote == '"' || quote == '\'') {
        end = at + 1;
        while (end < text.size() && text.at(end) != quote)
          ++end;
        end = std::min(end + 1, text.size());
      }
      if (text.lowerText(at, end) != kMask)
        from = text.mask(at, end);
    }
  }
}

}  // namespace

std::vector<std::string> DefaultCredentialKeys() {
  return {"proxyusername",  "proxy-user",    "proxyuser", "user",     "username",
          "proxy-password", "proxypassword", "password",  "proxypass"};
}

bool CarriesToken(const std::string& message) {
  const size_t first = message.find("eyJ");
  return first != std::string::npos && message.find(".eyJ", first) != std::string::npos;
}

void MaskCredentials(std::string& message, const std::vector<std::string>& keys) {
  // Values of secrets by name and form (tokens, secrets, passwords, codes, cookies, a URL's
  // user information), last first so the earlier places stay where they are.
  const auto spans = platform::SecretValueSpans(message);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it)
    message.replace(it->first, it->second - it->first, kMask);
  Masker text(message);
  for (const std::string& key : keys) {
    const std::string lowerKey = StringUtils::ToLower(key);
    MaskElements(text, lowerKey);
    MaskMembers(text, lowerKey);
  }
  MaskAuthorizationValues(text);
  MaskBearerTokens(text);
  MaskPasswordProse(text);
}

}  // namespace nelvo
