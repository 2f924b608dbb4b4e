/*
 * Puts a process-wide prefix before names; it is copied under the lock, so changing it later
 * leaves names already made as they were.
 */
#include "platform/machine_names.h"

#include <mutex>

namespace platform {
namespace {

std::mutex g_mutex;
std::string g_prefix;

}  // namespace

std::string MachineWidePrefix() {
  std::lock_guard lock(g_mutex);
  return g_prefix;
}

std::string MachineWideName(std::string_view name) {
  return MachineWidePrefix() + std::string(name);
}

void SetMachineWidePrefixForTesting(std::string prefix) {
  std::lock_guard lock(g_mutex);
  g_prefix = std::move(prefix);
}

}  // namespace platform
