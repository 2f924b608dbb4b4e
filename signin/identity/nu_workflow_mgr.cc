#include "signin/identity/nu_workflow_mgr.h"

#include "signin/foundation/kvl_lib_context.h"
#include "signin/identity/kvl_lib_factory.h"

namespace talvo::kvl::internal {

WorkflowRequestParams::WorkflowRequestParams(
    std::string appId, std::string appVersion, std::string runMode, std::string libraryVersion,
    std::string locale, std::string appNameForLocale, std::string appVersionForLocale,
    std::string platform, std::string osVersion, std::string deviceId, std::string osUserId,
    std::string machineName, std::string clientId, std::string authorizationUrl, std::string scope,
    std::string redirectUri, std::string libraryState, std::string appProfileScope)
    : appId_(std::move(appId)),
      appVersion_(std::move(appVersion)),
      runMode_(std::move(runMode)),
      libraryVersion_(std::move(libraryVersion)),
      locale_(std::move(locale)),
      appNameForLocale_(std::move(appNameForLocale)),
      appVersionForLocale_(std::move(appVersionForLocale)),
      platform_(std::move(platform)),
      osVersion_(std::move(osVersion)),
      deviceId_(std::move(deviceId)),
      osUserId_(std::move(osUserId)),
      machineName_(std::move(machineName)),
      clientId_(std::move(clientId)),
      authorizationUrl_(std::move(authorizationUrl)),
      scope_(std::move(scope)),
      redirectUri_(std::move(redirectUri)),
      libraryState_(std::move(libraryState)),
      appProfileScope_(std::move(appProfileScope)) {
  KvlLibContext* context = KvlLibContext::GetInstance();
  qisConnector_ = KvlLibFactory::CreateQisConnector(context, "", "", "");
  pavoConnector_ = KvlLibFactory::CreatePavoWebAPIConnector(context);
  principalManager_ = KvlLibFactory::CreateUserPrincipalManager();
}

}  // namespace talvo::kvl::internal
