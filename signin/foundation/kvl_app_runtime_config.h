#pragma once

#include <string>

namespace talvo::kvl::internal {

// The calling application's runtime settings, handed over after start-up.
struct KvlAppRuntimeConfig {
  std::string appLocale;
  std::string appName;     // for that locale
  std::string appVersion;  // for that locale
};

}  // namespace talvo::kvl::internal
