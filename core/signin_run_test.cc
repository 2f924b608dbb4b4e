// The sign-in through the run's own application context: the real context
// (its configuration read from the bundle's config.xml, its locale from the
// command line, its proxy credentials) owning the real user profile, against
// the testbed's identity, sign-in workflow and delegation doubles on
// 127.0.0.1. The library's callbacks find the profile through this context,
// so a sign-in completes here only when that way works.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics_wrappers/testing/recording_analytics.h"
#include "core/application_context.h"
#include "core/testing/one_job_workflow.h"
#include "core/testing/recording_neighbours.h"
#include "core/workflow_manager.h"
#include "nelvoutils/http_connector.h"
#include "platform/console_user.h"
#include "platform/executable_path.h"
#include "platform/machine_names.h"
#include "platform/timing.h"
#include "signin/controller/kvl_api_manager.h"
#include "signin/controller/kvl_controller.h"
#include "signin/controller/kvl_wrapper.h"
#include "signin/controller/user_profile.h"
#include "signin/foundation/kvl_deployment_settings.h"
#include "signin/identity/testing/stored_principal_support.h"
#include "signin/transport/device_identifier.h"
#include "signin/transport/in_memory_storage.h"
#include "testbed/fixtures/disk_image_fixture.h"
#include "testbed/server/curl_fetch.h"
#include "testbed/server/test_certificates.h"
#include "testbed/services/delegation_service.h"
#include "testbed/services/package_services.h"
#include "testbed/services/signin_page_driver.h"
#include "testbed/support/test_support.h"

namespace {

namespace in = talvo::kvl::internal;
using Strings = std::vector<std::string>;

// The doubles' server, the library's keychain and the machine's root of the
// library's own tests (time at a quarter: a request's limits stay far above
// a TLS exchange), with the context's machine laid into that root: the
// console user's home is the keychain's, the bundle lies in ROOT/Downloads,
// the mount table is empty. The deployment's installer rows name the
// testbed's clients and the doubles' origin; the bundle's config.xml the test
// environment and the doubles' origin as the intercept origin. The context
// is made with recording neighbours except for the real user profile.
class SignInRunTest : public in::testing::StoredPrincipalFixture {
 protected:
  void SetUp() override {
    StoredPrincipalFixture::SetUp();
    unsetenv("KVL_ENVIRONMENT");
    root_ = keychain_.temp() / "root";
    platform::SetMachineWidePrefixForTesting(root_);
    testsupport::WriteFile(root_ + "/etc/machine-id", "4f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e\n");
    mkdir((root_ + "/tmp").c_str(), 0700);
    platform::SetConsoleUserForTesting(testsupport::NobodyWithHome(keychain_.temp() / "home"));
    mounts_ = std::make_unique<testbed::MountTableFixture>(root_);
    in::ResetDeviceIdentifiers();
    in::InMemoryStorage::GetInstance()->Reset();
    talvo::kvlcontroller::KvlController::ForgetRememberedAnswersForTesting();

    in::KvlDeploymentSettings settings = in::GetKvlDeploymentSettings();
    settings.qisHostStage = Origin();
    settings.workflowServiceHostStage = Origin();
    settings.delegatedHostStage = Origin();
    settings.downloadNetworkHostStage = Origin();
    settings.installerClientSecretTest = testbed::kInstallerTestClient.secret;
    settings.installerWebClientSecretTest = testbed::kWebTestClient.secret;
    in::SetKvlDeploymentSettings(settings);

    const std::string bundle = root_ + "/Downloads/Vandry Installer.app";
    testsupport::WriteFile(bundle + "/Contents/Info.plist", "<plist/>");
    testsupport::WriteFile(bundle + "/Contents/MacOS/vandry-installer", "program");
    platform::SetExecutablePathForTesting(bundle + "/Contents/MacOS/vandry-installer");
    configPath_ = bundle + "/Contents/Resources/config.xml";
    WriteConfig("");

    Neighbours neighbours = coretest::RecordingNeighbours(record_);
    neighbours.makeUserProfile = [] { return std::make_unique<UserProfile>(); };
    ApplicationContext::setNeighboursForTesting(std::move(neighbours));
    coretest::InstallRecordingAnalytics(record_);
  }
  void TearDown() override {
    ApplicationContext::destroyInstance();
    mounts_.reset();
    platform::SetExecutablePathForTesting("");
    platform::ClearConsoleUserOverride();
    platform::SetMachineWidePrefixForTesting("");
    in::ResetDeviceIdentifiers();
    StoredPrincipalFixture::TearDown();
  }

