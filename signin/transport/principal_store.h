#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "signin/foundation/transport_services.h"
#include "signin/transport/storage_manager.h"

namespace Json {
class Value;
}

namespace talvo::kvl::internal {

class PrincipalEntity {
 public:
  PrincipalEntity(std::string creatorId, uint64_t creationTimestamp, uint64_t modificationTimestamp)
      : creatorId_(std::move(creatorId)),
        creationTimestamp_(creationTimestamp),
        modificationTimestamp_(modificationTimestamp) {}
  virtual ~PrincipalEntity() = default;

  const std::string& GetCreatorId() const { return creatorId_; }
  uint64_t GetCreationTimestamp() const { return creationTimestamp_; }
  uint64_t GetModificationTimestamp() const { return modificationTimestamp_; }

 private:
  std::string creatorId_;
  uint64_t creationTimestamp_ = 0;
  uint64_t modificationTimestamp_ = 0;
};

// The signed-in user as callers get it.
class UserPrincipalEntity : public PrincipalEntity {
 public:
  UserPrincipalEntity(std::string creatorId, uint64_t creationTimestamp,
                      uint64_t modificationTimestamp, std::string userId,
                      std::string encryptedIdentifier, std::string deviceToken)
      : PrincipalEntity(std::move(creatorId), creationTimestamp, modificationTimestamp),
        userId_(std::move(userId)),
        encryptedIdentifier_(std::move(encryptedIdentifier)),
        deviceToken_(std::move(deviceToken)) {}
  ~UserPrincipalEntity() override = default;

  const std::string& GetUserId() const { return userId_; }
  const std::string& GetEncryptedIdentifierForQISInteraction() const {
    return encryptedIdentifier_;
  }
  const std::string& GetIdentifierForQISInteraction() const { return identifier_; }
  const std::string& GetDeviceToken() const { return deviceToken_; }
  void SetIdentifierForQISInteraction(const std::string& identifier) { identifier_ = identifier; }

 private:
  std::string userId_;
  std::string encryptedIdentifier_;
  std::string identifier_;
  std::string deviceToken_;
};

// The principal's JSON record in the keychain.
class UserPrincipalStoredEntity {
 public:
  UserPrincipalStoredEntity(std::string creatorId, uint64_t creationTimestamp,
                            uint64_t modificationTimestamp, std::string deviceToken,
                            std::string identifier)
      : creatorId_(std::move(creatorId)),
        creationTimestamp_(creationTimestamp),
        modificationTimestamp_(modificationTimestamp),
        deviceToken_(std::move(deviceToken)),
        identifier_(std::move(identifier)) {}

  // Writes the record; false (with an error line) when it cannot be made.
  bool Serialize(std::string& text) const;
  // Throws Json::Exception for a member of an unusable type.
  static std::unique_ptr<UserPrincipalStoredEntity> Deserialize(const Json::Value& value);

  const std::string& GetCreatorId() const { return creatorId_; }
  uint64_t GetCreationTimestamp() const { return creationTimestamp_; }
  uint64_t GetModificationTimestamp() const { return modificationTimestamp_; }
  const std::string& GetDeviceToken() const { return deviceToken_; }
  const std::string& GetIdentifierForQISInteraction() const { return identifier_; }

 private:
  const char* logName_ = "UserPrincipalStoredEntity";
  std::string creatorId_;
  uint64_t creationTimestamp_ = 0;
  uint64_t modificationTimestamp_ = 0;
  std::string deviceToken_;
  std::string identifier_;
};

using PrincipalDaoStatus = int32_t;
using PrincipalMgrOperationStatus = int32_t;

// The principal's keychain item.
class UserPrincipalDao {
 public:
  explicit UserPrincipalDao(StorageManagerPtr storage) : storage_(std::move(storage)) {}
  std::unique_ptr<UserPrincipalEntity> GetUserPrincipal(PrincipalDaoStatus& status);
  PrincipalDaoStatus SaveUserPrincipal(const std::string& creatorId, const std::string& deviceToken,
                                       const std::string& storedIdentifier);
  PrincipalDaoStatus DeleteUserPrincipal();

