#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/console_user.h"
#include "platform/timing.h"

// An encrypted file store of password items, standing in for a desktop
// keychain. Each store is one file encrypted with AES-256-GCM under a random
// key kept in a file of its own; a change is a read-modify-write under an
// exclusive lock, written to a temporary file and renamed into place.
//
// Linux has no per-application access to such items: whatever an access object
// says is kept as data, and the store is readable by its owning user only.
//
// A store is three files in its folder: "NAME.keychain" (the items), "NAME.key"
// (the key) and "NAME.lock" (taken with flock, shared to read, exclusive to
// change; the rename never replaces it), so two processes changing different
// items keep both. Files are 0600 and folders 0700, nothing is opened through
// a link, and a user's files stay the user's when root writes them. Items are
// found by the exact bytes of (service, account). A store that does not
// decrypt answers -26275. `Lock` marks a store locked in this process until an
// `Unlock` succeeds.
namespace platform::keychain {

using Status = int32_t;

// The statuses callers key on.
inline constexpr Status kOk = 0;
inline constexpr Status kItemNotFound = -25300;
inline constexpr Status kDuplicateItem = -25299;
inline constexpr Status kUserCanceled = -128;     // the store could not be unlocked
inline constexpr Status kPermissionDenied = -61;  // the store is not the caller's
inline constexpr Status kAuthFailed = -25293;     // the store is locked
inline constexpr Status kParam = -50;
inline constexpr Status kMemory = -108;
inline constexpr Status kNoSpace = -25301;  // the store could not be written out

// 0: the effective user's own store; 1: the system store (root only).
enum class Scope : int32_t { kUser = 0, kSystem = 1 };

struct Store {
  Scope scope = Scope::kUser;
  std::string folder;  // holds the store's files
};

// One entry of an item's access list. Kept as data only.
struct AccessEntry {
  std::optional<std::vector<std::string>> applications;  // none: any application
  std::string description;
  uint16_t promptSelector = 0;
};

struct Access {
  std::string descriptor;
  std::vector<AccessEntry> entries;
};

// Identifies an item found in a store; operations on it look it up again.
struct ItemRef {
  Store store;
  std::string service;
  std::string account;
};

// The default store of a scope. Scope 0 lives under the effective user's
// library folder + "/Keychains", scope 1 under ROOT/var/lib/Keychains.
Status DefaultStore(int32_t scope, Store* out);

Status Unlock(const Store& store);  // 0 when the store's key is readable, else -128
Status Lock(const Store& store);

// The item of (service, account); fills `data` and `ref` when given.
Status FindGenericPassword(const Store& store, const std::string& service,
                           const std::string& account, std::string* data, ItemRef* ref);
// Wipes data handed out by a find.
void FreeContent(std::string* data);

// `type` is a four-character item type.
Status CreateGenericPassword(const Store& store, const std::string& type,
                             const std::string& service, const std::string& account,
                             const std::string& data, const Access& access);
// Replaces the item's type, service, account and data; its access stays.
Status ModifyItem(const ItemRef& item, const std::string& type, const std::string& service,
                  const std::string& account, const std::string& data);
Status DeleteItem(const ItemRef& item);

// A new access object: one entry open to the listed applications (none given:
// to the calling application only, an empty list).
Status CreateAccess(const std::string& descriptor,
                    const std::optional<std::vector<std::string>>& trusted, Access* out);
Status CopyAccessEntries(const Access& access, std::vector<AccessEntry>* out);
Status CopyEntryContents(const Access& access, size_t index, AccessEntry* out);
Status SetEntryContents(Access* access, size_t index, const AccessEntry& contents);
Status CopyItemAccess(const ItemRef& item, Access* out);

// Test switches. Operation names: "DefaultStore", "Unlock", "Lock", "Find",
// "Create", "Modify", "Delete", "CreateAccess", "CopyAccessEntries",
// "CopyEntryContents", "SetEntryContents", "CopyItemAccess".
void SetUserForTesting(std::optional<UserAccount> account);  // whose store scope 0 is
// `calls`: how many of the next calls get the status.
void ForceNextStatusForTesting(const std::string& operation, Status status, int calls = 1);
void SetDelayForTesting(const std::string& operation, Timing::Nominal delay);
void SetStoreLockedForTesting(int32_t scope, bool locked);
void SetUnlockFailsForTesting(bool fails);
void ResetFaultsForTesting();

// Whether `bytes` read as a store's item list once decrypted (every store
// file's contents go through this reader; its fuzz target calls it directly).
bool ItemListReadable(const std::string& bytes);

}  // namespace platform::keychain
