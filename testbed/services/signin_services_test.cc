/*
 * Tests the sign-in services over real HTTPS requests to one test server. A fixture adds the
 * routes, starts the server and offers helpers that build queries and grants; the tests then send
 * them and compare status, headers and JSON. State is also set directly on the service objects, so
 * a test can issue tokens, script answers or name an automatic user without going through a page.
 * Tokens from one step feed the next, so the order of requests inside a test matters. Redirects
 * are not followed, which lets the tests read the Location themselves.
 */
#include <gtest/gtest.h>
#include <json/json.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "testbed/server/curl_fetch.h"
#include "testbed/server/test_certificates.h"
#include "testbed/server/test_server.h"
#include "testbed/services/delegation_service.h"
#include "testbed/services/form.h"
#include "testbed/services/identity_service.h"
#include "testbed/services/log_upload_service.h"
#include "testbed/services/signin_page_driver.h"
#include "testbed/services/signin_workflow_service.h"

namespace testbed {
namespace {

using std::chrono::milliseconds;

// Text that does not parse marks the test as failed but does not stop it, so callers can read
// members without checking first.
Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
    ADD_FAILURE() << "not JSON: " << text;
  return root;
}

// Keeps the order of the fields and encodes names as well as values, so a value may hold "&", "="
// or "+" without breaking the form.
std::string Encode(const FormFields& fields) {
  std::string body;
  for (const auto& [name, value] : fields)
    body += (body.empty() ? "" : "&") + FormEncode(name) + "=" + FormEncode(value);
  return body;
}

// The header's name exactly as the server spelled it, or "".
std::string SpelledName(const FetchResult& result, const std::string& name) {
  // Finds the name in any case but returns the key as received, which lets a test tell
  // "Retry-After" from "retry-after".
  for (const auto& [key, value] : result.headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0)
      return key;
  return "";
}

// The first test looks for this value literally in the page's HTML, so the two must change
// together.
const std::string kDevice = "dev-1";
// The delegated sign-in test puts this into a query without encoding it, so it must not hold "&",
// "+" or other characters that need it.
const std::string kScope = "vmtltn,EjkykPB";

// GoogleTest makes a new fixture for each test, so users, tokens, scripts and recorded requests do
// not carry over from one test to another.
class SignInServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The identity service comes first because the workflow and delegation services are given it:
    // tokens issued by one are checked by the others.
    identity_ = AddIdentityService(server_);
    workflow_ = AddSignInWorkflowService(server_, identity_);
    delegation_ = AddDelegationService(server_, identity_);
    log_upload_ = AddLogUploadService(server_);
    // Gives "/" an answer. The tests use that address as their redirect_uri.
    AddSignInRedirectPage(server_);
    server_.Start();
  }

  FetchResult Get(const std::string& path_and_query) {
    return Fetch(server_.url(path_and_query), {.ca_file = CaFile()});
  }
  FetchResult Post(const std::string& path, const std::string& body, Headers headers,
                   const std::string& content_type = "application/x-www-form-urlencoded") {
    // `headers` is taken by value so that the content type can be added without touching the
    // caller's list.
    headers.emplace_back("Content-Type", content_type);
    return Fetch(server_.url(path),
                 {.method = "POST", .headers = headers, .body = body, .ca_file = CaFile()});
  }
  FetchResult PostForm(const std::string& path, const FormFields& fields) {
    // The client id header repeats the form's client_id. Tests that must send no such header, or
    // another content type, call Post instead.
    return Post(path, Encode(fields), {{"X-QIS-ClientId", FormValue(fields, "client_id")}});
  }

  // The address of a device sign-in page. redirect_uri holds the server's address, so this is
  // called after SetUp has started the server.
  std::string AuthorizeQuery(const std::string& device_id, FormFields extra = {}) {
    FormFields fields = {{"client_id", kInstallerTestClient.id},
                         {"response_type", "device"},
                         {"device_id", device_id},
                         {"redirect_uri", server_.url("/")},
                         {"locale", "en_US"}};
    // Extra fields go at the end, such as a state or a prompt; they add to the standard ones and
    // do not replace them.
    fields.insert(fields.end(), extra.begin(), extra.end());
    return std::string(kQisAuthorizePath) + "?" + Encode(fields);
  }

  // The order of the fields is relied on: a test below changes the secret at index 4 and removes
  // the device id at index 1.
  FormFields DeviceGrant(const std::string& token, const std::string& device_id = kDevice,
                         const IdentityClient& client = kInstallerTestClient) {
    return {{"grant_type", "device"}, {"device_id", device_id},         {"device_token", token},
            {"client_id", client.id}, {"client_secret", client.secret}, {"scope", kScope},
            {"locale", "en_US"}};
  }
  // A refresh names no device; the refresh token and the client's credentials are what it is
  // judged by.
  FormFields RefreshGrant(const std::string& refresh,
                          const IdentityClient& client = kInstallerTestClient) {
    return {{"grant_type", "refresh_token"},
            {"refresh_token", refresh},
            {"client_id", client.id},
            {"client_secret", client.secret},
            {"scope", kScope}};
  }

  // A signed-in user's token answer, from a device token issued without the page.
  Json::Value SignedIn() {
    const std::string token =
        identity_->IssueDeviceToken(DefaultIdentityUser().userId, kInstallerTestClient.id, kDevice);
    FetchResult answer = PostForm(kQisTokenPath, DeviceGrant(token));
    // An EXPECT, because GoogleTest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(answer.status, 200) << answer.body;
    Json::Value json = ParseJson(answer.body);
    // Added here and not part of the service's answer, so that a test can later revoke the device
    // token behind these tokens.
    json["device_token"] = token;
    return json;
  }

  TestServer server_{{.tls = true}};
  // The same objects that answer the routes: a change made through these pointers shows in the
  // next request.
  std::shared_ptr<IdentityService> identity_;
  std::shared_ptr<SignInWorkflowService> workflow_;
  std::shared_ptr<DelegationService> delegation_;
  std::shared_ptr<LogUploadService> log_upload_;
};

