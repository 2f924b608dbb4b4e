#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/user_profile.h"

class KVLWrapper;
namespace Json {
class Value;
}

// The installer's record of its sign-in configuration and of the signed-in
// user, owned by the application context for the whole run (made first,
// destroyed last). It drives the sign-in library only through its
// `KVLWrapper`, and asks the identity service itself for the user's
// organisations. Logs as "UserProfile".
//
// No lock: each field is written by one step of the sign-in before the steps
// that read it run (the configuration at start-up, `deviceToken` by the page
// before the workflow's sign-in-complete step, the user's fields by the
// workflow thread), and the workflow's state changes order the writes before
// the reads.
class UserProfile : public IUserProfile {
 public:
  // Makes the sign-in library's wrapper (without starting the library).
  UserProfile();
  // The wrapper goes with the profile: its pending waits fail and the
  // library's tasks end first.
  ~UserProfile() override;

  // Chooses the row of the sign-in configuration by the exact environment
  // text and starts the library with it (its answer is not used: a failed
  // start shows as failing calls later).
  void initSignInConfig(const std::string& environment) override;
  // The library's report (asked once), or with `forceHealthCheck` the
  // download network's health check, which also sends its event.
  int32_t getNetworkState(bool forceHealthCheck) override;
  bool isKvlInitialized() override;
  bool getProxyCredentials() override;
  std::string getBearerToken() override;
  void setProxyCredentials() override;
  // A device token or a user is known to the library; false also when the
  // user's profile cannot be read, since nothing is known of the user then.
  bool checkIfUserLoggedIn() override;
  UserProfileResult storeDeviceTokenAndGetUserProfile() override;
  bool isType1Account() override;
  // The wrapper's shut-down: the library's tasks end, and with them the
  // callbacks that find this profile through the context.
  void shutdown() override;

  // The configuration of the row, without starting the library.
  void applySignInConfig(const std::string& environment);
  // The identity service's device identifier, asked once it is known.
  std::string getDeviceId();
  // The sign-in page's address with the installer's parameters; empty (or
  // an earlier address) with `errorText` on failure.
  std::string getPELKUrl(std::string& errorText) override;
  // Appends "&state=" (the installer's JSON, encoded),
  // "&force_marketing_permission=true" and, with a configured context id,
  // "&ctx_id=" and the id, encoded.
  void _appendAdditionalPELKURLParams(std::string& url);
  // Takes the user's fields from the identity service's token answer, and
  // the organisations (asked once per run) into it unless it already carries
  // them ("kepAppendedOrgIds"). Text that is no JSON object changes only
  // `profileJson`.
  void parseUserProfile(const std::string& profileText);
  // The user's organisations into `orgIds`, once per run.
  void fetchOrganizations();
  bool parseQISOrganizationsAPIResponse(const std::string& body);
  // The texts under ".orgRef.ident" of the organisation objects of a
  // top-level array (or one top-level object), in order.
  static void collectOrgRefIdents(const Json::Value& value, const std::string& path,
                                  std::string& current, std::vector<std::string>& ids);
  // The browser sign-on's two pages from the delegated sign-in service: the
  // internal one for the installer's window, the external one (with the
  // context id) for the user's browser. False when either is missing.
  bool getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) override;
  // Exchanges the browser sign-on's code for the device token
  // (`deviceToken`; empty when the answer holds none).
  bool getDeviceTokenFromAuthCode(const std::string& code) override;
  // 1 when `address` answers the request, else 3 with the connector's result
  // and the answer's body.
  int32_t serverCallForNetworkCheck(const std::string& address, const std::string& method,
                                    std::string& errorCode, std::string& errorDesc);
  void sendNetworkCheckEvent(const std::string& errorCode, const std::string& errorDesc);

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
  std::string downloadNetworkHost;  // scheme and host of the download network
  std::string deviceId;             // the identity service's device identifier, cached
  std::string profileJson;          // the signed-in user's profile as last stored
  bool orgsFetched = false;
  std::vector<std::string> orgIds;
  int32_t networkState = 0;

  // The sign-in library's wrapper, made with the profile and never replaced:
  // the library's callbacks find it here through the run's context.
  std::unique_ptr<KVLWrapper> kvlWrapper;
};
