#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "signin/identity/kvl_common_lib.h"
#include "signin/identity/kvl_lib_factory.h"
#include "signin/identity/testing/qis_test_support.h"
#include "signin/transport/in_memory_storage.h"
#include "signin/transport/storage_manager.h"
#include "signin/transport/storage_seams.h"
#include "signin/transport/testing/storage_test_support.h"

namespace talvo::kvl::internal::testing {

// The library factory's identifiers, without the helper hand-over a saved
// principal would otherwise start: tests that store a principal to begin from
// see only the requests of the code under test.
class NoHelperPrincipalFactory : public PrincipalFactory {
 public:
  std::string GetIdentifierForQISInteraction(bool consultStored) override {
    return KvlLibFactory::GetIdentifierForQISInteraction(KvlLibContext::GetInstance(),
                                                         !consultStored);
  }
  std::shared_ptr<KvluIdentityCommands> CreateKvluCommands() override { return nullptr; }
};

// A principal manager whose read answers status 0 and a principal with the
// given device token; nothing else succeeds.
class FixedPrincipalManager : public IUserPrincipalMgr {
 public:
  explicit FixedPrincipalManager(std::string deviceToken) : deviceToken_(std::move(deviceToken)) {}
  std::unique_ptr<UserPrincipalEntity> GetUserPrincipal(
      PrincipalMgrOperationStatus& status) override {
    status = 0;
    return std::make_unique<UserPrincipalEntity>("KVL_CREATOR_ID", 1, 1, "user", "", deviceToken_);
  }
  PrincipalMgrOperationStatus SaveUserPrincipal(const std::string&, const std::string&) override {
    return 1;
  }
  PrincipalMgrOperationStatus SaveUserPrincipalAndProfile(const std::string&, const std::string&,
                                                          const std::string&) override {
    return 1;
  }
  PrincipalMgrOperationStatus SaveUserProfileInfo(const std::string&, const std::string&) override {
    return 1;
  }
  PrincipalMgrOperationStatus GetUserProfileInfo(std::string&) override { return 1; }
  PrincipalMgrOperationStatus RemoveUserProfileInfo() override { return 1; }
  PrincipalMgrOperationStatus RemoveUserPrincipal() override { return 1; }
  UserPrincipalManagerParams& GetParams() override { return params_; }

 private:
  std::string deviceToken_;
  UserPrincipalManagerParams params_;
};

// The identity and workflow doubles of QisConnectorFixture with the keychain
// in a temporary folder and the library's services installed.
class StoredPrincipalFixture : public QisConnectorFixture {
 public:
  void SetUp() override {
    QisConnectorFixture::SetUp();
    InstallLibraryServices();
    InstallPrincipalFactory(std::make_shared<NoHelperPrincipalFactory>());
    InMemoryStorage::GetInstance()->Reset();
  }
  void TearDown() override {
    InstallPrincipalFactory(nullptr);
    QisConnectorFixture::TearDown();
  }

  // A device token of the default user for kDeviceId, stored as the principal.
  std::string StorePrincipal() {
    const std::string token = DeviceToken();
    EXPECT_EQ(KvlLibFactory::CreateUserPrincipalManager()->SaveUserPrincipal(token, kDeviceId), 0);
    return token;
  }
  // A principal record that does not parse.
  static void StoreUnparsablePrincipal() {
    ASSERT_EQ(KvlLibContext::GetInstance()->CreateStorageManager()->SaveUserProfile("{not json"),
              0);
  }
  static int32_t StoredPrincipalStatus() {
    PrincipalMgrOperationStatus status = 0;
    (void)KvlLibFactory::CreateUserPrincipalManager()->GetUserPrincipal(status);
    return status;
  }
  // How often the library withdrew the signed-in user.
  size_t Invalidations() const {
    size_t count = 0;
    for (const auto& line : Lines("KvlCommonLib"))
      count += line.message == "HandleTokenInvalidation: invoked";
    return count;
  }

  ScopedKeychain keychain_;
};

}  // namespace talvo::kvl::internal::testing
