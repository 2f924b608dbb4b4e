/*
 * Tests the latest-profile manager and its handler over a scripted fetcher, while the error
 * workflow comes from the library's own workflow manager talking to the fixture's test server.
 * Each test builds a manager with the answer the fetcher should give, makes a request, and checks
 * the answer, the calls recorded in calls_ and the number of error notifications the server
 * received. A manager is built anew for each request.
 */
#include "signin/identity/secure_profile_manager.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "signin/foundation/workflow_entity.h"
#include "signin/identity/kvl_lib_factory.h"
#include "signin/identity/testing/qis_test_support.h"

namespace talvo::kvl::internal {
namespace {

// A fetcher that answers what the test scripts and records what it was asked.
class ScriptedFetcher : public INUSecureProfileFetcher {
 public:
  // The defaults describe an answer that the handler passes on unchanged, so Manager({}) suits
  // tests that look only at the routing.
  struct Answer {
    int32_t status = 0;
    int32_t responseType = RESPONSE_SIGNIN;
    std::string text{};
    std::string userProfile{};  // none when empty
  };
  // calls is held by reference, because the handler owns the fetcher and destroys it with the
  // manager; the record has to outlive both. The test fixture owns the vector.
  ScriptedFetcher(Answer answer, std::vector<std::string>& calls, bool throws = false)
      : answer_(std::move(answer)), calls_(calls), throws_(throws) {}

  NUSecureProfileFetcherParams* GetParams() override { return nullptr; }
  std::unique_ptr<SPHandlerResult> GetUnauthenticatedProfile(
      std::unique_ptr<WorkflowResult> request, int32_t& sequence) override {
    return Respond("unauthenticated", request.get(), sequence);
  }
  std::unique_ptr<SPHandlerResult> GetAuthenticatedProfile(std::unique_ptr<WorkflowResult> request,
                                                           int32_t& sequence) override {
    return Respond("authenticated", request.get(), sequence);
  }
  std::unique_ptr<SPHandlerResult> GetDeviceTokenAndProfile(std::unique_ptr<WorkflowResult> request,
                                                            int32_t& sequence) override {
    return Respond("device token", request.get(), sequence);
  }

 private:
  // All three operations end here and differ only in the word they record, which is how a test
  // tells which one was called.
  std::unique_ptr<SPHandlerResult> Respond(const std::string& operation,
                                           const WorkflowResult* request, int32_t sequence) {
    // Recorded before the throw, so a failing call is noted too. A null request is written as
    // "none"; a request signin_user with sequence 7 gives "authenticated signin_user 7".
    calls_.push_back(operation + " " + (request ? request->GetId() : "none") + " " +
                     std::to_string(sequence));
    if (throws_)
      throw std::runtime_error("fetcher failed");
    std::unique_ptr<GetKvlProfileResultInternal> profile;
    // The profile stays null when no user profile is scripted, so GetProfileResult then falls back
    // to the shared empty one. The 5 is what GetCreationTime is later checked against.
    if (!answer_.userProfile.empty())
      profile = std::make_unique<GetKvlProfileResultInternal>("", answer_.userProfile, 5, 0, 0);
    return std::make_unique<SPHandlerResult>(answer_.text, answer_.responseType, std::move(profile),
                                             answer_.status);
  }

  Answer answer_;
  std::vector<std::string>& calls_;
  bool throws_;
};

class LatestProfileTest : public testing::QisConnectorFixture {
 public:
  // A manager over the scripted fetcher and the library's workflow manager.
  std::unique_ptr<SecureProfileManager> Manager(ScriptedFetcher::Answer answer,
                                                bool throws = false) {
    // Ownership nests: the manager owns its record, which owns the handler, whose parameters own
    // the fetcher and the workflow manager. Only calls_ stays with the fixture.
    auto handler = std::make_unique<NULatestSecureProfileHandler>(
        std::make_unique<NULatestSecureProfileHandlerParams>(
            std::make_unique<ScriptedFetcher>(std::move(answer), calls_, throws),
            KvlLibFactory::CreateNUWorkflowMgr(KvlLibContext::GetInstance())));
    return std::make_unique<SecureProfileManager>(
        std::make_unique<SecureProfileManagerParams>(std::move(handler)));
  }
  // Counts the requests that reached the server, which shows whether the handler asked for an
  // error workflow, whatever it returned.
  size_t ErrorNotifications() const {
    return server_.RequestsTo(testbed::kWorkflowErrorNotificationPath).size();
  }
  static std::unique_ptr<WorkflowResult> Request(const std::string& id) {
    return std::make_unique<WorkflowResult>(id, "i", "1", "MOCKED_WORKFLOW", "kvl_lib://x");
  }

