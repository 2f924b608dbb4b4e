/*
 * Turns requests for named items into keychain calls: an operation picks its service and key, gets
 * a fresh storage from a replaceable maker and passes back the storage's status. Proxy credentials
 * also go through a process-wide cache, which a save fills before it touches the keychain, so a
 * read can succeed from memory after a failed save. The user info item moves to the VDI store in a
 * virtual environment. The environment settled at construction decides the service names, so a
 * manager does not follow later configuration changes.
 */
#include "signin/transport/storage_manager.h"

#include <atomic>
#include <mutex>

#include "signin/foundation/kvl_app_config.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/with_logger.h"

namespace talvo::kvl::internal {
namespace {

// Service and key address an item together; after a change to either text, items saved under the
// old one are no longer found.
constexpr char kProxyUserService[] = "Talvo Proxy Username";
constexpr char kProxyUserKey[] = "Username";
constexpr char kProxyPasswordService[] = "Talvo Proxy Password";
constexpr char kProxyPasswordKey[] = "Password";
constexpr char kUserInfoKey[] = "User DT";
constexpr char kProfileInfoKey[] = "User Profile";
constexpr char kOsUserService[] = "Talvo User OS Info";
constexpr char kOsUserKey[] = "User OS Info";

// An empty userName marks the cache as empty, whatever password holds, so a user with an empty
// password is still a hit. Touch both strings only with the mutex held.
struct ProxyCache {
  std::mutex mutex;
  std::string userName;
  std::string password;
};
// Allocated once and never freed, so the cache stays usable while static objects are destroyed at
// exit.
ProxyCache& Cache() {
  static ProxyCache* cache = new ProxyCache;
  return *cache;
}

// Never null: the setter puts CreateDataStorage back when given a null maker.
std::atomic<StorageManager::DataStorageMaker> dataStorageMaker{&CreateDataStorage};

std::unique_ptr<DataStorage> MakeDataStorage() {
  return dataStorageMaker.load()();
}

// Asked anew for each operation, so a saved profile is found again only while the answer stays the
// same.
bool IsVirtual() {
  return KvlLibContext::GetInstance()->IsVirtualEnvironment();
}

// Takes the operation name and status alone, so no guid or profile text reaches the log from here.
void LogStatus(const char* logName, const char* operation, SecureStorageStatus status) {
  WithLogger(logName, [&](Logger& logger) { logger.Debug("%s: status %d", operation, status); });
}

}  // namespace

StorageManager::StorageManager() {
  if (auto config = KvlLibContext::GetInstance()->GetAppConfig()) {
    environment_ = config->GetEnvironment();
  } else {
    // Discovery writes to a local, so a failed attempt cannot disturb the production default of
    // environment_.
    KvlEnvironment found = kKvlEnvironmentProduction;
    if (DiscoverEnvironment(found))
      environment_ = found;
  }
}

std::string StorageManager::UserInfoService() const {
  return environment_ == kKvlEnvironmentProduction ? "Talvo User Info" : "Talvo User Info (STG)";
}

// Compares with stage, where UserInfoService compares with production. Environment 1 therefore
// gets "Talvo User Info (STG)" but plain "Talvo Profile Info".
std::string StorageManager::ProfileInfoService() const {
  return environment_ == kKvlEnvironmentStage ? "Talvo Profile Info (STG)" : "Talvo Profile Info";
}

void StorageManager::SetDataStorageMakerForTesting(DataStorageMaker maker) {
  dataStorageMaker = maker ? maker : &CreateDataStorage;
}

// Empties memory only; the keychain items stay, and the next GetProxyCredentials reads them again.
bool StorageManager::ClearCachedProxyCredentials() {
  ProxyCache& cache = Cache();
  std::lock_guard lock(cache.mutex);
  cache.userName.clear();
  cache.password.clear();
  return true;
}

SecureStorageStatus StorageManager::SaveProxyCredentials(const std::string& userName,
                                                         const std::string& password, bool save) {
  ProxyCache& cache = Cache();
  std::lock_guard lock(cache.mutex);
  cache.userName = userName;
  cache.password = userName.empty() ? std::string() : password;
  // An earlier saved pair stays in the keychain here, and is read again once the cache is empty,
  // which an empty user name brings about at once.
  if (!save)
    return kStorageSuccess;
  auto storage = MakeDataStorage();
  if (!storage)
    return kStorageNotAvailable;
  if (!userName.empty()) {
    SecureStorageStatus status =
        storage->SaveToUserStorage(kProxyUserService, kProxyUserKey, userName, nullptr);
    // Stops before the password, so a new password is not stored beside an old user name.
    if (status != kStorageSuccess)
      return status;
    return storage->SaveToUserStorage(kProxyPasswordService, kProxyPasswordKey, password, nullptr);
  }
  // Clearing tries both items, so a password never outlives a missing user
  // name; an item already gone counts as cleared.
  SecureStorageStatus first = kStorageSuccess;
  for (auto [service, key] : {std::pair{kProxyUserService, kProxyUserKey},
                              std::pair{kProxyPasswordService, kProxyPasswordKey}}) {
    SecureStorageStatus status = storage->DeleteFromUserStorage(service, key);
    // The first real failure wins: statuses 8 then 9 give 9, and 9 then 0 still give 9.
    if (status != kStorageSuccess && status != kStorageNotFound && first == kStorageSuccess)
      first = status;
  }
  return first;
}

// On a miss both items must be read. When the password read fails, userName may already have been
// overwritten, so callers should use the outputs only on success.
SecureStorageStatus StorageManager::GetProxyCredentials(std::string& userName,
                                                        std::string& password) {
  ProxyCache& cache = Cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.userName.empty()) {
    userName = cache.userName;
    password = cache.password;
    return kStorageSuccess;
  }
  auto storage = MakeDataStorage();
  if (!storage)
    return kStorageNotAvailable;
  SecureStorageStatus status =
      storage->GetFromUserStorage(kProxyUserService, kProxyUserKey, userName, nullptr);
  if (status != kStorageSuccess)
    return status;
  status = storage->GetFromUserStorage(kProxyPasswordService, kProxyPasswordKey, password, nullptr);
  if (status != kStorageSuccess)
    return status;
  // Filled only after both reads succeed, so half a pair is never cached.
  cache.userName = userName;
  cache.password = password;
  return kStorageSuccess;
}

