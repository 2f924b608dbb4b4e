#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testbed/server/test_server.h"
#include "testbed/services/form.h"
#include "testbed/services/scripted_service.h"

namespace testbed {

// The maker's identity service as routes of a test server, with the state a real one keeps:
// clients, users, and every token and code it issued, per server instance.
//
//   auto identity = testbed::AddIdentityService(server, {.automatic_user = "u1@TalvoID"});
//   ... the client under test signs in through server.url("/qis/authorize/v1?...") ...
//   identity->Script(testbed::kQisTokenPath, {.status = 503, .headers = {{"Retry-After", "5"}}});
//
// Routes (forms and queries decoded as a real service decodes them; the server's record keeps
// them raw; POSTs need the form Content-Type, else 400 invalid_request):
// - GET /qis/authorize/v1 (client_id, response_type "device" or "code", device_id for "device",
//   redirect_uri, locale and any further parameters): the sign-in page, an HTML form listing the
//   users; its POST, or the GET itself when an automatic user is set, answers 302 to redirect_uri
//   with "device_token=<token>" (or "code=<code>") added, then "state" when one was given; with
//   an authorize error set, "error=<key>" instead; with prompt=none and no automatic user,
//   "error=login_required". An unknown client or a missing redirect_uri answers a 400 page.
// - POST /qis/token/v1, grants:
//   "device" (device_token, device_id, client_id, client_secret, scope): the token must be live,
//     issued for that device id and to that client (tokens from the delegated flow serve any
//     client), else 400 access_denied;
//   "refresh_token" (refresh_token, client pair): a live refresh token of that client, else 400
//     invalid_grant;
//   "authorization_code" (code, client pair): a code from the sign-in page with response_type
//     "code" or from IssueAuthorizationCode, for that client, once, else 400 invalid_grant;
//   "bearer_authorization_code_device" (device_id, code, the web client's pair): a code of the
//     delegated flow, once, else 400 invalid_grant; answers {"device_token": ...} only.
//   The other grants answer access_token, refresh_token, token_type, expires_in (milliseconds),
//   redirect_uri and the user's fields. A wrong client pair answers 400 invalid_client (checked
//   first), an unknown grant 400 unsupported_grant_type, a missing parameter 400 invalid_request.
// - POST /qis/jumptoken/v1 (bearer_token, target_client_id, ...): {"jump":
// "<origin>/qis/jump/<id>"};
//   GET /qis/jump/<id> answers 302 to the target_redirect_uri given (a page without one), once.
// - POST /qis/profile/v1 (bearer_token): the user's fields as JSON, with the configured
//   Cache-Control (none when empty).
// - POST /qis/invalidate_token/v1 (token_type "device_token", token, client_id): revokes the
//   device token and every refresh and access token issued from it; 200, also for a token it
//   does not know (as token revocation is specified for the web).
// - GET /qis/organizations/v2 (client_id, bearer_token in the query; a body is ignored):
//   [{"orgRef":{"ident":"..."}}, ...] for the user's organisations.
// An access token that was not issued, or was revoked, answers 401 {"error":"invalid_token"} on
// the routes that take one; an unknown client_id answers 400 invalid_client.
//
// Tokens have three dot-separated parts; the middle one is URL-safe base64 of JSON. A device
// token's holds "id", "user_id", "device_id" and "client_id"; an access token's "id", "user_id"
// and "client_id". Refresh tokens carry "+", "/" and "=", so a form that does not encode its
// values loses them.
inline constexpr const char* kQisAuthorizePath = "/qis/authorize/v1";
inline constexpr const char* kQisTokenPath = "/qis/token/v1";
inline constexpr const char* kQisJumpTokenPath = "/qis/jumptoken/v1";
inline constexpr const char* kQisJumpPagePath = "/qis/jump/";  // followed by the jump's id
inline constexpr const char* kQisProfilePath = "/qis/profile/v1";
inline constexpr const char* kQisInvalidateTokenPath = "/qis/invalidate_token/v1";
inline constexpr const char* kQisOrganizationsPath = "/qis/organizations/v2";

struct IdentityClient {
  std::string id;
  std::string secret;
};

// The testbed's clients. Their secrets are the testbed's own values: tests configure the
// system with them, never with a real secret.
extern const IdentityClient kInstallerClient;      // "VandryInstaller_v1_0"
extern const IdentityClient kInstallerTestClient;  // "VandryInstaller_test"
extern const IdentityClient kWebClient;            // "VandryInstallerWeb_v1_0"
extern const IdentityClient kWebTestClient;        // "VandryInstallerWeb_test"
extern const IdentityClient kLibraryClient;        // the sign-in library's default client
std::vector<IdentityClient> DefaultIdentityClients();

struct ServiceAccount {
  std::string serviceLevel;
  std::string serviceCode;
};

// A user of the identity service. Members left unset are not sent at all.
struct IdentityUser {
  std::string userId;  // the key
  std::optional<std::string> authId{};
  std::optional<std::string> first_name{};
  std::optional<std::string> last_name{};
  std::optional<std::string> email{};
  std::optional<std::string> countryCode{};
  std::optional<std::string> displayName{};
  std::optional<std::string> account_type{};
  std::vector<std::string> organisations{};       // the organisation ids
  std::vector<ServiceAccount> serviceAccounts{};  // sent as "serviceAccounts" when not empty
};

// The optional text members of a user, with their names on the wire.
const std::vector<std::pair<const char*, std::optional<std::string> IdentityUser::*>>&
IdentityUserTextFields();

// Every member set.
IdentityUser DefaultIdentityUser();

struct IdentityConfig {
  std::vector<IdentityClient> clients = DefaultIdentityClients();
  std::vector<IdentityUser> users = {DefaultIdentityUser()};
  std::string automatic_user{};   // a userId: the sign-in page signs this user in at once
  std::string authorize_error{};  // set: the sign-in page refuses with this error key
  std::optional<uint64_t> expires_in_ms = 86'400'000;  // unset: answers carry no expires_in
  std::string profile_cache_control{};                 // empty: no Cache-Control
};

// The claims of a device token.
struct DeviceTokenClaims {
  std::string id;
  std::string user_id;
  std::string device_id;
  std::string client_id;
};
// Reads the middle part of a token; nothing when it is not three parts of base64 JSON.
std::optional<DeviceTokenClaims> DecodeDeviceTokenClaims(const std::string& token);

class IdentityService : public ScriptedService {
 public:
  explicit IdentityService(IdentityConfig config);