  std::vector<std::string> calls_;
};

// Checks that each known type reaches exactly one fetcher operation, with the request and the
// sequence intact, and that an unknown type reaches none.
TEST_F(LatestProfileTest, RoutedByType) {
  const std::pair<int32_t, std::string> routes[] = {
      {0, "authenticated signin_user 7"},
      {1, "device token signin_user 7"},
      {2, "unauthenticated signin_user 7"},
  };
  for (const auto& [type, call] : routes) {
    calls_.clear();
    // GetLatestProfile takes both values by non-const reference, so they need variables of their
    // own, and the const loop value is copied.
    int32_t sequence = 7, asked = type;
    const auto answer = Manager({})->GetLatestProfile(Request("signin_user"), sequence, asked);
    ASSERT_NE(answer, nullptr) << type;
    EXPECT_EQ(answer->GetResponseType(), RESPONSE_SIGNIN);
    EXPECT_EQ(calls_, std::vector<std::string>{call});
  }
  // 3 and -1 lie just outside the known range 0 to 2 on either side. The answer is null, and the
  // empty record shows that the fetcher was not asked.
  for (int32_t type : {3, -1}) {
    calls_.clear();
    int32_t sequence = 0, asked = type;
    EXPECT_EQ(Manager({})->GetLatestProfile(Request("signin_user"), sequence, asked), nullptr);
    EXPECT_TRUE(calls_.empty()) << type;
  }
}

// Status 214 with RESPONSE_UNDEFINED is no sign-in outcome, so the handler must ask for the error
// workflow. The test follows both halves: what was sent to the service, and what came back to the
// caller.
TEST_F(LatestProfileTest, PlainFailuresBecomeTheErrorWorkflow) {
  int32_t sequence = 1, type = 0;
  const auto answer =
      Manager(
          {.status = 214, .responseType = RESPONSE_UNDEFINED, .userProfile = R"({"userId":"u"})"})
          ->GetLatestProfile(nullptr, sequence, type);
  ASSERT_NE(answer, nullptr);
  const auto sent = server_.RequestsTo(testbed::kWorkflowErrorNotificationPath);
  ASSERT_EQ(sent.size(), 1u);
  Json::Value body;
  ASSERT_TRUE(ParseJsonText(sent[0].body, body));
  EXPECT_EQ(body["errorDetails"]["errorCode"], "214");
  EXPECT_EQ(body["errorDetails"]["errorMessage"], "GetLatestSP:Error Fetching Access Token");

  // Status, response type and profile must survive the rebuilding of the result; only the text
  // becomes the workflow.
  EXPECT_EQ(answer->GetStatusCode(), 214);
  EXPECT_EQ(answer->GetResponseType(), RESPONSE_UNDEFINED);
  bool ok = false;
  // Parsing the text proves that it is a whole workflow entity and not the fetcher's own text,
  // which was empty.
  const auto page = WorkflowEntity::Parse(answer->GetStatusText(), ok);
  ASSERT_NE(page, nullptr) << answer->GetStatusText();
  EXPECT_EQ(page->GetId(), "error_notification");
  EXPECT_EQ(answer->GetProfileResult().GetUserProfile(), R"({"userId":"u"})");
}

TEST_F(LatestProfileTest, AnswersThatPassUnchanged) {
  struct Case {
    int32_t status;
    int32_t responseType;
  };
  // The fetcher's own sign-in outcomes, and anything that is not a plain failure.
  const Case cases[] = {{255, 9}, {248, 9}, {103, 9}, {220, 9}, {317, 9},
                        {214, 4}, {214, 0}, {0, 4},   {317, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.responseType));
    int32_t sequence = 1, type = 1;
    const auto answer =
        Manager({.status = c.status, .responseType = c.responseType, .text = "fetcher's text"})
            ->GetLatestProfile(nullptr, sequence, type);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->GetStatusCode(), c.status);
    EXPECT_EQ(answer->GetResponseType(), c.responseType);
    EXPECT_EQ(answer->GetStatusText(), "fetcher's text");
  }
  // Checked once after the loop, so it covers every case in the table: not one of them may have
  // contacted the workflow service.
  EXPECT_EQ(ErrorNotifications(), 0u);

  // The workflow service failing: the fetcher's answer as it was.
  workflow_->Script(testbed::kWorkflowErrorNotificationPath, {.status = 500, .times = 0});
  int32_t sequence = 1, type = 1;
  const auto answer = Manager({.status = 302,
                               .responseType = RESPONSE_UNDEFINED,
                               .text = "fetcher's text",
                               .userProfile = "{}"})
                          ->GetLatestProfile(nullptr, sequence, type);
  ASSERT_NE(answer, nullptr);
  // One request shows that the service was asked and failed, so the unchanged answer comes from
  // the fallback and not from the early return tested above.
  EXPECT_EQ(ErrorNotifications(), 1u);
  EXPECT_EQ(answer->GetStatusCode(), 302);
  EXPECT_EQ(answer->GetResponseType(), RESPONSE_UNDEFINED);
  EXPECT_EQ(answer->GetStatusText(), "fetcher's text");
  EXPECT_EQ(answer->GetProfileResult().GetUserProfile(), "{}");
  EXPECT_EQ(answer->GetProfileResult().GetCreationTime(), 5u);
}

// The exception is thrown inside Route and must stop in Handle, which builds a new result with an
// empty text.
TEST_F(LatestProfileTest, AThrowingFetcherGives502) {
  int32_t sequence = 0, type = 1;
  const auto answer = Manager({}, true)->GetLatestProfile(nullptr, sequence, type);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->GetStatusCode(), 502);
  EXPECT_EQ(answer->GetResponseType(), RESPONSE_UNDEFINED);
  EXPECT_EQ(answer->GetStatusText(), "");
  EXPECT_EQ(&answer->GetProfileResult(), &EmptyProfileResult());  // no profile of its own
  // The exception skips the rest of Route, so no error workflow is requested for a 502.
  EXPECT_EQ(ErrorNotifications(), 0u);
  bool logged = false;
  // Other lines may be logged under the same name, so one match anywhere is enough.
  for (const auto& line : Lines("NULatestSecureProfileHandler"))
    logged |= line.message == "Exception thrown in Handle";
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace talvo::kvl::internal
