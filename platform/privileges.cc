/*
 * Treats effective uid 0 as administrator, unless a process-wide atomic flag, set by tests, hides
 * it.
 */
#include "platform/privileges.h"

#include <unistd.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<bool> g_plain_user{false};

}  // namespace

bool IsAdministrator() {
  return geteuid() == 0 && !g_plain_user.load();
}

void SetPlainUserForTesting(bool plain) {
  g_plain_user.store(plain);
}

}  // namespace platform