SecureStorageStatus StorageManager::SaveOSUserGuid(const std::string& guid) {
  SecureStorageStatus status = kStorageInvalidParameter;
  if (!guid.empty()) {
    auto storage = MakeDataStorage();
    status = storage ? storage->SaveToUserStorage(kOsUserService, kOsUserKey, guid, nullptr)
                     : kStorageNotAvailable;
  }
  LogStatus(logName_, "SaveOSUserGuid", status);
  return status;
}

SecureStorageStatus StorageManager::RemoveOSUserGuid() {
  auto storage = MakeDataStorage();
  SecureStorageStatus status =
      storage ? storage->DeleteFromUserStorage(kOsUserService, kOsUserKey) : kStorageNotAvailable;
  LogStatus(logName_, "RemoveOSUserGuid", status);
  return status;
}

// Empty text is refused before a storage is made, so kStorageInvalidParameter takes precedence
// over kStorageNotAvailable.
SecureStorageStatus StorageManager::SaveUserProfile(const std::string& record) {
  SecureStorageStatus status = kStorageInvalidParameter;
  if (!record.empty()) {
    auto storage = MakeDataStorage();
    if (!storage)
      status = kStorageNotAvailable;
    else if (IsVirtual())
      status = storage->SaveToVDIStorage(UserInfoService(), kUserInfoKey, record, nullptr);
    else
      status = storage->SaveToUserStorage(UserInfoService(), kUserInfoKey, record, nullptr);
  }
  LogStatus(logName_, "SaveUserProfile", status);
  return status;
}

SecureStorageStatus StorageManager::GetUserProfile(std::string& record) {
  auto storage = MakeDataStorage();
  SecureStorageStatus status = kStorageNotAvailable;
  if (storage)
    status = IsVirtual()
                 ? storage->GetFromVDIStorage(UserInfoService(), kUserInfoKey, record, nullptr)
                 : storage->GetFromUserStorage(UserInfoService(), kUserInfoKey, record, nullptr);
  LogStatus(logName_, "GetUserProfile", status);
  return status;
}

SecureStorageStatus StorageManager::RemoveUserProfile() {
  auto storage = MakeDataStorage();
  SecureStorageStatus status = kStorageNotAvailable;
  if (storage)
    status = IsVirtual() ? storage->DeleteFromVDIStorage(UserInfoService(), kUserInfoKey)
                         : storage->DeleteFromUserStorage(UserInfoService(), kUserInfoKey);
  LogStatus(logName_, "RemoveUserProfile", status);
  return status;
}

// Stays in the user store even in a virtual environment, and leaves the refusal of empty text to
// the storage.
SecureStorageStatus StorageManager::SaveUserProfileInfo(const std::string& profile) {
  auto storage = MakeDataStorage();
  if (!storage)
    return kStorageNotAvailable;
  return storage->SaveToUserStorage(ProfileInfoService(), kProfileInfoKey, profile, nullptr);
}

SecureStorageStatus StorageManager::GetUserProfileInfo(std::string& profile) {
  auto storage = MakeDataStorage();
  if (!storage)
    return kStorageNotAvailable;
  // Moved out whatever the status, so a failed read does not leave the caller's old text in place.
  // Only the early return for a missing storage leaves profile untouched.
  std::string fresh;
  SecureStorageStatus status =
      storage->GetFromUserStorage(ProfileInfoService(), kProfileInfoKey, fresh, nullptr);
  profile = std::move(fresh);
  return status;
}

SecureStorageStatus StorageManager::RemoveUserProfileInfo() {
  auto storage = MakeDataStorage();
  if (!storage)
    return kStorageNotAvailable;
  return storage->DeleteFromUserStorage(ProfileInfoService(), kProfileInfoKey);
}

// The deleter is supplied here, where StorageManager is complete, so a holder can release the
// manager without seeing its definition.
StorageManagerPtr CreateStorageManager(bool /*virtualEnvironment*/) {
  return StorageManagerPtr(new StorageManager, [](StorageManager* manager) { delete manager; });
}

}  // namespace talvo::kvl::internal
