#include "platform/os_version.h"

#include <cctype>
#include <mutex>
#include <string>

#include "platform/host_root.h"
#include "platform/key_value_file.h"

namespace platform {
namespace {

std::mutex g_mutex;
bool g_overridden = false;
std::optional<OsVersion> g_override;

// Each dot-separated part reads its leading digits; a later part without
// digits is 0. A value that does not start with a number ("rolling") names no
// release: it reads as no version, which the checks let pass, not as 0.0.0,
// which every minimum would refuse.
std::optional<OsVersion> ParseVersion(const std::string& text) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())))
    return std::nullopt;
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
  std::optional<std::string> value = ReadKeyValue(UnderRoot("/etc/os-release"), "VERSION_ID");
  if (!value)
    return std::nullopt;
  return ParseVersion(*value);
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