TEST_F(SignInServicesTest, DeviceSignInFromThePageToTheRevocation) {
  const IdentityUser user = DefaultIdentityUser();
  // The state is JSON on purpose: its quotes and braces must be escaped in the page's HTML and
  // percent-encoded in the redirect, and both spellings are checked below.
  FetchResult page = Get(AuthorizeQuery(kDevice, {{"state", R"({"ac":"x"})"}}));
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(R"(<input type="hidden" name="device_id" value="dev-1">)"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find(R"(value="{&quot;ac&quot;:&quot;x&quot;}")"), std::string::npos);
  EXPECT_NE(page.body.find("<option value=\"" + user.userId + "\">"), std::string::npos);

  // The form's submit: its hidden fields and the chosen user.
  FetchResult submitted = PostForm(kQisAuthorizePath, {{"client_id", kInstallerTestClient.id},
                                                       {"response_type", "device"},
                                                       {"device_id", kDevice},
                                                       {"redirect_uri", server_.url("/")},
                                                       {"locale", "en_US"},
                                                       {"state", R"({"ac":"x"})"},
                                                       {"user", user.userId}});
  // Stops here on any other answer, since the rest of the test needs the Location.
  ASSERT_EQ(submitted.status, 302);
  const std::string location = submitted.header("Location");
  // rfind with position 0 can match at the very start alone, so this asks whether the location
  // begins with the text.
  EXPECT_EQ(location.rfind(server_.url("/") + "?device_token=", 0), 0u) << location;
  EXPECT_NE(location.find("&state=%7B%22ac%22%3A%22x%22%7D"), std::string::npos) << location;
  const std::string token = ReadSignInRedirect(location).device_token;
  const std::optional<DeviceTokenClaims> claims = DecodeDeviceTokenClaims(token);
  // An ASSERT, because the claims are dereferenced in the lines that follow.
  ASSERT_TRUE(claims) << token;
  EXPECT_FALSE(claims->id.empty());
  EXPECT_EQ(claims->user_id, user.userId);
  EXPECT_EQ(claims->device_id, kDevice);
  EXPECT_EQ(claims->client_id, kInstallerTestClient.id);

  FetchResult device = PostForm(kQisTokenPath, DeviceGrant(token));
  ASSERT_EQ(device.status, 200) << device.body;
  const Json::Value granted = ParseJson(device.body);
  // One day: 24 * 60 * 60 * 1000 = 86,400,000.
  EXPECT_EQ(granted["expires_in"].asUInt64(), 86'400'000u);  // milliseconds
  EXPECT_EQ(granted["userId"].asString(), user.userId);
  // The default user must have these optional fields set, since they are dereferenced without a
  // check.
  EXPECT_EQ(granted["authId"].asString(), *user.authId);
  EXPECT_EQ(granted["first_name"].asString(), *user.first_name);
  EXPECT_EQ(granted["last_name"].asString(), *user.last_name);
  EXPECT_EQ(granted["email"].asString(), *user.email);
  EXPECT_EQ(granted["countryCode"].asString(), *user.countryCode);
  EXPECT_EQ(granted["displayName"].asString(), *user.displayName);
  EXPECT_EQ(granted["account_type"].asString(), *user.account_type);
  EXPECT_EQ(granted["serviceAccounts"][0]["serviceLevel"].asString(),
            user.serviceAccounts[0].serviceLevel);
  EXPECT_EQ(granted["redirect_uri"].asString(), server_.url("/"));
  const std::string access = granted["access_token"].asString();
  const std::string refresh = granted["refresh_token"].asString();
  EXPECT_TRUE(identity_->IsLiveAccessToken(access));

  FetchResult refreshed = PostForm(kQisTokenPath, RefreshGrant(refresh));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  // A refresh keeps the refresh token and hands out a new access token. The first access token
  // stays usable, as the profile request below shows.
  EXPECT_EQ(ParseJson(refreshed.body)["refresh_token"].asString(), refresh);
  EXPECT_NE(ParseJson(refreshed.body)["access_token"].asString(), access);

  // Set before the request, because the header is read from the profile's answer.
  identity_->SetProfileCacheControl("private, max-age=60");
  FetchResult profile = PostForm(kQisProfilePath, {{"bearer_token", access}});
  ASSERT_EQ(profile.status, 200);
  EXPECT_EQ(profile.header("Cache-Control"), "private, max-age=60");
  EXPECT_EQ(ParseJson(profile.body)["email"].asString(), *user.email);

  // Revoking the device token with cascading "all" ends what came from it as well: the next
  // requests show the device grant, the refresh token and the access token refused, each in its
  // own way.
  FetchResult revoked = PostForm(kQisInvalidateTokenPath, {{"token_type", "device_token"},
                                                           {"token", token},
                                                           {"client_id", kInstallerTestClient.id},
                                                           {"cascading", "all"}});
  EXPECT_EQ(revoked.status, 200);
  FetchResult after = PostForm(kQisTokenPath, DeviceGrant(token));
  EXPECT_EQ(after.status, 400);
  EXPECT_EQ(ParseJson(after.body)["error"].asString(), "access_denied");
  EXPECT_EQ(ParseJson(PostForm(kQisTokenPath, RefreshGrant(refresh)).body)["error"].asString(),
            "invalid_grant");
  // The same request as the profile call above, which answered 200, so the refusal comes from the
  // revocation.
  EXPECT_EQ(PostForm(kQisProfilePath, {{"bearer_token", access}}).status, 401);

  // Everything the clients sent is in the server's record, the client id header included.
  const auto grants = server_.RequestsTo(kQisTokenPath);
  // Guards the index in the next line.
  ASSERT_FALSE(grants.empty());
  EXPECT_EQ(grants[0].header("X-QIS-ClientId"), kInstallerTestClient.id);
}

