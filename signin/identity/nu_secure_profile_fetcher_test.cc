/*
 * Runs the profile fetcher against a scripted identity service and checks both its answer and its
 * traces: what reached the unauthenticated path, what stays in memory and in the principal store,
 * and how many token requests went out. A recording subclass sees the sign-in requests on their
 * way to the page builder, and the fixture builds a new fetcher for each call. State therefore
 * passes between calls through the in-memory storage, the connector's caches and the stored
 * principal. Tests that make several calls depend on the order of their steps, and the table test
 * resets that state before each row.
 */
#include "signin/identity/nu_secure_profile_fetcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signin/foundation/request_headers.h"
#include "signin/foundation/signin_logger.h"
#include "signin/foundation/workflow_entity.h"
#include "signin/identity/testing/stored_principal_support.h"
#include "testbed/services/signin_page_driver.h"

namespace talvo::kvl::internal {
namespace {

namespace kc = platform::keychain;

// The fixed front of a mocked result's URL. Expected values append the percent-encoded cached GUID
// and, when the token belongs to another user, "&token_guid=" with the second GUID.
constexpr char kUrlA[] = "kvl_lib://workflow_result?trigger_code=app_launch&cached_guid=";

// Records what reaches the unauthenticated path.
class RecordingFetcher : public NUSecureProfileFetcher {
 public:
  using NUSecureProfileFetcher::NUSecureProfileFetcher;

  // Because the method is virtual, this also catches the call GetDeviceTokenAndProfile makes on
  // its own object. The base version still runs, so the answer is the real sign-in page.
  std::unique_ptr<SPHandlerResult> GetUnauthenticatedProfile(
      std::unique_ptr<WorkflowResult> request, int32_t& sequence) override {
    // Must come before the forwarding call, which moves the request away. Id and URL together tell
    // the caller's own request from a mocked one.
    handed.push_back(request ? request->GetId() + " " + request->GetResultUrl() : "none");
    return NUSecureProfileFetcher::GetUnauthenticatedProfile(std::move(request), sequence);
  }

