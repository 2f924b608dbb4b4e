#include "signin/foundation/library_ingest.h"

#include <mutex>

namespace talvo::kvl::internal {
namespace {

std::mutex g_mutex;
LibraryIngestHooks g_hooks;

LibraryIngestHooks Hooks() {
  std::lock_guard lock(g_mutex);
  return g_hooks;
}

}  // namespace

void SetLibraryIngestHooksForTesting(const LibraryIngestHooks& hooks) {
  std::lock_guard lock(g_mutex);
  g_hooks = hooks;
}

void StartLibraryIngest() {
  if (auto start = Hooks().start)
    start();
}

void ShutdownLibraryIngest() {
  if (auto shutdown = Hooks().shutdown)
    shutdown();
}

void SetIngestUserProfile(const APIStatusResult<GetKvlProfileResult>& profile) {
  if (auto setUserProfile = Hooks().setUserProfile)
    setUserProfile(profile);
}

}  // namespace talvo::kvl::internal
