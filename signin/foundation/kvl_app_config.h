#pragma once

#include "signin/foundation/kvl_environment.h"

namespace talvo::kvl::internal {

// The library's immutable record of the calling application and the
// deployment it talks to. So far it carries the environment only; the rest of
// the record comes with the configuration step.
class KvlAppConfig {
 public:
  explicit KvlAppConfig(KvlEnvironment environment) : environment_(environment) {}
  virtual ~KvlAppConfig() = default;
  KvlAppConfig(const KvlAppConfig&) = delete;
  KvlAppConfig& operator=(const KvlAppConfig&) = delete;

  KvlEnvironment GetEnvironment() const { return environment_; }

 private:
  KvlEnvironment environment_;
};

}  // namespace talvo::kvl::internal
