/*
 * Turns the numeric codes of analytics events into the texts they are written with, and keeps the
 * signed-in user's id and account type for those events. The converters hold no state; some log a
 * code they have no text for. The single KvlIngestConfig instance is refreshed by
 * UpdateFromProfile from a profile result, and its getters hand out copies under the same mutex,
 * so events can be written on other threads meanwhile.
 */
#include "signin/foundation/kvl_ingest_config.h"

#include <json/json.h>

#include "signin/foundation/json_text.h"
#include "signin/foundation/with_logger.h"

namespace talvo::kvl::internal {
namespace {

constexpr char kNotDefine[] = "NotDefine";

// `format` must take a text and then an integer, in that order: the function name fills %s and the
// code %d.
std::string NotDefined(const char* format, int32_t code) {
  WithLogger("KvlIngestConfig",
             [&](Logger& logger) { logger.Error("", format, "ConvertEnumToStr", code); });
  return kNotDefine;
}

}  // namespace

std::string ConvertEnumToStr(KvlIngestWorkflow code) {
  // Without a default label, compilers can warn about an enumerator that has no case; a number
  // cast to the enum that matches none falls through to the line after the switch.
  switch (code) {
    case KvlIngestWorkflow::ProfileNotification:
      return "Profile Notification";
    case KvlIngestWorkflow::WorkflowNotification:
      return "Workflow Notification";
    case KvlIngestWorkflow::NetworkAccess:
      return "Network Access";
    case KvlIngestWorkflow::StorageAccess:
      return "Storage Access";
  }
  return NotDefined("%s : Error - Ingest Event Workflow: %d Mapping Not Found",
                    static_cast<int32_t>(code));
}

std::string ConvertEnumToStr(KvlIngestKind code) {
  switch (code) {
    case KvlIngestKind::Notification:
      return "notifcation";  // sic: the service's spelling
    case KvlIngestKind::Response:
      return "response";
  }
  return "unknown";
}

std::string ConvertEnumToStr(KvlIngestSubType code) {
  using S = KvlIngestSubType;
  switch (code) {
    // Two codes share this text, so a written event can't be traced back to the code it came from.
    case S::GetProfile:
    case S::ShowWorkflow:
      return "GetProfile";
    case S::IPU:
      return "IPU";
    case S::ChangedDetected:
      return "ChangedDetected";
    case S::Signout:
      return "Signout";
    case S::Signin:
      return "Signin";
    case S::WorkflowError:
      return "WorkflowError";
    case S::RunWFProcessForCEF:
      return "RunWFProcessForCEF";
    case S::GetQisAccessToken:
      return "GetQisAccessToken";
    case S::GetQisProfile:
      return "GetQisProfile";
    case S::GetQisContinueToken:
      return "GetQisContinueToken";
    case S::RevokeDeviceToken:
      return "RevokeDeviceToken";
    case S::Initial:
      return "Initial";
    case S::Subsequent:
      return "Subsequent";
    case S::GetErrorWF:
      return "GetErrorWF";
    case S::GetManageAccountWF:
      return "GetManageAccountWF";
    case S::GetAltSigninWF:
      return "GetAltSigninWF";
    case S::GetAdhocWF:
      return "GetAdhocWF";
    case S::StorageGenericError:
      return "StorageGenericError";
    case S::StoragePrincipal:
      return "StoragePrincipal";
    case S::StorageProxy:
      return "StorageProxy";
    case S::StorageProfile:
      return "StorageProfile";
    case S::StorageUnlockFail:
      return "StorageUnlockFail";
    case S::StorageCreateAccessFail:
      return "StorageCreateAccessFail";
    case S::GetPrincipal:
      return "GetPrincipal";
    case S::GetProxyUsername:
      return "GetProxyUsername";
    case S::GetProxyPwd:
      return "GetProxyPwd";
    case S::GetUserProfile:
      return "GetUserProfile";
    case S::GetUserOsGUID:
      return "GetUserOsGUID";
    case S::SavePrincipal:
      return "SavePrincipal";
    case S::SaveProxyUsername:
      return "SaveProxyUsername";
    case S::SaveProxyPassword:
      return "SaveProxyPassword";
    case S::SaveUserProfile:
      return "SaveUserProfile";
    case S::SaveUserOsGUID:
      return "SaveUserOsGUID";
    case S::DeletePrincipal:
      return "DeletePrincipal";
    case S::DeleteProxyUsername:
      return "DeleteProxyUsername";
    case S::DeleteProxyPassword:
      return "DeleteProxyPassword";
    case S::DeleteUserProfile:
      return "DeleteUserProfile";
    case S::DeleteUserOsGuid:
      return "DeleteUserOsGuid";
    case S::ACLCopyContents:
      return "ACLCopyContents";
    case S::ACLSetContents:
      return "ACLSetContents";
    case S::CopyACLList:
      return "CopyACLList";
    case S::KeyChainCopyAttributes:
      return "KeyChainCopyAttributes";
    case S::KeyChainCopyAccess:
      return "KeyChainCopyAccess";
    case S::CredGetAllResources:
      return "CredGetAllResources";
  }
  // The numbering has gaps, so a cast integer can end here: 28 logs "ConvertEnumToStr : Error -
  // Ingest Event SubType: 28 Mapping Not Found" and gives "NotDefine".
  return NotDefined("%s : Error - Ingest Event SubType: %d Mapping Not Found",
                    static_cast<int32_t>(code));
}

std::string ConvertEnumToStr(KvlIngestValue code) {
  switch (code) {
    case KvlIngestValue::General:
      return "General";
    case KvlIngestValue::Proxy:
      return "Proxy";
    case KvlIngestValue::Principal:
      return "Principal";
    case KvlIngestValue::OsUserId:
      return "OsUserId";
    case KvlIngestValue::Inital:
      return "Inital";
    case KvlIngestValue::Subsequent:
      return "Subsequent";
  }
  // Reached for instance by 5, which lies in the gap between OsUserId and Inital.
  return NotDefined("%s : Error - Ingest Event Value: %d Mapping Not Found",
                    static_cast<int32_t>(code));
}

std::string ConvertEnumToStr(KvlIngestResponseType code) {
  using R = KvlIngestResponseType;
  switch (code) {
    case R::RESPONSE_PROVISIONAL:
      return "RESPONSE_PROVISIONAL";
    case R::RESPONSE_INITIAL:
      return "RESPONSE_INITIAL";
    case R::RESPONSE_UPDATE:
      return "RESPONSE_UPDATE";
    case R::RESPONSE_SILENT:
      return "RESPONSE_SILENT";
    case R::RESPONSE_SIGNIN:
      return "RESPONSE_SIGNIN";
    // Signing out and signing out with quit are written alike, so codes 5 and 6 can't be told
    // apart in the event.
    case R::RESPONSE_SIGNOUT:
    case R::RESPONSE_SIGNOUTQUIT:
      return "RESPONSE_SIGNOUT";
    // Named so that the switch covers the whole enum; it shares the final return with unassigned
    // numbers such as 7 and 8, and neither is logged.
    case R::RESPONSE_UNDEFINED:
      break;
  }
  return "RESPONSE_UNDEFINED";
}

// The language makes the first initialisation of a local static thread-safe, so callers racing
// here still get one object.
KvlIngestConfig* KvlIngestConfig::GetInstance() {
  // Made once, never destroyed: events may be written while the process ends.
  static KvlIngestConfig* const instance = new KvlIngestConfig();
  return instance;
}

void KvlIngestConfig::UpdateFromProfile(const APIStatusResult<GetKvlProfileResult>& result) {
  // Holds a share in the result's profile, which keeps it alive until the method returns.
  const std::shared_ptr<GetKvlProfileResult> profile = result.GetResult();
  // Leaves the previous user's values in place, since a result without profile text says nothing
  // about who is signed in.
  if (!profile || profile->GetInternal().GetUserProfile().empty())
    return;
  // Covers parsing and both assignments, so a getter waits for the update to finish and can't read
  // a text while it is being replaced.
  std::lock_guard lock(dataMutex_);
  const std::string text = profile->GetInternal().GetUserProfile();
  Json::Value root;
  if (!ParseJsonText(text, root))
    return;
  // A JSON null root is let through like an object; an array, a text or a number ends the update
  // here with both fields as they were.
  if (!root.isObject() && !root.isNull())
    return;
  // A member that is no scalar ends the update where it stands.
  auto take = [&root](const char* name, std::string& field) {
    const Json::Value* member = FindJsonMember(root, name);
    // A missing member clears the field, so a value from an earlier profile doesn't live on beside
    // the new one. That counts as success and the update goes on.
    if (!member) {
      field.clear();
      return true;
    }
    return JsonScalarText(*member, field);
  };
  // The order decides what a bad member stops: with {"authId": [], "accountType": "x"} the first
  // call fails and accountType_ keeps its old text, while a bad accountType comes too late to undo
  // the new id.
  if (take("authId", authId_))
    take("accountType", accountType_);
}

// Returns by value, because a reference would outlive the lock and could be read during the next
// update.
std::string KvlIngestConfig::GetAuthId() const {
  std::lock_guard lock(dataMutex_);
  return authId_;
}

std::string KvlIngestConfig::GetAccountType() const {
  std::lock_guard lock(dataMutex_);
  return accountType_;
}

}  // namespace talvo::kvl::internal
