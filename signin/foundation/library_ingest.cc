#include "signin/foundation/library_ingest.h"

#include <mutex>

#include "signin/foundation/kvl_ingest_config.h"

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
  KvlIngestConfig::GetInstance()->UpdateFromProfile(profile);
}

}  // namespace talvo::kvl::internal
