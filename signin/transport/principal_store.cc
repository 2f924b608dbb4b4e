/*
 * Keeps the signed-in user's principal and profile in secure storage. The DAOs move text to and
 * from a storage manager and turn its results into their own statuses; the manager above them
 * encrypts, decrypts and maps those statuses for callers. The two items hang together: the device
 * identifier is stored encrypted in the principal's record, and in clear it is the key of the
 * profile, so the profile can be read only through a readable principal. After a principal is
 * saved or removed, the helper is told as well, if a principal factory is there to supply the
 * commands.
 */
#include "signin/transport/principal_store.h"

#include <json/json.h>

#include <sstream>

#include "signin/foundation/device_token.h"
#include "signin/foundation/encoding_utils.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/secure_clock.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/with_logger.h"
#include "signin/transport/device_identifier.h"
#include "signin/transport/storage_seams.h"

namespace talvo::kvl::internal {
namespace {

#define PRINCIPAL_ERROR(component, ...) \
  WithLogger(component, [&](Logger& logger) { logger.Error("", __VA_ARGS__); })
#define PRINCIPAL_WARN(component, ...) \
  WithLogger(component, [&](Logger& logger) { logger.Warn("", __VA_ARGS__); })
#define PRINCIPAL_INFO(component, ...) \
  WithLogger(component, [&](Logger& logger) { logger.Info(__VA_ARGS__); })

constexpr char kManager[] = "UserPrincipalManager";
constexpr char kCreatorId[] = "KVL_CREATOR_ID";
constexpr char kGroupId[] = "KVL_GROUP_ID";
// The one status for every profile failure. It lies outside the 0 to 6 that MapDaoStatus gives, so
// a caller can tell a failed profile from a failed principal.
constexpr PrincipalMgrOperationStatus kProfileFailed = 12;

bool IsVirtual() {
  // The answer picks the kind of device identifier and is also passed to the encryption, so it has
  // to be the same when a record is saved and when it is read.
  return KvlLibContext::GetInstance()->IsVirtualEnvironment();
}

// The device's identifier of its kind: derived anew on every use, never kept.
// Empty when there is none, which makes every use of it fail.
std::string GetIdentifierEncryptionKey() {
  std::string key;
  // The key is cleared on failure, so whatever the call may have left in it is not used.
  if (GetDeviceIdentifier(IsVirtual() ? 2 : 0, key) != 0)
    key.clear();
  return key;
}

// The encrypted bytes are binary and go into a JSON record, hence the Base64. An empty result
// means that encryption failed; the principal is then still saved, only without its identifier.
std::string EncryptIdentifier(const std::string& identifier) {
  std::string encrypted;
  if (OSUtils::EncryptData(identifier, GetIdentifierEncryptionKey(), IsVirtual(), encrypted) != 0) {
    // Without a warning the device's identity would change unseen.
    PRINCIPAL_WARN(kManager, "%s: the device identifier could not be encrypted; it is not stored",
                   "SaveUserPrincipal");
    return std::string();
  }
  return Base64Encode(reinterpret_cast<const unsigned char*>(encrypted.data()),
                      static_cast<int32_t>(encrypted.size()));
}

SecureStorageStatus Unavailable() {
  return kStorageNotAvailable;
}

}  // namespace

// --- stored record -------------------------------------------------------

bool UserPrincipalStoredEntity::Serialize(std::string& text) const {
  try {
    Json::Value root(Json::objectValue);
    root["creatorId"] = creatorId_;
    root["deviceToken"] = deviceToken_;
    root["creationTimestamp"] = Json::UInt64(creationTimestamp_);
    root["modificationTimestamp"] = Json::UInt64(modificationTimestamp_);
    root["identifierForQISInteraction"] = identifier_;
    Json::StreamWriterBuilder builder;
    // `text` is assigned only once the whole record has been written out, so an exception leaves
    // the caller's text as it was.
    text = Json::writeString(builder, root);
    return true;
  } catch (const std::exception&) {
    PRINCIPAL_ERROR(logName_, "Exception thrown in %s", "Serialize");
    return false;
  }
}

std::unique_ptr<UserPrincipalStoredEntity> UserPrincipalStoredEntity::Deserialize(
    const Json::Value& value) {
  // A missing field becomes "" or 0 and is judged by the caller, while a field of the wrong type
  // makes jsoncpp throw. A record without "creationTimestamp" thus ends as status 5 in
  // GetUserPrincipal, one with "abc" there as status 3.
  return std::make_unique<UserPrincipalStoredEntity>(
      value.get("creatorId", "").asString(), value.get("creationTimestamp", 0).asUInt64(),
      value.get("modificationTimestamp", 0).asUInt64(), value.get("deviceToken", "").asString(),
      value.get("identifierForQISInteraction", "").asString());
}

// --- principal item ------------------------------------------------------

std::unique_ptr<UserPrincipalEntity> UserPrincipalDao::GetUserPrincipal(
    PrincipalDaoStatus& status) {
  std::string text;
  SecureStorageStatus s = storage_ ? storage_->GetUserProfile(text) : Unavailable();
  if (s != kStorageSuccess) {
    // These numbers are the DAO's own; MapDaoStatus turns them into the manager's. An item that is
    // not found is 9 here and 6 for the manager's caller, a refused access 8 and then 4.
    status = s == kStorageAccessDenied ? 8 : s == kStorageNotFound ? 9 : 2;
    PRINCIPAL_ERROR(logName_, "%s failed in GetUserProfile, status: %d", "GetUserPrincipal", s);
    return nullptr;
  }
  try {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    // Text such as [1] is valid JSON but holds no fields, so it counts as a parsing failure as
    // well.
    if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) {
      status = 3;
      PRINCIPAL_ERROR(logName_, "%s failed in parsing principal", "GetUserPrincipal");
      return nullptr;
    }
    auto stored = UserPrincipalStoredEntity::Deserialize(root);
    // The identifier is not among the required fields: a record saved when its encryption failed
    // has an empty one and must still load.
    if (stored->GetDeviceToken().empty() || stored->GetCreationTimestamp() == 0 ||
        stored->GetModificationTimestamp() == 0 || stored->GetCreatorId().empty()) {
      status = 5;
      PRINCIPAL_ERROR(logName_, "%s : error invalid stored principal", "GetUserPrincipal");
      return nullptr;
    }
    // Of the four values in the token only the user id is used. It is not a field of the record,
    // so a token that cannot be parsed makes the whole record unusable.
    std::string deviceId, userId, id, clientId;
    if (!ParseDeviceToken("DeviceTokenParser", stored->GetDeviceToken(), deviceId, userId, id,
                          clientId)) {
      status = 4;
      PRINCIPAL_ERROR(logName_, "%s failed in parsing device token", "GetUserPrincipal");
      return nullptr;
    }
    status = 0;
    // The identifier is handed on still encrypted; UserPrincipalManager::GetUserPrincipal decrypts
    // it.
    return std::make_unique<UserPrincipalEntity>(
        stored->GetCreatorId(), stored->GetCreationTimestamp(), stored->GetModificationTimestamp(),
        userId, stored->GetIdentifierForQISInteraction(), stored->GetDeviceToken());
  } catch (const Json::Exception&) {
    status = 3;
    PRINCIPAL_ERROR(logName_, "%s : exception in parsing principal", "GetUserPrincipal");
    return nullptr;
  }
}

