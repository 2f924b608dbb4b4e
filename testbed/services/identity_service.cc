/*
 * Simulates an identity provider in memory: sign-in page, token endpoint, jump links, profile,
 * organisations and revocation. Authorize hands out a device token or a code, and Token exchanges
 * it for a grant, which is keyed by its refresh token. Each access token points back to its grant,
 * so revoking the grant ends all its access tokens. Configuration, tokens, codes and jumps share
 * mutex_: public entry points lock it, while helpers such as FindUser, NewCode and TokenAnswer
 * expect it to be held already.
 */
#include "testbed/services/identity_service.h"

#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "testbed/server/testbed_base64.h"

namespace testbed {

const IdentityClient kInstallerClient{"VandryInstaller_v1_0",
                                      "7e57c11e-0001-4a00-8000-0000000000a1"};
const IdentityClient kInstallerTestClient{"VandryInstaller_test",
                                          "7e57c11e-0002-4a00-8000-0000000000a2"};
const IdentityClient kWebClient{"VandryInstallerWeb_v1_0", "7e57c11e-0003-4a00-8000-0000000000a3"};
const IdentityClient kWebTestClient{"VandryInstallerWeb_test",
                                    "7e57c11e-0004-4a00-8000-0000000000a4"};
const IdentityClient kLibraryClient{"cub_kpwmiu6", "7e57c11e-0005-4a00-8000-0000000000a5"};

std::vector<IdentityClient> DefaultIdentityClients() {
  return {kInstallerClient, kInstallerTestClient, kWebClient, kWebTestClient, kLibraryClient};
}

// Maps JSON keys to the optional text members of a user. UserFields walks this table, so a field
// added here appears in profile and token answers without further code. userId is not listed
// because it is written even when the others are unset.
const std::vector<std::pair<const char*, std::optional<std::string> IdentityUser::*>>&
IdentityUserTextFields() {
  static const std::vector<std::pair<const char*, std::optional<std::string> IdentityUser::*>>
      kFields = {{"authId", &IdentityUser::authId},
                 {"first_name", &IdentityUser::first_name},
                 {"last_name", &IdentityUser::last_name},
                 {"email", &IdentityUser::email},
                 {"countryCode", &IdentityUser::countryCode},
                 {"displayName", &IdentityUser::displayName},
                 {"account_type", &IdentityUser::account_type}};
  return kFields;
}

// Every text field is set, so answers for this user show the full set of keys, and the two
// organisations give an Organizations answer with two entries.
IdentityUser DefaultIdentityUser() {
  return IdentityUser{.userId = "5D1E7C3A9B2F4E6A8C0B1D3E@TalvoID",
                      .authId = "5D1E7C3A9B2F4E6A8C0B1D3E@3a1b.e",
                      .first_name = "Tess",
                      .last_name = "Bedford",
                      .email = "tess.bedford@example.com",
                      .countryCode = "GB",
                      .displayName = "Tess Bedford",
                      .account_type = "type1",
                      .organisations = {"org-a", "org-b"},
                      .serviceAccounts = {{"CS_LVL_1", "vandry_suite"}}};
}

// ---- shared helpers ----

std::string RequestOrigin(const RecordedRequest& request, bool tls) {
  // Uses the host the client itself addressed, port included, so links built from it lead back to
  // this server.
  return std::string(tls ? "https://" : "http://") + request.header("Host");
}

Reply JsonAnswer(int status, const std::string& json) {
  return Reply{.status = status, .body = Body::Text(json), .content_type = "application/json"};
}

Reply ErrorAnswer(int status, const std::string& error_key) {
  Json::Value value;
  value["error"] = error_key;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return JsonAnswer(status, Json::writeString(writer, value));
}

Reply HtmlAnswer(int status, const std::string& html) {
  return Reply{.status = status, .body = Body::Text(html), .content_type = "text/html"};
}

// The scheme is compared exactly, including case and the single blank. Any other header value
// gives "".
std::string BearerToken(const RecordedRequest& request) {
  const std::string value = request.header("Authorization");
  const std::string prefix = "Bearer ";
  return value.compare(0, prefix.size(), prefix) == 0 ? value.substr(prefix.size()) : "";
}

// The text is longer than `bytes`: 6 bytes give 8 characters, 12 give 16, 32 give 43. A failing
// generator throws, since the buffer would otherwise be used as a predictable token.
std::string RandomToken(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return Base64UrlEncode(raw);
}

std::optional<DeviceTokenClaims> DecodeDeviceTokenClaims(const std::string& token) {
  // A token needs exactly two dots. In "h.p.s" they are at 1 and 3, so the payload is the one
  // character from position 2. The third part is not examined; this only reads claims.
  const size_t first = token.find('.');
  const size_t second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos)
    return std::nullopt;
  auto payload = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!payload)
    return std::nullopt;
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // The object test has to come before the lookups below, because looking up a key in a JSON array
  // or number is an error in the JSON library.
  if (!reader->parse(payload->data(), payload->data() + payload->size(), &root, &errors) ||
      !root.isObject())
    return std::nullopt;
  // A claim that is missing or not a string becomes "" and does not fail the decoding.
  auto text = [&](const char* key) { return root[key].isString() ? root[key].asString() : ""; };
  return DeviceTokenClaims{text("id"), text("user_id"), text("device_id"), text("client_id")};
}

