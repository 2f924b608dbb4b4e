#include "platform/secret_text.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/text.h"

namespace platform {
namespace {

using Span = std::pair<size_t, size_t>;

constexpr std::string_view kSecretEndings[] = {"token",      "secret", "password", "passwd",
                                               "passphrase", "apikey", "cookie",   "cookies"};
constexpr std::string_view kCodeOwners[] = {"auth",         "authorization", "device", "user",
                                            "verification", "activation",    "grant"};

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// The name's words, lower case: split at punctuation and where a lower-case letter or digit is
// followed by an upper-case one.
std::vector<std::string> Words(std::string_view name) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      if (!words.back().empty())
        words.emplace_back();
      continue;
    }
    if (i > 0 && std::isupper(static_cast<unsigned char>(c)) &&
        (std::islower(static_cast<unsigned char>(name[i - 1])) ||
         std::isdigit(static_cast<unsigned char>(name[i - 1]))) &&
        !words.back().empty())
      words.emplace_back();
    words.back() += Lower(c);
  }
  if (words.back().empty())
    words.pop_back();
  return words;
}

bool EndsWith(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

// A value ends at the first of these (or a blank or the end).
bool EndsValue(char c) {
  return c == '&' || c == ';' || c == ',' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '#' || c == '\\' || c == '}' || c == ']' || c == ')' ||
         std::isspace(static_cast<unsigned char>(c));
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::vector<Span> Run() {
    ScanUserInfo();
    for (size_t at = 0; at < text_.size();) {
      if (!IsNameChar(text_[at])) {
        ++at;
        continue;
      }
      size_t end = at;
      while (end < text_.size() && IsNameChar(text_[end]))
        ++end;
      const std::string_view name = text_.substr(at, end - at);
      if (IsSecretName(name))
        ValueAfterName(at, end, name);
      at = end;
    }
    std::sort(spans_.begin(), spans_.end());
    std::vector<Span> merged;
    for (const Span& span : spans_) {
      if (!merged.empty() && span.first <= merged.back().second)
        merged.back().second = std::max(merged.back().second, span.second);
      else
        merged.push_back(span);
    }
    return merged;
  }

 private:
  char At(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  size_t SkipBlanks(size_t i) const {
    while (i < text_.size() && IsBlank(text_[i]))
      ++i;
    return i;
  }

  // A quote at i, plain or escaped (JSON inside a JSON string): its length, 0 for none.
  size_t QuoteAt(size_t i) const {
    if (At(i) == '"' || At(i) == '\'')
      return 1;
    if (At(i) == '\\' && At(i + 1) == '"')
      return 2;
    return 0;
  }

  void Add(size_t start, size_t end) {
    if (end > start)
      spans_.emplace_back(start, end);
  }

  size_t BareEnd(size_t i) const {
    while (i < text_.size() && !EndsValue(text_[i]))
      ++i;
    return i;
  }

  // A quoted value starting at i (after its quote of `quote` characters); its end, or npos.
  size_t QuotedEnd(size_t i, size_t quote, char quoteChar) const {
    for (; i < text_.size(); ++i) {
      if (quote == 2) {
        if (At(i) == '\\' && At(i + 1) == '"')
          return i;
        continue;
      }
      if (text_[i] == '\\') {
        ++i;
        continue;
      }
      if (text_[i] == quoteChar)
        return i;
    }
    return std::string_view::npos;
  }

  // A value starting at i: quoted (to its closing quote) or bare.
  void ValueAt(size_t i) {
    if (const size_t quote = QuoteAt(i); quote > 0) {
      const size_t start = i + quote;
      const size_t end = QuotedEnd(start, quote, text_[i] == '\\' ? '"' : text_[i]);
      Add(start, end == std::string_view::npos ? text_.size() : end);
      return;
    }
    if (At(i) == '{' || At(i) == '[')
      return;  // an object or a list: its members are names of their own
    const size_t end = BareEnd(i);
    if (EqualsIgnoringAsciiCase(text_.substr(i, end - i), "null"))
      return;
    Add(i, end);
  }

  void ValueAfterName(size_t start, size_t end, std::string_view name) {
    // A JSON member: "name" : value (the quotes may be escaped).
    const size_t before = start > 0 ? QuoteAt(start - 1) : 0;
    const bool escapedBefore = start >= 2 && text_[start - 2] == '\\' && text_[start - 1] == '"';
    if (before > 0 || escapedBefore) {
      const size_t quote = QuoteAt(end);
      if (quote > 0) {
        const size_t colon = SkipBlanks(end + quote);
        if (At(colon) == ':') {
          ValueAt(SkipBlanks(colon + 1));
          return;
        }
      }
    }
    // An XML element: <name ...>text</name>.
    if (start > 0 && text_[start - 1] == '<' && (At(end) == '>' || IsBlank(At(end)))) {
      const size_t close = text_.find('>', end);
      if (close == std::string_view::npos || text_[close - 1] == '/')
        return;
      const std::string endTag = "</" + std::string(name);
      for (size_t at = close + 1; at + endTag.size() <= text_.size(); ++at) {
        if (EqualsIgnoringAsciiCase(text_.substr(at, endTag.size()), endTag)) {
          Add(close + 1, at);
          return;
        }
      }
      return;
    }
    const bool cookieHeader = Cookie(name);
    // name=value (a query or form parameter, or a plain field).
    if (At(end) == '=' && !cookieHeader) {
      ValueAt(end + 1);
      return;
    }
    // name: value (a header or a field; a camel-case name before a colon is a function's,
    // as in "GetAccessToken: invoked").
    if (At(end) == ':' && At(end + 1) != '/' && !CamelCase(name)) {
      const size_t value = SkipBlanks(end + 1);
      if (cookieHeader)
        CookieValues(value, EqualsIgnoringAsciiCase(name, "set-cookie"));
      else if (value > end + 1 || QuoteAt(value) > 0)
        ValueAt(value);
    }
  }

  static bool CamelCase(std::string_view name) {
    for (size_t i = 1; i < name.size(); ++i)
      if (std::islower(static_cast<unsigned char>(name[i - 1])) &&
          std::isupper(static_cast<unsigned char>(name[i])))
        return true;
    return false;
  }

  static bool Cookie(std::string_view name) {
    return EqualsIgnoringAsciiCase(name, "cookie") || EqualsIgnoringAsciiCase(name, "set-cookie");
  }

  // "a=1; b=2" to the end of the line: every value, or only the first (Set-Cookie, whose
  // further pairs are attributes).
  void CookieValues(size_t at, bool firstOnly) {
    const size_t line = std::min(text_.find_first_of("\r\n", at), text_.size());
    while (at < line) {
      const size_t pairEnd = std::min(text_.find(';', at), line);
      const size_t equals = text_.find('=', at);
      if (equals != std::string_view::npos && equals < pairEnd)
        Add(equals + 1, pairEnd);
      if (firstOnly)
        return;
      at = SkipBlanks(pairEnd + 1);
    }
  }

  // scheme://user:password@host: the user information.
  void ScanUserInfo() {
    for (size_t at = text_.find("://"); at != std::string_view::npos;
         at = text_.find("://", at + 3)) {
      const size_t start = at + 3;
      size_t end = start;
      while (end < text_.size() && text_[end] != '/' && text_[end] != '?' && text_[end] != '#' &&
             text_[end] != '"' && text_[end] != '\'' &&
             !std::isspace(static_cast<unsigned char>(text_[end])))
        ++end;
      const size_t atSign = text_.substr(start, end - start).rfind('@');
      if (atSign != std::string_view::npos)
        Add(start, start + atSign);
    }
  }

  std::string_view text_;
  std::vector<Span> spans_;
};

}  // namespace

bool IsSecretName(std::string_view name) {
  const std::vector<std::string> words = Words(name);
  if (words.empty())
    return false;
  for (const std::string& word : words)
    for (std::string_view ending : kSecretEndings)
      if (EndsWith(word, ending))
        return true;
  for (size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "api" && words[i + 1] == "key")
      return true;
  const std::string& last = words.back();
  if (last == "code")
    return words.size() == 1 || std::find(std::begin(kCodeOwners), std::end(kCodeOwners),
                                          words[words.size() - 2]) != std::end(kCodeOwners);
  for (std::string_view owner : kCodeOwners)
    if (last == std::string(owner) + "code")
      return true;
  return false;
}

std::vector<std::pair<size_t, size_t>> SecretValueSpans(std::string_view text) {
  return Scanner(text).Run();
}

std::string UrlForLog(std::string_view url) {
  url = url.substr(0, std::min(url.find_first_of("?#"), url.size()));
  const size_t scheme = url.find("://");
  const size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t authorityEnd = std::min(url.find('/', authority), url.size());
  const size_t at = url.substr(authority, authorityEnd - authority).rfind('@');
  if (at == std::string_view::npos)
    return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

}  // namespace platform