PrincipalDaoStatus UserPrincipalDao::SaveUserPrincipal(const std::string& creatorId,
                                                       const std::string& deviceToken,
                                                       const std::string& storedIdentifier) {
  // Both times are taken now, so saving over an existing record does not carry over its creation
  // time.
  const uint64_t created = SecureClock::GetCurrentTime(0);
  const uint64_t modified = SecureClock::GetCurrentTime(0);
  std::string text;
  // A record that cannot be written never replaces the stored one.
  if (!UserPrincipalStoredEntity(creatorId, created, modified, deviceToken, storedIdentifier)
           .Serialize(text))
    return 1;
  // Without a storage manager the save counts as not available and gives 1. Only a refused access
  // is kept apart, as 7, which the manager reports as 5.
  SecureStorageStatus s = storage_ ? storage_->SaveUserProfile(text) : Unavailable();
  if (s == kStorageSuccess)
    return 0;
  PRINCIPAL_ERROR(logName_, "%s failed in SaveUserProfile, status: %d", "SaveUserPrincipal", s);
  return s == kStorageAccessDenied ? 7 : 1;
}

PrincipalDaoStatus UserPrincipalDao::DeleteUserPrincipal() {
  SecureStorageStatus s = storage_ ? storage_->RemoveUserProfile() : Unavailable();
  if (s == kStorageSuccess)
    return 0;
  PRINCIPAL_ERROR(logName_, "%s failed in RemoveUserProfile, status: %d", "DeleteUserPrincipal", s);
  // Everything but a refused access becomes 1, kStorageNotFound included, so a storage that
  // reports a missing item makes the deletion fail.
  return s == kStorageAccessDenied ? 7 : 1;
}

