/*
 * Checks how a QISConnector keeps refresh tokens, access tokens and profiles in memory, against a
 * double of the identity service. The kept entries are read through static methods, so connectors
 * share them, and a test can fill them with one connector and read them with another. Access
 * tokens are found by refresh token and profiles by access token. Most checks pair a returned
 * status with the requests the double recorded, to tell an answer from memory from one fetched
 * again. Expiry is reached by moving a pinned clock, not by waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "signin/foundation/secure_clock.h"
#include "signin/foundation/workflow_entity.h"
#include "signin/identity/qis_connector.h"
#include "signin/identity/testing/qis_test_support.h"

namespace talvo::kvl::internal {
namespace {

using namespace std::chrono_literals;
using testing::kDeviceId;

constexpr uint64_t kDay = 86'400'000;  // the double's expires_in, milliseconds

// Pins the clock at kStart so that expiry can be checked to the millisecond: an exchange made then
// with a lifetime of kDay expires at exactly kStart + kDay.
class QisCacheTest : public testing::QisConnectorFixture {
 public:
  void SetUp() override {
    QisConnectorFixture::SetUp();
    SecureClock::PinForTesting(kStart);
  }
  void TearDown() override {
    // The pin is set through a static call and outlives the fixture object, so it must be lifted
    // here or later tests in the process would run with a stopped clock.
    SecureClock::PinForTesting(std::nullopt);
    QisConnectorFixture::TearDown();
  }

  // The grant types of the token requests sent since `from`.
  std::vector<std::string> GrantsSince(size_t from) const {
    // `from` is an index into all token requests recorded so far. Take it with TokenRequests()
    // just before the call under test; 0 gives the whole history.
    std::vector<std::string> grants;
    const auto requests = server_.RequestsTo(testbed::kQisTokenPath);
    for (size_t i = from; i < requests.size(); ++i) {
      const std::string& body = requests[i].body;
      // For "grant_type=refresh_token&..." the '&' is at 24, so 24 - 11 = 13 characters are taken:
      // "refresh_token". This relies on grant_type being the first parameter of the body.
      grants.push_back(body.substr(11, body.find('&') - 11));  // after "grant_type="
    }
    return grants;
  }

  // Uses a throwaway connector with a null argument just to reach the parser, so no client
  // configuration takes part in the result.
  static QISAccessTokenResponse Parsed(const std::string& text) {
    QISAccessTokenResponse answer;
    QISConnector(nullptr).ParseQISFetchAccessTokenResponse(text, answer);
    return answer;
  }

  static constexpr uint64_t kStart = 1'800'000'000'000;
};

// Runs one call per case from cleared caches and checks three things together: the status, the
// grants the call sent, and what is left in memory.
TEST_F(QisCacheTest, DeviceTokenOperation) {
  struct Case {
    const char* name;
    // Prepares the double; returns the device token to use.
    std::function<std::string(QisCacheTest&, QISConnector&)> setup;
    // True passes over the kept access token but not the kept refresh token, as the "forced" case
    // shows with its single refresh_token grant.
    bool force;
    QISConnectorStatus status;
    std::vector<std::string> grants;  // sent by the call itself
    size_t refreshTokens;             // kept afterwards
    size_t accessTokens;
  };
  // Only obtains a device token, so the call under test starts with nothing kept for it.
  auto fresh = [](QisCacheTest& t, QISConnector&) { return t.DeviceToken(); };
  // Makes a full exchange first, so one refresh token and one access token are already kept when
  // the call under test starts.
  auto primed = [](QisCacheTest& t, QISConnector& connector) {
    const std::string token = t.DeviceToken();
    std::string text;
    EXPECT_EQ(connector.FetchAccessTokenFromDeviceToken(token, kDeviceId, text, false), 0);
    return token;
  };
  const Case cases[] = {
      {"no refresh token and no device token",
       [](QisCacheTest&, QISConnector&) { return ""; },
       false,
       kQisMissingInput,
       {},
       0,
       0},
      {"first exchange", fresh, false, 0, {"device"}, 1, 1},
      {"kept access token", primed, false, 0, {}, 1, 1},
      {"forced", primed, true, 0, {"refresh_token"}, 1, 1},
      {"refused refresh token",
       [primed](QisCacheTest& t, QISConnector& connector) {
         // Priming comes first because a refresh token must be kept before it can be refused. The
         // script answers only refresh_token grants, so the device exchange that follows in the
         // same call succeeds and leaves a new pair.
         const std::string token = primed(t, connector);
         t.identity_->Script(testbed::kQisTokenPath, {.status = 400,
                                                      .body = R"({"error":"invalid_grant"})",
                                                      .grant_type = "refresh_token"});
         return token;
       },
       true,
       0,
       {"refresh_token", "device"},
       1,
       1},
      {"no refresh token in the answer",
       [](QisCacheTest& t, QISConnector&) {
         // The call succeeds but keeps nothing: access tokens are stored under their refresh
         // token, so without one there is no key for the entry.
         t.identity_->Script(testbed::kQisTokenPath,
                             {.status = 200, .body = R"({"access_token":"a","expires_in":1000})"});
         return t.DeviceToken();
       },
       false,
       0,
       {"device"},
       0,
       0},
      {"expires_in 0",
       [](QisCacheTest& t, QISConnector&) {
         // A lifetime of 0 leaves no access token worth keeping, but the refresh token is still
         // stored and can serve the next call.
         t.identity_->SetExpiresIn(0);
         return t.DeviceToken();
       },
       false,
       0,
       {"device"},
       1,
       0},
      {"no expires_in",
       [](QisCacheTest& t, QISConnector&) {
         // A missing lifetime ends like a lifetime of 0: the refresh token is kept, the access
         // token is not.
         t.identity_->SetExpiresIn(std::nullopt);
         return t.DeviceToken();
       },
       false,
       0,
       {"device"},
       1,
       0},
      {"error and jump",
       [](QisCacheTest& t, QISConnector&) {
         // Even an error answer can carry a refresh token, and it is kept: one refresh token and
         // no access token remain although the status is not 0.
         t.identity_->Script(
             testbed::kQisTokenPath,
             {.status = 400,
              .body =
                  R"({"error":"ride_TalvoID_acct_terms","jump":"https://j/","refresh_token":"r"})"});
         return t.DeviceToken();
       },
       false,
       kQisJumpUrlHandlingRequired,
       {"device"},
       1,
       0},
      {"revoked device token",
       [](QisCacheTest& t, QISConnector&) {
         const std::string token = t.DeviceToken();
         t.identity_->RevokeDeviceToken(token);
         return token;
       },
       false,
       kQisAccessDenied,
       {"device"},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connector = Connector();
    // The kept entries outlive the connector of the previous case, so a new connector alone would
    // not give a clean start.
    connector->ClearCaches();
    // Scripts and the lifetime set on the double also carry over between cases; "expires_in 0"
    // would otherwise affect the cases after it.
    identity_->ClearScripts();
    identity_->SetExpiresIn(kDay);
    const std::string token = c.setup(*this, *connector);
    const auto before = QISConnector::GetCacheSizes();
    // Reads the kept answer before the call so a hit can be compared with it. The status is
    // ignored because in many cases nothing is kept yet.
    const std::string kept = token.empty() ? "" : [&] {
      std::string access, text;
      connector->FetchCachedAccessToken(token, access, text);
      return text;
    }();
    // Taken after the setup, so the exchange made by `primed` is not counted as the call's own.
    const size_t from = TokenRequests();
    // A value no answer contains, so a hit that left the output untouched would fail the
    // comparison with `kept`.
    std::string response = "stale";
    EXPECT_EQ(connector->FetchAccessTokenFromDeviceToken(token, kDeviceId, response, c.force),
              c.status);
    EXPECT_EQ(GrantsSince(from), c.grants);
    const auto after = QISConnector::GetCacheSizes();
    EXPECT_EQ(after.refreshTokens, c.refreshTokens);
    EXPECT_EQ(after.accessTokens, c.accessTokens);
    if (c.grants.empty() && c.status == 0) {
      EXPECT_EQ(response, kept);  // the kept answer, nothing sent
      EXPECT_EQ(before.accessTokens, 1u);
    }
    if (!c.grants.empty() && c.status == 0) {
      const QISAccessTokenResponse answer = Parsed(response);
      // The kept token must be the one in the answer just returned. In the "forced" and "refused"
      // cases this shows that the new token is served in place of the primed one.
      if (c.accessTokens == 1) {
        std::string cached;
        EXPECT_EQ(connector->GetCachedAccessToken(token, cached), 0);
        EXPECT_EQ(cached, answer.accessToken);
      }
    }
  }
}

// Follows kept entries across their expiry to the millisecond, then covers the exchange of
// authorisation codes. The steps depend on each other: each pins the clock relative to entries
// left by the steps before.
TEST_F(QisCacheTest, MemoryOnlyLookupsAndTheAuthorisationCodeOperation) {
  auto connector = Connector();
  const std::string token = DeviceToken();
  std::string response;
  ASSERT_EQ(connector->FetchAccessTokenFromDeviceToken(token, kDeviceId, response, false), 0);
  const QISAccessTokenResponse first = Parsed(response);

  // An entry whose expiry is now: slot 3 drops it, slot 4 still uses it.
  SecureClock::PinForTesting(kStart + kDay - 1);
  std::string access, text;
  // One millisecond before the expiry of kStart + kDay the entry is still served.
  EXPECT_EQ(connector->FetchCachedAccessToken(token, access, text), 0);
  EXPECT_EQ(access, first.accessToken);
  SecureClock::PinForTesting(kStart + kDay);
  const size_t sent = TokenRequests();
  std::string refreshOut;
  uint64_t expiresIn = 0;
  // At exactly the expiry this operation still accepts the entry. It must run before the
  // FetchCachedAccessToken call below, which removes the entry at the same clock value.
  EXPECT_EQ(
      connector->FetchAccessTokenForAuthCode("", first.refreshToken, text, refreshOut, expiresIn),
      0);
  EXPECT_EQ(Parsed(text).accessToken, first.accessToken);
  EXPECT_EQ(refreshOut, first.refreshToken);
  // The lifetime reported is the one originally granted, not the time left, which is 0 at this
  // point.
  EXPECT_EQ(expiresIn, kDay);
  // Emptied first, so that the check after the failed lookup shows that the lookup wrote no token.
  access.clear();
  EXPECT_EQ(connector->FetchCachedAccessToken(token, access, text), kQisOtherFailure);
  EXPECT_TRUE(access.empty());
  EXPECT_EQ(QISConnector::GetAccessTokenFromMap(first.refreshToken).expiry, 0u);  // removed
  EXPECT_EQ(connector->GetCachedAccessToken(token, access), kQisOtherFailure);
  EXPECT_EQ(TokenRequests(), sent);

  // A kept entry used twice keeps its expiry: a hit writes nothing.
  SecureClock::PinForTesting(kStart);
  // With a code and no refresh token the call has to go to the service. The clock is back at
  // kStart, so the new entry expires at kStart + kDay.
  const std::string code = identity_->IssueAuthorizationCode(testbed::DefaultIdentityUser().userId,
                                                             testbed::kInstallerClient.id);
  ASSERT_EQ(connector->FetchAccessTokenForAuthCode(code, "", text, refreshOut, expiresIn), 0);
  const std::string codeRefresh = refreshOut;
  ASSERT_EQ(QISConnector::GetAccessTokenFromMap(codeRefresh).expiry, kStart + kDay);
  // If a hit stored the entry again with a new lifetime, the first round would move the expiry to
  // kStart + kDay + 1000.
  for (uint64_t later : {kStart + 1000, kStart + kDay / 2}) {
    SecureClock::PinForTesting(later);
    ASSERT_EQ(connector->FetchAccessTokenForAuthCode("", codeRefresh, text, refreshOut, expiresIn),
              0);
    EXPECT_EQ(QISConnector::GetAccessTokenFromMap(codeRefresh).expiry, kStart + kDay);
  }
  EXPECT_EQ(TokenRequests(), sent + 1);

  // Expired and refused: the code is exchanged in the same call; without a code, 1.
  SecureClock::PinForTesting(kStart + kDay + 1);
  // The clock is one millisecond past the expiry because the entry would still be used at the
  // expiry itself. Two refusals are scripted: one for the call with a code and one for the call
  // without. Code exchanges are not matched by the script.
  identity_->Script(testbed::kQisTokenPath, {.status = 400,
                                             .body = R"({"error":"invalid_grant"})",
                                             .times = 2,
                                             .grant_type = "refresh_token"});
  const std::string second = identity_->IssueAuthorizationCode(
      testbed::DefaultIdentityUser().userId, testbed::kInstallerClient.id);
  size_t from = TokenRequests();
  EXPECT_EQ(
      connector->FetchAccessTokenForAuthCode(second, codeRefresh, text, refreshOut, expiresIn), 0);
  EXPECT_EQ(GrantsSince(from), (std::vector<std::string>{"refresh_token", "authorization_code"}));
  EXPECT_NE(refreshOut, codeRefresh);
  // The entry just made expires at kStart + 2 * kDay + 1, so three days after kStart it can no
  // longer be served from memory.
  SecureClock::PinForTesting(kStart + 3 * kDay);
  from = TokenRequests();
  EXPECT_EQ(connector->FetchAccessTokenForAuthCode("", refreshOut, text, refreshOut, expiresIn),
            kQisMissingInput);
  EXPECT_EQ(GrantsSince(from), std::vector<std::string>{"refresh_token"});

  // The service's access_denied to a code is 3 (no error-key mapping here).
  identity_->Script(testbed::kQisTokenPath,
                    {.status = 400, .body = R"({"error":"access_denied"})"});
  EXPECT_EQ(connector->FetchAccessTokenForAuthCode("some-code", "", text, refreshOut, expiresIn),
            kQisAccessDenied);
  // The service's error body is handed back unchanged along with the status.
  EXPECT_EQ(text, R"({"error":"access_denied"})");
}

// Covers the two operations that go to the service even when a valid access token is kept, and the
// workflow produced when the service answers with a jump.
TEST_F(QisCacheTest, UserInfoOperationsAlwaysExchange) {
  auto connector = Connector();
  const std::string token = DeviceToken();
  std::string access, workflow = "kept";
  ASSERT_EQ(connector->FetchAccessTokenOrJumpWorkflow(token, kDeviceId, access, workflow), 0);
  EXPECT_FALSE(access.empty());
  // On success the workflow output is left as the caller set it.
  EXPECT_EQ(workflow, "kept");
  // The first exchange has stored a pair and the pinned clock cannot expire it, so the two
  // refresh_token grants counted from here were sent despite a valid entry.
  size_t from = TokenRequests();
  QISAccessTokenResponse user;
  ASSERT_EQ(connector->FetchAccessTokenWithUserInfo(token, kDeviceId, user, workflow), 0);
  ASSERT_EQ(connector->FetchAccessTokenOrJumpWorkflow(token, kDeviceId, access, workflow), 0);
  EXPECT_EQ(GrantsSince(from), (std::vector<std::string>{"refresh_token", "refresh_token"}));
  // `access` comes from the later call and the refresh token from the earlier one, so the newest
  // access token must have replaced the entry under that same refresh token.
  EXPECT_EQ(access, QISConnector::GetAccessTokenFromMap(user.refreshToken).accessToken);

  const testbed::IdentityUser expected = testbed::DefaultIdentityUser();
  // Compared by position, so this list and the expected one below must keep the same order.
  const std::vector<std::string> fields = {user.userId,      user.authId,     user.firstName,
                                           user.lastName,    user.email,      user.countryCode,
                                           user.displayName, user.accountType};
  EXPECT_EQ(fields,
            (std::vector<std::string>{expected.userId, *expected.authId, *expected.first_name,
                                      *expected.last_name, *expected.email, *expected.countryCode,
                                      *expected.displayName, *expected.account_type}));
  EXPECT_FALSE(user.accessToken.empty());
  EXPECT_FALSE(user.refreshToken.empty());
  EXPECT_EQ(user.expiresIn, kDay);
  EXPECT_TRUE(user.error.empty() && user.jumpUrl.empty());

  // A jump answer: 18 and the jump workflow, its intercept the answer's redirect_uri.
  identity_->Script(
      testbed::kQisTokenPath,
      {.status = 400,
       .body =
           R"({"error":"ride_TalvoID_acct_terms","jump":"https://j/1","redirect_uri":"https://r/"})",
       .times = 2});  // the kept refresh token's exchange, then the device token's
  // Set to a visible value so that the check below can tell an overwritten output from an
  // untouched one.
  access = "kept";
  EXPECT_EQ(connector->FetchAccessTokenOrJumpWorkflow(token, kDeviceId, access, workflow),
            kQisJumpUrlHandlingRequired);
  EXPECT_EQ(access, "");  // the answer's (absent) access token
  bool ok = false;
  auto entity = WorkflowEntity::Parse(workflow, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(entity->GetEntryUrl(), "https://j/1");
  EXPECT_EQ(entity->GetInterceptUrl(), "https://r/");
}

// Two connectors with different configurations share the same maps but not each other's tokens,
// because the key is made from more than the device token.
TEST_F(QisCacheTest, EachClientConfigurationKeepsItsOwnRefreshToken) {
  auto first = Connector("openid,profile");
  auto second = Connector("openid,other");
  const std::string token = DeviceToken();
  std::string a, b;
  ASSERT_EQ(first->FetchAccessTokenFromDeviceToken(token, kDeviceId, a, false), 0);
  ASSERT_EQ(second->FetchAccessTokenFromDeviceToken(token, kDeviceId, b, false), 0);
  // The second connector sends a device grant of its own although a refresh token for the same
  // device token was already kept by the first.
  EXPECT_EQ(GrantsSince(0), (std::vector<std::string>{"device", "device"}));
  EXPECT_NE(first->RefreshTokenKey(token), second->RefreshTokenKey(token));
  EXPECT_EQ(QISConnector::GetRefreshTokenFromMap(first->RefreshTokenKey(token)),
            Parsed(a).refreshToken);
  EXPECT_EQ(QISConnector::GetRefreshTokenFromMap(second->RefreshTokenKey(token)),
            Parsed(b).refreshToken);
  EXPECT_NE(Parsed(a).refreshToken, Parsed(b).refreshToken);
}

// Gives each test an access token from a real exchange. That exchange also leaves a refresh token
// and an access token in the shared caches, which tests that count entries must include.
class QisProfileTest : public QisCacheTest {
 public:
  void SetUp() override {
    QisCacheTest::SetUp();
    connector_ = Connector();
    std::string text;
    // A fatal failure here makes gtest skip the test body, so the tests can rely on access_ having
    // come from a successful exchange.
    ASSERT_EQ(connector_->FetchAccessTokenFromDeviceToken(DeviceToken(), kDeviceId, text, false),
              0);
    access_ = Parsed(text).accessToken;
  }
  size_t ProfileRequests() const { return server_.RequestsTo(testbed::kQisProfilePath).size(); }

  std::unique_ptr<QISConnector> connector_;
  std::string access_;
};

// Checks both edges of a kept profile's life: the last millisecond it is served and the first at
// which the service is asked again.
TEST_F(QisProfileTest, KeptForTheLifetimeTheServiceGives) {
  struct Case {
    const char* cacheControl;
    uint64_t lifetime;  // 0: every call asks
  };
  // Lifetimes are max-age in milliseconds, so 60 gives 60'000. A missing header value, a bare
  // max-age or one that is not a number gives 300'000. With two max-age values the last one
  // counts, and the spaces and no-cache around it change nothing.
  const Case cases[] = {{"private, max-age=60", 60'000},
                        {"", 300'000},
                        {"max-age=0", 0},
                        {"max-age=30, no-cache,  max-age=90 ", 90'000},
                        {"max-age", 300'000},
                        {"max-age=soon", 300'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cacheControl);
    // Drops the profile of the previous case so the first call must ask. access_ stays usable
    // because it is passed in directly, not looked up.
    connector_->ClearCaches();
    identity_->SetProfileCacheControl(c.cacheControl);
    SecureClock::PinForTesting(kStart);
    const size_t before = ProfileRequests();
    std::string profile;
    ASSERT_EQ(connector_->FetchProfile(access_, profile, false), 0);
    EXPECT_NE(profile.find(testbed::DefaultIdentityUser().userId), std::string::npos);
    if (c.lifetime > 0) {
      SecureClock::PinForTesting(kStart + c.lifetime - 1);
      ASSERT_EQ(connector_->FetchProfile(access_, profile, false), 0);
      EXPECT_EQ(ProfileRequests(), before + 1);  // from memory
    }
    // At the full lifetime the profile is no longer served. For a lifetime of 0 this is still
    // kStart, so the second call asks at once and the count is again before + 2.
    SecureClock::PinForTesting(kStart + c.lifetime);
    ASSERT_EQ(connector_->FetchProfile(access_, profile, false), 0);
    EXPECT_EQ(ProfileRequests(), before + 2);
    ASSERT_EQ(connector_->FetchProfile(access_, profile, true), 0);  // force always asks
    EXPECT_EQ(ProfileRequests(), before + 3);
  }
  const auto sent = server_.RequestsTo(testbed::kQisProfilePath).back();
  EXPECT_EQ(sent.body, "bearer_token=" + testing::Encoded(access_));
}

// Sorts failures by what they do to a kept profile. An unreachable service, a 500 or an empty 200
// falls back on it with status 0; a 400 or 429 reports its own result but leaves it in place; a
// 401 removes it.
TEST_F(QisProfileTest, FailuresAndTheKeptProfile) {
  std::string good;
  ASSERT_EQ(connector_->FetchProfile(access_, good, false), 0);
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* name;
    testbed::ScriptedAnswer answer;
    bool unreachable;  // the service cannot be reached at all
    bool kept;         // an entry exists before the call
    QISConnectorStatus status;
    // "<good>" is a marker replaced by the text fetched at the start, which is not known when the
    // table is written.
    const char* profile;  // "<good>": the kept profile
    bool keptAfter;
  };
  const Case cases[] = {
      {"unreachable, kept", {}, true, true, 0, "<good>", true},
      {"unreachable, none", {}, true, false, kQisNetworkError, "", false},
      {"401",
       {.status = 401, .body = R"({"error":"invalid_token"})"},
       false,
       true,
       kQisUnauthorized,
       "",
       false},
      {"500, kept", {.status = 500}, false, true, 0, "<good>", true},
      // A success without a body is no answer: the kept profile stays, for later calls too.
      {"empty 200, kept", {.status = 200, .body = ""}, false, true, 0, "<good>", true},
      {"400",
       {.status = 400, .body = R"({"error":"invalid_request"})"},
       false,
       true,
       25,
       R"({"error":"invalid_request"})",
       true},
      {"429",
       {.status = 429, .headers = {{"Retry-After", "7"}}},
       false,
       true,
       kQisRetryLater,
       "{\n\t\"Retry-After\" : 7\n}",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connector_->ClearCaches();
    std::string profile;
    // Makes the entry the case needs before the failure is scripted, so this call gets a normal
    // answer.
    if (c.kept) {
      ASSERT_EQ(connector_->FetchProfile(access_, profile, false), 0);
    }
    identity_->Script(testbed::kQisProfilePath, c.answer);
    // A failing call must overwrite this too: the cases expecting "" would otherwise see the old
    // text.
    profile = "stale";
    // Has no profile of its own, yet finds the one stored by connector_, because the map is shared
    // and looked up by access token.
    QISConnector unreachable(std::make_unique<IdentityMgtSystemConfig>(
        testbed::kInstallerClient.id, testbed::kInstallerClient.secret, testing::kScope,
        "https://127.0.0.1:1"));  // nobody listens on port 1
    QISConnector& connector = c.unreachable ? unreachable : *connector_;
    // Forced, because otherwise a kept profile would answer the call and the failure would never
    // be met.
    EXPECT_EQ(connector.FetchProfile(access_, profile, true), c.status);
    EXPECT_EQ(profile, std::string(c.profile) == "<good>" ? good : c.profile);
    QISConnector::ProfileEntry entry;
    EXPECT_EQ(QISConnector::GetQISProfileFromMap(access_, entry), c.keptAfter);
    if (c.keptAfter) {
      EXPECT_EQ(entry.profile, good);
    }
    // In the unreachable cases the script is never used, as the request does not go to the double;
    // it must not be left for the next case.
    identity_->ClearScripts();
  }
}

TEST_F(QisProfileTest, AThrottledCallGetsNothingEvenWithAKeptProfile) {
  platform::Timing::SetScaleForTesting(1);  // the 30-second window must outlast the requests
  connector_->SetThrottlingEnabled(true);
  std::string profile;
  // Ten calls are let through and the eleventh is refused. They are forced so that each one goes
  // to the service and is not answered from memory.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(connector_->FetchProfile(access_, profile, true), 0) << i;
  const size_t sent = ProfileRequests();
  EXPECT_EQ(connector_->FetchProfile(access_, profile, true), kQisThrottled);
  // The variable still held the tenth call's profile, so an empty value shows that the throttled
  // call cleared it.
  EXPECT_EQ(profile, "");
  EXPECT_EQ(ProfileRequests(), sent);
}

// Fills all four kinds of entry, then revokes twice: first with a refusal, which must change
// nothing, then with success, which must empty everything.
TEST_F(QisProfileTest, RevocationForgetsEverythingOnlyWhenItSucceeds) {
  connector_->SetThrottlingEnabled(true);
  std::string text;
  const std::string token = DeviceToken();
  ASSERT_EQ(connector_->FetchAccessTokenFromDeviceToken(token, kDeviceId, text, false), 0);
  ASSERT_EQ(connector_->FetchProfile(access_, text, false), 0);
  const auto full = QISConnector::GetCacheSizes();
  // One refresh token comes from the exchange in SetUp and one from the exchange above, made with
  // a different device token.
  EXPECT_EQ(full.refreshTokens, 2u);
  EXPECT_EQ(full.accessTokens, 2u);
  EXPECT_EQ(full.profiles, 1u);
  EXPECT_EQ(full.throttleStates, 2u);  // the device-token exchange and the profile

  identity_->Script(testbed::kQisInvalidateTokenPath,
                    {.status = 401, .body = R"({"error":"invalid_token"})"});
  EXPECT_EQ(connector_->RevokeDeviceToken(token), kQisUnauthorized);
  const auto kept = QISConnector::GetCacheSizes();
  // The sum is 2 + 2 + 1 + 2 = 7, so the refused revocation removed no entry.
  EXPECT_EQ(kept.refreshTokens + kept.accessTokens + kept.profiles + kept.throttleStates, 7u);
  EXPECT_TRUE(identity_->IsLiveDeviceToken(token));

  // The scripted refusal has been used up, so this call gets the double's own answer. The entries
  // from SetUp go too, although they belong to another device token.
  EXPECT_EQ(connector_->RevokeDeviceToken(token), kQisSuccess);
  const auto empty = QISConnector::GetCacheSizes();
  EXPECT_EQ(empty.refreshTokens + empty.accessTokens + empty.profiles + empty.throttleStates, 0u);
  EXPECT_FALSE(identity_->IsLiveDeviceToken(token));
  const auto sent = server_.RequestsTo(testbed::kQisInvalidateTokenPath).back();
  EXPECT_EQ(sent.body, "token_type=device_token&token=" + testing::Encoded(token) +
                           "&client_id=VandryInstaller_v1_0&cascading=all");
  // The revocation request does not ask for the connection to be closed.
  EXPECT_NE(sent.header("Connection"), "close");
  EXPECT_EQ(sent.header("X-QIS-ClientId"), testbed::kInstallerClient.id);

  // With an empty client id the call fails before anything is sent, which the unchanged request
  // count confirms.
  QISConnector noClient(std::make_unique<IdentityMgtSystemConfig>("", "s", "x", Origin()));
  const size_t requests = server_.RequestsTo(testbed::kQisInvalidateTokenPath).size();
  EXPECT_EQ(noClient.RevokeDeviceToken(token), kQisMissingInput);
  EXPECT_EQ(server_.RequestsTo(testbed::kQisInvalidateTokenPath).size(), requests);
}

// Holds one exchange at the server while eight threads read the shared caches. If a lock needed by
// the lookups were held during a request, they could not finish before the exchange does.
TEST_F(QisCacheTest, CachedLookupsNeverWaitForAnExchangeOnTheNetwork) {
  SecureClock::PinForTesting(std::nullopt);
  // The held exchange must stay on the network however long the lookups take on a
  // loaded machine: time runs slow, so its time-out is far away.
  platform::Timing::SetScaleForTesting(10);
  auto connector = Connector();
  const std::string token = DeviceToken();
  std::string text;
  ASSERT_EQ(connector->FetchAccessTokenFromDeviceToken(token, kDeviceId, text, false), 0);
  const std::string expected = Parsed(text).accessToken;

  // Makes the double hold the next token request until ReleaseHeld is called.
  identity_->Script(testbed::kQisTokenPath, {.faults = {.hold = true}});
  std::atomic<bool> exchangeDone{false};
  // Uses its own connector and forces the exchange, so it goes to the network while sharing the
  // caches that the lookups read.
  std::thread exchange([&] {
    auto other = Connector();
    std::string forced;
    other->FetchAccessTokenFromDeviceToken(DeviceToken(), kDeviceId, forced, true);
    exchangeDone = true;
  });
  // The lookups may start only once the request is held; otherwise they could finish before the
  // exchange began and prove nothing.
  ASSERT_TRUE(server_.WaitForHeld(1, 600s));

  constexpr int kThreads = 8;
  // 100'000 / 8 gives 12'500 lookups for each thread.
  constexpr int kLookups = 100'000 / kThreads;
  std::atomic<int> hits{0};
  std::vector<std::thread> lookups;
  for (int t = 0; t < kThreads; ++t)
    lookups.emplace_back([&] {
      auto mine = Connector();
      for (int i = 0; i < kLookups; ++i) {
        std::string access;
        // A hit needs both the status and the right token, so a lookup that succeeds with another
        // entry's token lowers the count.
        if (mine->GetCachedAccessToken(token, access) == 0 && access == expected)
          ++hits;
      }
    });
  for (std::thread& thread : lookups)
    thread.join();
  EXPECT_EQ(hits.load(), kThreads * kLookups);
  // Must be checked before ReleaseHeld, since after it the exchange may finish at any moment.
  EXPECT_FALSE(exchangeDone.load());  // still held while every lookup finished

  // Release comes before join, because the thread cannot end while its request is held, short of
  // the slowed time-out.
  server_.ReleaseHeld();
  exchange.join();
  EXPECT_TRUE(exchangeDone.load());
}

}  // namespace
}  // namespace talvo::kvl::internal