  // One entry per call, in order, so a second trip to the unauthenticated path would show as an
  // extra element.
  std::vector<std::string> handed;
};

std::unique_ptr<WorkflowResult> SignInRequest() {
  return std::make_unique<WorkflowResult>(
      "signin_user", "i-1", "1", "EMBEDDED_BROWSER_AUTH_WORKFLOW", "https://redirect/?x=1");
}

class ProfileFetcherTest : public testing::StoredPrincipalFixture {
 public:
  // A null manager means the factory's own, which reads the principal the fixture stored; a row
  // that needs special store behaviour passes its own manager.
  RecordingFetcher Fetcher(std::unique_ptr<IUserPrincipalMgr> principals = nullptr) const {
    if (!principals)
      principals = KvlLibFactory::CreateUserPrincipalManager();
    return RecordingFetcher(std::make_unique<NUSecureProfileFetcherParams>(
        std::move(principals),
        KvlLibFactory::CreateQisConnector(KvlLibContext::GetInstance(), "", "", "")));
  }
  static const std::string& UserId() {
    static const std::string id = testbed::DefaultIdentityUser().userId;
    return id;
  }
  // Checks id and type alone, which is enough to tell the page from an empty text or a jump
  // document. The page's addresses and sizes are checked in
  // SignInPageLeadsToADeviceTokenForThisDevice.
  static bool IsSignInPage(const std::string& text) {
    bool ok = false;
    const auto page = WorkflowEntity::Parse(text, ok);
    return page && page->GetId() == "pelk_auth_workflow" &&
           page->GetType() == "EMBEDDED_BROWSER_AUTH_WORKFLOW";
  }
};

TEST_F(ProfileFetcherTest, DeviceTokenAndProfileRoads) {
  // What the principal store offers when the fetcher reads it. Just kPrincipal is expected to lead
  // to a token request.
  enum class Stored { kNothing, kPrincipal, kUnparsable, kEmptyToken, kRefusedByStore };
  // How the identity service reacts to the device token; it matters only in rows that use
  // kPrincipal, since the others never ask the service.
  enum class Exchange { kOk, kRefused, kProxy, kJump, kOther };
  enum class Text { kEmpty, kPage, kJump };
  struct Case {
    const char* name;
    Stored stored;
    Exchange exchange;
    int32_t sequence;
    bool signIn;             // the request is "signin_user" (else none)
    std::string cachedGuid;  // the user the application last knew
    int32_t status;
    int32_t responseType;
    Text text;
    // Compared exactly: an unreadable principal counts one, a refused device token two, and
    // failures such as a proxy or a store refusal none.
    size_t invalidations;
    bool signedIn;       // device token and identifier kept in memory
    // Empty means the unauthenticated path must not be reached at all.
    std::string handed;  // what reached the unauthenticated path
  };
  // The default user's GUID as it appears in the URL, with "@" written as "%40".
  const std::string guidA = std::string(kUrlA) + "5D1E7C3A9B2F4E6A8C0B1D3E%40TalvoID";
  // The default user's id in lower case; its row expects a normal sign-in, so the user check must
  // ignore case.
  const std::string lower = "5d1e7c3a9b2f4e6a8c0b1d3e@talvoid";
  // Neighbouring rows differ in one input to show what decides. With cached user "u 2/x" and
  // sequence 0, the token's user differs, so "cached_user_changed" goes to the sign-in page with
  // the GUID encoded as "u+2%2fx". The same mismatch at sequence 1 is not checked and signs in
  // with status 0 and type 4. "store refuses" carries a sign-in request yet expects 248 and no
  // page: a store failure is not the same as nobody being signed in.
  const Case cases[] = {
      {"nothing, initial", Stored::kNothing, Exchange::kOk, 0, false, "", 255, 9, Text::kEmpty, 0,
       false, ""},
      {"nothing, sign-in", Stored::kNothing, Exchange::kOk, 0, true, "", 0, 0, Text::kPage, 0,
       false, "signin_user https://redirect/?x=1"},
      {"nothing, later sign-in", Stored::kNothing, Exchange::kOk, 1, true, "", 0, 0, Text::kPage, 0,
       false, "signin_user https://redirect/?x=1"},
      {"nothing, initial, cached user", Stored::kNothing, Exchange::kOk, 0, false, UserId(), 0, 0,
       Text::kPage, 0, false, "cached_user_token_removed " + guidA},
      {"nothing, later", Stored::kNothing, Exchange::kOk, 1, false, UserId(), 255, 9, Text::kEmpty,
       0, false, ""},
      {"unparsable, initial, cached user", Stored::kUnparsable, Exchange::kOk, 0, false, UserId(),
       0, 0, Text::kPage, 1, false, "cached_user_token_removed " + guidA},
      {"unparsable, later", Stored::kUnparsable, Exchange::kOk, 1, false, UserId(), 255, 9,
       Text::kEmpty, 1, false, ""},
      {"refused, later", Stored::kPrincipal, Exchange::kRefused, 1, false, "", 220, 9, Text::kEmpty,
       2, false, ""},
      {"refused, later sign-in", Stored::kPrincipal, Exchange::kRefused, 1, true, "", 0, 0,
       Text::kPage, 2, false, "signin_user https://redirect/?x=1"},
      {"refused, initial, cached user", Stored::kPrincipal, Exchange::kRefused, 0, false, UserId(),
       0, 0, Text::kPage, 2, false, "cached_user_token_invalidated " + guidA},
      {"signed in", Stored::kPrincipal, Exchange::kOk, 0, false, "", 0, 4, Text::kEmpty, 0, true,
       ""},
      {"same user, other case", Stored::kPrincipal, Exchange::kOk, 0, false, lower, 0, 4,
       Text::kEmpty, 0, true, ""},
      {"other user, initial", Stored::kPrincipal, Exchange::kOk, 0, false, "u 2/x", 0, 0,
       Text::kPage, 0, false,
       std::string("cached_user_changed ") + kUrlA +
           "u+2%2fx&token_guid=" + "5D1E7C3A9B2F4E6A8C0B1D3E%40TalvoID"},
      {"other user, later", Stored::kPrincipal, Exchange::kOk, 1, false, "u 2/x", 0, 4,
       Text::kEmpty, 0, true, ""},
      {"empty device token", Stored::kEmptyToken, Exchange::kOk, 0, false, "", 248, 9, Text::kEmpty,
       0, false, ""},
      {"store refuses", Stored::kRefusedByStore, Exchange::kOk, 0, true, "", 248, 9, Text::kEmpty,
       0, false, ""},
      {"proxy", Stored::kPrincipal, Exchange::kProxy, 1, false, "", 103, 9, Text::kEmpty, 0, false,
       ""},
      {"jump", Stored::kPrincipal, Exchange::kJump, 0, false, "", 317, 0, Text::kJump, 0, false,
       ""},
      {"other failure", Stored::kPrincipal, Exchange::kOther, 1, false, "", 248, 9, Text::kEmpty, 0,
       false, ""},
  };
  for (const Case& c : cases) {
    // All rows share the same assertion lines, so the row's name is what identifies a failure.
    SCOPED_TRACE(c.name);
    // A clean slate: nothing stored, kept or scripted.
    KvlLibFactory::CreateUserPrincipalManager()->RemoveUserPrincipal();
    // The caches outlive a fetcher, so an access token kept by an earlier signed-in row could
    // otherwise serve a later one.
    Connector()->ClearCaches();
    // Drops the device token, identifier and user GUIDs of the previous row; rows that do not sign
    // in expect the first two to be empty.
    InMemoryStorage::GetInstance()->Reset();
    identity_->ClearScripts();
    // Cleared last, so that lines logged by the cleanup steps above do not carry over into the
    // row.
    log_->Clear();

    // Filled only for kPrincipal. Rows with kRefused or signedIn need that value, so they must use
    // kPrincipal.
    std::string deviceToken;
    std::unique_ptr<IUserPrincipalMgr> principals;
    switch (c.stored) {
      case Stored::kNothing:
        break;
      case Stored::kPrincipal:
        deviceToken = StorePrincipal();
        break;
      case Stored::kUnparsable:
        StoreUnparsablePrincipal();
        break;
      case Stored::kEmptyToken:
        principals = std::make_unique<testing::FixedPrincipalManager>("");
        break;
      case Stored::kRefusedByStore:
        // The order matters: the forced status hits the next keychain operation, so forcing it
        // first would fail this save instead of the fetcher's read.
        StorePrincipal();
        kc::ForceNextStatusForTesting("DefaultStore", kc::kPermissionDenied, 1);
        break;
    }
    switch (c.exchange) {
      case Exchange::kOk:
        break;
      case Exchange::kRefused:
        // Revokes the stored token at the service instead of scripting a reply, so the refusal
        // comes from the service's own token check.
        identity_->RevokeDeviceToken(deviceToken);
        break;
      case Exchange::kProxy:
        // 407 is HTTP's "proxy authentication required". The row expects 103 and no withdrawal,
        // since the failure says nothing about the device token.
        identity_->Script(testbed::kQisTokenPath, {.status = 407});
        break;
      case Exchange::kJump:
        // The answer is 317 with a workflow document whose entry URL is the "jump" value. It does
        // not pass through the unauthenticated path, so nothing is recorded as handed.
        identity_->Script(
            testbed::kQisTokenPath,
            {.status = 400, .body = R"({"error":"ride_TalvoID_acct_terms","jump":"https://j/1"})"});
        break;
      case Exchange::kOther:
        // The same error ends as 248 here but as 302 from GetAuthenticatedProfile, which maps the
        // connector's failures differently.
        identity_->Script(testbed::kQisTokenPath,
                          {.status = 400, .body = R"({"error":"invalid_client"})", .times = 0});
        break;
    }
    // Has to follow the Reset above, which would wipe it, and precede the request, which compares
    // the token's user with it.
    InMemoryStorage::GetInstance()->SetCachedUserGuid(c.cachedGuid);
    // Taken after the setup, so the final comparison sees only requests made by the fetcher.
    const size_t tokenRequests = TokenRequests();

    RecordingFetcher fetcher = Fetcher(std::move(principals));
    int32_t sequence = c.sequence;
    const auto answer =
        fetcher.GetDeviceTokenAndProfile(c.signIn ? SignInRequest() : nullptr, sequence);
    // Fatal, because the checks below dereference the answer; a null one ends the whole table, not
    // just this row.
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->GetStatusCode(), c.status);
    EXPECT_EQ(answer->GetResponseType(), c.responseType);
    switch (c.text) {
      case Text::kEmpty:
        EXPECT_EQ(answer->GetStatusText(), "");
        break;
      case Text::kPage:
        EXPECT_TRUE(IsSignInPage(answer->GetStatusText())) << answer->GetStatusText();
        break;
      case Text::kJump: {
        bool ok = false;
        const auto jump = WorkflowEntity::Parse(answer->GetStatusText(), ok);
        ASSERT_NE(jump, nullptr);
        EXPECT_EQ(jump->GetEntryUrl(), "https://j/1");
        break;
      }
    }
    EXPECT_EQ(Invalidations(), c.invalidations);
    InMemoryStorage* memory = InMemoryStorage::GetInstance();
    // "other user, initial" expects empty values although its exchange succeeded: the user check
    // has to come before the token is kept.
    EXPECT_EQ(memory->GetPrincipal(), c.signedIn ? deviceToken : "");
    EXPECT_EQ(memory->GetIdentifierForQISInteraction(), c.signedIn ? testing::kDeviceId : "");
    if (c.signedIn) {
      // In "other user, later" this is the token's user, not the "u 2/x" the application knew
      // before.
      EXPECT_EQ(memory->GetTokenUserGuid(), UserId());
    }
    EXPECT_EQ(fetcher.handed,
              c.handed.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.handed});
    // Only a readable principal with a device token goes to the identity service.
    EXPECT_EQ(TokenRequests() > tokenRequests, c.stored == Stored::kPrincipal);
  }
}

// Sequence 1 without a request gives a plain 220 instead of the sign-in page. The test then looks
// at the side effects: the principal is gone from the store and the refusal is logged with the
// connector's status.
TEST_F(ProfileFetcherTest, RefusedDeviceTokenIsReportedByItsStatus) {
  const std::string deviceToken = StorePrincipal();
  identity_->RevokeDeviceToken(deviceToken);
  int32_t sequence = 1;
  const auto answer = Fetcher().GetDeviceTokenAndProfile(nullptr, sequence);
  EXPECT_EQ(answer->GetStatusCode(), 220);
  EXPECT_EQ(StoredPrincipalStatus(), 6);  // withdrawn
  // Without this flag the loop would pass even if no error line had been logged.
  bool reported = false;
  for (const auto& line : Lines("NUSecureProfileFetcher")) {
    if (line.level == kLogLevelError) {
      EXPECT_EQ(line.errorId, "QISConnectorStatus:3");
      EXPECT_EQ(line.message, "operator() : Device token could not be exchanged inform Controller");
      reported = true;
    }
    // Applies to lines of every level, not just errors, since the device token must not appear in
    // any message.
    EXPECT_EQ(line.message.find(deviceToken), std::string::npos);
  }
  EXPECT_TRUE(reported);
}

TEST_F(ProfileFetcherTest, SignedInProfileHoldsTheEightFields) {
  // Only the id and email are set, so the profile must show missing details as empty strings
  // instead of leaving the fields out.
  identity_->AddUser({.userId = "u-sparse", .email = "s@example.com"});
  // Issued for the same device identifier it is saved with below, so that token and identifier
  // match in the exchange.
  const std::string token =
      identity_->IssueDeviceToken("u-sparse", testbed::kInstallerClient.id, testing::kDeviceId);
  ASSERT_EQ(
      KvlLibFactory::CreateUserPrincipalManager()->SaveUserPrincipal(token, testing::kDeviceId), 0);
  int32_t sequence = 0;
  const auto answer = Fetcher().GetDeviceTokenAndProfile(nullptr, sequence);
  ASSERT_EQ(answer->GetStatusCode(), 0);
  Json::Value profile;
  ASSERT_TRUE(ParseJsonText(answer->GetProfileResult().GetUserProfile(), profile));
  Json::Value expected;
  ASSERT_TRUE(ParseJsonText(R"({"email": "s@example.com", "firstName": "", "lastName": "",
      "displayName": "", "userId": "u-sparse", "authId": "u-sparse", "countryCode": "",
      "accountType": ""})",
                            expected));
  // Compares parsed values, so field order and spacing do not matter, but an extra or missing
  // field fails.
  EXPECT_EQ(profile, expected);  // the service sends no authId: the user id stands in
  EXPECT_EQ(answer->GetProfileResult().GetRefreshInterval(), 0u);
  EXPECT_GT(answer->GetProfileResult().GetCreationTime(), 0u);
}

