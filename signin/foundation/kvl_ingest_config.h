#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "signin/foundation/result_records.h"

namespace talvo::kvl::internal {

// The codes of the library's own analytics events, written as texts
// (ConvertEnumToStr). The numbers are the events' wire vocabulary.

// "event.workflow".
enum class KvlIngestWorkflow : int32_t {
  ProfileNotification = 1,
  WorkflowNotification = 2,
  NetworkAccess = 3,
  StorageAccess = 4,
};

// "event.subtype".
enum class KvlIngestKind : int32_t {
  Notification = 0,
  Response = 1,
};

// "event.subcategory".
enum class KvlIngestSubType : int32_t {
  GetProfile = 1,
  IPU = 2,
  ChangedDetected = 3,
  Signout = 4,
  Signin = 5,
  WorkflowError = 6,
  RunWFProcessForCEF = 7,
  GetQisAccessToken = 8,
  GetQisProfile = 9,
  GetQisContinueToken = 10,
  RevokeDeviceToken = 11,
  ShowWorkflow = 12,  // written "GetProfile", as code 1
  Initial = 13,
  Subsequent = 14,
  GetErrorWF = 21,
  GetManageAccountWF = 22,
  GetAltSigninWF = 23,
  GetAdhocWF = 24,
  StorageGenericError = 25,
  StoragePrincipal = 26,
  StorageProxy = 27,
  StorageProfile = 29,
  StorageUnlockFail = 33,
  StorageCreateAccessFail = 34,
  GetPrincipal = 35,
  GetProxyUsername = 36,
  GetProxyPwd = 37,
  GetUserProfile = 40,
  GetUserOsGUID = 41,
  SavePrincipal = 44,
  SaveProxyUsername = 45,
  SaveProxyPassword = 46,
  SaveUserProfile = 49,
  SaveUserOsGUID = 50,
  DeletePrincipal = 53,
  DeleteProxyUsername = 54,
  DeleteProxyPassword = 55,
  DeleteUserProfile = 58,
  DeleteUserOsGuid = 59,
  ACLCopyContents = 62,
  ACLSetContents = 63,
  CopyACLList = 64,
  KeyChainCopyAttributes = 65,
  KeyChainCopyAccess = 66,
  CredGetAllResources = 67,
};

// "event.value" (and a storage event's "content.category").
enum class KvlIngestValue : int32_t {
  General = 1,
  Proxy = 2,
  Principal = 3,
  OsUserId = 4,
  Inital = 6,  // sic: the service's spelling
  Subsequent = 7,
};

// "event.error_type" of profile and workflow events.
enum class KvlIngestResponseType : int32_t {
  RESPONSE_PROVISIONAL = 0,
  RESPONSE_INITIAL = 1,
  RESPONSE_UPDATE = 2,
  RESPONSE_SILENT = 3,
  RESPONSE_SIGNIN = 4,
  RESPONSE_SIGNOUT = 5,
  RESPONSE_SIGNOUTQUIT = 6,
  RESPONSE_UNDEFINED = 9,
};

// The texts of the codes. A workflow, sub-type or value without a text gives
// "NotDefine" and an error line (under "KvlIngestConfig"; none once the
// library is shut down); a kind without one gives "unknown" and a response
// type "RESPONSE_UNDEFINED", without a line. The caller must not hold
// LogMutex.
std::string ConvertEnumToStr(KvlIngestWorkflow code);
std::string ConvertEnumToStr(KvlIngestKind code);
std::string ConvertEnumToStr(KvlIngestSubType code);
std::string ConvertEnumToStr(KvlIngestValue code);
std::string ConvertEnumToStr(KvlIngestResponseType code);

// What the library's analytics know of the signed-in user: the profile's
// "authId" (every event's "event.user_guid") and "accountType". One per
// process, kept until the process ends.
class KvlIngestConfig {
 public:
  static KvlIngestConfig* GetInstance();

  // Takes "authId" and "accountType" from the result's user profile JSON, a
  // missing member giving the empty text and a number its decimal text. A
  // result without a profile, an empty profile or text that is not JSON
  // changes nothing; a root that is not an object, or a member that is an
  // array or an object, stops the update there (a member already taken keeps
  // its new value).
  void UpdateFromProfile(const APIStatusResult<GetKvlProfileResult>& result);

  std::string GetAuthId() const;
  std::string GetAccountType() const;
  // The library's analytics are never switched off here (the ingest manager's
  // settings file does that).
  bool IsEnabled() const { return true; }

 private:
  KvlIngestConfig() = default;

  mutable std::mutex dataMutex_;
  std::string authId_;
  std::string accountType_;
};

}  // namespace talvo::kvl::internal