TEST_F(SignInServicesTest, FormsAreDecodedAsAServiceDecodesThem) {
  // In the first case "+" is a space and "%2B" a plus, "c" has no "=" and gets an empty value,
  // "=x" has an empty name, and "&&" adds no field. The last byte shows that escapes are not
  // checked as UTF-8. std::nullopt marks broken escapes, in a name or in a value.
  const std::vector<std::pair<std::string, std::optional<FormFields>>> cases = {
      {"a=1+2&b=%2B%26%3d&c&=x&&d=%e9",
       FormFields{{"a", "1 2"}, {"b", "+&="}, {"c", ""}, {"", "x"}, {"d", "\xe9"}}},
      {"", FormFields{}},
      {"a=%2", std::nullopt},
      {"a=%zz", std::nullopt},
      {"%=1", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(DecodeForm(text), expected) << text;

  // A device id holding "+", "&" and "=" comes through the page and the grant intact, and
  // the same value sent unencoded is not the token's device id any more.
  const std::string device = "dev+1&x=y";
  // The id passes through every encoding on the way: the query, the page's hidden field, the form
  // the driver posts and the token's claims.
  const std::string token = DriveSignInPage(server_.url(AuthorizeQuery(device))).device_token;
  ASSERT_EQ(DecodeDeviceTokenClaims(token)->device_id, device);
  FetchResult encoded = PostForm(kQisTokenPath, DeviceGrant(token, device));
  ASSERT_EQ(encoded.status, 200) << encoded.body;
  // Without encoding, "device_id=dev+1&x=y" is read as the device "dev 1" and a separate field x.
  // A device id is thus present but wrong, hence access_denied and not invalid_request.
  const std::string unencoded = "grant_type=device&device_id=" + device + "&device_token=" + token +
                                "&client_id=" + kInstallerTestClient.id +
                                "&client_secret=" + kInstallerTestClient.secret;
  EXPECT_EQ(ParseJson(Post(kQisTokenPath, unencoded, {}).body)["error"].asString(),
            "access_denied");

  // Refresh tokens carry the characters a form must encode.
  const std::string refresh = ParseJson(encoded.body)["refresh_token"].asString();
  // These three checks give the last one its meaning: a refresh token without such characters
  // would arrive whole even unencoded.
  EXPECT_NE(refresh.find('+'), std::string::npos);
  EXPECT_NE(refresh.find('/'), std::string::npos);
  EXPECT_NE(refresh.find('='), std::string::npos);
  // Succeeds first with the encoded form, so the refusal of the same token below can come from the
  // missing encoding alone.
  EXPECT_EQ(PostForm(kQisTokenPath, RefreshGrant(refresh)).status, 200);
  // Sent raw, a "+" in the token arrives as a space, and the service does not know the result.
  EXPECT_EQ(Post(kQisTokenPath,
                 "grant_type=refresh_token&refresh_token=" + refresh + "&client_id=" +
                     kInstallerTestClient.id + "&client_secret=" + kInstallerTestClient.secret,
                 {})
                .status,
            400);
}

TEST_F(SignInServicesTest, TokenRequestsAreCheckedLikeTheService) {
  const std::string user = DefaultIdentityUser().userId;
  const std::string token = identity_->IssueDeviceToken(user, kInstallerTestClient.id, kDevice);
  // This signs in with a second device token for the same device; the first, `token`, must remain
  // valid for the table below.
  const std::string refresh = SignedIn()["refresh_token"].asString();
  // A code of the delegated kind, used below to show that the ordinary code grant does not take
  // it.
  const std::string delegated = identity_->IssueDelegatedCode(user, kInstallerTestClient.id);
  FormFields wrong_secret = DeviceGrant(token);
  // Index 4 is client_secret in the list DeviceGrant returns.
  wrong_secret[4].second = "not-the-secret";
  FormFields no_device = DeviceGrant(token);
  // Index 1 is device_id in that list.
  no_device.erase(no_device.begin() + 1);
  const IdentityClient stranger{"nobody", "x"};

  const std::string form = "application/x-www-form-urlencoded";
  // One refused or accepted token request. `error` is empty for the accepted one.
  struct Case {
    const char* what;
    FormFields form;
    std::string content_type;
    int status;
    std::string error;
  };
  // The cases share their tokens and run in order. The accepted device grant comes last, so it
  // also proves that none of the refusals before it spent or revoked `token`.
  const std::vector<Case> cases = {
      {"wrong secret", wrong_secret, form, 400, "invalid_client"},
      {"unknown client", DeviceGrant(token, kDevice, stranger), form, 400, "invalid_client"},
      {"unknown grant",
       {{"grant_type", "password"},
        {"client_id", kInstallerTestClient.id},
        {"client_secret", kInstallerTestClient.secret}},
       form,
       400,
       "unsupported_grant_type"},
      {"no device id", no_device, form, 400, "invalid_request"},
      {"another device", DeviceGrant(token, "dev-2"), form, 400, "access_denied"},
      {"another client", DeviceGrant(token, kDevice, kLibraryClient), form, 400, "access_denied"},
      {"unknown device token", DeviceGrant("a.b.c"), form, 400, "access_denied"},
      {"unknown refresh token", RefreshGrant("rt/none"), form, 400, "invalid_grant"},
      {"refresh token of another client", RefreshGrant(refresh, kLibraryClient), form, 400,
       "invalid_grant"},
      {"a delegated code at the code grant",
       {{"grant_type", "authorization_code"},
        {"code", delegated},
        {"client_id", kInstallerTestClient.id},
        {"client_secret", kInstallerTestClient.secret}},
       form,
       400,
       "invalid_grant"},
      {"not a form", DeviceGrant(token), "application/json", 400, "invalid_request"},
      {"the device grant", DeviceGrant(token), form, 200, ""},
  };
  for (const Case& c : cases) {
    // No client id header is sent, so the form alone decides the answer.
    FetchResult answer = Post(kQisTokenPath, Encode(c.form), {}, c.content_type);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    // A member that is missing from the JSON reads as an empty string, which is how the accepted
    // case matches its empty error.
    EXPECT_EQ(ParseJson(answer.body)["error"].asString(), c.error) << c.what;
  }
}

TEST_F(SignInServicesTest, AuthorizationCodesAreExchangedOnce) {
  // With an automatic user the page redirects at once, so this test needs no form.
  identity_->SetAutomaticUser(DefaultIdentityUser().userId);
  FetchResult page = Get(std::string(kQisAuthorizePath) + "?" +
                         Encode({{"client_id", kLibraryClient.id},
                                 {"response_type", "code"},
                                 {"redirect_uri", server_.url("/")}}));
  ASSERT_EQ(page.status, 302);
  const std::string code = ReadSignInRedirect(page.header("Location")).code;
  // An empty code would make the exchange fail for a reason this test is not about, so it stops
  // here.
  ASSERT_FALSE(code.empty()) << page.header("Location");
  // Built once and sent twice, so the second exchange differs from the first in nothing but the
  // code being spent.
  const FormFields grant = {{"grant_type", "authorization_code"},
                            {"code", code},
                            {"client_id", kLibraryClient.id},
                            {"client_secret", kLibraryClient.secret},
                            {"scope", kScope}};
  FetchResult first = PostForm(kQisTokenPath, grant);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(ParseJson(first.body)["userId"].asString(), DefaultIdentityUser().userId);
  EXPECT_FALSE(ParseJson(first.body)["refresh_token"].asString().empty());
  EXPECT_EQ(ParseJson(PostForm(kQisTokenPath, grant).body)["error"].asString(), "invalid_grant");
}

TEST_F(SignInServicesTest, SignInPageRefusals) {
  // One refused page request. `arrange` is stored as a function so that it runs just before its
  // own request and not while the table is built.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string query;
    int status;
    std::string error;  // after "error=" in the Location
  };
  // The cases show two kinds of refusal. With a known client and a redirect address the error
  // travels in the redirect, status 302. With an unknown client or no redirect address the page
  // answers 400 itself.
  const std::vector<Case> cases = {
      {"scenario refuses", [&] { identity_->SetAuthorizeError("ride_TalvoID_acct_terms"); },
       AuthorizeQuery(kDevice), 302, "ride_TalvoID_acct_terms"},
      {"no device id", [] {}, AuthorizeQuery(""), 302, "invalid_request"},
      {"prompt none without a user", [] {}, AuthorizeQuery(kDevice, {{"prompt", "none"}}), 302,
       "login_required"},
      {"response type", [] {},
       std::string(kQisAuthorizePath) + "?client_id=" + kInstallerTestClient.id +
           "&response_type=token&redirect_uri=" + FormEncode(server_.url("/")),
       302, "unsupported_response_type"},
      {"unknown client", [] {},
       std::string(kQisAuthorizePath) + "?client_id=x&response_type=device&device_id=d" +
           "&redirect_uri=" + FormEncode(server_.url("/")),
       400, ""},
      {"no redirect", [] {},
       std::string(kQisAuthorizePath) + "?client_id=" + kInstallerTestClient.id +
           "&response_type=device&device_id=d",
       400, ""},
  };
  for (const Case& c : cases) {
    // Takes back what an earlier case arranged; otherwise the first case's refusal would show up
    // in all that follow.
    identity_->SetAuthorizeError("");
    c.arrange();
    FetchResult answer = Get(c.query);
    EXPECT_EQ(answer.status, c.status) << c.what;
    // A 400 answer carries no Location, which reads as an empty error and matches the table.
    EXPECT_EQ(ReadSignInRedirect(answer.header("Location")).error, c.error) << c.what;
  }
}

TEST_F(SignInServicesTest, JumpTokensAndOrganisations) {
  const Json::Value signed_in = SignedIn();
  const std::string access = signed_in["access_token"].asString();
  // Kept as a function because the same request is sent with a live token, an unknown one and, at
  // the end, a revoked one.
  auto jump_request = [&](const std::string& bearer) {
    return PostForm(kQisJumpTokenPath, {{"bearer_token", bearer},
                                        {"target_client_id", kWebTestClient.id},
                                        {"client_id", kInstallerTestClient.id},
                                        {"target_redirect_uri", server_.url("/done")},
                                        {"locale", "en_US"}});
  };
  FetchResult jump = jump_request(access);
  ASSERT_EQ(jump.status, 200) << jump.body;
  const std::string jump_url = ParseJson(jump.body)["jump"].asString();
  // The jump address must be a page of this server; the token in it is not checked, only what
  // opening it does.
  EXPECT_EQ(jump_url.rfind(server_.url(kQisJumpPagePath), 0), 0u) << jump_url;
  FetchResult opened = Fetch(jump_url, {.ca_file = CaFile()});
  EXPECT_EQ(opened.status, 302);
  EXPECT_EQ(opened.header("Location"), server_.url("/done"));
  // The first opening redirected to the target; the same address must not work again.
  EXPECT_EQ(Fetch(jump_url, {.ca_file = CaFile()}).status, 400);  // once only
  EXPECT_EQ(jump_request("not-issued").status, 401);

  auto organisations = [&](const std::string& client, const std::string& bearer) {
    // The access token is encoded because it may hold characters a query would change.
    return Get(std::string(kQisOrganizationsPath) + "?client_id=" + client +
               "&bearer_token=" + FormEncode(bearer));
  };
  // The client asking is kInstallerClient, although the token was granted to kInstallerTestClient;
  // the route accepts that pair.
  FetchResult orgs = organisations(kInstallerClient.id, access);
  ASSERT_EQ(orgs.status, 200) << orgs.body;
  // Compared as text, so the order of the organisations and the lack of spaces count too.
  EXPECT_EQ(orgs.body, R"([{"orgRef":{"ident":"org-a"}},{"orgRef":{"ident":"org-b"}}])");
  // The token is live here, so the 400 is about the client; a bad token gives 401, as below.
  EXPECT_EQ(organisations("nobody", access).status, 400);
  // Uses the device token that SignedIn added to its answer. Ending it also ends the access token
  // made from it, on both routes.
  identity_->RevokeDeviceToken(signed_in["device_token"].asString());
  EXPECT_EQ(organisations(kInstallerClient.id, access).status, 401);
  EXPECT_EQ(jump_request(access).status, 401);
}

TEST_F(SignInServicesTest, WorkflowRoutesAnswerDocumentsToLiveTokensOnly) {
  const std::string access = SignedIn()["access_token"].asString();
  // The two arrays run in parallel: names[i] is the document id expected from routes[i]. A new
  // route needs an entry in both and a higher loop limit.
  const char* const routes[] = {kWorkflowErrorNotificationPath, kWorkflowManageAccountPath,
                                kWorkflowAlternateUserPath, kWorkflowAdhocPath};
  const std::string names[] = {"error_notification", "manage_account", "alternate_user", "adhoc"};
  for (size_t i = 0; i < 4; ++i) {
    const std::string route = routes[i];
    // Three callers per route: one with a live token, one with an unknown token and one that sends
    // no Authorization header.
    for (const std::string& bearer : {access, std::string("not-issued"), std::string()}) {
      Headers headers = {{"X-Api-Key", kInstallerTestClient.id}, {"X-Request-Id", "Req-Id-7"}};
      if (!bearer.empty())
        headers.emplace_back("Authorization", "Bearer " + bearer);
      FetchResult answer = Post(route, R"({"appDetails":{}})", headers, "application/json");
      // Having no token is accepted on every route here but the one for managing the account,
      // while a wrong token is refused on all four.
      const bool live = bearer == access || (bearer.empty() && route != kWorkflowManageAccountPath);
      ASSERT_EQ(answer.status, live ? 200 : 401) << route << " with \"" << bearer << "\"";
      if (!live)
        continue;
      // The name comes back in lower case whatever the request used, while the value keeps its
      // case; header lookup ignores case, so the spelling needs its own check.
      EXPECT_EQ(SpelledName(answer, "x-request-id"), "x-request-id");
      EXPECT_EQ(answer.header("x-request-id"), "Req-Id-7");
      const Json::Value document = ParseJson(answer.body);
      EXPECT_EQ(document["id"].asString(), names[i]);
      EXPECT_EQ(document["type"].asString(), "EMBEDDED_BROWSER_WORKFLOW");
      EXPECT_EQ(document["interceptUrl"].asString(), server_.url("/"));
      // Opening the entry address redirects straight to the intercept address, with the mark that
      // the workflow is complete.
      FetchResult entry = Fetch(document["entryUrl"].asString(), {.ca_file = CaFile()});
      EXPECT_EQ(entry.header("Location"), server_.url("/") + "?workflow_completed=true");
    }
  }
  // Must come before the next post to this route, because back() is the latest request. Here that
  // is the loop's last one.
  EXPECT_EQ(server_.RequestsTo(kWorkflowAdhocPath).back().body, R"({"appDetails":{}})");
  // The body is not JSON, so the request is refused even though a missing token would have been
  // accepted.
  EXPECT_EQ(Post(kWorkflowAdhocPath, "appDetails", {}, "application/json").status, 400);

  // Scripted: a document of the scenario, another spelling of the request id, a bare 204.
  workflow_->SetDocument(kWorkflowAdhocPath, R"({"id":"scripted"})");
  // No status is given, so the document set above is still sent and the scripted header takes the
  // place of the service's own.
  workflow_->Script(kWorkflowAdhocPath, {.headers = {{"X-Request-Id", "R1"}}});
  FetchResult respelled = Post(kWorkflowAdhocPath, "{}", {}, "application/json");
  EXPECT_EQ(respelled.body, R"({"id":"scripted"})");
  EXPECT_EQ(SpelledName(respelled, "x-request-id"), "X-Request-Id");
  workflow_->Script(kWorkflowAdhocPath, {.status = 204, .body = ""});
  EXPECT_EQ(Post(kWorkflowAdhocPath, "{}", {}, "application/json").status, 204);
  // The scripted 204 was good for one request, so the usual answer is back.
  EXPECT_EQ(Post(kWorkflowAdhocPath, "{}", {}, "application/json").status, 200);
}

TEST_F(SignInServicesTest, DelegatedSignInEndsInACodeExchangedOnce) {
  const std::string user = DefaultIdentityUser().userId;
  // Asks for a pair of addresses: the internal one is polled by the application, the external one
  // is opened in the browser.
  FetchResult urls = Get(std::string(kDelegationUrlsPath) + "?client_id=" + kWebTestClient.id +
                         "&redirect_uri=" + FormEncode(server_.url("/")) +
                         "&scope=allow_ac_dt_exchange," + kScope + "&locale=en_US");
  ASSERT_EQ(urls.status, 200) << urls.body;
  const std::string internal = ParseJson(urls.body)["internal_url"].asString();
  const std::string external = ParseJson(urls.body)["external_url"].asString();
  ASSERT_EQ(internal.rfind(server_.url("/qelt/"), 0), 0u) << internal;
  ASSERT_EQ(external.rfind(server_.url("/qelt/"), 0), 0u) << external;

  // Before the sign-in the internal address answers a page that reloads itself.
  FetchResult waiting = Fetch(internal, {.ca_file = CaFile()});
  EXPECT_EQ(waiting.status, 200);
  EXPECT_NE(waiting.body.find("http-equiv=\"refresh\""), std::string::npos);
  // The user signs in in the browser; the page offers the users when none is automatic.
  SignInPageResult browser = DriveSignInPage(external + "&ctx_id=abc", user);
  // The browser's sign-in ends in a plain page, so the driver reports a `failure` for want of a
  // redirect and the status is what is compared. The 302 from the internal address below shows
  // that the sign-in took effect.
  EXPECT_EQ(browser.status, 200) << browser.failure;
  // The first request is the page itself; the driver's later post goes to the form's action.
  EXPECT_NE(server_.RequestsTo(kDelegationSignInPath).front().query.find("&ctx_id=abc"),
            std::string::npos);

  // The same address as before the sign-in now redirects, carrying a code.
  FetchResult done = Fetch(internal, {.ca_file = CaFile()});
  ASSERT_EQ(done.status, 302);
  const SignInPageResult redirect = ReadSignInRedirect(done.header("Location"));
  EXPECT_EQ(redirect.location.rfind(server_.url("/") + "?code=", 0), 0u);
  // Takes the client as a parameter so that a code can be tried by a client it was not issued to.
  auto exchange = [&](const std::string& code, const IdentityClient& client) {
    return PostForm(kQisTokenPath, {{"grant_type", "bearer_authorization_code_device"},
                                    {"device_id", "dev-2"},
                                    {"code", code},
                                    {"client_id", client.id},
                                    {"client_secret", client.secret}});
  };
  // Has to run before the proper exchange: the success that follows proves that a refusal leaves
  // the code usable.
  EXPECT_EQ(ParseJson(exchange(redirect.code, kInstallerTestClient).body)["error"].asString(),
            "invalid_grant");  // another client's code, and not spent by the refusal
  FetchResult first = exchange(redirect.code, kWebTestClient);
  ASSERT_EQ(first.status, 200) << first.body;
  const Json::Value answer = ParseJson(first.body);
  // Exactly one member: this grant gives a device token and no access or refresh token.
  EXPECT_EQ(answer.getMemberNames(), std::vector<std::string>{"device_token"});
  const std::string token = answer["device_token"].asString();
  // The device id comes from the exchange, since the browser's sign-in never named one.
  EXPECT_EQ(DecodeDeviceTokenClaims(token)->device_id, "dev-2");
  EXPECT_EQ(DecodeDeviceTokenClaims(token)->user_id, user);
  // The same code and client as the exchange that succeeded, so the refusal means the code is
  // spent.
  FetchResult second = exchange(redirect.code, kWebTestClient);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(ParseJson(second.body)["error"].asString(), "invalid_grant");
  // The device token serves the installer's own client at the device grant.
  EXPECT_EQ(PostForm(kQisTokenPath, DeviceGrant(token, "dev-2")).status, 200);

  // A code that holds "+" arrives intact when the form encodes it.
  const std::string plus = identity_->IssueDelegatedCode(user, kWebTestClient.id, "a+b/c=");
  EXPECT_EQ(exchange(plus, kWebTestClient).status, 200);

  EXPECT_EQ(Get(std::string(kDelegationUrlsPath) + "?client_id=x&redirect_uri=y").status, 400);
}

TEST_F(SignInServicesTest, LogUploadsAnswerAsScriptedAndAreRecorded) {
  // The same headers go with all uploads, so any recorded request can be used to check them.
  const Headers headers = {{"X-Api-Key", kInstallerTestClient.id},
                           {"Authorization", "Bearer at-1"}};
  const std::string content_type = "text/plain; charset=utf-8";
  // Each status is sent back as set. The body names it, which tells the recorded uploads apart
  // further down.
  for (const int status : {200, 201, 204, 413, 500}) {
    log_upload_->SetStatus(status);
    EXPECT_EQ(Post(kLogUploadPath, "log " + std::to_string(status), headers, content_type).status,
              status);
  }
  // The loop left the status at 500, and the third upload below needs the configured answer to be
  // 200.
  log_upload_->SetStatus(200);
  // Two uses: uploads "a" and "b" take them and "c" reaches the service again.
  log_upload_->Script(kLogUploadPath, {.status = 413, .times = 2});
  EXPECT_EQ(Post(kLogUploadPath, "a", headers, content_type).status, 413);
  EXPECT_EQ(Post(kLogUploadPath, "b", headers, content_type).status, 413);
  EXPECT_EQ(Post(kLogUploadPath, "c", headers, content_type).status, 200);

  const auto uploads = server_.RequestsTo(kLogUploadPath);
  // Five uploads from the loop and three after it; those answered by the script are recorded as
  // well. An ASSERT, because the list is indexed next.
  ASSERT_EQ(uploads.size(), 8u);
  // Index 3 is the fourth status of the loop, 413: a refused upload is still recorded with its
  // body.
  EXPECT_EQ(uploads[3].body, "log 413");
  EXPECT_EQ(uploads[3].header("Content-Type"), content_type);
  EXPECT_EQ(uploads[3].header("X-Api-Key"), kInstallerTestClient.id);
  EXPECT_EQ(uploads[3].header("Authorization"), "Bearer at-1");
}

TEST_F(SignInServicesTest, ScriptedAnswersOnTheTokenRoute) {
  const std::string token =
      identity_->IssueDeviceToken(DefaultIdentityUser().userId, kInstallerTestClient.id, kDevice);
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  // Three entries for one path, used by the next three requests in this order.
  identity_->Script(kQisTokenPath, {.status = 429, .headers = {{"Retry-After", "120"}}});
  identity_->Script(kQisTokenPath, {.status = 503, .headers = {{"retry-after", date}}});
  identity_->Script(kQisTokenPath, {.headers = {{"X-DEBUG-ID", "dbg-1"}}});
  FetchResult busy = PostForm(kQisTokenPath, DeviceGrant(token));
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.header("Retry-After"), "120");
  FetchResult unavailable = PostForm(kQisTokenPath, DeviceGrant(token));
  EXPECT_EQ(unavailable.status, 503);
  // The scripted spelling reaches the client unchanged, while the lookup in the next line ignores
  // case.
  EXPECT_EQ(SpelledName(unavailable, "Retry-After"), "retry-after");
  EXPECT_EQ(unavailable.header("Retry-After"), date);
  FetchResult debug = PostForm(kQisTokenPath, DeviceGrant(token));
  // The device token still works after the 429 and the 503, since those replies were sent without
  // running the service.
  EXPECT_EQ(debug.status, 200);  // the usual answer, with the header as spelled
  EXPECT_EQ(SpelledName(debug, "X-DEBUG-ID"), "X-DEBUG-ID");
  const std::string refresh = ParseJson(debug.body)["refresh_token"].asString();

  // Only the named grant, for every later request; a scripted refusal changes no state.
  identity_->Script(kQisTokenPath,
                    {.status = 400,
                     .body = R"({"error":"access_denied","jump":"https://j","redirect_uri":"r"})",
                     .times = 0,
                     .grant_type = "refresh_token"});
  // Twice, because times 0 means the entry is not used up by the first refusal.
  for (int i = 0; i < 2; ++i) {
    FetchResult refused = PostForm(kQisTokenPath, RefreshGrant(refresh));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(ParseJson(refused.body)["jump"].asString(), "https://j");
  }
  // The script is limited to refresh requests, so the device grant passes it by and is answered as
  // usual.
  EXPECT_EQ(PostForm(kQisTokenPath, DeviceGrant(token)).status, 200);
  // Needed because an entry with times 0 does not run out by itself.
  identity_->ClearScripts();
  // The refresh token refused twice above still works, so the scripted refusals did not touch it.
  EXPECT_EQ(PostForm(kQisTokenPath, RefreshGrant(refresh)).status, 200);

  identity_->Script(kQisTokenPath, {.faults = {.drop_after = 0}});
  // The connection is cut before any answer, so the client sees a curl error and there is no
  // status to compare.
  EXPECT_NE(PostForm(kQisTokenPath, DeviceGrant(token)).code, CURLE_OK);

  identity_->Script(kQisTokenPath, {.faults = {.hold = true}});
  // Atomic, because the thread writes it while the test reads it.
  std::atomic<bool> answered{false};
  // The request runs on its own thread, because it blocks until the server lets it go.
  std::thread held([&] {
    EXPECT_EQ(PostForm(kQisTokenPath, DeviceGrant(token)).status, 200);
    answered = true;
  });
  // Waiting until the request is held makes sure that it took the single scripted hold; otherwise
  // the request below might take it and block the test.
  ASSERT_TRUE(server_.WaitForHeld(1, milliseconds(10'000)));
  EXPECT_FALSE(answered);
  EXPECT_EQ(PostForm(kQisTokenPath, DeviceGrant(token)).status, 200);  // others are answered
  // Must come before join, which would otherwise wait for a request that is still held.
  server_.ReleaseHeld();
  held.join();
}

TEST_F(SignInServicesTest, PageDriverReadsWhatTheSignInViewTakes) {
  const std::string user = DefaultIdentityUser().userId;
  // Added after the default user, who therefore stays the first one the form offers.
  identity_->AddUser({.userId = "second@TalvoID", .email = "second@example.com"});

  // No user is named, so the driver takes the form's first option. The 302 is the answer to the
  // form it posted.
  SignInPageResult first = DriveSignInPage(server_.url(AuthorizeQuery(kDevice)));
  EXPECT_EQ(first.status, 302) << first.failure;
  EXPECT_EQ(DecodeDeviceTokenClaims(first.device_token)->user_id, user);
  SignInPageResult named = DriveSignInPage(server_.url(AuthorizeQuery(kDevice)), "second@TalvoID");
  EXPECT_EQ(DecodeDeviceTokenClaims(named.device_token)->user_id, "second@TalvoID");
  EXPECT_TRUE(identity_->IsLiveDeviceToken(named.device_token));
  // A user the form does not list is reported in `failure`, and no form is posted.
  EXPECT_NE(DriveSignInPage(server_.url(AuthorizeQuery(kDevice)), "third@TalvoID").failure, "");

  identity_->SetAutomaticUser("second@TalvoID");  // the page answers the GET at once
  SignInPageResult automatic = DriveSignInPage(server_.url(AuthorizeQuery(kDevice)));
  EXPECT_EQ(DecodeDeviceTokenClaims(automatic.device_token)->user_id, "second@TalvoID");
  // The latest request is a GET, so the driver read the redirect from the page's own answer and
  // posted nothing.
  EXPECT_EQ(server_.RequestsTo(kQisAuthorizePath).back().method, "GET");
  // The automatic user is still set, so this also shows that the refusal goes before the sign-in.
  identity_->SetAuthorizeError("access_denied");
  EXPECT_EQ(DriveSignInPage(server_.url(AuthorizeQuery(kDevice))).error, "access_denied");

  struct Case {
    std::string location, device_token, code, error;
  };
  // The third case has both a code and a device token: the token is taken though it comes second.
  // In the fifth the error keeps everything after "error=", "&state=x" included. The last carries
  // none of the three and leaves all fields empty.
  const std::vector<Case> cases = {
      {"https://h/?device_token=abc&state=1", "abc", "", ""},
      {"https://h/?device_token=abc", "abc", "", ""},
      {"https://h/?code=c1&device_token=t", "t", "", ""},
      {"https://h/?code=c1&s=2", "", "c1", ""},
      {"https://h/?error=e1&state=x", "", "", "e1&state=x"},
      {"https://h/other", "", "", ""},
  };
  for (const Case& c : cases) {
    const SignInPageResult read = ReadSignInRedirect(c.location);
    EXPECT_EQ(read.device_token, c.device_token) << c.location;
    EXPECT_EQ(read.code, c.code) << c.location;
    EXPECT_EQ(read.error, c.error) << c.location;
  }
  EXPECT_EQ(Get("/").status, 200);  // the redirect page itself
}

}  // namespace
}  // namespace testbed