namespace {

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

// Only the start is compared, so a type followed by "; charset=utf-8" passes too.
bool IsFormPost(const RecordedRequest& request) {
  const std::string type = request.header("Content-Type");
  const std::string form = "application/x-www-form-urlencoded";
  return type.compare(0, form.size(), form) == 0;
}

// The fields of a posted form; nothing when the body is no form or does not decode.
std::optional<FormFields> PostedForm(const RecordedRequest& request) {
  return IsFormPost(request) ? DecodeForm(request.body) : std::nullopt;
}

// Unset fields and an empty account list are left out of the object and not written as null.
// TokenAnswer adds its token fields to this same object.
Json::Value UserFields(const IdentityUser& user) {
  Json::Value value(Json::objectValue);
  value["userId"] = user.userId;
  for (const auto& [key, field] : IdentityUserTextFields())
    if (user.*field)
      value[key] = *(user.*field);
  if (!user.serviceAccounts.empty()) {
    Json::Value accounts(Json::arrayValue);
    for (const ServiceAccount& account : user.serviceAccounts) {
      Json::Value entry;
      entry["serviceLevel"] = account.serviceLevel;
      entry["serviceCode"] = account.serviceCode;
      accounts.append(entry);
    }
    value["serviceAccounts"] = accounts;
  }
  return value;
}

// `what` can contain text from the request, such as an unknown client_id, so it is escaped.
Reply PageError(const std::string& what) {
  return HtmlAnswer(400, "<!DOCTYPE html><html><head><title>Sign-in error</title></head><body><p>" +
                             HtmlEscape(what) + "</p></body></html>");
}

Reply Redirect(const std::string& location) {
  return Reply{.status = 302, .headers = {{"Location", location}}, .content_type = "text/html"};
}

}  // namespace

// ---- the service ----

IdentityService::IdentityService(IdentityConfig config)
    : config_(std::move(config)), signing_key_(RandomToken(32)) {}

// The setters lock because requests read config_ under the same mutex. A change takes effect with
// the next request that gets the lock.
void IdentityService::SetAutomaticUser(std::string user_id) {
  std::lock_guard lock(mutex_);
  config_.automatic_user = std::move(user_id);
}

void IdentityService::SetAuthorizeError(std::string error_key) {
  std::lock_guard lock(mutex_);
  config_.authorize_error = std::move(error_key);
}

void IdentityService::SetExpiresIn(std::optional<uint64_t> milliseconds) {
  std::lock_guard lock(mutex_);
  config_.expires_in_ms = milliseconds;
}

