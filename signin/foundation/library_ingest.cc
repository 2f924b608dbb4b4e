/*
 * Forwards the library's analytics calls: starting and stopping go to KvlIngestManager's static
 * functions, profile updates to the KvlIngestConfig instance.
 */
#include "signin/foundation/library_ingest.h"

#include "signin/foundation/kvl_ingest_config.h"
#include "signin/foundation/kvl_ingest_manager.h"

namespace talvo::kvl::internal {

void StartLibraryIngest() {
  KvlIngestManager::StartIngest();
}

void ShutdownLibraryIngest() {
  KvlIngestManager::Shutdown();
}

void SetIngestUserProfile(const APIStatusResult<GetKvlProfileResult>& profile) {
  KvlIngestConfig::GetInstance()->UpdateFromProfile(profile);
}

}  // namespace talvo::kvl::internal
