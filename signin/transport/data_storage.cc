/*
 * Saves, reads and deletes named values as generic password items in the keychain, or hands the
 * call to the KVLU commands while the keychain is routed there. The public fronts choose scope and
 * route; the local route checks its arguments, works on the item and keeps attributes as a query
 * string in a companion item, whose key is the value's key plus a suffix. Writes and deletes first
 * find their item through the read path, so they share its unlock-and-retry step, which
 * unlockRetried_ shuts off once it has been used. Keychain failures go to the storage event sink,
 * if there is one, and are mapped to storage statuses for the caller.
 */
#include "signin/transport/data_storage.h"

#include <chrono>
#include <new>
#include <string>

#include "signin/foundation/kvl_constants.h"
#include "signin/foundation/shared_locations.h"
#include "signin/foundation/with_logger.h"
#include "signin/transport/storage_seams.h"

namespace talvo::kvl::internal {
namespace {

namespace kc = platform::keychain;

// The format arguments are expanded inside the lambda, so they are evaluated when WithLogger runs
// it. Keep side effects out of them.
#define STORAGE_ERROR(component, ...) \
  WithLogger(component, [&](Logger& logger) { logger.Error("", __VA_ARGS__); })
#define STORAGE_INFO(component, ...) \
  WithLogger(component, [&](Logger& logger) { logger.Info(__VA_ARGS__); })

constexpr char kItemType[] = "note";
constexpr char kAccessDescriptor[] = "Talvo Licensing Information";
constexpr uint16_t kPromptSelector = 0x40;
// The longest refused read after which the keychain is unlocked again. A refusal after 499 ms is
// still within it, one after 500 ms (500'000'000 ns) is not.
constexpr int64_t kRetryLimitNs = 499'999'999;
constexpr char kValidator[] = "DataStorageDataValidator";

// Storage-event operations and sub-types.
enum : int32_t {
  kOpCreate = 1,
  kOpRead = 2,
  kOpModify = 3,
  kOpDelete = 4,
  kOpKeychain = 5,
  kOpUnlock = 6
};

// Sends nothing on success. A failure goes out with the status as decimal text, and is dropped
// when no sink is installed.
void ReportItem(const std::string& key, int32_t operation, kc::Status status) {
  if (status == kc::kOk)
    return;
  if (auto sink = GetStorageEventSink())
    sink->SendForItem(key, operation, std::to_string(status));
}
// For failures that belong to the keychain or to a new access object rather than to one item, so
// there is no key to send.
void ReportScope(int32_t operation, kc::Status status) {
  if (status == kc::kOk)
    return;
  if (auto sink = GetStorageEventSink())
    sink->SendForScope(operation, std::to_string(status));
}
// For the access-list steps. The sub-type separates events that share an operation: kOpKeychain is
// sent with 64 when listing the entries fails and with 66 when copying an item's access fails.
void Report(int32_t operation, kc::Status status, int32_t subType) {
  if (status == kc::kOk)
    return;
  if (auto sink = GetStorageEventSink())
    sink->Send(operation, std::to_string(status), subType);
}

// Nominal nanoseconds on the timing clock, so scaled tests keep the threshold.
int64_t NowNs() {
  // The clock counts milliseconds, so the result moves in steps of 1'000'000: 12 ms gives
  // 12'000'000.
  return platform::Timing::NowMs() * 1'000'000;
}

}  // namespace

// --- routing fronts ------------------------------------------------------

SecureStorageStatus DataStorage::Save(const char* name, StorageScope scope,
                                      const std::string& resourceName, const std::string& key,
                                      const std::string& data,
                                      const StorageAttributes* attributes) {
  // The route is asked on each call, so a change takes effect with the next one. If no command
  // object can be made, the call ends with kStorageNotAvailable and does not fall back to the
  // local keychain.
  if (!IsKeychainRoutedToKvlu())
    return SaveToStorage(scope, resourceName, key, data, attributes);
  STORAGE_INFO(logName_, "%s: Routed to KVLU", name);
  auto commands = CreateKvluStorageCommands();
  return commands ? commands->KVLUSaveToStorage(resourceName, key, data) : kStorageNotAvailable;
}

SecureStorageStatus DataStorage::Get(const char* name, StorageScope scope,
                                     const std::string& resourceName, const std::string& key,
                                     std::string& data, StorageAttributes* attributes) {
  // Scope and attributes play a part on the local route alone. On the KVLU route `attributes`
  // stays as the caller passed it.
  if (!IsKeychainRoutedToKvlu())
    return GetItemFromStorage(scope, resourceName, key, data, attributes, nullptr);
  STORAGE_INFO(logName_, "%s: Routed to KVLU", name);
  auto commands = CreateKvluStorageCommands();
  return commands ? commands->KVLUGetItemFromStorage(resourceName, key, data)
                  : kStorageNotAvailable;
}

SecureStorageStatus DataStorage::Delete(const char* name, StorageScope scope,
                                        const std::string& resourceName, const std::string& key) {
  if (!IsKeychainRoutedToKvlu())
    return DeleteItemFromStorage(scope, resourceName, key);
  STORAGE_INFO(logName_, "%s: Routed to KVLU", name);
  auto commands = CreateKvluStorageCommands();
  return commands ? commands->KVLUDeleteItemFromStorage(resourceName, key) : kStorageNotAvailable;
}

// Defines the save, get and delete front of one kind. #Kind also builds the name given to the log,
// so DATA_STORAGE_FRONTS(User, 0) defines SaveToUserStorage and logs it as "SaveToUserStorage". A
// new kind also needs its three methods declared in the class.
#define DATA_STORAGE_FRONTS(Kind, scope)                                                      \
  SecureStorageStatus DataStorage::SaveTo##Kind##Storage(                                     \
      const std::string& resourceName, const std::string& key, const std::string& data,       \
      const StorageAttributes* attributes) {                                                  \
    return Save("SaveTo" #Kind "Storage", scope, resourceName, key, data, attributes);        \
  }                                                                                           \
  SecureStorageStatus DataStorage::GetFrom##Kind##Storage(                                    \
      const std::string& resourceName, const std::string& key, std::string& data,             \
      StorageAttributes* attributes) {                                                        \
    return Get("GetFrom" #Kind "Storage", scope, resourceName, key, data, attributes);        \
  }                                                                                           \
  SecureStorageStatus DataStorage::DeleteFrom##Kind##Storage(const std::string& resourceName, \
                                                             const std::string& key) {        \
    return Delete("DeleteFrom" #Kind "Storage", scope, resourceName, key);                    \
  }

// User, VDI and App share scope 0, so on the local route the same resource name and key reach the
// same item through each of them. Device is kept apart by scope 1.
DATA_STORAGE_FRONTS(User, 0)
DATA_STORAGE_FRONTS(Device, 1)
DATA_STORAGE_FRONTS(VDI, 0)
DATA_STORAGE_FRONTS(App, 0)
#undef DATA_STORAGE_FRONTS

// --- reads -----------------------------------------------------------------

SecureStorageStatus DataStorage::GetItemFromStorage(StorageScope scope,
                                                    const std::string& resourceName,
                                                    const std::string& key, std::string& data,
                                                    StorageAttributes* attributes,
                                                    kc::ItemRef* item) {
  // The checks run before the keychain is touched. Writes and deletes come through here too when
  // they look for their item, so the limits hold for them as well.
  if (!DataStorageDataValidator::ValidateDataResourceName(resourceName) ||
      !DataStorageDataValidator::ValidateDataKey(key)) {
    STORAGE_ERROR(logName_, "%s: Error invalid storage parameter", "GetItemFromStorage");
    return kStorageInvalidParameter;
  }
  SecureStorageStatus status = GetItemFromStorageImpl(scope, resourceName, key, data, item);
  // Attributes are looked up after the value was read successfully. A value saved without
  // attributes has no companion item, so a failed companion read leaves `attributes` unchanged and
  // the call still succeeds.
  if (attributes != nullptr && status == kStorageSuccess) {
    std::string query;
    if (GetItemFromStorageImpl(scope, resourceName, key + kAttributesSuffix, query, nullptr) ==
        kStorageSuccess)
      ParseQueryString(query, attributes);
  }
  return status;
}

// Reads one item, with no regard to companions. On success `item`, if given, receives the
// reference that modify and delete work on. A quick refusal leads to one unlock and one more read.
SecureStorageStatus DataStorage::GetItemFromStorageImpl(StorageScope scope,
                                                        const std::string& resourceName,
                                                        const std::string& key, std::string& data,
                                                        kc::ItemRef* item) {
  kc::Store store;
  if (SecureStorageStatus s = GetKeychainHandle(scope, store); s != kStorageSuccess)
    return s;
  std::string found;
  kc::ItemRef ref;
  // The clock starts after GetKeychainHandle, so the time its unlock takes does not count towards
  // the retry limit.
  const int64_t t0 = NowNs();
  kc::Status result = kc::FindGenericPassword(store, resourceName, key, &found, &ref);
  // A missing item is reported like other failures, so the first save of a new key also sends a
  // read event, from the lookup that precedes the write.
  ReportItem(key, kOpRead, result);
  const int64_t t1 = NowNs();
  if (result == kc::kOk) {
    if (item != nullptr)
      *item = ref;
    SecureStorageStatus status = kStorageSuccess;
    // Empty content counts as success but leaves `data` as the caller passed it.
    if (!found.empty()) {
      try {
        data = found;
      } catch (const std::bad_alloc&) {
        STORAGE_ERROR(logName_, "%s: Exception thrown becuase of insufficient memory",
                      "GetItemFromStorageImpl");
        status = kStorageNoMemory;
      }
    }
    kc::FreeContent(&found);
    return status;
  }
  SecureStorageStatus mapped = MapOSErrorToSecureStorageError(result);
  // Just a refusal is worth an unlock; other errors go straight back. Once unlockRetried_ is set,
  // refusals go straight back too, which also ends the recursion below.
  if (mapped != kStorageAccessDenied || unlockRetried_.load())
    return mapped;
  const int64_t elapsed = t1 - t0;
  // A slow refusal returns without setting unlockRetried_, so a later quick one can still trigger
  // the unlock.
  if (elapsed > kRetryLimitNs) {
    STORAGE_ERROR(logName_, "%s: Read refused after %lld ms, not unlocking the keychain again",
                  "GetItemFromStorageImpl", static_cast<long long>(elapsed / 1'000'000));
    return kStorageAccessDenied;
  }
  // The flag must be set before the read is repeated. Otherwise a keychain that keeps refusing
  // quickly would make this method call itself without end.
  unlockRetried_.exchange(true);
  STORAGE_ERROR(logName_, "%s: Read refused after %lld ms, unlocking the keychain again",
                "GetItemFromStorageImpl", static_cast<long long>(elapsed / 1'000'000));
  if (!TryUnlockAgain(scope))
    return kStorageAccessDenied;
  return GetItemFromStorageImpl(scope, resourceName, key, data, item);
}

// Opens the default store for the scope, where 0 stays 0 and other values become 1, and tries to
// unlock it. The unlock result is ignored here: a store that stays locked shows itself in the
// operation that follows.
SecureStorageStatus DataStorage::GetKeychainHandle(StorageScope scope, kc::Store& store) {
  kc::Status result = kc::DefaultStore(scope == 0 ? 0 : 1, &store);
  // Whatever the reason, a store that cannot be opened counts as access denied. In a read this
  // returns at once and does not enter the unlock retry, which handles refusals of the lookup
  // itself.
  if (result != kc::kOk) {
    ReportScope(kOpKeychain, result);
    STORAGE_ERROR(logName_, "%s Error: Failed in SecKeychainCopyDomainDefault with return val: %d",
                  "GetKeychainHandle", result);
    return kStorageAccessDenied;
  }
  (void)kc::Unlock(store);
  return kStorageSuccess;
}

bool DataStorage::TryUnlockAgain(StorageScope scope) {
  STORAGE_INFO(logName_, "%s Trying to unlock the keychain again", "TryUnlockAgain");
  kc::Store store;
  if (SecureStorageStatus s = GetKeychainHandle(scope, store); s != kStorageSuccess) {
    STORAGE_ERROR(logName_, "%s Unable to get keychain handle, got error %d", "TryUnlockAgain", s);
    return false;
  }
  // GetKeychainHandle has already tried an unlock, so the store is locked first to make the next
  // unlock start from the locked state. The lock status is just logged; the unlock alone decides
  // the result.
  kc::Status locked = kc::Lock(store);
  STORAGE_INFO(logName_, "%s Got keychain lock status as %d", "TryUnlockAgain", locked);
  kc::Status unlocked = kc::Unlock(store);
  if (unlocked != kc::kOk) {
    ReportScope(kOpUnlock, unlocked);
    STORAGE_ERROR(logName_, "%s Keychain unlock failed with status %d", "TryUnlockAgain", unlocked);
    return false;
  }
  STORAGE_INFO(logName_, "%s Got keychain unlock status as %d", "TryUnlockAgain", 0);
  return true;
}

// --- writes ----------------------------------------------------------------

SecureStorageStatus DataStorage::SaveToStorage(StorageScope scope, const std::string& resourceName,
                                               const std::string& key, const std::string& data,
                                               const StorageAttributes* attributes) {
  // The chain stops at the first failing check, so one validator message precedes the line below.
  // Null attributes pass, empty data does not.
  if (!DataStorageDataValidator::ValidateDataKey(key) ||
      !DataStorageDataValidator::ValidateDataResourceName(resourceName) ||
      !DataStorageDataValidator::ValidateAttributes(attributes) ||
      !DataStorageDataValidator::ValidateKeychainDataLength(data)) {
    STORAGE_ERROR(logName_, "%s: Invalid Storage Param", "SaveToStorage");
    return kStorageInvalidParameter;
  }
  SecureStorageStatus status = SaveToStorageImpl(scope, resourceName, key, data, false);
  if (attributes == nullptr || status != kStorageSuccess)
    return status;
  // The suffix makes this key longer than the value's key, so a key that passed above can exceed
  // the 513-byte limit here. The value has been written by then and is deleted again below.
  const std::string companion = key + kAttributesSuffix;
  if (!DataStorageDataValidator::ValidateDataKey(companion)) {
    STORAGE_ERROR(logName_, "%s: Invalid Storage Data", "SaveToStorage");
    status = kStorageInvalidParameter;
  } else {
    std::string query;
    BuildQueryString(attributes, query);
    // The value goes first and the companion second. If this write fails, the value is deleted,
    // not set back to what it held before the call.
    status = SaveToStorageImpl(scope, resourceName, companion, query, false);
  }
  // A value never stays behind without the attributes it was saved with.
  if (status != kStorageSuccess)
    (void)DeleteItemFromStorage(scope, resourceName, key);
  return status;
}

// Modifies the item if the lookup finds it and creates it otherwise; a lookup that fails for
// another reason than a missing item also leads to the create path. `repeatedWrite` is true on the
// second pass after a duplicate error and limits delete-and-write to one round.
SecureStorageStatus DataStorage::SaveToStorageImpl(StorageScope scope,
                                                   const std::string& resourceName,
                                                   const std::string& key, const std::string& data,
                                                   bool repeatedWrite) {
  static constexpr char kName[] = "SaveToStorageImpl";
  if (key.empty() || resourceName.empty()) {
    STORAGE_ERROR(logName_, "%s: Error invalid storage parameter", kName);
    return kStorageInvalidParameter;
  }
  // Writes both log lines and passes the status through, so a failed access step returns its own 1
  // and skips the OS error map.
  auto aclFailed = [&](int32_t s) {
    STORAGE_ERROR(logName_,
                  "%s Error: Failed in populating ACL for storage item with return val: %d", kName,
                  s);
    STORAGE_ERROR(logName_, "%s Error: Failed in writing to storage with return val: %d", kName, s);
    return s;
  };
  std::string scratch;
  kc::ItemRef item;
  // The lookup is wanted for `item`; the content it brings along in `scratch` is released unused.
  // Going through the normal read gives writes the same unlock retry.
  bool found =
      GetItemFromStorage(scope, resourceName, key, scratch, nullptr, &item) == kStorageSuccess;
  kc::FreeContent(&scratch);
  kc::Status result = kc::kOk;
  if (found) {
    result = kc::ModifyItem(item, kItemType, resourceName, key, data);
    ReportItem(key, kOpModify, result);
    if (result == kc::kOk) {
      if (int32_t s = PopulateACLForKeychainItem(item); s != 0)
        return aclFailed(s);
      STORAGE_INFO(logName_, "%s: New note created", kName);
      return kStorageSuccess;
    }
    // A duplicate error on modify is answered by deleting the item and saving again. The second
    // pass then normally finds nothing and creates the item. If it meets a duplicate again, the
    // error is returned.
    if (result == kc::kDuplicateItem) {
      if (repeatedWrite) {
        STORAGE_ERROR(logName_, "%s Got error %d again, returning error.", kName, result);
      } else {
        STORAGE_ERROR(logName_, "%s Got error %d, trying delete and write.", kName, result);
        // The inner delete removes this one item and leaves its companion alone, unlike
        // DeleteItemFromStorage.
        if (DeleteItemFromStorageImpl(scope, resourceName, key) == kStorageSuccess)
          return SaveToStorageImpl(scope, resourceName, key, data, true);
        STORAGE_ERROR(logName_, "%s Failed to delete data to try delete and write.", kName);
      }
    }
  } else {
    kc::Access access;
    // The access object is made before the store is opened and the item created, so a failure here
    // leaves the keychain without a new item.
    if (int32_t s = CreateAccess(access); s != 0)
      return aclFailed(s);
    kc::Store store;
    if (SecureStorageStatus s = GetKeychainHandle(scope, store); s != kStorageSuccess) {
      STORAGE_ERROR(logName_, "%s Error: Failed to Get Keychain handle with return val: %d", kName,
                    s);
      STORAGE_ERROR(logName_, "%s Error: Failed in writing to storage with return val: %d", kName,
                    s);
      return s;
    }
    result = kc::CreateGenericPassword(store, kItemType, resourceName, key, data, access);
    ReportItem(key, kOpCreate, result);
    if (result == kc::kOk) {
      STORAGE_INFO(logName_, "%s: New note created", kName);
      return kStorageSuccess;
    }
  }
  // Failed modifies, failed creates and duplicates that could not be resolved all end here with
  // the last keychain status.
  STORAGE_ERROR(logName_, "%s Error: Failed in writing to storage with return val: %d", kName,
                result);
  return MapOSErrorToSecureStorageError(result);
}

// --- deletes ---------------------------------------------------------------

SecureStorageStatus DataStorage::DeleteItemFromStorage(StorageScope scope,
                                                       const std::string& resourceName,
                                                       const std::string& key) {
  if (!DataStorageDataValidator::ValidateDataResourceName(resourceName) ||
      !DataStorageDataValidator::ValidateDataKey(key)) {
    STORAGE_ERROR(logName_, "%s: Invalid Storage Param", "DeleteItemFromStorage");
    return kStorageInvalidParameter;
  }
  SecureStorageStatus status = DeleteItemFromStorageImpl(scope, resourceName, key);
  // The companion is removed even when the value was already missing, so attributes do not outlive
  // their value. Its result is ignored because many values have no companion. After other errors
  // the value may still exist, so its companion is kept.
  if (status == kStorageSuccess || status == kStorageNotFound)
    (void)DeleteItemFromStorageImpl(scope, resourceName, key + kAttributesSuffix);
  return status;
}

// Looks the item up first, because the keychain deletes by reference and not by name. A missing
// item therefore comes back as the lookup's kStorageNotFound, without a delete being tried.
SecureStorageStatus DataStorage::DeleteItemFromStorageImpl(StorageScope scope,
                                                           const std::string& resourceName,
                                                           const std::string& key) {
  std::string scratch;
  kc::ItemRef item;
  SecureStorageStatus status =
      GetItemFromStorage(scope, resourceName, key, scratch, nullptr, &item);
  kc::FreeContent(&scratch);
  if (status != kStorageSuccess)
    return status;
  kc::Status result = kc::DeleteItem(item);
  ReportItem(key, kOpDelete, result);
  if (result != kc::kOk) {
    STORAGE_ERROR(logName_, "%s: Got an error while deleting item from keychain %d",
                  "DeleteItemFromStorageImpl", result);
    return MapOSErrorToSecureStorageError(result);
  }
  STORAGE_INFO(logName_, "%s: Resource successfully deleted", "DeleteItemFromStorageImpl");
  return kStorageSuccess;
}

// --- access objects ------------------------------------------------------

int32_t DataStorage::CreateAccess(kc::Access& access) {
  // The object is built in a local and moved out at the end, so the caller's `access` is untouched
  // when a step fails.
  kc::Access made;
  kc::Status result = kc::CreateAccess(kAccessDescriptor, std::nullopt, &made);
  ReportScope(kOpCreate, result);
  if (result != kc::kOk) {
    STORAGE_ERROR(logName_, "%s Error: Failed in SecAccessCreate with return val: %d",
                  "CreateAccess", result);
    return 1;
  }
  if (PopulateACLForAccess(made) != 0)
    return 1;
  access = std::move(made);
  return 0;
}

// Rewrites each access entry without an application list and with the prompt selector above. A
// failing entry does not stop the loop: if the second of three fails, the first and third are
// still rewritten and the result is 1.
int32_t DataStorage::PopulateACLForAccess(kc::Access& access) {
  std::vector<kc::AccessEntry> entries;
  kc::Status result = kc::CopyAccessEntries(access, &entries);
  Report(kOpKeychain, result, 64);
  if (result != kc::kOk) {
    STORAGE_ERROR(logName_, "%s Error %d : Failed in SecAccessCopyMatchingACLList",
                  "PopulateACLForAccess", result);
    return 1;
  }
  int32_t outcome = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    kc::AccessEntry entry;
    // The list fetched above serves for its length; the contents are read again by index, changed
    // and written back under the same index.
    result = kc::CopyEntryContents(access, i, &entry);
    Report(kOpRead, result, 62);
    if (result != kc::kOk) {
      STORAGE_ERROR(logName_, "%s Error: %d Failed in SecACLCopyContents", "PopulateACLForAccess",
                    result);
      outcome = 1;
      continue;
    }
    // This leaves no list at all, which is not the same as an empty list.
    entry.applications.reset();
    entry.promptSelector = kPromptSelector;
    result = kc::SetEntryContents(&access, i, entry);
    Report(kOpModify, result, 63);
    if (result != kc::kOk)
      outcome = 1;
  }
  return outcome;
}