void IdentityService::SetProfileCacheControl(std::string value) {
  std::lock_guard lock(mutex_);
  config_.profile_cache_control = std::move(value);
}

// A user with the same userId is replaced and moves to the end, which also changes the order in
// the sign-in form. The comparison runs before `user` is moved from.
void IdentityService::AddUser(IdentityUser user) {
  std::lock_guard lock(mutex_);
  std::erase_if(config_.users, [&](const IdentityUser& u) { return u.userId == user.userId; });
  config_.users.push_back(std::move(user));
}

void IdentityService::AddClient(IdentityClient client) {
  std::lock_guard lock(mutex_);
  std::erase_if(config_.clients, [&](const IdentityClient& c) { return c.id == client.id; });
  config_.clients.push_back(std::move(client));
}

// The caller must hold mutex_ and use the pointer only while holding it, as AddUser can move or
// erase the elements.
const IdentityUser* IdentityService::FindUser(const std::string& user_id) const {
  for (const IdentityUser& user : config_.users)
    if (user.userId == user_id)
      return &user;
  return nullptr;
}

bool IdentityService::HasUser(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  return FindUser(user_id) != nullptr;
}

// The variant for callers that already hold mutex_; HasClient is the one that locks.
bool IdentityService::KnownClient(const std::string& client_id) const {
  return std::any_of(config_.clients.begin(), config_.clients.end(),
                     [&](const IdentityClient& c) { return c.id == client_id; });
}

bool IdentityService::HasClient(const std::string& client_id) const {
  std::lock_guard lock(mutex_);
  return KnownClient(client_id);
}

std::vector<std::string> IdentityService::UserIds() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const IdentityUser& user : config_.users)
    ids.push_back(user.userId);
  return ids;
}

std::string IdentityService::AutomaticUser() const {
  std::lock_guard lock(mutex_);
  return config_.automatic_user;
}

// The first client with this id decides, so an unknown id and a wrong secret both give false.
bool IdentityService::ClientPairMatches(const std::string& id, const std::string& secret) const {
  for (const IdentityClient& client : config_.clients)
    if (client.id == id)
      return client.secret == secret;
  return false;
}

// Builds header.claims.signature in JWT form, with an HMAC-SHA256 over the first two parts and the
// dot between them. The same claims give the same token, which is why callers put a fresh id into
// them. The service itself later recognises tokens by looking them up in its maps, not by checking
// the signature.
std::string IdentityService::SignedToken(const std::string& claims_json) const {
  const std::string signed_part =
      Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64UrlEncode(claims_json);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), signing_key_.data(), static_cast<int>(signing_key_.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac,
       &length);
  // `length` cuts the buffer to the 32 bytes that SHA-256 produces, which become 43 characters.
  return signed_part + "." + Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), length));
}

std::string IdentityService::NewDeviceToken(const std::string& user_id,
                                            const std::string& client_id,
                                            const std::string& device_id,
                                            const std::string& redirect_uri, bool any_client) {
  // The serial number makes the id unique within this service and the random part makes it hard to
  // guess. mutex_ must be held, as serial_ and device_tokens_ change here.
  DeviceTokenClaims claims{"dt-" + std::to_string(++serial_) + "-" + RandomToken(6), user_id,
                           device_id, client_id};
  Json::Value payload;
  payload["id"] = claims.id;
  payload["user_id"] = claims.user_id;
  payload["device_id"] = claims.device_id;
  payload["client_id"] = claims.client_id;
  std::string token = SignedToken(Compact(payload));
  // any_client decides whether Token accepts the device token from clients other than the one
  // named in its claims. The last value is the revoked flag.
  device_tokens_[token] = DeviceTokenState{claims, redirect_uri, any_client, false};
  return token;
}

// A caller may fix the code's text; an empty one asks for a random code. Reusing a text replaces
// the earlier entry, so that code becomes unused again.
std::string IdentityService::NewCode(CodeKind kind, const std::string& user_id,
                                     const std::string& client_id, const std::string& redirect_uri,
                                     std::string code) {
  if (code.empty())
    code = "c-" + RandomToken(18);
  codes_[code] = CodeState{kind, user_id, client_id, redirect_uri, false};
  return code;
}

