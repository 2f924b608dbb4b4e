/*
 * Keeps the command in one process-wide vector guarded by a mutex; the getter returns a copy, so
 * callers hold nothing that needs the lock.
 */
#include "platform/system_monitor.h"

#include <mutex>

namespace platform {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_command;

}  // namespace

std::vector<std::string> SystemMonitorCommand() {
  std::lock_guard lock(g_mutex);
  if (g_command.empty())
    return {"/usr/bin/gnome-system-monitor"};
  return g_command;
}

void SetSystemMonitorCommand(std::vector<std::string> argv) {
  std::lock_guard lock(g_mutex);
  g_command = std::move(argv);
}

}  // namespace platform
