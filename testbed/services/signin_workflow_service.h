#pragma once

#include <map>
#include <memory>
#include <string>

#include "testbed/server/test_server.h"
#include "testbed/services/identity_service.h"
#include "testbed/services/scripted_service.h"

namespace testbed {

// The maker's sign-in workflow service as routes of a test server. Each of the four POST routes
// answers a workflow document with a lower-case "x-request-id" header (the request's own
// X-Request-Id when it sent one). The server records the bodies; a body that is not a JSON
// object answers 400 {"error":"bad_request"}. An "Authorization: Bearer" token that the identity
// double did not issue, or revoked, answers 401 {"error":"invalid_token"}; the manage-account
// route also answers 401 without one. Scripted answers (Script) give 204, 401, 407, 500, ...
//
// The default document of a route is an embedded-browser workflow whose id is the route's
// name ("error_notification", "manage_account", "alternate_user", "adhoc"), whose intercept URL
// is the server's own "/" and whose entry page (GET kWorkflowPagePath + name) redirects to the
// intercept URL with "?workflow_completed=true".
inline constexpr const char* kWorkflowErrorNotificationPath = "/v1/workflow/error_notification";
inline constexpr const char* kWorkflowManageAccountPath = "/v1/workflow/manage_account";
inline constexpr const char* kWorkflowAlternateUserPath = "/v1/workflow/auth/alternate_user";
inline constexpr const char* kWorkflowAdhocPath = "/workflow/adhoc/v1";
inline constexpr const char* kWorkflowPagePath = "/v1/workflow/page/";

struct SignInWorkflowConfig {
  // The document each route answers, by route path, as text; absent: the route's default.
  std::map<std::string, std::string> documents{};
};

class SignInWorkflowService : public ScriptedService {
 public:
  SignInWorkflowService(std::shared_ptr<const IdentityService> identity,
                        SignInWorkflowConfig config);

  void SetDocument(const std::string& path, std::string document);
  // The default document of a route path, for a server whose origin is `origin`.
  static std::string DefaultDocument(const std::string& path, const std::string& origin);

  // Route bodies, public for the server's handlers.
  Reply Post(const std::string& path, const RecordedRequest& request, const std::string& origin);
  static Reply EntryPage(const RecordedRequest& request, const std::string& origin);

 private:
  std::shared_ptr<const IdentityService> identity_;
  std::mutex mutex_;
  SignInWorkflowConfig config_;
};

std::shared_ptr<SignInWorkflowService> AddSignInWorkflowService(
    TestServer& server, std::shared_ptr<const IdentityService> identity,
    SignInWorkflowConfig config = {});

}  // namespace testbed
