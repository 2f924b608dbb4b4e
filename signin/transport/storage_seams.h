#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace talvo::kvl::internal {

// The utility helper's keychain commands, as the keychain storage hands them
// over when the routing marker is present. Each returns the helper's
// SecureStorageStatus, 4 when the helper was not run.
class KvluStorageCommands {
 public:
  virtual ~KvluStorageCommands() = default;
  virtual int32_t KVLUSaveToStorage(const std::string& resourceName, const std::string& key,
                                    const std::string& data) = 0;
  virtual int32_t KVLUGetItemFromStorage(const std::string& resourceName, const std::string& key,
                                         std::string& data) = 0;
  virtual int32_t KVLUDeleteItemFromStorage(const std::string& resourceName,
                                            const std::string& key) = 0;
};

// Where failed keychain calls are reported (the storage analytics event): the
// status as signed decimal text.
class StorageEventSink {
 public:
  virtual ~StorageEventSink() = default;
  virtual void SendForItem(const std::string& key, int32_t operation,
                           const std::string& status) = 0;
  virtual void SendForScope(int32_t operation, const std::string& status) = 0;
  virtual void Send(int32_t operation, const std::string& status, int32_t subType) = 0;
};

// The library factory and the ingest layer install these when they start;
// until then a routed call gets status 4 and failed calls go unreported.
// Both are shared, so a call in flight keeps what it took.
void InstallKvluStorageCommands(std::shared_ptr<KvluStorageCommands> commands);
std::shared_ptr<KvluStorageCommands> CreateKvluStorageCommands();
void InstallStorageEventSink(std::shared_ptr<StorageEventSink> sink);
std::shared_ptr<StorageEventSink> GetStorageEventSink();

}  // namespace talvo::kvl::internal