// --- profile item --------------------------------------------------------

int32_t UserProfileDao::SaveUserProfileInfo(const std::string& text) {
  // The reason for a storage failure is not passed on: a missing storage, a missing item and a
  // refused access all give 3.
  if (storage_ && storage_->SaveUserProfileInfo(text) == kStorageSuccess)
    return 0;
  PRINCIPAL_ERROR(logName_, "%s failed in SaveUserProfileInfo", "SaveUserProfileInfo");
  return 3;
}

int32_t UserProfileDao::GetUserProfileInfo(std::string& text) {
  if (storage_ && storage_->GetUserProfileInfo(text) == kStorageSuccess)
    return 0;
  PRINCIPAL_ERROR(logName_, "%s failed in GetUserProfileInfo", "GetUserProfileInfo");
  return 3;
}

int32_t UserProfileDao::RemoveUserProfileInfo() {
  if (storage_ && storage_->RemoveUserProfileInfo() == kStorageSuccess)
    return 0;
  PRINCIPAL_ERROR(logName_, "%s failed in RemoveUserProfileInfo", "RemoveUserProfileInfo");
  return 3;
}

std::unique_ptr<UserPrincipalDao> CreateUserPrincipalDao() {
  // Each DAO gets a storage manager of its own from the library context, chosen at this moment and
  // kept for the DAO's life.
  return std::make_unique<UserPrincipalDao>(KvlLibContext::GetInstance()->CreateStorageManager());
}

std::unique_ptr<UserProfileDao> CreateUserProfileDao() {
  return std::make_unique<UserProfileDao>(KvlLibContext::GetInstance()->CreateStorageManager());
}

// --- manager -------------------------------------------------------------

PrincipalMgrOperationStatus UserPrincipalManager::MapDaoStatus(PrincipalDaoStatus status) {
  // Merges what a caller need not tell apart: text that does not parse (3), a bad token (4) and
  // missing fields (5) all become 3. A status without a case of its own, such as the DAO's 2,
  // becomes 2.
  switch (status) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 3:
    case 4:
    case 5:
      return 3;
    case 7:
      return 5;
    case 8:
      return 4;
    case 9:
      return 6;
    default:
      return 2;
  }
}

