#pragma once

#include "signin/foundation/kvl_environment.h"

namespace talvo::kvl::internal {

// The hosts and paths of the services the library talks to, for one
// environment. So far it knows only the environment it was made for; the hosts
// and paths come with the configuration step.
class TalvoEndpointConfig {
 public:
  TalvoEndpointConfig() : TalvoEndpointConfig(kKvlEnvironmentProduction) {}
  explicit TalvoEndpointConfig(KvlEnvironment environment) : environment_(environment) {}
  virtual ~TalvoEndpointConfig() = default;

  KvlEnvironment GetEnvironment() const { return environment_; }

 private:
  KvlEnvironment environment_;
};

}  // namespace talvo::kvl::internal
