#include <gtest/gtest.h>

#include <algorithm>

#include "platform/timing.h"
#include "signin/foundation/json_text.h"
#include "signin/identity/kvl_lib_factory.h"
#include "signin/identity/testing/qis_test_support.h"
#include "signin/transport/device_identifier.h"
#include "signin/transport/in_memory_storage.h"
#include "signin/transport/storage_manager.h"
#include "signin/transport/testing/kvlu_test_support.h"
#include "signin/transport/testing/storage_test_support.h"

namespace talvo::kvl::internal {
namespace {

using testing::kDeviceId;

// The helper's identity hand-over with the library's services installed, the
// identity double on a test server and the helper's double under a test root.
class KvluIdentityTest : public testing::QisConnectorFixture {
 protected:
  void SetUp() override {
    QisConnectorFixture::SetUp();
    // Nothing here waits for a time-out to pass: at full time the token
    // exchange's time-out and the helper's wait bound work that a loaded
    // machine may slow down, instead of racing it.
    platform::Timing::SetScaleForTesting(1);
    testsupport::WriteFile(keychain_.temp() / "root/etc/machine-id",
                           "4f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e\n");
    ResetDeviceIdentifiers();
    InstallLibraryServices();
    InMemoryStorage::GetInstance()->Reset();
    commands_ = KvlLibFactory::CreateKvluCommands(KvlLibContext::GetInstance());
    ASSERT_NE(commands_, nullptr);
  }
  void TearDown() override {
    InstallPrincipalFactory(nullptr);
    InstallKvluIdentityServices(nullptr);
    ResetDeviceIdentifiers();
    QisConnectorFixture::TearDown();
  }

  static PrincipalMgrOperationStatus StoredStatus() {
    PrincipalMgrOperationStatus status = -1;
    KvlLibFactory::CreateUserPrincipalManager()->GetUserPrincipal(status);
    return status;
  }
  // The principal saved as a sign-in saves it; its hand-over is the helper's
  // first run.
  std::string SignIn() {
    const std::string token = DeviceToken();
    EXPECT_EQ(KvlLibFactory::CreateUserPrincipalManager()->SaveUserPrincipal(token, kDeviceId), 0);
    EXPECT_EQ(helper_.WaitForRecords(1).size(), 1u);
    return token;
  }

  testing::ScopedKeychain keychain_;
  testing::ScopedKvluHelper helper_{keychain_.temp() / "root", keychain_.temp().path()};
  std::shared_ptr<KvluCommands> commands_;
};

TEST_F(KvluIdentityTest, TheHelperGetsAFreshTokenAnswer) {
  const std::string token = DeviceToken();
  std::string profile;
  ASSERT_EQ(commands_->UpdateIdentity(token, kDeviceId, profile), 0);
  EXPECT_EQ(TokenRequests(), 1u);
  Json::Value answer;
  ASSERT_TRUE(ParseJsonText(profile, answer)) << profile;
  EXPECT_TRUE(identity_->IsLiveAccessToken(answer["access_token"].asString()));
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), token);
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetIdentifierForQISInteraction(), kDeviceId);
  auto records = helper_.WaitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  const Json::Value& sent = records[0]["request"]["profileinfo"];
  EXPECT_EQ(sent["devicetoken"].asString(), token);
  EXPECT_EQ(sent["deviceid"].asString(), kDeviceId);
  EXPECT_EQ(sent["userprofile"].asString(), profile);
  EXPECT_EQ(testsupport::ReadFile(helper_.FlagFile()), "SIGNIN");

  // A profile text given is passed through without asking the service.
  std::string given = R"({"access_token":"given"})";
  ASSERT_EQ(commands_->UpdateIdentity(token, kDeviceId, given), 0);
  EXPECT_EQ(given, R"({"access_token":"given"})");
  EXPECT_EQ(TokenRequests(), 1u);
  records = helper_.WaitForRecords(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["request"]["profileinfo"]["userprofile"].asString(), given);
}

// A device token the service refuses is invalidated: the principal goes, and
// the helper signs the user out.
TEST_F(KvluIdentityTest, ARefusedDeviceTokenSignsTheUserOut) {
  const std::string token = SignIn();
  ASSERT_EQ(StoredStatus(), 0);
  identity_->RevokeDeviceToken(token);
  std::string profile;
  EXPECT_EQ(commands_->UpdateIdentity(token, kDeviceId, profile), 214);
  EXPECT_EQ(profile, "");
  EXPECT_EQ(StoredStatus(), 6);
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), "");
  const auto records = helper_.WaitForRecords(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["request"]["mode"].asString(), "signout");
  EXPECT_EQ(records[1]["request"]["profileinfo"]["userguid"].asString(),
            testbed::DefaultIdentityUser().userId);
  EXPECT_EQ(testsupport::ReadFile(helper_.FlagFile()), "SIGNOUT");
  const auto lines = log_->Records();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& r) {
    return r.message ==
           "Not Launching Talvo Licensing Bridge since Fetch Access Token failed with error 3";
  }));
}

TEST_F(KvluIdentityTest, OtherTokenFailuresLeaveTheSignInAlone) {
  const std::string token = SignIn();
  identity_->Script(testbed::kQisTokenPath, {.status = 500, .times = 0});
  std::string profile = "";
  EXPECT_EQ(commands_->UpdateIdentity(token, kDeviceId, profile), 214);
  EXPECT_EQ(profile, "");
  EXPECT_EQ(StoredStatus(), 0);
  // No sign-out: the next run of the helper is the next command's.
  ASSERT_EQ(commands_->SetProxyCredentials("jo", "secret"), 0);
  const auto records = helper_.WaitForRecords(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["request"]["mode"].asString(), "proxycredentials");
}

TEST_F(KvluIdentityTest, WithoutAHelperTheSignInStillGoesOn) {
  helper_.Uninstall();
  const std::string token = DeviceToken();
  std::string profile;
  EXPECT_EQ(commands_->UpdateIdentity(token, kDeviceId, profile), 503);
  EXPECT_EQ(TokenRequests(), 1u);
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), token);
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetIdentifierForQISInteraction(), kDeviceId);
  EXPECT_TRUE(helper_.RequestFiles().empty());
}

// The library's start-up installs the runner behind the routing marker; it
// belongs to the configuration, so without one nothing is run.
TEST_F(KvluIdentityTest, RoutedKeychainCallsReachTheConfiguredRunner) {
  keychain_.Route(true);
  ASSERT_EQ(StorageManager(5).SaveUserProfile("record"), 0);
  EXPECT_EQ(helper_.Store()["Talvo User Info"]["User DT"].asString(), "record");
  EXPECT_EQ(helper_.Records()[0]["argv"][0].asString(), "--caller=TestApp1.0");

  KvlLibContext::DetachInstance();  // a context without a configuration
  std::string text;
  EXPECT_EQ(StorageManager(5).GetUserProfile(text), 4);
  EXPECT_EQ(helper_.Records().size(), 1u);
}

}  // namespace
}  // namespace talvo::kvl::internal
