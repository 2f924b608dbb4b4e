/*
 * Reports the processor name and whether the process runs translated, both replaceable by tests.
 * The mutex guards the name and its flag as a pair, while the translated mark is a lone atomic.
 */
#include "platform/machine.h"

#include <sys/utsname.h>

#include <atomic>
#include <mutex>

namespace platform {
namespace {

std::mutex g_mutex;
// Kept apart from g_name because an override may itself hold no value: that plays a failing uname,
// not a missing override.
bool g_nameOverridden = false;
std::optional<std::string> g_name;
std::atomic<bool> g_translated{false};

}  // namespace

std::optional<std::string> MachineName() {
  {
    std::lock_guard lock(g_mutex);
    if (g_nameOverridden)
      return g_name;
  }
  struct utsname info;
  if (uname(&info) != 0)
    return std::nullopt;
  return std::string(info.machine);
}

bool ProcessRunsTranslated() {
  return g_translated.load();
}

void SetMachineNameForTesting(std::optional<std::string> name) {
  std::lock_guard lock(g_mutex);
  g_nameOverridden = true;
  g_name = std::move(name);
}

void ClearMachineNameOverride() {
  std::lock_guard lock(g_mutex);
  g_nameOverridden = false;
  g_name.reset();
}

void SetProcessTranslatedForTesting(bool translated) {
  g_translated.store(translated);
}

}  // namespace platform
