#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/keychain.h"
#include "signin/foundation/signin_string_utils.h"

namespace talvo::kvl::internal {

using SecureStorageStatus = int32_t;
using StorageScope = int32_t;
using StorageAttributes = StringPairList;

inline constexpr SecureStorageStatus kStorageSuccess = 0;
inline constexpr SecureStorageStatus kStorageError = 1;
inline constexpr SecureStorageStatus kStorageConversion = 2;
inline constexpr SecureStorageStatus kStorageRetrieval = 3;
inline constexpr SecureStorageStatus kStorageNotAvailable = 4;
inline constexpr SecureStorageStatus kStorageInvalidParameter = 5;
inline constexpr SecureStorageStatus kStorageNoMemory = 6;
inline constexpr SecureStorageStatus kStorageNoSpace = 7;
inline constexpr SecureStorageStatus kStorageNotFound = 8;
inline constexpr SecureStorageStatus kStorageAccessDenied = 9;

class SecureStorage {
 public:
  virtual SecureStorageStatus SaveToUserStorage(const std::string& resourceName,
                                                const std::string& key, const std::string& data,
                                                const StorageAttributes* attributes) = 0;
  virtual SecureStorageStatus GetFromUserStorage(const std::string& resourceName,
                                                 const std::string& key, std::string& data,
                                                 StorageAttributes* attributes) = 0;
  virtual SecureStorageStatus DeleteFromUserStorage(const std::string& resourceName,
                                                    const std::string& key) = 0;
  virtual SecureStorageStatus SaveToDeviceStorage(const std::string& resourceName,
                                                  const std::string& key, const std::string& data,
                                                  const StorageAttributes* attributes) = 0;
  virtual SecureStorageStatus GetFromDeviceStorage(const std::string& resourceName,
                                                   const std::string& key, std::string& data,
                                                   StorageAttributes* attributes) = 0;
  virtual SecureStorageStatus DeleteFromDeviceStorage(const std::string& resourceName,
                                                      const std::string& key) = 0;
  virtual ~SecureStorage() = default;
};

// The library's only access to the keychain: short text values kept as
// password items found by (resource name, key), in the user's store (scope 0)
// or the system's (scope 1). User, VDI and app operations use scope 0, device
// operations scope 1. With the routing marker present every request goes to
// the utility helper instead, unchecked.
//
// Arguments are checked first (resource name 1-255 bytes, key 1-513, data at
// least 1 byte, at most 64 attribute pairs of at most 256 bytes each). An
// attribute list lives in a companion item (key + "{|}ATTRIBUTES", written
// with BuildQueryString, read back undecoded); when the companion cannot be
// written the value is deleted again. A read refused within half a second
// (the timing object's clock) locks and unlocks the store once per object and
// tries again; a duplicate on update is deleted and written once more. New
// items get the access "Talvo Licensing Information" with every entry open to
// any application (kept as data: the store is its owner's only); an updated
// item keeps the access it was created with. Every keychain status maps to a
// SecureStorageStatus.
class DataStorage : public SecureStorage {
 public:
  SecureStorageStatus SaveToUserStorage(const std::string& resourceName, const std::string& key,
                                        const std::string& data,
                                        const StorageAttributes* attributes) override;
  SecureStorageStatus GetFromUserStorage(const std::string& resourceName, const std::string& key,
                                         std::string& data, StorageAttributes* attributes) override;
  SecureStorageStatus DeleteFromUserStorage(const std::string& resourceName,
                                            const std::string& key) override;
  SecureStorageStatus SaveToDeviceStorage(const std::string& resourceName, const std::string& key,
                                          const std::string& data,
                                          const StorageAttributes* attributes) override;
  SecureStorageStatus GetFromDeviceStorage(const std::string& resourceName, const std::string& key,
                                           std::string& data,
                                           StorageAttributes* attributes) override;
  SecureStorageStatus DeleteFromDeviceStorage(const std::string& resourceName,
                                              const std::string& key) override;

  SecureStorageStatus SaveToVDIStorage(const std::string& resourceName, const std::string& key,
                                       const std::string& data,
                                       const StorageAttributes* attributes);
  SecureStorageStatus GetFromVDIStorage(const std::string& resourceName, const std::string& key,
                                        std::string& data, StorageAttributes* attributes);
  SecureStorageStatus DeleteFromVDIStorage(const std::string& resourceName, const std::string& key);
  SecureStorageStatus SaveToAppStorage(const std::string& resourceName, const std::string& key,
                                       const std::string& data,
                                       const StorageAttributes* attributes);
  SecureStorageStatus GetFromAppStorage(const std::string& resourceName, const std::string& key,
                                        std::string& data, StorageAttributes* attributes);
  SecureStorageStatus DeleteFromAppStorage(const std::string& resourceName, const std::string& key);

  static SecureStorageStatus MapOSErrorToSecureStorageError(int64_t status);

 private:
  SecureStorageStatus Save(const char* name, StorageScope scope, const std::string& resourceName,
                           const std::string& key, const std::string& data,
                           const StorageAttributes* attributes);
  SecureStorageStatus Get(const char* name, StorageScope scope, const std::string& resourceName,
                          const std::string& key, std::string& data, StorageAttributes* attributes);
  SecureStorageStatus Delete(const char* name, StorageScope scope, const std::string& resourceName,
                             const std::string& key);

  SecureStorageStatus GetItemFromStorage(StorageScope scope, const std::string& resourceName,
                                         const std::string& key, std::string& data,
                                         StorageAttributes* attributes,
                                         platform::keychain::ItemRef* item);
  SecureStorageStatus SaveToStorage(StorageScope scope, const std::string& resourceName,
                                    const std::string& key, const std::string& data,
                                    const StorageAttributes* attributes);
  SecureStorageStatus DeleteItemFromStorage(StorageScope scope, const std::string& resourceName,
                                            const std::string& key);
  SecureStorageStatus GetItemFromStorageImpl(StorageScope scope, const std::string& resourceName,
                                             const std::string& key, std::string& data,
                                             platform::keychain::ItemRef* item);
  SecureStorageStatus SaveToStorageImpl(StorageScope scope, const std::string& resourceName,
                                        const std::string& key, const std::string& data,
                                        bool repeatedWrite);
  SecureStorageStatus DeleteItemFromStorageImpl(StorageScope scope, const std::string& resourceName,
                                                const std::string& key);
  SecureStorageStatus GetKeychainHandle(StorageScope scope, platform::keychain::Store& store);
  bool TryUnlockAgain(StorageScope scope);
  int32_t CreateAccess(platform::keychain::Access& access);
  int32_t PopulateACLForAccess(platform::keychain::Access& access);
  int32_t PopulateACLForKeychainItem(const platform::keychain::ItemRef& item);

  const char* logName_ = "DataStorage";
  std::atomic<bool> unlockRetried_{false};
};

// The four argument checks; each logs its refusal.
struct DataStorageDataValidator {
  static bool ValidateAttributes(const StorageAttributes* attributes);
  static bool ValidateDataResourceName(const std::string& resourceName);
  static bool ValidateDataKey(const std::string& key);
  static bool ValidateKeychainDataLength(const std::string& data);
};

std::unique_ptr<DataStorage> CreateDataStorage();

}  // namespace talvo::kvl::internal
