#pragma once

#include <cstdint>
#include <string>

// The installer's sign-in wrapper for the user of the run, owned by the
// application context for the whole run (made first, destroyed last). Only the
// operations the context calls are declared so far; until the sign-in
// controller is built they report that they are not available.
class UserProfile {
 public:
  UserProfile() = default;
  virtual ~UserProfile() = default;
  UserProfile(const UserProfile&) = delete;
  UserProfile& operator=(const UserProfile&) = delete;

  // Chooses the sign-in client configuration for the environment (upper case):
  // "STG" or "STAGE" stage, "TEST" test, anything else production.
  virtual void initSignInConfig(const std::string& environment);
  // The cached network state (1 online, 2 proxy credentials needed, 3
  // unreachable); with `forceHealthCheck` the download network is asked first.
  virtual int32_t getNetworkState(bool forceHealthCheck);
};
