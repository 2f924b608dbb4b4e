/*
 * Decides whether a log message carries a secret and, if so, swaps the whole text for a fixed one.
 * RedactLogMessage looks for web tokens first, then for a secret's name with a value, then asks
 * platform::SecretValueSpans; the order only settles which replacement is written when several
 * would match. A message with no hit stays untouched.
 */
#include "signin/foundation/log_redaction.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/secret_text.h"

namespace talvo::kvl::internal {
namespace {

constexpr char kTokenSkipped[] = "Found access/device token. Log skipped.";
constexpr char kSkipped[] = "Log skipped.";

// Keep these in lower case: EqualNoCase lowers only the text it compares them with.
constexpr std::string_view kSecretNames[] = {
    "password",     "passwd",        "secret",       "client_secret", "token",
    "access_token", "refresh_token", "device_token", "authorization", "bearer",
};

bool IsBase64UrlChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// "eyJ" (the encoding of '{"') starting a run, then a dot and a run, then a
// dot: the header and payload of a signed web token.
bool HasWebTokenShape(const std::string& text) {
  // In "eyJa.b.c" the runs "eyJa" and "b" each end in a dot, so dots reaches 2; what follows is
  // not checked. A start that fails moves on to the next "eyJ".
  for (size_t at = text.find("eyJ"); at != std::string::npos; at = text.find("eyJ", at + 1)) {
    size_t i = at;
    int dots = 0;
    while (i < text.size() && dots < 2) {
      size_t runStart = i;
      while (i < text.size() && IsBase64UrlChar(text[i]))
        ++i;
      if (i == runStart || i >= text.size() || text[i] != '.')
        break;
      ++dots;
      ++i;
    }
    if (dots == 2)
      return true;
  }
  return false;
}

bool EqualNoCase(std::string_view text, size_t at, std::string_view word) {
  if (at + word.size() > text.size())
    return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(text[at + k])) != word[k])
      return false;
  }
  return true;
}

// A secret's name standing as a word ("_" may join it to another, as in
// access_token) with a value after it.
bool NamesSecretWithValue(const std::string& text) {
  for (size_t at = 0; at < text.size(); ++at) {
    // A letter or digit before the name rules it out, so "mytoken=x" does not match; "_" does not,
    // so "my_token=x" does.
    if (at > 0 && IsWordChar(text[at - 1]))
      continue;
    for (std::string_view name : kSecretNames) {
      if (!EqualNoCase(text, at, name))
        continue;
      size_t i = at + name.size();
      // Nothing follows the name, so "parsing device token" is kept.
      if (i >= text.size())
        continue;
      if (text[i] == '=' || text[i] == ':')
        return true;
      if (text[i] != ' ' && text[i] != '\t')
        continue;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
      if (i < text.size())
        return true;
    }
  }
  return false;
}

}  // namespace

bool RedactLogMessage(std::string& text) {
  // Looser than the shape test: other text may stand between the two parts, as in "eyJa b .eyJc".
  const size_t first = text.find("eyJ");
  if ((first != std::string::npos && text.find(".eyJ", first) != std::string::npos) ||
      HasWebTokenShape(text)) {
    text = kTokenSkipped;
    return true;
  }
  if (NamesSecretWithValue(text) || !platform::SecretValueSpans(text).empty()) {
    text = kSkipped;
    return true;
  }
  return false;
}

}  // namespace talvo::kvl::internal
