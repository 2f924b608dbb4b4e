#pragma once

#include <memory>

#include "signin/foundation/kvl_app_config.h"

namespace talvo::kvl::internal::testing {

// A configuration of the test application for `environment`, with credentials
// of its own (so any environment can be built) and the deployment's sign-in
// redirect address unless one is given.
inline std::unique_ptr<KvlAppConfig> AppConfigFor(KvlEnvironment environment,
                                                  const std::string& redirectUri = "") {
  return KvlAppConfig::Init("test-client", "test-secret", "test-scope", "TestApp", "1.0", "",
                            "test", kKvlLibraryVersion, "MAC", "10.15.7", environment, nullptr,
                            redirectUri);
}

}  // namespace talvo::kvl::internal::testing
