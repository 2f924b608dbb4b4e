#include "platform/opener.h"

#include <mutex>

namespace platform {
namespace {

std::mutex g_mutex;
std::string g_opener;

}  // namespace

std::string OpenerProgram() {
  std::lock_guard lock(g_mutex);
  return g_opener.empty() ? "/usr/bin/xdg-open" : g_opener;
}

void SetOpenerProgram(std::string path) {
  std::lock_guard lock(g_mutex);
  g_opener = std::move(path);
}

}  // namespace platform
