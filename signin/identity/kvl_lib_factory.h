#pragma once

#include <memory>
#include <string>

#include "signin/foundation/kvl_lib_context.h"
#include "signin/identity/kvl_common_lib.h"
#include "signin/identity/nu_workflow_mgr.h"
#include "signin/identity/pavo_web_api_connector.h"
#include "signin/identity/qis_connector.h"
#include "signin/identity/secure_profile_manager.h"
#include "signin/transport/in_memory_storage.h"
#include "signin/transport/kvlu_commands.h"
#include "signin/transport/principal_store.h"

namespace talvo::kvl::internal {

// How the rest of the library gets its service objects (owned by the caller)
// and its singletons, the identifier this device uses towards the identity
// service, and the reset of the whole library state of the process. It keeps
// no state of its own.
class KvlLibFactory {
 public:
  KvlLibFactory() = delete;

  // The principal store's objects, each with storage managers of the context.
  static std::unique_ptr<UserPrincipalDao> CreateUserPrincipalDao();
  static std::unique_ptr<UserProfileDao> CreateUserProfileDao();
  static std::unique_ptr<IUserPrincipalMgr> CreateUserPrincipalManager();

  // The identity connector's settings: each empty text replaced by the
  // configuration's value, the configuration's identity-service host; null
  // without a configuration (the connector then has no settings).
  static std::unique_ptr<IdentityMgtSystemConfig> BuildQisConnectorSettings(
      KvlLibContext* context, const std::string& scope, const std::string& clientId,
      const std::string& clientSecret);
  static std::unique_ptr<QISConnector> CreateQisConnector(KvlLibContext* context,
                                                          const std::string& scope,
                                                          const std::string& clientId,
                                                          const std::string& clientSecret);
  // The workflow-service host; null without a configuration.
  static std::unique_ptr<std::string> BuildPavoConnectorSettings(KvlLibContext* context);
  static std::unique_ptr<PavoWebAPIConnector> CreatePavoWebAPIConnector(KvlLibContext* context);
  // Null without a configuration; the manager is then made without a record.
  static std::unique_ptr<WorkflowRequestParams> BuildWorkflowRequestParams(KvlLibContext* context);
  static std::unique_ptr<NUWorkflowMgr> CreateNUWorkflowMgr(KvlLibContext* context);
  // The latest-profile chain for one request: a profile fetcher and a
  // workflow manager under a NULatestSecureProfileHandler, under the manager.
  // Null without a configuration, which the fetcher's requests rely on.
  static std::unique_ptr<SecureProfileManager> CreateSecureProfileManager(KvlLibContext* context);

  // The identifier for the identity service, under the context's identifier
  // lock: unless `doNotConsultStored`, the stored principal's (also when it is
  // empty); when the one held is empty, a new UUID. A copy, so a reader never
  // sees it change.
  static std::string GetIdentifierForQISInteraction(KvlLibContext* context,
                                                    bool doNotConsultStored);

  static KvlCommonLib* GetKvlCommonLib(KvlLibContext* context);
  // The helper's command runner with the caller id application id + version;
  // none without a configuration (its callers then report the helper as not
  // run).
  static std::shared_ptr<KvluCommands> CreateKvluCommands(KvlLibContext* context);
  static InMemoryStorage* GetInMemoryStorage(KvlLibContext* context);
  static void Cleanup(KvlLibContext*) {}

  // Forgets the library state of the process: the identity connector's maps,
  // the helper runner and the in-memory store (while the context is in place),
  // then the context itself, the session id, the cached proxy credentials and
  // the device identifiers; the state becomes "WORKFLOW_STATE" and the library
  // may be shut down again. No library lock is held while anything is cleared
  // or destroyed. False, changing nothing, when no context exists.
  static bool ResetSession();
};

// The one call that lends the lower layers of the library what this layer
// provides: the transport's services to the context, and the factory the
// principal store asks for identifiers and the helper runner. The facade makes
// it when it is first made; calling it again is harmless.
void InstallLibraryServices();

}  // namespace talvo::kvl::internal