std::string IdentityService::IssueDeviceToken(const std::string& user_id,
                                              const std::string& client_id,
                                              const std::string& device_id) {
  // HasUser and HasClient lock mutex_ themselves, so they run before the lock below is taken.
  if (!HasUser(user_id) || !HasClient(client_id))
    throw std::invalid_argument("unknown user or client");
  std::lock_guard lock(mutex_);
  // With no redirect URI recorded, the later token answer carries an empty redirect_uri.
  return NewDeviceToken(user_id, client_id, device_id, "", false);
}

std::string IdentityService::IssueAuthorizationCode(const std::string& user_id,
                                                    const std::string& client_id,
                                                    std::string code) {
  if (!HasUser(user_id) || !HasClient(client_id))
    throw std::invalid_argument("unknown user or client");
  std::lock_guard lock(mutex_);
  return NewCode(CodeKind::kAuthorization, user_id, client_id, "", std::move(code));
}

// The kind ties the code to the "bearer_authorization_code_device" grant; the plain
// "authorization_code" grant refuses it.
std::string IdentityService::IssueDelegatedCode(const std::string& user_id,
                                                const std::string& client_id, std::string code) {
  if (!HasUser(user_id) || !HasClient(client_id))
    throw std::invalid_argument("unknown user or client");
  std::lock_guard lock(mutex_);
  return NewCode(CodeKind::kDelegated, user_id, client_id, "", std::move(code));
}

// Also revokes the grants obtained with this device token, which ends their refresh and access
// tokens. Grants from authorization codes record no device token and are not affected. An unknown
// token is ignored.
void IdentityService::RevokeDeviceToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto found = device_tokens_.find(token);
  if (found == device_tokens_.end())
    return;
  found->second.revoked = true;
  for (auto& [refresh, grant] : grants_)
    if (grant.device_token == token)
      grant.revoked = true;
}

bool IdentityService::IsLiveDeviceToken(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto found = device_tokens_.find(token);
  return found != device_tokens_.end() && !found->second.revoked;
}

const IdentityService::GrantState* IdentityService::LiveGrantOfAccessToken(
    const std::string& token) const {
  // An access token has no state of its own beyond its grant. Nothing here measures time: the
  // configured expiry is only reported to the client, so a token stays live until its grant is
  // revoked. The pointer is for use under mutex_.
  auto access = access_tokens_.find(token);
  if (access == access_tokens_.end())
    return nullptr;
  auto grant = grants_.find(access->second.refresh_token);
  if (grant == grants_.end() || grant->second.revoked)
    return nullptr;
  return &grant->second;
}

bool IdentityService::IsLiveAccessToken(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return LiveGrantOfAccessToken(token) != nullptr;
}

// ---- the sign-in page ----

Reply IdentityService::SignInPage(const FormFields& params) const {
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Sign in</title></head><body>"
      "<h1>Sign in</h1><form method=\"post\" action=\"" +
      std::string(kQisAuthorizePath) + "\">";
  for (const auto& [name, value] : params) {
    // The original parameters travel through the form as hidden fields, so the POST can be checked
    // like the first request. "user" is left out because FormValue takes the first match, and an
    // earlier value would override the selection.
    if (name != "user")
      html += "<input type=\"hidden\" name=\"" + HtmlEscape(name) + "\" value=\"" +
              HtmlEscape(value) + "\">";
  }
  html += "<select name=\"user\">";
  for (const IdentityUser& user : config_.users) {
    const std::string label = user.email ? *user.email : user.userId;
    html += "<option value=\"" + HtmlEscape(user.userId) + "\">" + HtmlEscape(label) + "</option>";
  }
  html += "</select><button type=\"submit\">Sign in</button></form></body></html>";
  return HtmlAnswer(200, html);
}

