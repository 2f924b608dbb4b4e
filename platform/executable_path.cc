#include "platform/executable_path.h"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace platform {
namespace {

std::mutex g_mutex;
std::string g_override;

}  // namespace

std::string ExecutablePath() {
  {
    std::lock_guard lock(g_mutex);
    if (!g_override.empty())
      return g_override;
  }
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0)
      return {};
    if (static_cast<size_t>(n) < buffer.size())
      return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

void SetExecutablePathForTesting(std::string path) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(path);
}

}  // namespace platform
