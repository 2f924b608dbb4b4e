#include "signin/transport/storage_event_adapter.h"

#include <gtest/gtest.h>

#include "signin/foundation/kvl_ingest_manager.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/transport/data_storage.h"
#include "signin/transport/testing/storage_test_support.h"

namespace talvo::kvl::internal {
namespace {

namespace kc = platform::keychain;

// The keychain storage's reports reach the library's analytics through the
// adapter: a failed read becomes a queued storage event, an item-not-found
// status none.
TEST(StorageEventAdapterTest, AFailedKeychainReadQueuesItsStorageEvent) {
  KvlLibContext::DetachInstance();
  testing::ScopedKeychain keychain;
  InstallStorageEventSink(CreateIngestStorageEventSink());
  KvlIngestManager::RunWithoutSenderForTesting();

  DataStorage storage;
  std::string data;
  EXPECT_EQ(storage.GetFromUserStorage("res", "Password", data, nullptr), 8);
  EXPECT_TRUE(KvlIngestManager::QueuedEventsForTesting().empty());

  ASSERT_EQ(storage.SaveToUserStorage("res", "Password", "v", nullptr), 0);
  kc::ForceNextStatusForTesting("Find", kc::kParam);
  EXPECT_NE(storage.GetFromUserStorage("res", "Password", data, nullptr), 0);
  const auto events = KvlIngestManager::QueuedEventsForTesting();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->GetSubType(), KvlIngestSubType::GetProxyPwd);
  KvlIngestManager::CleanEventQ();
}

}  // namespace
}  // namespace talvo::kvl::internal
