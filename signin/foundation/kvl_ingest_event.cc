/*
 * Builds the library's analytics events and turns them into JSON. A static send function collects
 * client id, scope and statuses, makes an event and passes it to the ingest manager, but only
 * while that manager runs. The base constructor fixes the common facts at that moment; later the
 * manager calls ToJson, which writes the common members first and then lets the derived class add
 * its own to the same "data" object. Storage events take one more step: their three entry points
 * map an operation to a sub-type and status and meet in Report, which drops the ignored keychain
 * statuses.
 */
#include "signin/foundation/kvl_ingest_event.h"

#include <json/json.h>

#include <regex>
#include <set>
#include <utility>
#include <vector>

#include "signin/foundation/kvl_deployment_settings.h"
#include "signin/foundation/kvl_ingest_manager.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/secure_clock.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/unique_id.h"
#include "signin/foundation/with_logger.h"
#include "signin/foundation/workflow_entity.h"

namespace talvo::kvl::internal {
namespace {

// The one rule for every value the service reads: an empty text is "EMPTY".
Json::Value OrEmpty(const std::string& text) {
  return text.empty() ? Json::Value("EMPTY") : Json::Value(text);
}

// Numbers travel as JSON strings, so -25299 is sent as "-25299". The text has at least one digit,
// which is why some callers leave out OrEmpty.
std::string Decimal(int32_t value) {
  return std::to_string(value);
}

// Both members stay empty when the library has no configuration, and are then written as "EMPTY".
struct ConfiguredClient {
  std::string clientId;
  std::string scope;
};

ConfiguredClient ClientFromAppConfig() {
  // One lookup serves both values, so client id and scope come from the same configuration object.
  const auto config = KvlLibContext::GetInstance()->GetAppConfig();
  if (!config)
    return {};
  return {config->GetClientId(), config->GetScope()};
}

// A 0 may mean that there is no profile result or that the profile's own status is 0; the event
// does not tell the two apart.
int32_t ProfileStatusOf(const APIStatusResult<GetKvlProfileResult>& result) {
  const auto profile = result.GetResult();
  return profile ? profile->GetStatus().value() : 0;
}

// The label brings the opening bracket and this function adds the closing one: "Init:[" with 800
// by 600 appends "Init:[800x600]". Null dimensions append nothing, not even the label.
void AppendDimensions(std::string& text, const char* label, const WorkflowDimensions* dimensions) {
  if (!dimensions)
    return;
  text += label;
  text +=
      std::to_string(dimensions->GetWidth()) + "x" + std::to_string(dimensions->GetHeight()) + "]";
}

}  // namespace

// Each comma is replaced on its own, so "a,b" becomes "a|b" and "a,,b" becomes "a||b". The "|" is
// plain text here, because it stands in the replacement and not in the pattern.
std::string JoinServiceCodes(const std::string& scope) {
  return std::regex_replace(scope, std::regex(","), "|");
}

// Same replacement with "_": "a,b" becomes "a_b". Only storage events use this form, so the two
// functions cannot be merged without changing what is sent.
std::string JoinStorageServiceCodes(const std::string& scope) {
  return std::regex_replace(scope, std::regex(","), "_");
}

// Members are initialized in the order the class declares them, and timeStamp_ is declared first;
// startTime_ and endTime_ copy it and would read an unset string if it were moved below them. The
// environment set here stays only when there is no application configuration.
KvlIngestEvent::KvlIngestEvent(KvlIngestSubType subType, KvlIngestWorkflow workflow,
                               KvlIngestKind kind)
    : timeStamp_(CreateTimeStamp()),
      eventId_(CreateUniqueId()),
      workflow_(workflow),
      startTime_(timeStamp_),
      endTime_(timeStamp_),
      category_("DESKTOP"),
      kind_(kind),
      subType_(subType),
      libraryName_("Kvl Library"),
      libraryVersion_(kKvlLibraryVersion),
      environment_(kKvlEnvironmentDiscover) {
  KvlLibContext* context = KvlLibContext::GetInstance();
  const std::string session = context->GetSessionId()->GetValue();
  // Keeps the part before the first dot: "abc.123" gives "abc". Without a dot, find returns npos
  // and substr keeps the whole id.
  sessionId_ = session.substr(0, session.find('.'));
  const auto runtime = context->GetRuntimeConfig();
  // The fallback covers a missing runtime configuration only; an empty locale in an existing one
  // stays empty and is written as "EMPTY".
  language_ = runtime ? runtime->appLocale : "en_US";
  machineName_ = context->GetMachineName();
  OSUtils::GetOsVersion(osVersion_);
  // Without a configuration the four strings stay empty and the environment keeps its initial
  // value, for which GetEnvironmentStr has no case.
  if (const auto config = context->GetAppConfig()) {
    appId_ = config->GetAppId();
    appVersion_ = config->GetAppVersion();
    scope_ = config->GetScope();
    clientId_ = config->GetClientId();
    environment_ = config->GetEnvironment();
  }
}

// The destructor is pure virtual to keep the class abstract, yet every derived destructor calls
// it, so it needs this definition to link.
KvlIngestEvent::~KvlIngestEvent() = default;

std::string KvlIngestEvent::CreateTimeStamp() {
  std::string text;
  return SecureClock::GetLocalTimestamp(text);
}

// Called once for each event written, so an event made without a configuration also logs one error
// line when it is sent.
std::string KvlIngestEvent::GetEnvironmentStr() const {
  switch (environment_) {
    case kKvlEnvironmentDevelopment:
      return "dev";
    case kKvlEnvironmentStage:
      return "stage";
    case kKvlEnvironmentQa:
      return "qa";
    case kKvlEnvironmentPreProduction:
      return "ppd";
    case kKvlEnvironmentProduction:
      return "prod";
    default:
      break;
  }
  WithLogger("KvlIngestEvent", [this](Logger& logger) {
    logger.Error("", "%s : Error - Environment: %d Mapping Not Found", "GetEnvironmentStr",
                 static_cast<int>(environment_));
  });
  return "unspecified";
}

// The order matters: the common step creates "data", and the derived step adds to it. A derived
// key with the same name as a common one would replace it.
void KvlIngestEvent::ToJson(Json::Value& value) {
  AddCommonFields(value);
  AddEventData(value["data"]);
}

void KvlIngestEvent::AddCommonFields(Json::Value& value) {
  // Read at writing and stored in the event, which is why ToJson is not const and one event must
  // not be written by two threads at once.
  deviceId_ = KvlLibContext::GetInstance()->GetDeviceId();
  value["time"] = OrEmpty(timeStamp_);
  // The same setting also goes out as the X-Api-Key header of the request that carries the events.
  value["project"] = GetKvlDeploymentSettings().ingestApiKey;
  value["environment"] = OrEmpty(GetEnvironmentStr());
  value["ingesttype"] = "pendra";
  Json::Value& data = value["data"];
  data["event.guid"] = OrEmpty(eventId_);
  data["event.session_guid"] = OrEmpty(sessionId_);
  data["event.workflow"] = ConvertEnumToStr(workflow_);
  // Start and end are copies of the creation time, so "time", "event.dts_start" and
  // "event.dts_end" agree in every event.
  data["event.dts_start"] = OrEmpty(startTime_);
  data["event.dts_end"] = OrEmpty(endTime_);
  data["event.category"] = OrEmpty(category_);
  data["event.subcategory"] = ConvertEnumToStr(subType_);
  // Fixed for all events, notifications included; the kind that tells a response from a
  // notification goes into "event.subtype".
  data["event.type"] = "error";
  data["event.subtype"] = ConvertEnumToStr(kind_);
  // Looked up now and not at creation: an event that waited in the queue while the user changed
  // carries the later user.
  data["event.user_guid"] = OrEmpty(KvlIngestConfig::GetInstance()->GetAuthId());
  data["event.language"] = OrEmpty(language_);
  data["event.device_guid"] = OrEmpty(deviceId_);
  data["source.device"] = OrEmpty(machineName_);
  data["source.name"] = OrEmpty(appId_);
  data["source.version"] = OrEmpty(appVersion_);
  data["source.platform"] = OrEmpty(GetPlatformStr());
  data["source.os_version"] = OrEmpty(osVersion_);
  data["env.com.name"] = OrEmpty(libraryName_);
  data["env.com.version"] = OrEmpty(libraryVersion_);
}

// clientId_ and scope_ here are this class's own members, separate from the private ones in the
// base. They hold what the caller passed, which may differ from the configuration, and
// AddEventData writes these.
KvlIngestNetworkEvent::KvlIngestNetworkEvent(KvlIngestSubType subType, std::string clientId,
                                             std::string scope, KvlStatusCode errorCode,
                                             int32_t httpStatus, int32_t osErrorCode,
                                             std::string apiName, std::string contextId)
    : KvlIngestEvent(subType, KvlIngestWorkflow::NetworkAccess, KvlIngestKind::Response),
      contextId_(std::move(contextId)),
      clientId_(std::move(clientId)),
      scope_(std::move(scope)),
      httpStatus_(httpStatus),
      osErrorCode_(osErrorCode),
      apiName_(std::move(apiName)),
      errorCode_(errorCode) {}

void KvlIngestNetworkEvent::Send(KvlIngestSubType subType, const std::string& clientId,
                                 const std::string& scope, KvlStatusCode errorCode,
                                 int32_t httpStatus, int32_t osErrorCode,
                                 const std::string& apiName, const std::string& contextId) {
  // Tested before the event is built, which saves the id, time and system lookups of the
  // constructor. PostEvent tests again, since the manager can stop in between, and then drops the
  // event.
  if (!KvlIngestManager::IsRunning())
    return;
  KvlIngestManager::PostEvent(std::make_shared<KvlIngestNetworkEvent>(
      subType, clientId, scope, errorCode, httpStatus, osErrorCode, apiName, contextId));
}

void KvlIngestNetworkEvent::SendWithAppConfig(KvlIngestSubType subType, KvlStatusCode errorCode,
                                              int32_t httpStatus, int32_t osErrorCode,
                                              const std::string& apiName,
                                              const std::string& contextId) {
  // The configuration is read even when the manager is not running, because that test sits in
  // Send.
  const ConfiguredClient client = ClientFromAppConfig();
  Send(subType, client.clientId, client.scope, errorCode, httpStatus, osErrorCode, apiName,
       contextId);
}

void KvlIngestNetworkEvent::AddEventData(Json::Value& data) {
  data["event.context_guid"] = OrEmpty(contextId_);
  data["source.client_id"] = OrEmpty(clientId_);
  data["user.service_code"] = OrEmpty(JoinServiceCodes(scope_));
  // The status enum is sent as its number, so renumbering KvlStatusCode changes what the service
  // receives.
  data["event.error_code"] = Decimal(static_cast<int32_t>(errorCode_));
  data["kvl.os_error_code"] = OrEmpty(Decimal(osErrorCode_));
  data["env.api.name"] = OrEmpty(apiName_);
}

// The window sizes arrive as finished text, so the event holds plain strings and does not keep the
// parsed workflow alive.
KvlIngestWorkflowEvent::KvlIngestWorkflowEvent(KvlIngestSubType subType, std::string clientId,
                                               std::string scope, std::string workflowId,
                                               std::string workflowInstanceId,
                                               std::string workflowType, std::string entryUrl,
                                               std::string interceptUrl, std::string windowSizes,
                                               int32_t errorCode)
    : KvlIngestEvent(subType, KvlIngestWorkflow::WorkflowNotification, KvlIngestKind::Notification),
      errorCode_(errorCode),
      clientId_(std::move(clientId)),
      scope_(std::move(scope)),
      workflowId_(std::move(workflowId)),
      workflowInstanceId_(std::move(workflowInstanceId)),
      workflowType_(std::move(workflowType)),
      entryUrl_(std::move(entryUrl)),
      interceptUrl_(std::move(interceptUrl)),
      windowSizes_(std::move(windowSizes)) {}

// Unlike the other send functions, this one reads its input before it asks whether the manager
// runs, so a bad text ends the call first and a good one is parsed even if nothing is sent.
void KvlIngestWorkflowEvent::Send(KvlIngestSubType subType, const std::string& workflowJson,
                                  const APIStatusResult<GetKvlProfileResult>& result) {
  if (workflowJson.empty())
    return;
  bool ok = false;
  const std::shared_ptr<WorkflowEntity> workflow = WorkflowEntity::Parse(workflowJson, ok);
  // Both signs of success are required, the flag and a non-null entity, because the entity is
  // dereferenced from here on.
  if (!ok || !workflow)
    return;
  const ConfiguredClient client = ClientFromAppConfig();
  std::string windowSizes;
  // With all three present the text reads like "Init:[800x600] Min:[400x300] Max:[1200x900]". The
  // second and third labels start with the separating space, so a text without initial dimensions
  // begins with a space. With none present it stays empty.
  AppendDimensions(windowSizes, "Init:[", workflow->GetInitialDimensions());
  AppendDimensions(windowSizes, " Min:[", workflow->GetMinDimensions());
  AppendDimensions(windowSizes, " Max:[", workflow->GetMaxDimensions());
  if (!KvlIngestManager::IsRunning())
    return;
  KvlIngestManager::PostEvent(std::make_shared<KvlIngestWorkflowEvent>(
      subType, client.clientId, client.scope, workflow->GetId(), workflow->GetInstanceId(),
      workflow->GetType(), workflow->GetEntryUrl(), workflow->GetInterceptUrl(), windowSizes,
      ProfileStatusOf(result)));
}

// "event.value" and "event.error_type" are the same for every workflow event; only the ids,
// addresses, sizes and status vary.
void KvlIngestWorkflowEvent::AddEventData(Json::Value& data) {
  data["source.client_id"] = OrEmpty(clientId_);
  data["user.service_code"] = OrEmpty(JoinServiceCodes(scope_));
  data["content.id"] = OrEmpty(workflowId_);
  data["content.category"] = OrEmpty(workflowType_);
  data["content.action"] = OrEmpty(entryUrl_);
  data["kvl.destination_url"] = OrEmpty(interceptUrl_);
  data["content.size"] = OrEmpty(windowSizes_);
  data["event.value"] = ConvertEnumToStr(KvlIngestValue::Subsequent);
  data["event.error_type"] = ConvertEnumToStr(KvlIngestResponseType::RESPONSE_PROVISIONAL);
  data["event.error_code"] = Decimal(errorCode_);
}

// Two statuses travel side by side as plain integers, so the compiler will not notice if a caller
// swaps them: the API call's comes first, the profile's second.
KvlIngestProfileEvent::KvlIngestProfileEvent(KvlIngestSubType subType, std::string clientId,
                                             std::string scope, int32_t apiStatusCode,
                                             int32_t profileStatusCode,
                                             KvlIngestResponseType responseType)
    : KvlIngestEvent(subType, KvlIngestWorkflow::ProfileNotification, KvlIngestKind::Notification),
      apiStatusCode_(apiStatusCode),
      profileStatusCode_(profileStatusCode),
      clientId_(std::move(clientId)),
      scope_(std::move(scope)),
      responseType_(responseType) {}

void KvlIngestProfileEvent::Send(KvlIngestSubType subType,
                                 const APIStatusResult<GetKvlProfileResult>& result,
                                 KvlIngestResponseType responseType) {
  if (!KvlIngestManager::IsRunning())
    return;
  const ConfiguredClient client = ClientFromAppConfig();
  KvlIngestManager::PostEvent(std::make_shared<KvlIngestProfileEvent>(
      subType, client.clientId, client.scope, static_cast<int32_t>(result.GetStatus()),
      ProfileStatusOf(result), responseType));
}

void KvlIngestProfileEvent::AddEventData(Json::Value& data) {
  data["source.client_id"] = OrEmpty(clientId_);
  data["user.service_code"] = OrEmpty(JoinServiceCodes(scope_));
  // The API status goes to "content.status", while "event.error_code" below carries the profile
  // status.
  data["content.status"] = OrEmpty(Decimal(apiStatusCode_));
  data["event.error_type"] = ConvertEnumToStr(responseType_);
  data["event.error_code"] = Decimal(profileStatusCode_);
  // Only the IPU sub-type is marked as the first value; every other sub-type counts as subsequent.
  data["event.value"] = ConvertEnumToStr(
      GetSubType() == KvlIngestSubType::IPU ? KvlIngestValue::Inital : KvlIngestValue::Subsequent);
}

namespace {

using StorageOp = KvlIngestStorageEvent::KvlIngestStorageOp;

// Takes a plain integer, so a number outside the enum is allowed and ends in the default. Create
// (1) and unlock (6) end there too, while query (5) counts as a read.
KvlStatusCode StorageStatusOf(int32_t operation) {
  switch (operation) {
    case StorageOp::kRead:
    case StorageOp::kQuery:
      return KvlStatusCode::StorageReadError;
    case StorageOp::kWrite:
      return KvlStatusCode::StorageWriteError;
    case StorageOp::kDelete:
      return KvlStatusCode::StorageDeleteError;
    default:
      return KvlStatusCode::GenericFailure;
  }
}

// The storage manager's five items by account name: the offset of their read,
// write and delete sub-types (nine times the operation plus it), and the
// sub-type and status of any other operation on them.
struct StorageItem {
  const char* name;
  int32_t offset;
  KvlIngestSubType otherSubType;
  KvlStatusCode otherStatus;
};

// The offsets rely on the numbering of KvlIngestSubType, where each operation owns nine
// consecutive values. For "User DT", 17 gives 35 for read (9 * 2 + 17), 44 for write and 53 for
// delete; "Username" follows with 36, 45 and 54. Inserting a sub-type in that range shifts these
// results without a compile error. The names must match the account names exactly.
constexpr StorageItem kStorageItems[] = {
    {"User DT", 17, KvlIngestSubType::StoragePrincipal, KvlStatusCode::PrincipalStorageFailure},
    {"Username", 18, KvlIngestSubType::StorageProxy, KvlStatusCode::ProxyAuthenticationRequired},
    {"Password", 19, KvlIngestSubType::StorageProxy, KvlStatusCode::ProxyAuthenticationRequired},
    {"User OS Info", 23, KvlIngestSubType::StorageProfile, KvlStatusCode::StorageDataNotFound},
    {"User Profile", 22, KvlIngestSubType::StorageProfile, KvlStatusCode::StorageDataNotFound},
};

// Sub-type 35 with status -25300 gives "35|-25300". The bar keeps such a key apart from a bare
// status in the same set.
std::string MakeStorageIgnoreKey(KvlIngestSubType subType, const std::string& osStatus) {
  return std::to_string(static_cast<int32_t>(subType)) + "|" + osStatus;
}

// The keychain's duplicate-item and item-not-found statuses, and the keys of
// the (sub-type, status) pairs never reported (none so far). Built once,
// read-only afterwards.
const std::set<std::string>& GetIgnoredStorageErrors() {
  // A function-local static is initialized once even with several threads calling, and nothing
  // changes it later, so readers need no lock.
  static const std::set<std::string> ignored = [] {
    std::set<std::string> set{"-25299", "-25300"};
    // A pair listed here would silence its status for that sub-type alone, whereas a bare status
    // in the set above silences it for all.
    const std::vector<std::pair<KvlIngestSubType, std::string>> pairs;
    for (const auto& [subType, status] : pairs)
      set.insert(MakeStorageIgnoreKey(subType, status));
    return set;
  }();
  return ignored;
}

}  // namespace

// Takes no client id or scope: storage events use the ones the base constructor read from the
// configuration.
KvlIngestStorageEvent::KvlIngestStorageEvent(KvlIngestSubType subType, KvlStatusCode errorCode,
                                             std::string osStatus)
    : KvlIngestEvent(subType, KvlIngestWorkflow::StorageAccess, KvlIngestKind::Response),
      errorCode_(errorCode),
      osStatus_(std::move(osStatus)) {}

void KvlIngestStorageEvent::SendForScope(int32_t operation, const std::string& osStatus) {
  // A query (5) keeps this generic sub-type but gets the read-error status; create and unlock get
  // their own sub-type with the generic status.
  KvlIngestSubType subType = KvlIngestSubType::StorageGenericError;
  if (operation == StorageOp::kCreate)
    subType = KvlIngestSubType::StorageCreateAccessFail;
  else if (operation == StorageOp::kUnlock)
    subType = KvlIngestSubType::StorageUnlockFail;
  Report(subType, StorageStatusOf(operation), osStatus);
}

void KvlIngestStorageEvent::Send(int32_t operation, const std::string& osStatus,
                                 KvlIngestSubType subType) {
  Report(subType, StorageStatusOf(operation), osStatus);
}

void KvlIngestStorageEvent::SendForItem(const std::string& itemName, int32_t operation,
                                        const std::string& osStatus) {
  for (const StorageItem& item : kStorageItems) {
    if (itemName != item.name)
      continue;
    // Read, write and delete are 2, 3 and 4 in a row, so a range test is enough. Renumbering the
    // enum would break this test and both formulas below.
    if (operation >= StorageOp::kRead && operation <= StorageOp::kDelete) {
      // Deleting "Password" gives sub-type 9 * 4 + 19 = 55 and status 237 + 4 = 241. The casts
      // check nothing, so both enums must keep their numbers.
      Report(static_cast<KvlIngestSubType>(9 * operation + item.offset),
             static_cast<KvlStatusCode>(237 + operation), osStatus);
    } else {
      Report(item.otherSubType, item.otherStatus, osStatus);
    }
    return;
  }
  // Reached for an account name that is not in the table, whatever the operation.
  Report(KvlIngestSubType::StorageGenericError, KvlStatusCode::GenericFailure, osStatus);
}

// The statuses are filtered before the event is made, so an expected "not found" costs two set
// lookups and no event.
void KvlIngestStorageEvent::Report(KvlIngestSubType subType, KvlStatusCode errorCode,
                                   const std::string& osStatus) {
  if (!KvlIngestManager::IsRunning() || !IsReportable(subType, osStatus))
    return;
  KvlIngestManager::PostEvent(
      std::make_shared<KvlIngestStorageEvent>(subType, errorCode, osStatus));
}

bool KvlIngestStorageEvent::IsReportable(KvlIngestSubType subType, const std::string& osStatus) {
  const std::set<std::string>& ignored = GetIgnoredStorageErrors();
  // Compared as text, so a status must come as plain signed decimal: "-25300" is ignored, while
  // "-25300 " with a trailing space would be reported.
  return !ignored.contains(osStatus) && !ignored.contains(MakeStorageIgnoreKey(subType, osStatus));
}

// Groups the sub-types by the kind of stored item they concern. A sub-type without a case gets the
// value 0, so a new storage sub-type needs a line here to be counted in its group.
KvlIngestValue KvlIngestStorageEvent::GetStorageEventValue(KvlIngestSubType subType) {
  switch (subType) {
    case KvlIngestSubType::StoragePrincipal:
    case KvlIngestSubType::GetPrincipal:
    case KvlIngestSubType::SavePrincipal:
    case KvlIngestSubType::DeletePrincipal:
      return KvlIngestValue::Principal;
    case KvlIngestSubType::StorageProxy:
    case KvlIngestSubType::GetProxyUsername:
    case KvlIngestSubType::GetProxyPwd:
    case KvlIngestSubType::SaveProxyUsername:
    case KvlIngestSubType::SaveProxyPassword:
    case KvlIngestSubType::DeleteProxyUsername:
    case KvlIngestSubType::DeleteProxyPassword:
      return KvlIngestValue::Proxy;
    case KvlIngestSubType::GetUserOsGUID:
    case KvlIngestSubType::SaveUserOsGUID:
    case KvlIngestSubType::DeleteUserOsGuid:
      return KvlIngestValue::OsUserId;
    case KvlIngestSubType::StorageGenericError:
    case KvlIngestSubType::StorageProfile:
    case KvlIngestSubType::StorageUnlockFail:
    case KvlIngestSubType::StorageCreateAccessFail:
    case KvlIngestSubType::GetUserProfile:
    case KvlIngestSubType::SaveUserProfile:
    case KvlIngestSubType::DeleteUserProfile:
    case KvlIngestSubType::ACLCopyContents:
    case KvlIngestSubType::ACLSetContents:
    case KvlIngestSubType::CopyACLList:
    case KvlIngestSubType::KeyChainCopyAttributes:
    case KvlIngestSubType::KeyChainCopyAccess:
      return KvlIngestValue::General;
    default:
      return static_cast<KvlIngestValue>(0);
  }
}

void KvlIngestStorageEvent::AddEventData(Json::Value& data) {
  data["kvl.os_error_code"] = OrEmpty(osStatus_);
  data["source.client_id"] = OrEmpty(GetClientId());
  data["user.service_code"] = OrEmpty(JoinStorageServiceCodes(GetScope()));
  data["event.error_code"] = Decimal(static_cast<int32_t>(errorCode_));
  // One text feeds both "event.value" and "content.category", so the two always agree for storage
  // events.
  const std::string value = ConvertEnumToStr(GetStorageEventValue(GetSubType()));
  data["event.value"] = value;
  data["content.category"] = value;
}

}  // namespace talvo::kvl::internal
