/*
 * Carries out sign-in operations on the stored principal, its tokens and the proxy credentials,
 * and turns the numeric statuses of the services behind them into KvlStatusCode values. An
 * operation gets its service objects from KvlLibFactory or the context, calls them, maps the
 * status and logs it without the secret values. ProcessAuthorizationResult stores the device token
 * that QisAccessTokenInternal later exchanges for an access token, and HandleTokenInvalidation
 * removes it again once the identity service refuses it. The class has no data members: what lasts
 * between calls lives in the principal store, the connector caches, the context and the in-memory
 * storage.
 */
#include "signin/identity/kvl_common_lib.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <string_view>

#include "platform/text.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/request_headers.h"
#include "signin/foundation/with_logger.h"
#include "signin/identity/kvl_lib_factory.h"
#include "signin/identity/nu_workflow_mgr.h"
#include "signin/identity/sign_in_path_status.h"
#include "signin/transport/kvlu_commands.h"
#include "signin/transport/storage_manager.h"

namespace talvo::kvl::internal {
namespace {

// The position is the connector status and the entry is the library status, so a value inserted in
// the middle would shift every later mapping. For example 3 gives 301 and 34 gives 318, the two
// results that make QisAccessTokenInternal drop the device token. The entries are not in rising
// order: 38 gives 323 and 39 gives 322. Several statuses share 501, so the mapping cannot be
// reversed.
constexpr std::array<int32_t, 42> kQisToKvl = {
    0,   5,   238, 301, 105, 501, 101, 102, 106, 103, 108, 104, 501, 501,  // 0-13
    239, 240, 241, 242, 317, 302, 303, 304, 305, 306, 307, 503, 308, 309,  // 14-27
    311, 312, 313, 314, 315, 316, 318, 319, 320, 321, 323, 322, 324, 326,  // 28-41
};

// Indexed by the workflow-service status in the same way. Different inputs may meet in one result:
// 14 and 16 both give 236, and 10 to 13 all give 501.
constexpr std::array<int32_t, 30> kPavoToKvl = {
    0,   229, 104, 103, 230, 231, 232, 233, 234, 235,  // 0-9
    501, 501, 501, 501, 236, 503, 236, 503, 503, 503,  // 10-19
    301, 302, 308, 306, 303, 304, 503, 102, 503, 501,  // 20-29
};

// N is deduced from the table passed in, so the range check follows the table's length without a
// separate constant.
template <size_t N>
KvlStatusCode Lookup(const std::array<int32_t, N>& table, int32_t status) {
  // Needed before the access below, because operator[] of std::array does not check its index.
  // With the 42 entries of kQisToKvl, 41 is the last status looked up, while 42 and -1 give
  // GenericFailure.
  if (status < 0 || static_cast<size_t>(status) >= N)
    return KvlStatusCode::GenericFailure;
  return static_cast<KvlStatusCode>(table[static_cast<size_t>(status)]);
}

constexpr char kLogName[] = "KvlCommonLib";

// Indexed by the storage status of a save. Status 1, which SetProxyCredentials starts with, gives
// 503, so a missing storage manager is answered as a generic failure.
constexpr std::array<int32_t, 12> kSaveProxyToKvl = {0,   503, 245, 246, 503, 5,
                                                     243, 244, 242, 238, 503, 251};

// The principal store's statuses; "nobody stored" (6) differs by caller.
KvlStatusCode MapPrincipalStoreStatus(PrincipalMgrOperationStatus status, KvlStatusCode nobody) {
  // Status 6 must be caught before the general mapping, as its meaning depends on the operation:
  // reading a token passes PrincipalNotFound, saving a principal passes StorageDataNotFound.
  return status == 6 ? nobody : MapPrincipalStatusToKvlStatus(status);
}

std::string Decimal(KvlStatusCode status) {
  return std::to_string(static_cast<int32_t>(status));
}

void LogReturned(const char* operation, KvlStatusCode status) {
  WithLogger(kLogName, [&](Logger& logger) {
    logger.Info("%s - returned with KvlStatusCode:%d", operation, static_cast<int32_t>(status));
  });
}

// The format must hold exactly one %s, which receives the operation name. The status is not part
// of the message but travels as the logger's id argument.
void LogFailure(const char* format, const char* operation, KvlStatusCode status) {
  // Kept in a named string so that the pointer from c_str() stays valid while the logger uses it.
  const std::string id = Decimal(status);
  WithLogger(kLogName, [&](Logger& logger) { logger.Error(id.c_str(), format, operation); });
}

// The URL up to its query or fragment.
std::string_view WithoutQuery(std::string_view url) {
  // Without "?" or "#" the search gives npos, and substr then returns the whole text. The result
  // points into the caller's string and must not outlive it.
  return url.substr(0, url.find_first_of("?#"));
}

}  // namespace

KvlCommonLib* KvlCommonLib::GetInstance() {
  // Initialised once even when several threads arrive together, as the language guarantees for
  // local statics. The object is never deleted, so it remains usable while other statics are
  // destroyed at exit.
  static KvlCommonLib* const instance = new KvlCommonLib();
  return instance;
}

KvlStatusCode KvlCommonLib::MapQISConnectorStatus(int32_t status) {
  return Lookup(kQisToKvl, status);
}

// Runs through the principal, the connector caches, the operating-system user item and the
// in-memory storage in turn. Returned statuses are dropped, so a step that reports a failure does
// not keep the later ones from running. It is reached from QisAccessTokenInternal and, through the
// factory's identity services, from the helper's hand-over.
bool KvlCommonLib::HandleTokenInvalidation() {
  WithLogger("KvlCommonLib",
             [](Logger& logger) { logger.Info("%s: invoked", "HandleTokenInvalidation"); });
  KvlLibContext* context = KvlLibContext::GetInstance();
  const std::unique_ptr<IUserPrincipalMgr> principals = KvlLibFactory::CreateUserPrincipalManager();
  const std::unique_ptr<QISConnector> connector =
      KvlLibFactory::CreateQisConnector(context, "", "", "");
  const StorageManagerPtr storage = context->CreateStorageManager();
  PrincipalMgrOperationStatus status = 0;
  (void)principals->GetUserPrincipal(status);
  (void)principals->RemoveUserPrincipal();
  connector->ClearCaches();
  if (storage)
    storage->RemoveOSUserGuid();
  KvlLibFactory::GetInMemoryStorage(context)->Flush();
  return true;
}

KvlStatusCode MapPavoStatusToKvlStatus(int32_t status) {
  return Lookup(kPavoToKvl, status);
}

bool RedirectUriAccepts(const std::string& redirectUri, const std::string& resultUrl) {
  if (redirectUri.empty())
    return true;
  // The redirect address as scheme://authority and a path without trailing "/".
  std::string_view base = WithoutQuery(redirectUri);
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  const size_t scheme = base.find("://");
  if (scheme == std::string_view::npos || scheme == 0)
    return false;
  const size_t pathStart = base.find('/', scheme + 3);
  const std::string_view origin = base.substr(0, pathStart);
  const std::string_view path =
      pathStart == std::string_view::npos ? std::string_view() : base.substr(pathStart);
  if (origin.size() == scheme + 3)
    return false;  // no host

  const std::string_view url(resultUrl);
  // The length test comes first because substr throws when its start lies beyond the end. Scheme,
  // host and port are compared ignoring ASCII case, the path exactly, so "/CB" does not match
  // "/cb".
  if (url.size() < base.size() ||
      !platform::EqualsIgnoringAsciiCase(url.substr(0, origin.size()), origin) ||
      url.substr(origin.size(), path.size()) != path)
    return false;
  return url.size() == base.size() || url[base.size()] == '/' || url[base.size()] == '?';
}

KvlStatusCode MapSaveProxyStorageStatus(SecureStorageStatus status) {
  return Lookup(kSaveProxyToKvl, status);
}

KvlStatusCode MapGetProxyStorageStatus(SecureStorageStatus status) {
  // Statuses 0, 8, 9 and 11 give the same codes as in kSaveProxyToKvl. The rest collapse into
  // GenericFailure, even those a save tells apart: 2 is 245 for a save but 503 here.
  switch (status) {
    case 0:
      return KvlStatusCode::Success;
    case 8:
      return static_cast<KvlStatusCode>(242);
    case 9:
      return static_cast<KvlStatusCode>(238);
    case 11:
      return static_cast<KvlStatusCode>(251);
    default:
      return KvlStatusCode::GenericFailure;
  }
}

std::string FormatSecureStorageStatus(SecureStorageStatus status) {
  return "SecureStorageStatus:" + std::to_string(status);
}

// Loads the stored principal, exchanges its device token through a connector made for these client
// values, and cleans up if the token is refused. Only the InternalError exit returns a null
// result; otherwise a record is attached, with an empty response when the status does not allow
// one.
APIStatusResult<GetQisAccessTokenApiResult> KvlCommonLib::QisAccessTokenInternal(
    const std::string& clientId, const std::string& clientSecret, const std::string& scope,
    bool forceRefresh, bool throttling) {
  static constexpr char kName[] = "QisAccessTokenInternal";
  KvlLibContext* context = KvlLibContext::GetInstance();
  const std::unique_ptr<IUserPrincipalMgr> principals = KvlLibFactory::CreateUserPrincipalManager();
  const std::unique_ptr<QISConnector> connector =
      KvlLibFactory::CreateQisConnector(context, scope, clientId, clientSecret);
  if (!principals || !connector)
    return {KvlStatusCode::InternalError, nullptr};

  PrincipalMgrOperationStatus stored = 0;
  const std::unique_ptr<UserPrincipalEntity> principal = principals->GetUserPrincipal(stored);
  const std::string deviceToken = principal ? principal->GetDeviceToken() : std::string();
  // Passing false lets the stored principal's identifier replace the one kept in the context, so
  // the device token is sent with the identifier stored beside it.
  const std::string identifier = KvlLibFactory::GetIdentifierForQISInteraction(context, false);
  KvlStatusCode status = KvlStatusCode::Success;
  std::string response;
  if (stored != 0) {
    status = MapPrincipalStoreStatus(stored, KvlStatusCode::PrincipalNotFound);
  } else if (!deviceToken.empty()) {
    // Set before the fetch, because the setting belongs to this connector object, which lasts only
    // for this call.
    connector->SetThrottlingEnabled(throttling);
    status = MapQISConnectorStatus(connector->FetchAccessTokenFromDeviceToken(
        deviceToken, identifier, response, forceRefresh));
    // Logged before the status may be rewritten below, so the log keeps the code that the
    // connector's answer mapped to.
    if (status != KvlStatusCode::Success)
      LogFailure("%s Error in fetching Access Token", kName, status);
    // Both codes mean that the device token no longer works. For instance connector status 3 maps
    // to 301, the stored sign-in is wiped, and the caller receives InvalidDeviceToken. A plain
    // failure such as 503 leaves the principal in place.
    if (status == KvlStatusCode::QisPasswordChanged || status == static_cast<KvlStatusCode>(301)) {
      HandleTokenInvalidation();
      status = KvlStatusCode::InvalidDeviceToken;
    }
  }
  if (status != KvlStatusCode::Success && status != KvlStatusCode::QisJumpUrlRequired &&
      status != static_cast<KvlStatusCode>(324))
    response.clear();
  LogReturned(kName, status);
  return {status, std::make_shared<GetQisAccessTokenApiResult>(
                      GetQisAccessTokenApiResult{std::move(response), ""})};
}

KvlStatusCode KvlCommonLib::QisCachedAccessToken(std::string& accessToken) {
  static constexpr char kName[] = "QisCachedAccessToken";
  KvlStatusCode status = KvlStatusCode::GenericFailure;
  // Lies one past the last entry of kQisToKvl, so it is no status of the table. It is what the
  // final log line reports when there was no device token to look up.
  QISConnectorStatus connectorStatus = 42;
  accessToken.clear();
  PrincipalMgrOperationStatus stored = 0;
  const std::unique_ptr<UserPrincipalEntity> principal =
      KvlLibFactory::CreateUserPrincipalManager()->GetUserPrincipal(stored);
  if (principal && !principal->GetDeviceToken().empty()) {
    // The temporary connector lives until the end of the full expression, so it still exists while
    // the cache is read.
    connectorStatus = KvlLibFactory::CreateQisConnector(KvlLibContext::GetInstance(), "", "", "")
                          ->GetCachedAccessToken(principal->GetDeviceToken(), accessToken);
    status = MapQISConnectorStatus(connectorStatus);
    if (status != KvlStatusCode::Success)
      LogFailure("%s Error in fetching Cached Access Token", kName, status);
  }
  // Drops whatever the connector may have written, so the caller finds a token only together with
  // Success.
  if (status != KvlStatusCode::Success)
    accessToken.clear();
  const std::string connectorText = FormatQISConnectorStatus(connectorStatus);
  WithLogger(kLogName, [&](Logger& logger) {
    logger.Info("%s - Cached access token fetch status: %s", kName, connectorText.c_str());
  });
  return status;
}

APIStatusResult<GetQisContinueTokenApiResult> KvlCommonLib::QisContinueToken(
    const std::string& accessToken, const std::string& targetClientId,
    const std::string& targetRedirectUri, const std::string& targetScope,
    const std::string& targetResponseType, bool throttling) {
  static constexpr char kName[] = "QisContinueToken";
  // Only these two texts are required. Scope, redirect address and response type are passed on
  // even when empty.
  if (accessToken.empty() || targetClientId.empty())
    return {KvlStatusCode::InvalidParam, nullptr};
  const std::unique_ptr<QISConnector> connector =
      KvlLibFactory::CreateQisConnector(KvlLibContext::GetInstance(), "", "", "");
  if (!connector)
    return {KvlStatusCode::InternalError, nullptr};
  connector->SetThrottlingEnabled(throttling);
  std::string response;
  // The scope goes before the redirect address here, the reverse of this method's own parameters.
  // Both are strings, so a mix-up would compile.
  const KvlStatusCode status = MapQISConnectorStatus(connector->FetchContinueToken(
      accessToken, targetClientId, targetScope, targetRedirectUri, targetResponseType, response));
  if (status != KvlStatusCode::Success)
    LogFailure("%s Error in fetching Continue Token", kName, status);
  std::shared_ptr<GetQisContinueTokenApiResult> result;
  if (status == KvlStatusCode::Success || status == static_cast<KvlStatusCode>(324))
    result = std::make_shared<GetQisContinueTokenApiResult>(
        GetQisContinueTokenApiResult{std::move(response), ""});
  LogReturned(kName, status);
  return {status, std::move(result)};
}

APIStatusResult<GetPrincipalApiResult> KvlCommonLib::GetPrincipal() {
  static constexpr char kName[] = "GetPrincipal";
  const std::unique_ptr<IUserPrincipalMgr> principals = KvlLibFactory::CreateUserPrincipalManager();
  if (!principals)
    return {KvlStatusCode::GenericFailure, nullptr};
  PrincipalMgrOperationStatus stored = 0;
  const std::unique_ptr<UserPrincipalEntity> principal = principals->GetUserPrincipal(stored);
  KvlStatusCode status = KvlStatusCode::Success;
  // Created up front because an empty record is the answer both for a principal without device
  // token and for a store failure. Only status 6, nobody stored, replaces it with null.
  auto result = std::make_shared<GetPrincipalApiResult>();
  if (stored == 6) {
    status = KvlStatusCode::PrincipalNotFound;
    result.reset();
  } else if (stored != 0) {
    status = MapPrincipalStoreStatus(stored, KvlStatusCode::PrincipalNotFound);
  } else if (principal && !principal->GetDeviceToken().empty()) {
    *result = {principal->GetIdentifierForQISInteraction(), principal->GetDeviceToken(),
               principal->GetUserId(), ""};
  }
  LogReturned(kName, status);
  return {status, std::move(result)};
}

APIStatusResult<ProcessAuthResultApiResult> KvlCommonLib::ProcessAuthorizationResult(
    const WorkflowResult& workflowResult) {
  static constexpr char kName[] = "ProcessAuthorizationResult";
  KvlStatusCode status = KvlStatusCode::Success;
  // Exceptions thrown inside end as InternalError instead of reaching the caller, and the closing
  // log line and result are still produced.
  try {
    KvlLibContext* context = KvlLibContext::GetInstance();
    const auto config = context->GetAppConfig();
    const std::string redirectUri = config ? config->GetRedirectUri() : std::string();
    std::string deviceToken;
    // The order matters: the device token is read out of the URL only after the redirect check has
    // passed. An unparsable URL and an empty token end in the same ParsingError.
    if (!RedirectUriAccepts(redirectUri, workflowResult.GetResultUrl()) ||
        ParseAuthorizationResultUrl(workflowResult.GetResultUrl(), deviceToken) != 0 ||
        deviceToken.empty()) {
      status = KvlStatusCode::ParsingError;
    } else {
      // With true the identifier comes from the context and not from a principal stored earlier,
      // whose identifier would otherwise be saved with the new device token.
      const PrincipalMgrOperationStatus saved =
          KvlLibFactory::CreateUserPrincipalManager()->SaveUserPrincipal(
              deviceToken, KvlLibFactory::GetIdentifierForQISInteraction(context, true));
      // Runs whatever the principal save answered, and its own result does not influence the
      // returned status.
      if (const StorageManagerPtr storage = context->CreateStorageManager())
        (void)storage->SaveOSUserGuid(context->GetOsUserId());
      if (saved != 0)
        status = MapPrincipalStoreStatus(saved, KvlStatusCode::StorageDataNotFound);
    }
  } catch (const std::exception& e) {
    WithLogger(kLogName, [&](Logger& logger) {
      logger.Error("", "Exception thrown in %s, %s", kName, e.what());
    });
    status = KvlStatusCode::InternalError;
  } catch (...) {
    status = KvlStatusCode::InternalError;
  }
  LogReturned(kName, status);
  return {status, std::make_shared<ProcessAuthResultApiResult>()};
}

KvlStatusCode KvlCommonLib::SetProxyCredentials(const std::string& userName,
                                                const std::string& password, bool saveOnDisk) {
  static constexpr char kName[] = "SetProxyCredentials";
  KvlLibContext* context = KvlLibContext::GetInstance();
  // Remains in place when no storage manager can be made, and maps to 503.
  SecureStorageStatus stored = 1;
  if (const StorageManagerPtr storage = context->CreateStorageManager())
    stored = storage->SaveProxyCredentials(userName, password, saveOnDisk);
  // Credentials meant for this process alone are not handed to the helper. The helper's answer is
  // ignored, so the returned status describes the storage only.
  if (saveOnDisk) {
    if (const auto commands = KvlLibFactory::CreateKvluCommands(context))
      (void)commands->SetProxyCredentials(userName, password);
  }
  const KvlStatusCode status = MapSaveProxyStorageStatus(stored);
  const std::string storageText = FormatSecureStorageStatus(stored);
  const std::string statusText = FormatKvlStatusCode(static_cast<int32_t>(status));
  WithLogger(kLogName, [&](Logger& logger) {
    logger.Info("%s - returned with : %s & %s", kName, storageText.c_str(), statusText.c_str());
  });
  return status;
}

APIStatusResult<GetProxyCredentialsApiResult> KvlCommonLib::GetProxyCredentials() {
  static constexpr char kName[] = "GetProxyCredentials";
  SecureStorageStatus stored = 1;
  std::string userName, password;
  if (const StorageManagerPtr storage = KvlLibContext::GetInstance()->CreateStorageManager())
    stored = storage->GetProxyCredentials(userName, password);
  KvlStatusCode status = MapGetProxyStorageStatus(stored);
  std::shared_ptr<GetProxyCredentialsApiResult> result;
  // User name and password leave this method only on Success; for other statuses the result stays
  // null.
  if (status == KvlStatusCode::Success) {
    try {
      result = std::make_shared<GetProxyCredentialsApiResult>(
          GetProxyCredentialsApiResult{std::move(userName), std::move(password)});
    } catch (...) {
      // Reached when building the record throws, for example for lack of memory. The log then
      // shows storage status 0 next to RuntimeError, which separates this case from a failed read.
      status = KvlStatusCode::RuntimeError;
    }
  }
  const std::string storageText = FormatSecureStorageStatus(stored);
  const std::string statusText = FormatKvlStatusCode(static_cast<int32_t>(status));
  WithLogger(kLogName, [&](Logger& logger) {
    logger.Info("%s - returned with : %s & %s", kName, storageText.c_str(), statusText.c_str());
  });
  return {status, std::move(result)};
}

}  // namespace talvo::kvl::internal
