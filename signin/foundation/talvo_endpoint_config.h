#pragma once

#include <map>
#include <string>

#include "signin/foundation/kvl_environment.h"

namespace talvo::kvl::internal {

// The hosts and paths of the services the library talks to. A request URL is
// a host followed directly by a path (hosts end without "/", paths begin with
// one).
class ITalvoEndpointConfig {
 public:
  virtual ~ITalvoEndpointConfig() = default;

  virtual std::string GetWorkflowServiceHost() const = 0;
  virtual std::string GetPostAuthWorkflowPath() const = 0;
  virtual std::string GetManageAccountWorkflowPath() const = 0;
  virtual std::string GetAlternateUserWorkflowPath() const = 0;
  virtual std::string GetErrorNotificationWorkflowPath() const = 0;
  virtual std::string GetAdhocWorkflowPath() const = 0;
  virtual std::string GetQisHost() const = 0;
  virtual std::string GetQisTokenPath() const = 0;
  virtual std::string GetQisProfilePath() const = 0;
  virtual std::string GetQisInvalidateTokenPath() const = 0;
  virtual std::string GetQisJumpTokenPath() const = 0;
  virtual std::string GetQisAuthorizePath() const = 0;
  virtual std::string GetQisLogoutPath() const = 0;
  virtual std::string GetDeviceAssociatePath() const = 0;
  virtual std::string GetIngestUrl() const = 0;
  // Empty in an environment without a log-upload host.
  virtual std::string GetLogUploadHost() const = 0;
  virtual std::string GetLogUploadPath() const = 0;
};

// The endpoints of one environment. Hosts exist for development (1), stage (2)
// and production (5) only, taken from the deployment settings when the object
// is made; any other environment has empty hosts. Nothing changes after
// construction, so any thread may read it.
class TalvoEndpointConfig : public ITalvoEndpointConfig {
 public:
  TalvoEndpointConfig();  // production
  explicit TalvoEndpointConfig(KvlEnvironment environment);

  KvlEnvironment GetEnvironment() const { return environment_; }

  std::string GetWorkflowServiceHost() const override;
  std::string GetPostAuthWorkflowPath() const override;
  std::string GetManageAccountWorkflowPath() const override;
  std::string GetAlternateUserWorkflowPath() const override;
  std::string GetErrorNotificationWorkflowPath() const override;
  std::string GetAdhocWorkflowPath() const override;
  std::string GetQisHost() const override;
  std::string GetQisTokenPath() const override;
  std::string GetQisProfilePath() const override;
  std::string GetQisInvalidateTokenPath() const override;
  std::string GetQisJumpTokenPath() const override;
  std::string GetQisAuthorizePath() const override;
  std::string GetQisLogoutPath() const override;
  std::string GetDeviceAssociatePath() const override;
  std::string GetIngestUrl() const override;
  std::string GetLogUploadHost() const override;
  std::string GetLogUploadPath() const override;

 private:
  using HostMap = std::map<KvlEnvironment, std::string>;
  std::string Lookup(const HostMap& map) const;

  HostMap workflowServiceHosts_;
  HostMap qisHosts_;
  HostMap ingestUrls_;
  HostMap logUploadHosts_;
  KvlEnvironment environment_;
};

}  // namespace talvo::kvl::internal
