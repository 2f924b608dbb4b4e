/*
 * Scans a settings file from the top and stops at the first matching line, so later duplicates are
 * ignored; a file that cannot be opened yields no lines.
 */
#include "platform/key_value_file.h"

#include <fstream>

namespace platform {

std::optional<std::string> ReadKeyValue(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The '=' check keeps NAME from matching NAMES=x.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
        line[key.size()] != '=') {
      continue;
    }
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace platform