Reply IdentityService::SignInRedirect(const FormFields& params, const std::string& user_id) {
  const std::string redirect_uri = FormValue(params, "redirect_uri");
  std::string location;
  // Authorize has already limited response_type to "code" and "device", so the other branch means
  // a device token. The redirect URI is stored with either one and comes back in the token answer.
  if (FormValue(params, "response_type") == "code") {
    location = AddQueryParameter(redirect_uri, "code",
                                 NewCode(CodeKind::kAuthorization, user_id,
                                         FormValue(params, "client_id"), redirect_uri, ""));
  } else {
    location =
        AddQueryParameter(redirect_uri, "device_token",
                          NewDeviceToken(user_id, FormValue(params, "client_id"),
                                         FormValue(params, "device_id"), redirect_uri, false));
  }
  // Tested by presence, so an empty state is returned too. For "/cb" and state "x" the code case
  // gives "/cb?code=...&state=x".
  if (HasFormField(params, "state"))
    location = AddQueryParameter(location, "state", FormValue(params, "state"));
  return Redirect(location);
}

Reply IdentityService::Authorize(const RecordedRequest& request, const std::string& /*origin*/) {
  const bool submitted = request.method == "POST";
  if (submitted && !IsFormPost(request))
    return PageError("invalid_request: the form must be posted as a form");
  const std::optional<FormFields> params = DecodeForm(submitted ? request.body : request.query);
  if (!params)
    return PageError("invalid_request: the parameters cannot be decoded");
  // Held to the end: the helpers called below do not lock, and the pointers and tokens they deal
  // with belong to the guarded state.
  std::lock_guard lock(mutex_);
  const std::string client_id = FormValue(*params, "client_id");
  // Until the client and the redirect URI are accepted, errors are shown as a page. From `refuse`
  // on, most are sent to the redirect URI with the state, as the client expects.
  if (!KnownClient(client_id))
    return PageError("invalid_client: unknown client_id \"" + client_id + "\"");
  const std::string redirect_uri = FormValue(*params, "redirect_uri");
  if (redirect_uri.empty())
    return PageError("invalid_request: no redirect_uri");
  auto refuse = [&](const std::string& key) {
    std::string location = AddQueryParameter(redirect_uri, "error", key);
    if (HasFormField(*params, "state"))
      location = AddQueryParameter(location, "state", FormValue(*params, "state"));
    return Redirect(location);
  };
  const std::string response_type = FormValue(*params, "response_type");
  if (response_type != "device" && response_type != "code")
    return refuse("unsupported_response_type");
  if (response_type == "device" && FormValue(*params, "device_id").empty())
    return refuse("invalid_request");
  // A configured error comes before any sign-in, so it also answers a submitted form and an
  // automatic user.
  if (!config_.authorize_error.empty())
    return refuse(config_.authorize_error);
  if (submitted) {
    const std::string user_id = FormValue(*params, "user");
    if (!FindUser(user_id))
      return PageError("access_denied: unknown user \"" + user_id + "\"");
    return SignInRedirect(*params, user_id);
  }
  // An automatic user who is not in the user list is passed over, and the request goes on as if
  // none were set.
  if (!config_.automatic_user.empty() && FindUser(config_.automatic_user))
    return SignInRedirect(*params, config_.automatic_user);
  // "none" forbids showing a page, so it fails only here, after the automatic sign-in had its
  // chance.
  if (FormValue(*params, "prompt") == "none")
    return refuse("login_required");
  return SignInPage(*params);
}

// ---- the token endpoint ----

