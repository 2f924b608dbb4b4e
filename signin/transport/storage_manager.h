#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "signin/foundation/kvl_environment.h"
#include "signin/foundation/transport_services.h"
#include "signin/transport/data_storage.h"

namespace talvo::kvl::internal {

// The library's catalogue of keychain items: each operation names one item,
// makes a DataStorage for the call and returns its status. The proxy
// credentials are also kept in a process-wide cache, since every request asks
// for them (under one mutex held across its keychain calls). Items: the proxy
// user name and password (user store), the user info item ("Talvo User Info",
// with " (STG)" outside environment 5), the profile info item ("Talvo Profile
// Info", with " (STG)" in environment 2) and the OS user item. Clearing the
// proxy credentials (empty user name, save set) tries both deletes, counts an
// item already gone as cleared and reports the first other failure, so a
// password never outlives its user name.
class StorageManager {
 public:
  // The environment picks the staging variants of the user and profile items:
  // the application configuration's, else the discovered one, else 5.
  StorageManager();
  explicit StorageManager(KvlEnvironment environment) : environment_(environment) {}

  static bool ClearCachedProxyCredentials();
  SecureStorageStatus SaveProxyCredentials(const std::string& userName, const std::string& password,
                                           bool save);
  SecureStorageStatus GetProxyCredentials(std::string& userName, std::string& password);

  SecureStorageStatus SaveOSUserGuid(const std::string& guid);
  SecureStorageStatus RemoveOSUserGuid();

  SecureStorageStatus SaveUserProfile(const std::string& record);
  SecureStorageStatus GetUserProfile(std::string& record);
  SecureStorageStatus RemoveUserProfile();

  SecureStorageStatus SaveUserProfileInfo(const std::string& profile);
  SecureStorageStatus GetUserProfileInfo(std::string& profile);
  SecureStorageStatus RemoveUserProfileInfo();

  KvlEnvironment GetEnvironment() const { return environment_; }
  std::string UserInfoService() const;
  std::string ProfileInfoService() const;

  // Makes the storage for one operation; tests replace it to see the
  // unavailable-storage path (a maker returning none).
  using DataStorageMaker = std::unique_ptr<DataStorage> (*)();
  static void SetDataStorageMakerForTesting(DataStorageMaker maker);

 private:
  const char* logName_ = "StorageManager";
  KvlEnvironment environment_ = kKvlEnvironmentProduction;
};

// A new storage manager for the caller to own; the flag changes nothing.
StorageManagerPtr CreateStorageManager(bool virtualEnvironment);

}  // namespace talvo::kvl::internal