 private:
  const char* logName_ = "UserPrincipalDao";
  StorageManagerPtr storage_;
};

// The encrypted profile's keychain item: 0 success, 3 failure.
class UserProfileDao {
 public:
  explicit UserProfileDao(StorageManagerPtr storage) : storage_(std::move(storage)) {}
  int32_t SaveUserProfileInfo(const std::string& text);
  int32_t GetUserProfileInfo(std::string& text);
  int32_t RemoveUserProfileInfo();

 private:
  const char* logName_ = "UserProfileDao";
  StorageManagerPtr storage_;
};

// Each made with a storage manager from the library context.
std::unique_ptr<UserPrincipalDao> CreateUserPrincipalDao();
std::unique_ptr<UserProfileDao> CreateUserProfileDao();

struct UserPrincipalManagerParams {
  std::string creatorId;
  std::string groupId;
  std::unique_ptr<UserPrincipalDao> principalDao;
  std::unique_ptr<UserProfileDao> profileDao;
};

class IUserPrincipalMgr {
 public:
  virtual std::unique_ptr<UserPrincipalEntity> GetUserPrincipal(
      PrincipalMgrOperationStatus& status) = 0;
  virtual PrincipalMgrOperationStatus SaveUserPrincipal(const std::string& deviceToken,
                                                        const std::string& deviceIdentifier) = 0;
  virtual PrincipalMgrOperationStatus SaveUserPrincipalAndProfile(
      const std::string& deviceToken, const std::string& profile,
      const std::string& deviceIdentifier) = 0;
  virtual PrincipalMgrOperationStatus SaveUserProfileInfo(const std::string& profile,
                                                          const std::string& key) = 0;
  virtual PrincipalMgrOperationStatus GetUserProfileInfo(std::string& profile) = 0;
  virtual PrincipalMgrOperationStatus RemoveUserProfileInfo() = 0;
  virtual PrincipalMgrOperationStatus RemoveUserPrincipal() = 0;
  virtual ~IUserPrincipalMgr() = default;
  virtual UserPrincipalManagerParams& GetParams() = 0;
};

// Keeps the signed-in user between runs: the principal record with its
// device identifier encrypted under a key derived from this device, and an
// encrypted copy of the user's profile.
//
// The record ("creatorId", "deviceToken", "creationTimestamp",
// "modificationTimestamp", "identifierForQISInteraction") lives in the user
// info item, inside the encrypted keychain store. Its identifier goes through
// RC4 under this machine's device identifier (kind 0, kind 2 in a virtual
// desktop) and base64: the record format needs that step, which is
// obfuscation, not protection. A failed encryption stores an empty identifier
// and a failed decryption leaves it empty, each with a WARN line, so a changed
// device identity is visible. A profile whose principal is missing or cannot
// decrypt it is deleted (12). A record that cannot be serialised is never
// written (1), so a stored principal is not replaced by an empty text.
class UserPrincipalManager : public IUserPrincipalMgr {
 public:
  explicit UserPrincipalManager(UserPrincipalManagerParams params) : params_(std::move(params)) {}
  std::unique_ptr<UserPrincipalEntity> GetUserPrincipal(
      PrincipalMgrOperationStatus& status) override;
  PrincipalMgrOperationStatus SaveUserPrincipal(const std::string& deviceToken,
                                                const std::string& deviceIdentifier) override;
  PrincipalMgrOperationStatus SaveUserPrincipalAndProfile(
      const std::string& deviceToken, const std::string& profile,
      const std::string& deviceIdentifier) override;
  PrincipalMgrOperationStatus SaveUserProfileInfo(const std::string& profile,
                                                  const std::string& key) override;
  PrincipalMgrOperationStatus GetUserProfileInfo(std::string& profile) override;
  PrincipalMgrOperationStatus RemoveUserProfileInfo() override;
  PrincipalMgrOperationStatus RemoveUserPrincipal() override;
  UserPrincipalManagerParams& GetParams() override { return params_; }

  static PrincipalMgrOperationStatus MapDaoStatus(PrincipalDaoStatus status);

 private:
  UserPrincipalManagerParams params_;
};

// With "KVL_CREATOR_ID", "KVL_GROUP_ID" and a new data-access object of each kind.
std::unique_ptr<IUserPrincipalMgr> CreateUserPrincipalManager();

}  // namespace talvo::kvl::internal