Reply IdentityService::TokenAnswer(const std::string& refresh_token) {
  // The token must be a key of grants_, otherwise at() throws. Both kinds of caller ensure this:
  // they have just stored the grant or just found it.
  const GrantState& grant = grants_.at(refresh_token);
  Json::Value claims;
  claims["id"] = "at-" + std::to_string(++serial_) + "-" + RandomToken(6);
  claims["user_id"] = grant.user_id;
  claims["client_id"] = grant.client_id;
  const std::string access_token = SignedToken(Compact(claims));
  // Only adds an entry, so a refresh leaves earlier access tokens of the same grant working. The
  // refresh token is not replaced either.
  access_tokens_[access_token] = AccessTokenState{refresh_token};

  // The dereference relies on the callers having checked FindUser under the same lock.
  Json::Value answer = UserFields(*FindUser(grant.user_id));
  answer["access_token"] = access_token;
  answer["refresh_token"] = refresh_token;
  answer["token_type"] = "bearer";
  if (config_.expires_in_ms)
    answer["expires_in"] = Json::UInt64(*config_.expires_in_ms);
  answer["redirect_uri"] = grant.redirect_uri;
  return JsonAnswer(200, Compact(answer));
}

Reply IdentityService::Token(const RecordedRequest& request) {
  const std::optional<FormFields> form = PostedForm(request);
  if (!form)
    return ErrorAnswer(400, "invalid_request");
  std::lock_guard lock(mutex_);
  const std::string client_id = FormValue(*form, "client_id");
  // The client is checked before the grant type, so wrong credentials give invalid_client whatever
  // else the form holds.
  if (!ClientPairMatches(client_id, FormValue(*form, "client_secret")))
    return ErrorAnswer(400, "invalid_client");
  const std::string grant_type = FormValue(*form, "grant_type");
  // An empty field counts as missing, because FormValue returns "" for both.
  auto required = [&](std::initializer_list<const char*> names) {
    for (const char* name : names)
      if (FormValue(*form, name).empty())
        return false;
    return true;
  };
  // A new refresh token: "+", "/" and "=" in it make an unencoded form lose it.
  auto new_grant = [&](GrantState grant) {
    std::string refresh = "rt/" + RandomToken(12) + "+" + std::to_string(++serial_) + "=";
    grants_[refresh] = std::move(grant);
    return refresh;
  };

  if (grant_type == "device") {
    if (!required({"device_token", "device_id"}))
      return ErrorAnswer(400, "invalid_request");
    const std::string token = FormValue(*form, "device_token");
    auto found = device_tokens_.find(token);
    // The device token works only with the device_id it was made for and, unless any_client is
    // set, only for its own client. It is not used up, so each exchange creates another grant.
    if (found == device_tokens_.end() || found->second.revoked ||
        found->second.claims.device_id != FormValue(*form, "device_id") ||
        (!found->second.any_client && found->second.claims.client_id != client_id) ||
        !FindUser(found->second.claims.user_id))
      return ErrorAnswer(400, "access_denied");
    // The grant keeps the device token, which is how RevokeDeviceToken finds it later.
    return TokenAnswer(new_grant(GrantState{found->second.claims.user_id, client_id, token,
                                            found->second.redirect_uri, false}));
  }
  if (grant_type == "refresh_token") {
    if (!required({"refresh_token"}))
      return ErrorAnswer(400, "invalid_request");
    auto found = grants_.find(FormValue(*form, "refresh_token"));
    if (found == grants_.end() || found->second.revoked || found->second.client_id != client_id ||
        !FindUser(found->second.user_id))
      return ErrorAnswer(400, "invalid_grant");
    // Passes the stored key, so the client gets a new access token with the refresh token it
    // already has.
    return TokenAnswer(found->first);
  }
  if (grant_type == "authorization_code" || grant_type == "bearer_authorization_code_device") {
    const bool delegated = grant_type == "bearer_authorization_code_device";
    if (!required({"code"}) || (delegated && !required({"device_id"})))
      return ErrorAnswer(400, "invalid_request");
    auto found = codes_.find(FormValue(*form, "code"));
    // The code must be unused, of the kind that fits the grant type, and issued to this client,
    // and its user must still exist.
    if (found == codes_.end() || found->second.used ||
        found->second.kind != (delegated ? CodeKind::kDelegated : CodeKind::kAuthorization) ||
        found->second.client_id != client_id || !FindUser(found->second.user_id))
      return ErrorAnswer(400, "invalid_grant");
    // Set only after all checks, so a refused request, for instance from the wrong client, does
    // not use up the code.
    found->second.used = true;
    if (delegated) {
      Json::Value answer;
      // A delegated code yields only a device token. The client then needs a second request with
      // the "device" grant to get access and refresh tokens; `true` lets other clients make that
      // request too.
      answer["device_token"] =
          NewDeviceToken(found->second.user_id, client_id, FormValue(*form, "device_id"),
                         found->second.redirect_uri, true);
      return JsonAnswer(200, Compact(answer));
    }
    // The empty string stands for "no device token", which keeps this grant out of reach of
    // RevokeDeviceToken.
    return TokenAnswer(new_grant(
        GrantState{found->second.user_id, client_id, "", found->second.redirect_uri, false}));
  }
  return ErrorAnswer(400, "unsupported_grant_type");
}