  // Changes apply from the next request on.
  void SetAutomaticUser(std::string user_id);
  void SetAuthorizeError(std::string error_key);
  void SetExpiresIn(std::optional<uint64_t> milliseconds);
  void SetProfileCacheControl(std::string value);
  void AddUser(IdentityUser user);  // replaces a user of the same id
  void AddClient(IdentityClient client);

  // What the sign-in pages would issue, for tests that start from a stored sign-in. Each
  // throws std::invalid_argument for an unknown user or client. An empty `code` makes one.
  std::string IssueDeviceToken(const std::string& user_id, const std::string& client_id,
                               const std::string& device_id);
  std::string IssueAuthorizationCode(const std::string& user_id, const std::string& client_id,
                                     std::string code = "");
  // A code of the delegated flow, for the "bearer_authorization_code_device" grant.
  std::string IssueDelegatedCode(const std::string& user_id, const std::string& client_id,
                                 std::string code = "");

  // As the revocation route does.
  void RevokeDeviceToken(const std::string& token);
  bool IsLiveDeviceToken(const std::string& token) const;
  bool IsLiveAccessToken(const std::string& token) const;
  // The user an automatic or named sign-in picks ("" when none); used by the delegated flow.
  std::string AutomaticUser() const;
  bool HasUser(const std::string& user_id) const;
  bool HasClient(const std::string& client_id) const;
  std::vector<std::string> UserIds() const;

  // Route bodies, public for the server's handlers.
  Reply Authorize(const RecordedRequest& request, const std::string& origin);
  Reply Token(const RecordedRequest& request);
  Reply JumpToken(const RecordedRequest& request, const std::string& origin);
  Reply JumpPage(const RecordedRequest& request);
  Reply Profile(const RecordedRequest& request);
  Reply InvalidateToken(const RecordedRequest& request);
  Reply Organizations(const RecordedRequest& request);

 private:
  struct DeviceTokenState {
    DeviceTokenClaims claims;
    std::string redirect_uri;
    bool any_client = false;  // issued through the delegated flow
    bool revoked = false;
  };
  struct GrantState {  // behind a refresh token and its access tokens
    std::string user_id;
    std::string client_id;
    std::string device_token;  // "" for a code grant
    std::string redirect_uri;
    bool revoked = false;
  };
  struct AccessTokenState {
    std::string refresh_token;  // the grant it belongs to
  };
  enum class CodeKind { kAuthorization, kDelegated };
  struct CodeState {
    CodeKind kind;
    std::string user_id;
    std::string client_id;
    std::string redirect_uri;
    bool used = false;
  };
  struct JumpState {
    std::string target_redirect_uri;
    bool used = false;
  };

  // Each expects mutex_ to be held.
  const IdentityUser* FindUser(const std::string& user_id) const;
  bool KnownClient(const std::string& client_id) const;
  bool ClientPairMatches(const std::string& id, const std::string& secret) const;
  const GrantState* LiveGrantOfAccessToken(const std::string& token) const;
  std::string NewDeviceToken(const std::string& user_id, const std::string& client_id,
                             const std::string& device_id, const std::string& redirect_uri,
                             bool any_client);
  std::string NewCode(CodeKind kind, const std::string& user_id, const std::string& client_id,
                      const std::string& redirect_uri, std::string code);
  std::string SignedToken(const std::string& claims_json) const;
  Reply TokenAnswer(const std::string& refresh_token);
  Reply SignInRedirect(const FormFields& params, const std::string& user_id);
  Reply SignInPage(const FormFields& params) const;

  mutable std::mutex mutex_;
  IdentityConfig config_;
  std::string signing_key_;
  uint64_t serial_ = 0;
  std::map<std::string, DeviceTokenState> device_tokens_;
  std::map<std::string, GrantState> grants_;  // by refresh token
  std::map<std::string, AccessTokenState> access_tokens_;
  std::map<std::string, CodeState> codes_;
  std::map<std::string, JumpState> jumps_;  // by id
};

// Adds the identity service's routes; the returned object is the service's state, also after
// the server has gone.
std::shared_ptr<IdentityService> AddIdentityService(TestServer& server, IdentityConfig config = {});

// GET `path`: an empty HTML page, the maker's sign-in redirect page, so that a web view that
// follows a sign-in redirect to this server loads something.
void AddSignInRedirectPage(TestServer& server, const std::string& path = "/");

// Helpers the doubles share.
// "https://" or "http://" and the request's Host (the address the client used).
std::string RequestOrigin(const RecordedRequest& request, bool tls);
// {"error": key} with `status`.
Reply ErrorAnswer(int status, const std::string& error_key);
Reply JsonAnswer(int status, const std::string& json);
Reply HtmlAnswer(int status, const std::string& html);
// The bearer token of an "Authorization: Bearer ..." header ("" when none).
std::string BearerToken(const RecordedRequest& request);
// Random bytes, URL-safe base64.
std::string RandomToken(size_t bytes);

}  // namespace testbed
