/*
 * Exercises sign-in configuration from the bottom up: environment numbers and names, deployment
 * settings read from JSON, the endpoint configuration built on them, and the app configuration
 * that ties these to an application's credentials. The last tests cover copying and sharing of the
 * result records. Deployment settings are shared by the whole process, so tests that check hosts
 * first install loopback values with SetKvlDeploymentSettings. The environment discovery tests
 * also depend on a process variable and on files, which their fixture clears or redirects.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "platform/host_root.h"
#include "platform/machine_names.h"
#include "signin/foundation/kvl_app_config.h"
#include "signin/foundation/kvl_deployment_settings.h"
#include "signin/foundation/kvl_environment.h"
#include "signin/foundation/result_records.h"
#include "signin/foundation/talvo_endpoint_config.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/test_support.h"

namespace talvo::kvl::internal {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Loopback hosts, as a test deployment would have them.
KvlDeploymentSettings LoopbackSettings() {
  // The ports are chosen so that a wrong value explains itself: the thousands digit tells the
  // service (1 workflow, 2 QIS, 3 ingest, 4 log upload) and the last digit the environment (1, 2
  // or 5). Port 2005 where 2002 was expected means production was picked instead of stage. Only
  // the workflow service has a development host of its own.
  KvlDeploymentSettings settings;
  settings.defaultClientId = "testbed-client";
  settings.defaultClientSecret = "testbed-secret";
  settings.defaultScope = "testbed,scope";
  settings.redirectUri = "http://127.0.0.1:9";
  settings.workflowServiceHostDevelopment = "http://127.0.0.1:1001";
  settings.workflowServiceHostStage = "http://127.0.0.1:1002";
  settings.workflowServiceHostProduction = "http://127.0.0.1:1005";
  settings.qisHostStage = "http://127.0.0.1:2002";
  settings.qisHostProduction = "http://127.0.0.1:2005";
  settings.ingestUrlStage = "http://127.0.0.1:3002/ingest";
  settings.ingestUrlProduction = "http://127.0.0.1:3005/ingest";
  settings.logUploadHostStage = "http://127.0.0.1:4002";
  settings.logUploadHostProduction = "http://127.0.0.1:4005";
  return settings;
}

// 1, 2 and 5 stand for themselves, 3 folds into 1 and 4 into 2. Anything else, including 0 and
// negative numbers, becomes 5, so a caller ends up with one of the three environments that have
// hosts.
TEST(EnvironmentTest, NormalizeMapsAliasesAndStrangersToEndpoints) {
  const struct {
    KvlEnvironment given, expected;
  } cases[] = {{0, 5}, {1, 1}, {2, 2}, {3, 1}, {4, 2}, {5, 5}, {6, 5}, {7, 5}, {-1, 5}};
  for (const auto& c : cases)
    EXPECT_EQ(NormalizeEnvironment(c.given), c.expected) << c.given;
}

// Gives discovery a controlled set of sources: the variable is cleared, and the shared file is
// looked up below a temporary root. The temp file has a name made by MachineWideName, so the
// fixture removes it itself rather than leaving that to the temporary directory.
class DiscoveryTest : public ::testing::Test {
 protected:
  // A KVL_ENVIRONMENT inherited from the shell that started the tests would win over both files,
  // so it is cleared first.
  void SetUp() override {
    unsetenv("KVL_ENVIRONMENT");
    platform::SetRootForTesting(root_.path());
  }
  // The temp file is unlinked while the test root is still set, so TempFile() is computed under
  // the same conditions as in the test body.
  void TearDown() override {
    unlink(TempFile().c_str());
    platform::SetRootForTesting("");
    unsetenv("KVL_ENVIRONMENT");
  }
  std::string TempFile() const { return platform::MachineWideName("/tmp/KVL_ENVIRONMENT"); }
  std::string SharedFile() const { return root_ / "var/lib/Talvo/KVL_ENVIRONMENT"; }

  // As a member it outlives TearDown, so the directory still exists for as long as the platform
  // root points at it.
  TempDir root_;
};

// The order is variable, temp file, shared file. A source that holds only spaces is passed over,
// but one with an unknown name ends the search and gives 5, as "LOCAL" does.
TEST_F(DiscoveryTest, FirstSourceWithMoreThanSpacesDecides) {
  // Only the first line of a file counts: "STAGE\nPROD\n" gives 2, and "   \nDEV" finds nothing
  // although a valid name follows. "STAGE\t" keeps its tab, is therefore no known name, and falls
  // to 5. Rows with found = false expect the 42 that was put in beforehand.
  const struct {
    const char* variable;  // null: unset
    const char* tempFile;  // null: missing
    const char* sharedFile;
    bool found;
    KvlEnvironment expected;
  } cases[] = {
      {" stg ", nullptr, nullptr, true, 2},
      {"qa", "DEV", nullptr, true, 1},
      {"Production", nullptr, nullptr, true, 5},
      {"LOCAL", nullptr, nullptr, true, 5},
      {"ppd", nullptr, nullptr, true, 2},
      {"   ", "STAGE\nPROD\n", nullptr, true, 2},
      {nullptr, "  ", " dev \n", true, 1},
      {nullptr, "STAGE\t", nullptr, true, 5},  // only spaces are trimmed
      {nullptr, nullptr, "stage", true, 2},
      {"", "", "   \nDEV", false, 42},
      {nullptr, nullptr, nullptr, false, 42},
  };
  for (const auto& c : cases) {
    // The trace names the row that failed. Null entries are replaced by words because a
    // std::string must not be built from a null pointer.
    SCOPED_TRACE(std::string(c.variable ? c.variable : "(unset)") + " / " +
                 (c.tempFile ? c.tempFile : "(none)") + " / " +
                 (c.sharedFile ? c.sharedFile : "(none)"));
    // Rows run in one process and share the variable and both files, so each row sets or removes
    // all three; otherwise a value from the row before could decide.
    if (c.variable)
      setenv("KVL_ENVIRONMENT", c.variable, 1);
    else
      unsetenv("KVL_ENVIRONMENT");
    // The result of unlink is ignored, since the files usually do not exist yet.
    unlink(TempFile().c_str());
    unlink(SharedFile().c_str());
    if (c.tempFile)
      WriteFile(TempFile(), c.tempFile);
    if (c.sharedFile)
      WriteFile(SharedFile(), c.sharedFile);
    // 42 is no environment, so it shows whether a failed discovery left its output alone.
    KvlEnvironment environment = 42;
    EXPECT_EQ(DiscoverEnvironment(environment), c.found);
    EXPECT_EQ(environment, c.expected);
  }
}

// The mapping knows only exact upper-case short names here; a longer or lower-case spelling falls
// to 5 like a stranger.
TEST(EnvironmentTest, NamesMapExactly) {
  EXPECT_EQ(MapEnvironmentName("DEV"), 1);
  EXPECT_EQ(MapEnvironmentName("STG"), 2);
  EXPECT_EQ(MapEnvironmentName("PRD"), 5);
  EXPECT_EQ(MapEnvironmentName("dev"), 5);  // callers upper-case first
  EXPECT_EQ(MapEnvironmentName("DEVELOPMENT"), 5);
  // An empty text reports nothing found and keeps the previous environment. 9 is not a value the
  // mapping gives above, so an overwrite would show.
  KvlEnvironment environment = 9;
  bool found = false;
  TrimEnvironmentText("", environment, found);
  EXPECT_FALSE(found);
  EXPECT_EQ(environment, 9);
}

// Fixes the arguments that the tests do not vary. A null `endpoints` leaves it to Init to make an
// endpoint configuration for `environment`, and an empty `redirectUri` selects the one from the
// deployment settings.
std::unique_ptr<KvlAppConfig> Build(const std::string& id, const std::string& secret,
                                    const std::string& scope, KvlEnvironment environment,
                                    std::unique_ptr<TalvoEndpointConfig> endpoints = nullptr,
                                    const std::string& redirectUri = "") {
  return KvlAppConfig::Init(id, secret, scope, "App", "2.0", "profile-scope", "run", "1.27.0.11",
                            "MAC", "10.15.7", environment, std::move(endpoints), redirectUri);
}

// Credentials are taken all together or not at all: one empty text among id, secret and scope
// replaces the three of them, so an application's id is not paired with the secret of the
// defaults.
TEST(AppConfigTest, MissingCredentialsBringAllThreeDefaultsFromTheSettings) {
  SetKvlDeploymentSettings(LoopbackSettings());
  auto given = Build("own-id", "own-secret", "own-scope", 2);
  ASSERT_NE(given, nullptr);
  EXPECT_EQ(given->GetClientId(), "own-id");
  EXPECT_EQ(given->GetClientSecret(), "own-secret");
  EXPECT_EQ(given->GetScope(), "own-scope");

  // 3 and 4 are included because they too have default credentials, and the configuration must
  // report them unchanged rather than as 1 and 2.
  for (KvlEnvironment environment : {1, 2, 3, 4, 5}) {
    auto defaulted = Build("own-id", "own-secret", "", environment);
    ASSERT_NE(defaulted, nullptr);
    EXPECT_EQ(defaulted->GetClientId(), "testbed-client");  // the given id is dropped too
    EXPECT_EQ(defaulted->GetClientSecret(), "testbed-secret");
    EXPECT_EQ(defaulted->GetScope(), "testbed,scope");
    EXPECT_EQ(defaulted->GetEnvironment(), environment);  // stored as given
  }
  // No defaults outside 1 to 5: no configuration, and no exception either.
  EXPECT_EQ(Build("", "", "", 7), nullptr);
  // One empty credential is enough to need the defaults, and 0 has none, so the given id and scope
  // do not save the call.
  EXPECT_EQ(Build("id", "", "scope", 0), nullptr);
  // With all three credentials given no defaults are needed, so even environment 7 builds. It has
  // no hosts, and the getters then return empty texts.
  auto stranger = Build("id", "secret", "scope", 7);
  ASSERT_NE(stranger, nullptr);
  EXPECT_EQ(stranger->GetQisHost(), "");
  EXPECT_EQ(stranger->GetIngestUrl(), "");
}

// Checks that the Init arguments come back from the right getters; the texts passed by Build
// differ from one another, so two swapped arguments would be noticed.
TEST(AppConfigTest, CarriesTheTextsHostsAndUserAgent) {
  SetKvlDeploymentSettings(LoopbackSettings());
  auto stage = Build("id", "secret", "scope", 2);
  ASSERT_NE(stage, nullptr);
  EXPECT_EQ(stage->GetAppId(), "App");
  EXPECT_EQ(stage->GetAppVersion(), "2.0");
  EXPECT_EQ(stage->GetAppProfileScope(), "profile-scope");
  EXPECT_EQ(stage->GetRunMode(), "run");
  EXPECT_EQ(stage->GetLibraryVersion(), "1.27.0.11");
  EXPECT_EQ(stage->GetPlatform(), "MAC");
  EXPECT_EQ(stage->GetOsVersion(), "10.15.7");
  EXPECT_EQ(stage->GetRedirectUri(), "http://127.0.0.1:9");  // the deployment's
  // The same call with a non-empty redirect URI: the application's value takes precedence over the
  // deployment's.
  EXPECT_EQ(Build("id", "secret", "scope", 2, nullptr, "https://127.0.0.1:4443")->GetRedirectUri(),
            "https://127.0.0.1:4443");  // the application's
  EXPECT_EQ(stage->GetWorkflowServiceHost(), "http://127.0.0.1:1002");
  EXPECT_EQ(stage->GetQisHost(), "http://127.0.0.1:2002");
  EXPECT_EQ(stage->GetIngestUrl(), "http://127.0.0.1:3002/ingest");
  ASSERT_NE(stage->GetEndpointConfig(), nullptr);
  EXPECT_EQ(stage->GetEndpointConfig()->GetEnvironment(), 2);
  // The user agent carries a timestamp, so it is matched by pattern: library version, platform and
  // system version are literal, followed by a time with three millisecond digits and a signed
  // four-digit zone offset.
  EXPECT_TRUE(std::regex_match(
      stage->GetUserAgent(),
      std::regex(
          R"(KVL Client/1\.27\.0\.11 \(MAC/10\.15\.7\) \[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\])")))
      << stage->GetUserAgent();

  // Development has its own workflow host (port 1001) but shares the QIS host of stage (port
  // 2002).
  auto development = Build("id", "secret", "scope", 1);
  EXPECT_EQ(development->GetWorkflowServiceHost(), "http://127.0.0.1:1001");
  EXPECT_EQ(development->GetQisHost(), "http://127.0.0.1:2002");

  // A given endpoint configuration is taken over, whatever its environment.
  auto endpoints = std::make_unique<TalvoEndpointConfig>(5);
  // The address is noted before the move, because `endpoints` is null afterwards. Comparing it
  // below proves that the same object is kept, not a copy.
  const TalvoEndpointConfig* handed = endpoints.get();
  auto taken = Build("id", "secret", "scope", 2, std::move(endpoints));
  EXPECT_EQ(taken->GetEndpointConfig(), handed);
  // The hosts follow the endpoint configuration handed in, made for 5, and not the environment 2
  // given beside it.
  EXPECT_EQ(taken->GetQisHost(), "http://127.0.0.1:2005");
}

// Guards the deployment file that ships with the program: it must parse, agree with the built-in
// defaults where both hold a value, and have well-formed hosts.
TEST(DeploymentSettingsTest, TheShippedFileHoldsEveryValueAndTheSecret) {
  KvlDeploymentSettings settings;
  // Emptied first so that a secret seen after the read can only have come from the file.
  settings.defaultClientSecret = "";
  ASSERT_TRUE(ReadKvlDeploymentSettings(build_paths::kKvlDeploymentFile, settings));
  const KvlDeploymentSettings builtIn;
  EXPECT_TRUE(builtIn.ingestApiKey.empty());
  EXPECT_EQ(settings.ingestApiKey, "tkxas-obk-pzuugbv");
  // Id and scope exist both in the code and in the file, so a change to one has to be made to the
  // other as well.
  EXPECT_EQ(settings.defaultClientId, builtIn.defaultClientId);
  EXPECT_EQ(settings.defaultScope, builtIn.defaultScope);
  // The secret is checked by its shape only, five groups of 8, 4, 4, 4 and 12 hexadecimal digits,
  // so replacing it does not touch this test.
  EXPECT_TRUE(
      std::regex_match(settings.defaultClientSecret,
                       std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  // regex_match covers the whole text, so a port, a path or a trailing "/" fails. That matters
  // because the endpoint paths begin with "/" and are appended directly to these hosts.
  for (const std::string* host :
       {&settings.redirectUri, &settings.workflowServiceHostDevelopment,
        &settings.workflowServiceHostStage, &settings.workflowServiceHostProduction,
        &settings.qisHostStage, &settings.qisHostProduction}) {
    EXPECT_TRUE(std::regex_match(*host, std::regex("https://[a-z0-9.-]+"))) << *host;
  }
  // Unlike the hosts, the ingest values are complete URLs and include their path.
  for (const std::string* url : {&settings.ingestUrlStage, &settings.ingestUrlProduction})
    EXPECT_TRUE(std::regex_match(*url, std::regex("https://[a-z0-9.-]+/ingest"))) << *url;
  // Nobody named the log-upload service: nothing is built in or shipped.
  EXPECT_EQ(builtIn.logUploadHostStage, "");
  EXPECT_EQ(builtIn.logUploadHostProduction, "");
  EXPECT_EQ(settings.logUploadHostProduction, "");
}

// Covers first the files that are refused and then a valid one. Keys that a file leaves out keep
// their built-in value, as defaultClientId does here.
TEST(DeploymentSettingsTest, TheFileNamedByTheEnvironmentOverlaysTheDefaults) {
  TempDir dir;
  // The JSON is well formed but the host is a number; a value of the wrong type makes the whole
  // read fail and leaves the built-in host in place.
  WriteFile(dir / "bad.json", R"({"qisHostStage": 5})");
  KvlDeploymentSettings untouched;
  EXPECT_FALSE(ReadKvlDeploymentSettings(dir / "bad.json", untouched));
  EXPECT_EQ(untouched.qisHostStage, KvlDeploymentSettings().qisHostStage);
  EXPECT_FALSE(ReadKvlDeploymentSettings(dir / "missing.json", untouched));

  WriteFile(dir / "deployment.json",
            R"({"defaultClientSecret": "from-file", "qisHostProduction": "http://127.0.0.1:77",
                "logUploadHostProduction": "http://127.0.0.1:78"})");
  // The variable has to be set before the settings are first asked for, since that is when the
  // file is chosen.
  setenv("VANDRY_KVL_DEPLOYMENT_FILE", (dir / "deployment.json").c_str(), 1);
  const KvlDeploymentSettings settings = GetKvlDeploymentSettings();  // first use in this process
  unsetenv("VANDRY_KVL_DEPLOYMENT_FILE");
  EXPECT_EQ(settings.defaultClientSecret, "from-file");
  EXPECT_EQ(settings.qisHostProduction, "http://127.0.0.1:77");
  EXPECT_EQ(settings.defaultClientId, KvlDeploymentSettings().defaultClientId);
  // The variable is already unset here, yet the host from the file still appears: the settings
  // were kept from the first use and are not read again.
  EXPECT_EQ(TalvoEndpointConfig().GetQisHost(), "http://127.0.0.1:77");
  // A default-constructed endpoint configuration is for production, so the log upload host set in
  // the file applies.
  const TalvoEndpointConfig production;
  EXPECT_EQ(production.GetLogUploadHost() + production.GetLogUploadPath(),
            "http://127.0.0.1:78/kvl/logs/v1");
}

// Hosts depend on the environment and paths do not. The class applies no aliases itself: 3 gives
// empty hosts although NormalizeEnvironment would turn it into 1, so numbers have to be normalized
// before they get here.
TEST(EndpointConfigTest, HostsPerEnvironmentAndFixedPaths) {
  SetKvlDeploymentSettings(LoopbackSettings());
  const struct {
    KvlEnvironment environment;
    const char* workflow;
    const char* qis;
    const char* ingest;
    const char* logUpload;
  } cases[] = {
      {1, "http://127.0.0.1:1001", "http://127.0.0.1:2002", "http://127.0.0.1:3002/ingest",
       "http://127.0.0.1:4002"},
      {2, "http://127.0.0.1:1002", "http://127.0.0.1:2002", "http://127.0.0.1:3002/ingest",
       "http://127.0.0.1:4002"},
      {5, "http://127.0.0.1:1005", "http://127.0.0.1:2005", "http://127.0.0.1:3005/ingest",
       "http://127.0.0.1:4005"},
      {3, "", "", "", ""},
      {4, "", "", "", ""},
      {6, "", "", "", ""},
      {0, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    const TalvoEndpointConfig config(c.environment);
    // The getters are called through the interface, the way code that holds only an
    // ITalvoEndpointConfig reaches them.
    const ITalvoEndpointConfig& endpoints = config;
    EXPECT_EQ(endpoints.GetWorkflowServiceHost(), c.workflow);
    EXPECT_EQ(endpoints.GetQisHost(), c.qis);
    EXPECT_EQ(endpoints.GetIngestUrl(), c.ingest);
    EXPECT_EQ(endpoints.GetLogUploadHost(), c.logUpload);
    EXPECT_EQ(endpoints.GetLogUploadPath(), "/kvl/logs/v1");
    EXPECT_EQ(endpoints.GetPostAuthWorkflowPath(), "/v1/workflow/post_auth");
    EXPECT_EQ(endpoints.GetManageAccountWorkflowPath(), "/v1/workflow/manage_account");
    EXPECT_EQ(endpoints.GetAlternateUserWorkflowPath(), "/v1/workflow/auth/alternate_user");
    EXPECT_EQ(endpoints.GetErrorNotificationWorkflowPath(), "/v1/workflow/error_notification");
    EXPECT_EQ(endpoints.GetAdhocWorkflowPath(), "/workflow/adhoc/v1");
    EXPECT_EQ(endpoints.GetQisTokenPath(), "/qis/token/v1");
    EXPECT_EQ(endpoints.GetQisProfilePath(), "/qis/profile/v1");
    EXPECT_EQ(endpoints.GetQisInvalidateTokenPath(), "/qis/invalidate_token/v1");
    EXPECT_EQ(endpoints.GetQisJumpTokenPath(), "/qis/jumptoken/v1");
    EXPECT_EQ(endpoints.GetQisAuthorizePath(), "/qis/authorize/v1");
    EXPECT_EQ(endpoints.GetQisLogoutPath(), "/qis/logout/v1");
    EXPECT_EQ(endpoints.GetDeviceAssociatePath(), "/device/associate/v1");
  }
  // Without an argument the environment is 5, and host and path join into a URL with exactly one
  // "/" between them.
  const TalvoEndpointConfig production;
  EXPECT_EQ(production.GetEnvironment(), 5);
  EXPECT_EQ(production.GetQisHost() + production.GetQisTokenPath(),
            "http://127.0.0.1:2005/qis/token/v1");
}

// The new record reports no device token although its URL contains "device_token=x", so that flag
// is not derived from the URL. Changing the URL of a copy must leave the copy's other texts and
// the original alone.
TEST(ResultRecordsTest, WorkflowResultStartsPlainAndChangesOnlyItsUrl) {
  WorkflowResult result("id", "instance", "3", "signin", "http://127.0.0.1/cb?device_token=x");
  EXPECT_EQ(result.GetSyncAuthResultUrl(), "");
  EXPECT_FALSE(result.CheckDeviceToken());
  WorkflowResult copy = result;
  copy.SetResultUrl("http://127.0.0.1/cb?workflow_completed=true");
  EXPECT_EQ(copy.GetResultUrl(), "http://127.0.0.1/cb?workflow_completed=true");
  EXPECT_EQ(copy.GetId(), "id");
  EXPECT_EQ(copy.GetInstanceId(), "instance");
  EXPECT_EQ(copy.GetVersion(), "3");
  EXPECT_EQ(copy.GetType(), "signin");
  EXPECT_EQ(result.GetResultUrl(), "http://127.0.0.1/cb?device_token=x");
}

TEST(ResultRecordsTest, ProfileCopiesAreIndependent) {
  // The seven arguments have distinct values, so the getter checks below would reveal two that
  // were swapped.
  const GetKvlProfileResultInternal internal("ok", R"({"userId":"u1"})", 1000, 60000, 900, 1, 2);
  GetKvlProfileResult result("lead", internal, 0, GetKvlStatusCodeCategory());
  GetKvlProfileResult copy = result;
  // GetInternal gives access to the record inside the copy. Neither the result it was copied from
  // nor the record first passed in may see the change.
  copy.GetInternal().SetUserProfile(R"({"userId":"u2"})");
  EXPECT_EQ(result.GetInternal().GetUserProfile(), R"({"userId":"u1"})");
  EXPECT_EQ(internal.GetUserProfile(), R"({"userId":"u1"})");
  EXPECT_EQ(copy.GetInternal().GetUserProfile(), R"({"userId":"u2"})");
  const GetKvlProfileResultInternal& kept = copy.GetInternal();
  EXPECT_EQ(kept.GetProfileStatus(), "ok");
  EXPECT_EQ(kept.GetCreationTime(), 1000u);
  EXPECT_EQ(kept.GetRefreshInterval(), 60000u);
  EXPECT_EQ(kept.GetProfileTime(), 900u);
  EXPECT_EQ(kept.GetFirstValue(), 1);
  EXPECT_EQ(kept.GetSecondValue(), 2);
  EXPECT_EQ(copy.GetText(), "lead");
  // The raw status 0 in this category equals the error code made from Success.
  EXPECT_EQ(copy.GetStatus(), make_error_code(KvlStatusCode::Success));
}

// A status result shares ownership of its payload instead of copying it, which the use counts
// show: 2 with the test's own pointer and the result's, 3 once GetResult has handed out another.
TEST(ResultRecordsTest, StatusResultsShareTheirResult) {
  auto profile = std::make_shared<GetKvlProfileResult>(
      "", GetKvlProfileResultInternal("", "", 0, 0, 0), 404, GetKvlStatusCodeCategory());
  const APIStatusResult<GetKvlProfileResult> result(KvlStatusCode::ProfileDenied, profile);
  EXPECT_EQ(profile.use_count(), 2);
  std::shared_ptr<GetKvlProfileResult> again = result.GetResult();
  EXPECT_EQ(again.get(), profile.get());
  EXPECT_EQ(profile.use_count(), 3);
  EXPECT_EQ(ToEnumValue(result), KvlStatusCode::ProfileDenied);
  // A null payload is accepted even with Success, so callers must check the pointer and not rely
  // on the status alone.
  const APIStatusResult<GetKvlProfileResult> empty(KvlStatusCode::Success, nullptr);
  EXPECT_EQ(empty.GetResult(), nullptr);
}

}  // namespace
}  // namespace talvo::kvl::internal