// ---- the other routes ----

Reply IdentityService::JumpToken(const RecordedRequest& request, const std::string& origin) {
  const std::optional<FormFields> form = PostedForm(request);
  if (!form)
    return ErrorAnswer(400, "invalid_request");
  std::lock_guard lock(mutex_);
  // The access token proves the user's session; the target client only has to be known, and its
  // secret is not asked for.
  if (!LiveGrantOfAccessToken(FormValue(*form, "bearer_token")))
    return ErrorAnswer(401, "invalid_token");
  const std::string target = FormValue(*form, "target_client_id");
  if (!KnownClient(target))
    return ErrorAnswer(400, "invalid_client");
  const std::string id = "j-" + RandomToken(12);
  jumps_[id] = JumpState{FormValue(*form, "target_redirect_uri"), false};
  Json::Value answer;
  // The id is the last part of the path, where JumpPage cuts it off again.
  answer["jump"] = origin + kQisJumpPagePath + id;
  return JsonAnswer(200, Compact(answer));
}

Reply IdentityService::JumpPage(const RecordedRequest& request) {
  // The route's pattern is this prefix plus "*", so the path is at least as long as the prefix and
  // substr cannot throw.
  const std::string id = request.path.substr(std::string(kQisJumpPagePath).size());
  std::lock_guard lock(mutex_);
  auto found = jumps_.find(id);
  if (found == jumps_.end() || found->second.used)
    return PageError("invalid_request: unknown or used jump");
  // Marked before answering, so a link works once; loading it again gives the error page.
  found->second.used = true;
  if (!found->second.target_redirect_uri.empty())
    return Redirect(found->second.target_redirect_uri);
  return HtmlAnswer(200, "<!DOCTYPE html><html><head><title>Signed in</title></head></html>");
}

Reply IdentityService::Profile(const RecordedRequest& request) {
  const std::optional<FormFields> form = PostedForm(request);
  if (!form)
    return ErrorAnswer(400, "invalid_request");
  std::lock_guard lock(mutex_);
  const GrantState* grant = LiveGrantOfAccessToken(FormValue(*form, "bearer_token"));
  // A dead token and a user who no longer exists both end as a null `user` and get the same 401.
  const IdentityUser* user = grant ? FindUser(grant->user_id) : nullptr;
  if (!user)
    return ErrorAnswer(401, "invalid_token");
  Reply reply = JsonAnswer(200, Compact(UserFields(*user)));
  if (!config_.profile_cache_control.empty())
    reply.headers.emplace_back("Cache-Control", config_.profile_cache_control);
  return reply;
}

Reply IdentityService::InvalidateToken(const RecordedRequest& request) {
  const std::optional<FormFields> form = PostedForm(request);
  if (!form)
    return ErrorAnswer(400, "invalid_request");
  const std::string client_id = FormValue(*form, "client_id");
  const std::string token = FormValue(*form, "token");
  {
    // The inner block ends this lock before RevokeDeviceToken, which takes mutex_ itself.
    std::lock_guard lock(mutex_);
    if (!KnownClient(client_id))
      return ErrorAnswer(400, "invalid_client");
    if (FormValue(*form, "token_type") != "device_token")
      return ErrorAnswer(400, "unsupported_token_type");
    // A token that is not found is no error: revoking it does nothing and the answer is still 200.
    // A token with any_client set may be revoked by any known client.
    auto found = device_tokens_.find(token);
    if (found != device_tokens_.end() && !found->second.any_client &&
        found->second.claims.client_id != client_id)
      return ErrorAnswer(400, "unauthorized_client");
  }
  RevokeDeviceToken(token);
  return Reply{.status = 200, .content_type = "application/json"};
}

