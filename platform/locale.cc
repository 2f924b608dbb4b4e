#include "platform/locale.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "platform/host_root.h"

namespace platform {
namespace {

const char* const kMessageVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string Unquote(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// The first of the message variables a locale file sets.
std::string FromLocaleFile(const std::string& path) {
  std::ifstream in(path);
  std::string values[3];
  std::string line;
  while (std::getline(in, line)) {
    for (size_t i = 0; i < 3; ++i) {
      const std::string key = std::string(kMessageVariables[i]) + "=";
      if (line.compare(0, key.size(), key) == 0 && values[i].empty())
        values[i] = Unquote(line.substr(key.size()));
    }
  }
  for (const std::string& value : values) {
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
    while (start <= list.size()) {
      size_t colon = list.find(':', start);
      if (colon == std::string::npos)
        colon = list.size();
      add(list.substr(start, colon - start));
      start = colon + 1;
    }
    add(locale);
    add(locale.substr(0, locale.find('_')));
  }
  return languages;
}

}  // namespace platform