std::unique_ptr<UserPrincipalEntity> UserPrincipalManager::GetUserPrincipal(
    PrincipalMgrOperationStatus& status) {
  status = 0;
  // Starts as a failure, so a manager without a principal DAO reports 2 and not success.
  PrincipalDaoStatus daoStatus = 2;
  auto entity = params_.principalDao ? params_.principalDao->GetUserPrincipal(daoStatus) : nullptr;
  if (daoStatus != 0 || !entity) {
    status = MapDaoStatus(daoStatus);
    return nullptr;
  }
  std::string identifier;
  // Undoes EncryptIdentifier step by step: Base64 first, then the cipher under the key derived
  // from this device. A record brought from a device with another identifier therefore loads
  // without its own.
  if (OSUtils::DecryptData(Base64Decode(entity->GetEncryptedIdentifierForQISInteraction()),
                           GetIdentifierEncryptionKey(), IsVirtual(), identifier) == 0) {
    entity->SetIdentifierForQISInteraction(identifier);
  } else {
    // The principal stays usable; the warning says why its identifier is new.
    PRINCIPAL_WARN(kManager, "%s: the stored device identifier could not be decrypted",
                   "GetUserPrincipal");
  }
  return entity;
}

PrincipalMgrOperationStatus UserPrincipalManager::SaveUserPrincipal(
    const std::string& deviceToken, const std::string& deviceIdentifier) {
  auto factory = GetPrincipalFactory();
  std::string identifier = deviceIdentifier;
  // The factory's identifier is only a fallback for a caller that gave none. Without a factory the
  // identifier stays empty.
  if (identifier.empty() && factory)
    identifier = factory->GetIdentifierForQISInteraction(true);
  PrincipalDaoStatus daoStatus =
      params_.principalDao ? params_.principalDao->SaveUserPrincipal(params_.creatorId, deviceToken,
                                                                     EncryptIdentifier(identifier))
                           : 1;
  // A principal that was not stored is not announced to the helper either.
  if (daoStatus != 0)
    return MapDaoStatus(daoStatus);
  if (factory) {
    if (auto commands = factory->CreateKvluCommands()) {
      // Left empty on purpose for the call: UpdateIdentity then fetches a fresh token answer
      // itself. Its result is dropped because the principal is already stored and the save has
      // succeeded whatever the helper does.
      std::string profile;
      (void)commands->UpdateIdentity(deviceToken, factory->GetIdentifierForQISInteraction(true),
                                     profile);
    }
  }
  PRINCIPAL_INFO(kManager, "Successfully saved principal");
  return 0;
}

PrincipalMgrOperationStatus UserPrincipalManager::SaveUserPrincipalAndProfile(
    const std::string& deviceToken, const std::string& profile,
    const std::string& deviceIdentifier) {
  // The principal goes first, and a failure here leaves the stored profile untouched. If only the
  // profile fails afterwards, the new principal stays stored and the caller gets 12.
  // `deviceIdentifier` also becomes the profile's key, so it must not be empty here.
  PrincipalMgrOperationStatus status = SaveUserPrincipal(deviceToken, deviceIdentifier);
  if (status != 0) {
    PRINCIPAL_INFO("UserPrincipalManager SaveUserPrincipalAndProfile",
                   "Failed to save principal in SavePrincipalAndProfile");
    return status;
  }
  return SaveUserProfileInfo(profile, deviceIdentifier);
}

PrincipalMgrOperationStatus UserPrincipalManager::SaveUserProfileInfo(const std::string& profile,
                                                                      const std::string& key) {
  // `key` has to be the clear device identifier that was saved with the principal, because
  // GetUserProfileInfo decrypts with the one it finds there.
  if (profile.empty() || key.empty()) {
    PRINCIPAL_ERROR(kManager, "Profile or Key is Empty");
    return kProfileFailed;
  }
  std::string encrypted;
  if (OSUtils::EncryptData(profile, key, IsVirtual(), encrypted) != 0) {
    PRINCIPAL_ERROR(kManager, "Failed to Encrypt the Talvo Profile Info");
    return kProfileFailed;
  }
  const std::string text = Base64Encode(reinterpret_cast<const unsigned char*>(encrypted.data()),
                                        static_cast<int32_t>(encrypted.size()));
  if (!params_.profileDao || params_.profileDao->SaveUserProfileInfo(text) != 0) {
    PRINCIPAL_ERROR(kManager, "Failed to save Talvo Profile Info");
    return kProfileFailed;
  }
  PRINCIPAL_INFO(kManager, "Successfully saved Talvo Profile Info");
  return 0;
}

