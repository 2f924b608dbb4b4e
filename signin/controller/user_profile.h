#pragma once

#include <cstdint>
#include <string>

#include "core/api/user_profile.h"

// The installer's sign-in wrapper for the user of the run, owned by the
// application context for the whole run (made first, destroyed last). Until
// the sign-in controller is built its operations report that they are not
// available.
class UserProfile : public IUserProfile {
 public:
  UserProfile() = default;
  ~UserProfile() override = default;

  void initSignInConfig(const std::string& environment) override;
  int32_t getNetworkState(bool forceHealthCheck) override;
  std::string getBearerToken() override;
};