// One continuous story: each stage uses the memory and caches the previous one left, so the steps
// cannot be reordered.
TEST_F(ProfileFetcherTest, AuthenticatedProfileFromMemory) {
  int32_t sequence = 1;
  // Nothing kept in memory: 220 without asking anyone.
  StorePrincipal();
  // A principal is in the store, but this method looks only in memory, which is still empty.
  auto answer = Fetcher().GetAuthenticatedProfile(nullptr, sequence);
  EXPECT_EQ(answer->GetStatusCode(), 220);
  EXPECT_EQ(answer->GetResponseType(), 9);
  EXPECT_EQ(TokenRequests(), 0u);

  // After a sign-in, the kept access token answers.
  ASSERT_EQ(Fetcher().GetDeviceTokenAndProfile(nullptr, sequence)->GetStatusCode(), 0);
  const size_t afterSignIn = TokenRequests();
  answer = Fetcher().GetAuthenticatedProfile(nullptr, sequence);
  EXPECT_EQ(answer->GetStatusCode(), 0);
  EXPECT_EQ(answer->GetResponseType(), 4);
  // This road obtains just an access token, not the user's details, so the profile text stays
  // empty even though the answer is signed in.
  EXPECT_EQ(answer->GetProfileResult().GetUserProfile(), "");
  EXPECT_EQ(TokenRequests(), afterSignIn);

  // Nothing kept by the connector: a fetch; a failure other than a refusal, mapped.
  Connector()->ClearCaches();
  // With the caches cleared the fetcher must ask the service, and this scripted reply meets that
  // request.
  identity_->Script(testbed::kQisTokenPath,
                    {.status = 400, .body = R"({"error":"invalid_client"})"});
  answer = Fetcher().GetAuthenticatedProfile(nullptr, sequence);
  EXPECT_EQ(answer->GetStatusCode(), 302);
  EXPECT_EQ(answer->GetResponseType(), 9);
  EXPECT_EQ(Invalidations(), 0u);
  // Succeeds with the device token still in memory, which shows that the failure before it
  // withdrew nothing.
  answer = Fetcher().GetAuthenticatedProfile(nullptr, sequence);
  EXPECT_EQ(answer->GetStatusCode(), 0);
  EXPECT_GT(TokenRequests(), afterSignIn);

  // The device token refused: withdrawn, 220.
  Connector()->ClearCaches();
  // The caches had to be cleared first, or the kept access token would answer and the refusal
  // would go unnoticed. The token is read from memory because that is the one the fetcher will
  // send.
  identity_->RevokeDeviceToken(InMemoryStorage::GetInstance()->GetPrincipal());
  answer = Fetcher().GetAuthenticatedProfile(nullptr, sequence);
  EXPECT_EQ(answer->GetStatusCode(), 220);
  EXPECT_EQ(Invalidations(), 1u);
  // A withdrawal must clear both places: a token left in memory would be sent again by the next
  // call.
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), "");
  EXPECT_EQ(StoredPrincipalStatus(), 6);
}

