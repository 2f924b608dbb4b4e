/*
 * Works out the locale for messages and the language list derived from it. The environment is
 * asked first, and the system files are read only when it gives nothing. Nothing is cached, so a
 * change to either shows at the next call. The language list starts from the shortened locale, not
 * from the raw value.
 */
#include "platform/locale.h"

#include <algorithm>
#include <cstdlib>

#include "platform/host_root.h"
#include "platform/key_value_file.h"

namespace platform {
namespace {

// The order is the precedence, for the environment and for the locale files alike.
const char* const kMessageVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The first of the message variables a locale file sets.
std::string FromLocaleFile(const std::string& path) {
  for (const char* name : kMessageVariables) {
    std::string value = ReadKeyValue(path, name).value_or("");
    if (!value.empty())
      return value;
  }
  return "";
}

std::string RawLocale() {
  for (const char* name : kMessageVariables) {
    std::string value = Environment(name);
    if (!value.empty())
      return value;
  }
  // The first file that sets one of the variables wins outright, even if the second sets one of
  // higher precedence.
  for (const char* file : {"/etc/default/locale", "/etc/locale.conf"}) {
    std::string value = FromLocaleFile(UnderRoot(file));
    if (!value.empty())
      return value;
  }
  return "C";
}

}  // namespace

std::string CurrentLocaleIdentifier() {
  std::string locale = RawLocale();
  return locale.substr(0, locale.find_first_of(".@"));
}

std::vector<std::string> PreferredLanguages() {
  const std::string locale = CurrentLocaleIdentifier();
  const bool plain = locale == "C" || locale == "POSIX";
  std::vector<std::string> languages;
  auto add = [&languages](const std::string& language) {
    if (!language.empty() &&
        std::find(languages.begin(), languages.end(), language) == languages.end()) {
      languages.push_back(language);
    }
  };
  if (!plain) {
    const std::string list = Environment("LANGUAGE");
    size_t start = 0;
    // The last entry has no colon after it, so the end of the list stands in for one.
    // "sk:cs_CZ::pt" (12 characters) is cut at starts 0, 3, 9 and 10; the piece at 9 is empty and
    // dropped, and start 13 ends the loop.
    while (start <= list.size()) {
      size_t colon = list.find(':', start);
      if (colon == std::string::npos)
        colon = list.size();
      add(list.substr(start, colon - start));
      start = colon + 1;
    }
    add(locale);
    // Without an underscore this is the whole locale again ("eo"), which `add` drops as a repeat.
    add(locale.substr(0, locale.find('_')));
  }
  return languages;
}

}  // namespace platform