Reply IdentityService::Organizations(const RecordedRequest& request) {
  const std::optional<FormFields> query = DecodeForm(request.query);
  if (!query)
    return ErrorAnswer(400, "invalid_request");
  std::lock_guard lock(mutex_);
  const std::string client_id = FormValue(*query, "client_id");
  if (!KnownClient(client_id))
    return ErrorAnswer(400, "invalid_client");
  const GrantState* grant = LiveGrantOfAccessToken(FormValue(*query, "bearer_token"));
  const IdentityUser* user = grant ? FindUser(grant->user_id) : nullptr;
  if (!user)
    return ErrorAnswer(401, "invalid_token");
  // Created as an array so that a user without organisations gives [] and not null. One
  // organisation gives [{"orgRef":{"ident":"org-a"}}].
  Json::Value answer(Json::arrayValue);
  for (const std::string& ident : user->organisations) {
    Json::Value entry;
    entry["orgRef"]["ident"] = ident;
    answer.append(entry);
  }
  return JsonAnswer(200, Compact(answer));
}

// ---- routes ----

std::shared_ptr<IdentityService> AddIdentityService(TestServer& server, IdentityConfig config) {
  auto service = std::make_shared<IdentityService>(std::move(config));
  const bool tls = server.tls();
  auto route = [&](const std::string& method, const std::string& path, auto body) {
    // Everything is captured by value because the handler outlives this function and its temporary
    // path strings. The shared pointer keeps the service alive with the server's handlers.
    server.AddHandler(method, path, [service, path, body](const RecordedRequest& request) {
      return service->Answer(path, [&] { return body(*service, request); });
    });
  };
  auto authorize = [tls](IdentityService& s, const RecordedRequest& r) {
    return s.Authorize(r, RequestOrigin(r, tls));
  };
  route("", kQisAuthorizePath, authorize);
  route("POST", kQisAuthorizePath, authorize);
  // Registered without `route` because Answer also gets the grant type here. It is read before the
  // form is checked, so a body that does not decode gives an empty one.
  server.AddHandler("POST", kQisTokenPath, [service](const RecordedRequest& request) {
    const std::string grant_type =
        FormValue(DecodeForm(request.body).value_or(FormFields{}), "grant_type");
    return service->Answer(
        kQisTokenPath, [&] { return service->Token(request); }, grant_type);
  });
  route("POST", kQisJumpTokenPath, [tls](IdentityService& s, const RecordedRequest& r) {
    return s.JumpToken(r, RequestOrigin(r, tls));
  });
  // The pattern with its "*" is also the path given to Answer, so all jump links share one name
  // there.
  route("", std::string(kQisJumpPagePath) + "*",
        [](IdentityService& s, const RecordedRequest& r) { return s.JumpPage(r); });
  route("POST", kQisProfilePath,
        [](IdentityService& s, const RecordedRequest& r) { return s.Profile(r); });
  route("POST", kQisInvalidateTokenPath,
        [](IdentityService& s, const RecordedRequest& r) { return s.InvalidateToken(r); });
  route("", kQisOrganizationsPath,
        [](IdentityService& s, const RecordedRequest& r) { return s.Organizations(r); });
  return service;
}

// An empty page for a sign-in to land on.
void AddSignInRedirectPage(TestServer& server, const std::string& path) {
  server.AddRoute("", path,
                  HtmlAnswer(200,
                             "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title></title>"
                             "</head><body></body></html>"));
}

}  // namespace testbed
