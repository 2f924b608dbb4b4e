/*
 * Passes the keychain storage's failure reports straight on to the static senders of
 * KvlIngestStorageEvent, through a sink that holds no state of its own.
 */
#include "signin/transport/storage_event_adapter.h"

#include "signin/foundation/kvl_ingest_event.h"

namespace talvo::kvl::internal {
namespace {

class IngestStorageEventSink final : public StorageEventSink {
 public:
  void SendForItem(const std::string& key, int32_t operation, const std::string& status) override {
    KvlIngestStorageEvent::SendForItem(key, operation, status);
  }
  void SendForScope(int32_t operation, const std::string& status) override {
    KvlIngestStorageEvent::SendForScope(operation, status);
  }
  void Send(int32_t operation, const std::string& status, int32_t subType) override {
    // The seam carries the subtype as a plain number; callers must pass a KvlIngestSubType value,
    // since the cast checks nothing.
    KvlIngestStorageEvent::Send(operation, status, static_cast<KvlIngestSubType>(subType));
  }
};

}  // namespace

std::shared_ptr<StorageEventSink> CreateIngestStorageEventSink() {
  return std::make_shared<IngestStorageEventSink>();
}

}  // namespace talvo::kvl::internal