  void WriteConfig(const std::string& extraElements) {
    testsupport::WriteFile(configPath_,
                           "<config><sapCode>PHSP</sapCode>"
                           "<environment>TEST</environment><interceptOrigin>" +
                               Origin() + "</interceptOrigin>" + extraElements + "</config>");
  }

  // The context made and pre-initialised as a run with the locale de_DE, and
  // its user profile.
  UserProfile& Run() {
    ApplicationContext* context = ApplicationContext::getInstance();
    arguments_ = {"vandry-installer", "--locale=de_DE"};
    std::vector<char*> argv;
    for (std::string& argument : arguments_)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    EXPECT_TRUE(context->preInitialize(static_cast<int>(arguments_.size()), argv.data()));
    auto* profile = dynamic_cast<UserProfile*>(context->getUserProfile());
    EXPECT_NE(profile, nullptr);
    return *profile;
  }

  std::shared_ptr<coretest::CallRecord> record_ = std::make_shared<coretest::CallRecord>();
  std::string root_, configPath_;
  std::vector<std::string> arguments_;
  std::unique_ptr<testbed::MountTableFixture> mounts_;
};

TEST_F(SignInRunTest, ASignInFromThePageThroughTheRunsContext) {
  WriteConfig("<contextID>ctx-7&amp;x=1</contextID>");
  UserProfile& profile = Run();
  // Started by the pre-initialisation with the bundle's environment.
  EXPECT_EQ(profile.clientId, "VandryInstaller_test");
  EXPECT_TRUE(profile.isKvlInitialized());
  EXPECT_FALSE(profile.checkIfUserLoggedIn());

  std::string error;
  const std::string url = profile.getPELKUrl(error);
  ASSERT_EQ(url.rfind(Origin() + "/qis/authorize/v1?", 0), 0u) << url << " " << error;
  EXPECT_NE(url.find("locale=de_DE"), std::string::npos) << url;
  const std::string tail = "&force_marketing_permission=true&ctx_id=ctx-7%26x%3D1";
  ASSERT_GT(url.size(), tail.size());
  EXPECT_EQ(url.substr(url.size() - tail.size()), tail) << url;

  // The page's redirect goes to the intercept origin of the bundle's
  // configuration; the library takes it only there.
  const testbed::SignInPageResult driven = testbed::DriveSignInPage(url);
  ASSERT_FALSE(driven.device_token.empty()) << driven.failure;
  EXPECT_EQ(driven.location.rfind(Origin() + "/", 0), 0u) << driven.location;
  profile.deviceToken = driven.device_token;
  const UserProfileResult stored = profile.storeDeviceTokenAndGetUserProfile();
  ASSERT_EQ(stored.code, 0) << stored.message;
  EXPECT_EQ(stored.message, "");
  EXPECT_EQ(profile.userId, testbed::DefaultIdentityUser().userId);
  EXPECT_TRUE(identity_->IsLiveAccessToken(profile.accessToken));
  EXPECT_EQ(profile.orgIdList, "org-a,org-b");
  EXPECT_TRUE(profile.checkIfUserLoggedIn());
  EXPECT_FALSE(profile.getDeviceId().empty());
  EXPECT_TRUE(record_->callsStartingWith("IngestWrapper::sendErrorEvent").empty())
      << testing::PrintToString(record_->callsStartingWith("IngestWrapper::sendErrorEvent"));

  // The user's proxy credentials go from the context to the library and back.
  ApplicationContext* context = ApplicationContext::getInstance();
  context->setProxyCredentials("proxy-user", "proxy-password");
  profile.setProxyCredentials();
  context->setProxyCredentials("", "");
  ASSERT_TRUE(profile.getProxyCredentials());
  EXPECT_EQ(context->getProxyCredentials().userName, "proxy-user");
  EXPECT_EQ(context->getProxyCredentials().password, "proxy-password");
}

TEST_F(SignInRunTest, ABrowserSignInAndTheNetworkCheck) {
  testbed::AddDelegationService(server_, identity_);
  testbed::AddDownloadNetwork(server_, {.packages = {}, .work_folder = "", .health_status = 200});
  identity_->SetAutomaticUser(testbed::DefaultIdentityUser().userId);
  UserProfile& profile = Run();
  ASSERT_TRUE(profile.isKvlInitialized());
  std::string error;
  ASSERT_FALSE(profile.getPELKUrl(error).empty()) << error;
  std::string internal, external;
  ASSERT_TRUE(profile.getWebSSOUrls(internal, external));
  const testbed::RecordedRequest asked = server_.RequestsTo(testbed::kDelegationUrlsPath).back();
  EXPECT_NE(asked.target.find("locale=de_DE"), std::string::npos) << asked.target;
  const testbed::FetchResult browser =
      testbed::Fetch(external, {.ca_file = testbed::CaFile(), .follow_redirects = true});
  EXPECT_LT(browser.status, 400);
  const testbed::SignInPageResult window = testbed::DriveSignInPage(internal);
  ASSERT_FALSE(window.code.empty()) << window.failure << " " << window.location;
  ASSERT_TRUE(profile.getDeviceTokenFromAuthCode(window.code));
  const UserProfileResult stored = profile.storeDeviceTokenAndGetUserProfile();
  EXPECT_EQ(stored.code, 0) << stored.message;
  EXPECT_EQ(profile.userId, testbed::DefaultIdentityUser().userId);

  EXPECT_EQ(profile.getNetworkState(false), 1);
  profile.networkState = 3;
  EXPECT_EQ(profile.getNetworkState(true), 1);
  const auto checks = server_.RequestsTo(testbed::kHealthCheckPath);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].header("User-Agent"), HTTPConnector::GetUserAgentString("VandryInstaller"));
}

