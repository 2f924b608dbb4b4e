#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/api/user_profile.h"

class KVLWrapper;

// The installer's sign-in wrapper for the user of the run, owned by the
// application context for the whole run (made first, destroyed last). Until
// the sign-in controller is built its operations report that they are not
// available.
class UserProfile : public IUserProfile {
 public:
  // Makes the sign-in library's wrapper (without starting the library).
  UserProfile();
  // The wrapper goes with the profile: its pending waits fail and the
  // library's tasks end first.
  ~UserProfile() override;

  void initSignInConfig(const std::string& environment) override;
  int32_t getNetworkState(bool forceHealthCheck) override;
  bool isKvlInitialized() override;
  bool getProxyCredentials() override;
  std::string getBearerToken() override;
  void setProxyCredentials() override;
  bool checkIfUserLoggedIn() override;
  int32_t storeDeviceTokenAndGetUserProfile(std::string& errorTag) override;
  bool isType1Account() override;

  // The sign-in configuration and what the sign-in keeps between its steps
  // (the user's fields readers outside share are on IUserProfile).
  std::string delegatedHost;  // scheme and host of the delegated sign-in service
  std::string qisHost;        // scheme and host of the identity service
  std::string pelkUrl;        // the sign-in page address last obtained
  std::string clientSecret;
  std::string scope;
  std::string webClientId;  // for browser sign-in and the code exchange
  std::string webClientSecret;
  std::string webScope;
  std::string deviceId;     // the identity service's device identifier, cached
  std::string profileJson;  // the signed-in user's profile as last stored
  bool orgsFetched = false;
  std::vector<std::string> orgIds;
  int32_t networkState = 0;

  // The sign-in library's wrapper, made with the profile and never replaced:
  // the library's callbacks find it here through the run's context.
  std::unique_ptr<KVLWrapper> kvlWrapper;
};
