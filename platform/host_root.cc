/*
 * Keeps the process-wide system root behind a mutex and prefixes absolute paths with it.
 */
#include "platform/host_root.h"

#include <mutex>

namespace platform {
namespace {

std::mutex g_mutex;
std::string g_root = "/";

}  // namespace

std::string Root() {
  std::lock_guard lock(g_mutex);
  return g_root;
}

std::string UnderRoot(std::string_view absolute) {
  std::string root = Root();
  if (root == "/")
    return std::string(absolute);
  // Trailing slashes go because the absolute path brings its own: "/tmp/r/" and "/proc" give
  // "/tmp/r/proc".
  while (!root.empty() && root.back() == '/')
    root.pop_back();
  return root + std::string(absolute);
}

void SetRootForTesting(std::string root) {
  std::lock_guard lock(g_mutex);
  g_root = root.empty() ? "/" : std::move(root);
}

}  // namespace platform