PrincipalMgrOperationStatus UserPrincipalManager::GetUserProfileInfo(std::string& profile) {
  std::string stored;
  // The profile is read before the principal, so when there is none the call ends here and deletes
  // nothing.
  if (!params_.profileDao || params_.profileDao->GetUserProfileInfo(stored) != 0) {
    PRINCIPAL_ERROR(kManager, "Failed to Fetch Talvo Profile Info");
    return kProfileFailed;
  }
  PrincipalMgrOperationStatus status = 0;
  auto principal = GetUserPrincipal(status);
  if (status != 0 || !principal) {
    // Without the principal there is no key for the profile, so the stored text is dropped. This
    // happens on any failure to read the principal, a refused access (4) as much as a missing
    // record (6), so a read can delete the item.
    RemoveUserProfileInfo();
    PRINCIPAL_ERROR(kManager,
                    "Retrieval of Talvo User Info Failed while trying to fetch Talvo Profile "
                    "Info. Deleting the Talvo Profile Info");
    return kProfileFailed;
  }
  if (OSUtils::DecryptData(Base64Decode(stored), principal->GetIdentifierForQISInteraction(),
                           IsVirtual(), profile) != 0) {
    // A text that this key does not open is removed, so the next call finds no profile and does
    // not fail on the same text again. The result of the removal is not checked; the caller gets
    // 12 either way.
    RemoveUserProfileInfo();
    PRINCIPAL_ERROR(kManager,
                    "Decryption failed for Talvo Profile Info. Deleting the Talvo Profile Info");
    return kProfileFailed;
  }
  PRINCIPAL_INFO(kManager, "Successfully fetched Talvo Profile Info");
  return 0;
}

PrincipalMgrOperationStatus UserPrincipalManager::RemoveUserProfileInfo() {
  if (!params_.profileDao || params_.profileDao->RemoveUserProfileInfo() != 0) {
    PRINCIPAL_ERROR(kManager, "Failed to remove Talvo Profile Info");
    return kProfileFailed;
  }
  PRINCIPAL_INFO(kManager, "Successfully removed Talvo Profile Info");
  return 0;
}

PrincipalMgrOperationStatus UserPrincipalManager::RemoveUserPrincipal() {
  PrincipalMgrOperationStatus found = 0;
  // Read before the deletion, because the user id for the sign-out comes out of the record. A
  // failed read does not stop the removal, so a damaged record can still be deleted.
  auto principal = GetUserPrincipal(found);
  PrincipalDaoStatus daoStatus =
      params_.principalDao ? params_.principalDao->DeleteUserPrincipal() : 1;
  if (daoStatus != 0) {
    PRINCIPAL_ERROR(kManager, "Failed to remove principal");
    return MapDaoStatus(daoStatus);
  }
  // The helper hears of the sign-out only after the record is gone and only when the user id could
  // be read. Its answer does not change the result. The profile item is not touched here;
  // RemoveUserProfileInfo takes that one.
  if (found == 0 && principal) {
    if (auto factory = GetPrincipalFactory())
      if (auto commands = factory->CreateKvluCommands())
        (void)commands->Signout(principal->GetUserId());
  }
  PRINCIPAL_INFO(kManager, "Successfully removed principal");
  return 0;
}

std::unique_ptr<IUserPrincipalMgr> CreateUserPrincipalManager() {
  UserPrincipalManagerParams params;
  params.creatorId = kCreatorId;
  params.groupId = kGroupId;
  params.principalDao = CreateUserPrincipalDao();
  params.profileDao = CreateUserProfileDao();
  // The parameters own both DAOs, so they are moved and the manager becomes their only owner.
  return std::make_unique<UserPrincipalManager>(std::move(params));
}

}  // namespace talvo::kvl::internal