// Runs after an existing item was modified. Its result, 0 or 1, decides whether SaveToStorageImpl
// reports success.
int32_t DataStorage::PopulateACLForKeychainItem(const kc::ItemRef& item) {
  kc::Access access;
  kc::Status result = kc::CopyItemAccess(item, &access);
  Report(kOpKeychain, result, 66);
  if (result != kc::kOk) {
    STORAGE_ERROR(logName_, "%s Error: Failed to copy the item's access with return val: %d",
                  "PopulateACLForKeychainItem", result);
    return 1;
  }
  // The rewritten copy is not applied: an updated item keeps the access it
  // was created with.
  return PopulateACLForAccess(access);
}

// --- status map ----------------------------------------------------------

SecureStorageStatus DataStorage::MapOSErrorToSecureStorageError(int64_t status) {
  static constexpr char kName[] = "MapOSErrorToSecureStorageError";
  // The format %lld needs a long long, and int64_t is a plain long on some platforms.
  const long long s = status;
  switch (status) {
    case 0:
      return kStorageSuccess;
    case -50:
    case -909:
    case -67764:
    case -67765:
    case -67766:
    case -67767:
      STORAGE_ERROR("DataStorage",
                    "%s: Error invalid parameter in data storage, error returned : %lld", kName, s);
      return kStorageInvalidParameter;
    case -34:
    case -108:
    case -25311:
    case -67596:
    case -67597:
    case -67672:
    case -67735:
      STORAGE_ERROR("DataStorage",
                    "%s: Error insufficient memory in data storage, error returned : %lld", kName,
                    s);
      return kStorageNoMemory;
    // This group also steers reads: a status mapped to kStorageAccessDenied makes
    // GetItemFromStorageImpl consider the unlock retry. Adding or removing a code here changes
    // when the keychain is unlocked again.
    case -61:
    case -128:
    case -25292:
    case -25293:
    case -25309:
    case -25320:
    case -67726:
      STORAGE_ERROR("DataStorage", "%s: Error access denied in data storage, error returned : %lld",
                    kName, s);
      return kStorageAccessDenied;
    case -67594:
      STORAGE_ERROR("DataStorage",
                    "%s: Error data conversion in data storage, error returned : %lld", kName, s);
      return kStorageConversion;
    case -25316:
    case -25317:
      STORAGE_ERROR("DataStorage",
                    "%s: Error data retrieval in data storage, error returned : %lld", kName, s);
      return kStorageRetrieval;
    case -25301:
    case -25302:
    case -25312:
      STORAGE_ERROR("DataStorage",
                    "%s: Error insufficient storage in data storage, error returned : %lld", kName,
                    s);
      return kStorageNoSpace;
    case -25303:
    case -25306:
      STORAGE_ERROR("DataStorage",
                    "%s: Error data not found in data storage, error returned : %lld", kName, s);
      return kStorageNotFound;
    // The plain missing item is the one failure that is not logged, since each save of a new key
    // meets it during its lookup.
    case -25300:
      return kStorageNotFound;
    // Codes without a case of their own, positive ones included, become the general error; the log
    // line keeps the number.
    default:
      STORAGE_ERROR("DataStorage", "%s: Error occurred in data storage, error returned : %lld",
                    kName, s);
      return kStorageError;
  }
}

