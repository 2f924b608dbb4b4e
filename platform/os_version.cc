#include "platform/os_version.h"

#include <cctype>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/host_root.h"

namespace platform {
namespace {

std::mutex g_mutex;
bool g_overridden = false;
std::optional<OsVersion> g_override;

std::string Unquote(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Each dot-separated part reads its leading digits; a part without digits is 0.
OsVersion ParseVersion(const std::string& text) {
  int64_t parts[3] = {0, 0, 0};
  size_t index = 0;
  size_t pos = 0;
  while (index < 3 && pos <= text.size()) {
    size_t dot = text.find('.', pos);
    std::string part = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    int64_t value = 0;
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c)))
        break;
      if (value > (INT64_MAX - 9) / 10)
        break;
      value = value * 10 + (c - '0');
    }
    parts[index++] = value;
    if (dot == std::string::npos)
      break;
    pos = dot + 1;
  }
  return OsVersion{parts[0], parts[1], parts[2]};
}

}  // namespace

std::optional<OsVersion> OperatingSystemVersion() {
  {
    std::lock_guard lock(g_mutex);
    if (g_overridden)
      return g_override;
  }
  std::ifstream in(UnderRoot("/etc/os-release"));
  std::string line;
  while (std::getline(in, line)) {
    static constexpr std::string_view kKey = "VERSION_ID=";
    if (line.compare(0, kKey.size(), kKey) != 0)
      continue;
    std::string value = Unquote(line.substr(kKey.size()));
    if (value.empty())
      return std::nullopt;
    return ParseVersion(value);
  }
  return std::nullopt;
}

void SetOperatingSystemVersionForTesting(std::optional<OsVersion> version) {
  std::lock_guard lock(g_mutex);
  g_overridden = true;
  g_override = version;
}

void ClearOperatingSystemVersionOverride() {
  std::lock_guard lock(g_mutex);
  g_overridden = false;
  g_override.reset();
}

}  // namespace platform
