#pragma once

#include <cstdint>
#include <string>

// What storing the sign-in's device token and reading the user's profile
// came to: code 0, or -1 with `message` saying why ("deviceToken-empty",
// "storeDeviceToken-failed" or "getQISUserProfile-failed", each may be
// followed by " : " and a detail).
struct UserProfileResult {
  int32_t code = 0;
  std::string message{};
};

// The installer's sign-in wrapper for the user of the run (`UserProfile`,
// signin/controller/), owned by the application context for the whole run.
class IUserProfile {
 public:
  IUserProfile() = default;
  virtual ~IUserProfile() = default;
  IUserProfile(const IUserProfile&) = delete;
  IUserProfile& operator=(const IUserProfile&) = delete;

  // Chooses the sign-in client configuration for the environment (upper case):
  // "STG" or "STAGE" stage, "TEST" test, anything else production.
  virtual void initSignInConfig(const std::string& environment) = 0;
  // The cached network state (1 online, 2 proxy credentials needed, 3
  // unreachable); with `forceHealthCheck` the download network is asked first.
  virtual int32_t getNetworkState(bool forceHealthCheck) = 0;
  // Waits for the sign-in wrapper's ready signal; true when it is ready.
  virtual bool isKvlInitialized() = 0;
  // The system proxy's user name and password, copied into the context's
  // proxy credentials; false leaves those untouched.
  virtual bool getProxyCredentials() = 0;
  // "Bearer " and the signed-in user's access token; empty without one.
  virtual std::string getBearerToken() = 0;
  // Hands the context's proxy user name, password and remember flag to the
  // sign-in library.
  virtual void setProxyCredentials() = 0;
  // The sign-in library holds a device token and the user's profile can be
  // read.
  virtual bool checkIfUserLoggedIn() = 0;
  // Stores the device token the sign-in left in `deviceToken` and reads the
  // user's profile.
  virtual UserProfileResult storeDeviceTokenAndGetUserProfile() = 0;
  // The account type, lower-cased, is exactly "type1".
  virtual bool isType1Account() = 0;
  // The identity service's sign-in page address with the installer's
  // parameters; empty with `errorText` saying why when it cannot be had.
  virtual std::string getPELKUrl(std::string& errorText) = 0;
  // The browser sign-on's two pages: the internal one for the installer's
  // sign-in view, the external one for the user's browser. False when either
  // is missing.
  virtual bool getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) = 0;
  // Exchanges the browser sign-on's authorisation code for a device token
  // and keeps it in `deviceToken`; true when the service answered.
  virtual bool getDeviceTokenFromAuthCode(const std::string& code) = 0;
  // Ends the sign-in library's work: its pending waits fail and its tasks,
  // whose callbacks find the profile through the context, are over when it
  // returns. The context calls it before it lets go of the profile; the
  // profile's plain fields stay readable.
  virtual void shutdown() = 0;

  // The signed-in user, as the sign-in stores it: plain texts, empty until a
  // profile is read, each written by one step of the sign-in before the steps
  // that read it (the analytics wrappers, the start message to the elevated
  // child, the page, the log collector).
  std::string clientId;      // the installer's identity-service client id
  std::string serviceLevel;  // of the profile's first service account
  std::string serviceCode;
  std::string countryCode;
  std::string deviceToken;  // written by the sign-in page's redirect
  std::string accessToken;
  std::string userId;
  std::string userGuid;   // `userId` before its last at sign
  std::string orgIdList;  // the organisation ids joined with ","
  // Written by the sign-in before the workflow moves on to the screens that
  // show it.
  std::string email;
  std::string accountType;
  std::string authId;
};