// --- checks ------------------------------------------------------------------

bool DataStorageDataValidator::ValidateAttributes(const StorageAttributes* attributes) {
  // Null means that the caller has no attributes, which is valid.
  if (attributes == nullptr)
    return true;
  // 64 attributes pass and 65 do not. Names and values may have up to 256 bytes each; the sizes
  // count bytes, not characters.
  if (attributes->size() > 64) {
    STORAGE_ERROR(kValidator, "%s failed: attributes count limit exceeded.", "ValidateAttributes");
    return false;
  }
  for (const auto& [name, value] : *attributes) {
    if (name.size() > 256 || value.size() > 256) {
      STORAGE_ERROR(kValidator, "%s failed: attributes size limit exceeded.", "ValidateAttributes");
      return false;
    }
  }
  return true;
}

// Accepts 1 to 255 bytes.
bool DataStorageDataValidator::ValidateDataResourceName(const std::string& resourceName) {
  if (!resourceName.empty() && resourceName.size() <= 255)
    return true;
  STORAGE_ERROR(kValidator, "%s failed: resource name size not valid.", "ValidateDataResourceName");
  return false;
}

// Accepts 1 to 513 bytes. Saving with attributes applies the same limit to the companion key, so
// the suffix has to fit in as well.
bool DataStorageDataValidator::ValidateDataKey(const std::string& key) {
  if (!key.empty() && key.size() <= 513)
    return true;
  STORAGE_ERROR(kValidator, "%s failed: key size not valid.", "ValidateDataKey");
  return false;
}

// Refuses empty data and sets no upper limit. The companion's query string does not pass through
// this check.
bool DataStorageDataValidator::ValidateKeychainDataLength(const std::string& data) {
  if (!data.empty())
    return true;
  STORAGE_ERROR(kValidator, "%s failed: keychain data size not valid.",
                "ValidateKeychainDataLength");
  return false;
}

// Returns null when the allocation fails instead of throwing, so callers must check the result.
std::unique_ptr<DataStorage> CreateDataStorage() {
  return std::unique_ptr<DataStorage>(new (std::nothrow) DataStorage);
}

}  // namespace talvo::kvl::internal