// Follows the whole road: build the page, sign in on it, store the resulting device token and
// exchange it for a profile.
TEST_F(ProfileFetcherTest, SignInPageLeadsToADeviceTokenForThisDevice) {
  int32_t sequence = 0;
  const auto answer = Fetcher().GetUnauthenticatedProfile(SignInRequest(), sequence);
  ASSERT_EQ(answer->GetStatusCode(), 0);
  EXPECT_EQ(answer->GetResponseType(), RESPONSE_PROVISIONAL);
  bool ok = false;
  const auto page = WorkflowEntity::Parse(answer->GetStatusText(), ok);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->GetId(), "pelk_auth_workflow");
  EXPECT_EQ(page->GetType(), "EMBEDDED_BROWSER_AUTH_WORKFLOW");
  EXPECT_EQ(page->GetVersion(), "1");
  EXPECT_FALSE(page->GetInstanceId().empty());
  EXPECT_EQ(page->GetInitialAuth(), nullptr);
  EXPECT_EQ(page->GetInitialContent(), "Loading...");
  ASSERT_NE(page->GetInitialDimensions(), nullptr);
  EXPECT_EQ(page->GetInitialDimensions()->GetWidth(), 800);
  EXPECT_EQ(page->GetMaxDimensions()->GetHeight(), 600);
  const std::string intercept = Origin() + "/";
  EXPECT_EQ(page->GetInterceptUrl(), intercept);

  // The identity service's device sign-in for this device, back at the intercept address.
  const std::string deviceId = GetUrlParameter(page->GetEntryUrl(), "device_id");
  ASSERT_FALSE(deviceId.empty());
  EXPECT_EQ(page->GetEntryUrl(),
            Origin() +
                "/qis/authorize/v1?client_id=" + testing::Encoded(testbed::kInstallerClient.id) +
                "&response_type=device&device_id=" + deviceId +
                "&redirect_uri=" + testing::Encoded(intercept) + "&locale=de_DE");
  const testbed::SignInPageResult signedIn = testbed::DriveSignInPage(page->GetEntryUrl());
  ASSERT_EQ(signedIn.failure, "");
  // A prefix test: rfind with position 0 can match only at the start. The sign-in must end at the
  // intercept address with its result in the query.
  EXPECT_EQ(signedIn.location.rfind(intercept + "?", 0), 0u) << signedIn.location;
  ASSERT_FALSE(signedIn.device_token.empty());
  const auto claims = testbed::DecodeDeviceTokenClaims(signedIn.device_token);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->device_id, deviceId);

  // Stored with this device's identifier, the token signs the user in.
  ASSERT_EQ(KvlLibFactory::CreateUserPrincipalManager()->SaveUserPrincipal(
                signedIn.device_token,
                KvlLibFactory::GetIdentifierForQISInteraction(KvlLibContext::GetInstance(), true)),
            0);
  const auto profile = Fetcher().GetDeviceTokenAndProfile(nullptr, sequence);
  EXPECT_EQ(profile->GetStatusCode(), 0);
  EXPECT_EQ(profile->GetResponseType(), RESPONSE_SIGNIN);

  // Without a request there is nothing to show; without a locale the page asks for en_US.
  const auto nothing = Fetcher().GetUnauthenticatedProfile(nullptr, sequence);
  EXPECT_EQ(nothing->GetStatusCode(), 255);
  EXPECT_EQ(nothing->GetStatusText(), "");
  // Replaced only now because the context is shared, and the page checked above expects "de_DE".
  KvlLibContext::GetInstance()->SetRuntimeConfig(
      std::make_unique<KvlAppRuntimeConfig>(KvlAppRuntimeConfig{"", "App", "1.0"}));
  const auto english = Fetcher().GetUnauthenticatedProfile(SignInRequest(), sequence);
  const auto englishPage = WorkflowEntity::Parse(english->GetStatusText(), ok);
  ASSERT_NE(englishPage, nullptr);
  EXPECT_EQ(GetUrlParameter(englishPage->GetEntryUrl(), "locale"), "en_US");
}

// Ids differing only in case or by a trailing space must give Other, so no trimming or case
// folding may be added to the lookup.
TEST(WorkflowResultKindTest, ByExactId) {
  const std::pair<const char*, WorkflowResultKind> kinds[] = {
      {"signin_user", WorkflowResultKind::SigninUser},
      {"signout_user_without_confirmation", WorkflowResultKind::SignoutUserWithoutConfirmation},
      {"SIGNIN_USER", WorkflowResultKind::Other},
      {"signin_user ", WorkflowResultKind::Other},
  };
  for (const auto& [id, kind] : kinds) {
    const WorkflowResult result(id, "i", "1", "t", "");
    EXPECT_EQ(GetWorkflowResultKind(&result), kind) << id;
  }
  // No result at all is a valid input, so callers can pass a null pointer without checking it
  // first.
  EXPECT_EQ(GetWorkflowResultKind(nullptr), WorkflowResultKind::Other);
}

}  // namespace
}  // namespace talvo::kvl::internal