// The run's workflow thread waits in the sign-in's device-token store, which
// the identity service refuses (a wait of 200 s). Ending the run ends that
// wait at once: the teardown shuts the sign-in down before it joins the
// workflow thread, and the profile the library's callbacks reach through the
// context goes only after both.
TEST_F(SignInRunTest, EndingTheRunDuringASignInWaitEndsTheWait) {
  Neighbours neighbours = coretest::RecordingNeighbours(record_);
  neighbours.makeUserProfile = [] { return std::make_unique<UserProfile>(); };
  neighbours.makeWorkflowManager = coretest::OneJobWorkflow::Make;
  ApplicationContext::setNeighboursForTesting(std::move(neighbours));
  UserProfile& profile = Run();
  ASSERT_TRUE(profile.isKvlInitialized());
  std::string error;
  const testbed::SignInPageResult driven = testbed::DriveSignInPage(profile.getPELKUrl(error));
  ASSERT_FALSE(driven.device_token.empty()) << driven.failure;
  identity_->RevokeDeviceToken(driven.device_token);
  profile.deviceToken = driven.device_token;
  auto* workflow = dynamic_cast<coretest::OneJobWorkflow*>(
      ApplicationContext::getInstance()->workflowManager.get());
  ASSERT_NE(workflow, nullptr);
  KVLApiManager& table = profile.kvlWrapper->apiManagerForTesting();
  UserProfileResult answer{99, ""};
  // The answer is the test's, which outlives the workflow.
  workflow->run([&profile, &answer] { answer = profile.storeDeviceTokenAndGetUserProfile(); });
  // The store's wait has begun once the refused exchange was asked for (the
  // 200 s wait is 50 s here).
  for (int i = 0; i < 3000 && !table.checkEntry(KVLWrapper::kStoreDeviceToken); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(table.checkEntry(KVLWrapper::kStoreDeviceToken));

  const auto start = std::chrono::steady_clock::now();
  ApplicationContext::destroyInstance();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(answer.code, -1);
  EXPECT_EQ(answer.message.rfind("storeDeviceToken-failed : ", 0), 0u) << answer.message;
}

}  // namespace
