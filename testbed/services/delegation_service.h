#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testbed/server/test_server.h"
#include "testbed/services/identity_service.h"
#include "testbed/services/scripted_service.h"

namespace testbed {

// The maker's delegated sign-in service (sign-in in the user's browser) as routes of a test
// server, on top of the identity double.
//
// GET kDelegationUrlsPath (client_id, redirect_uri, scope, locale) answers {"internal_url",
// "external_url"}: two pages of one delegation (an unknown client answers 400 invalid_client,
// no redirect_uri 400 invalid_request).
// - The external page, which the user's browser opens, signs the identity double's automatic
//   user in at once, or shows a form listing the users whose POST signs the chosen one in. Any
//   further query parameters (such as "ctx_id") are accepted and recorded.
// - The internal page, which the installer's window shows, answers a waiting page (it reloads
//   itself) until the external page has signed a user in, then 302 to redirect_uri with
//   "code=<code>" added. The identity double's "bearer_authorization_code_device" grant takes
//   that code once, with the same client's id and secret.
inline constexpr const char* kDelegationUrlsPath = "/qelt/delegation/browser/v1/urls";
inline constexpr const char* kDelegationWaitPath = "/qelt/delegation/browser/v1/wait";
inline constexpr const char* kDelegationSignInPath = "/qelt/delegation/browser/v1/signin";

class DelegationService : public ScriptedService {
 public:
  explicit DelegationService(std::shared_ptr<IdentityService> identity);

  // Route bodies, public for the server's handlers.
  Reply Urls(const RecordedRequest& request, const std::string& origin);
  Reply Wait(const RecordedRequest& request);
  Reply SignIn(const RecordedRequest& request);

 private:
  struct Session {
    std::string client_id;
    std::string redirect_uri;
    std::string code;  // set once a user signed in
  };

  std::shared_ptr<IdentityService> identity_;
  std::mutex mutex_;
  std::map<std::string, Session> sessions_;
};

std::shared_ptr<DelegationService> AddDelegationService(TestServer& server,
                                                        std::shared_ptr<IdentityService> identity);

}  // namespace testbed
