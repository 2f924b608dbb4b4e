/*
 * Checks the storage manager against a keychain in a temporary folder, looking past the manager
 * into the keychain itself to tell stored values from cached ones. The fixture resets the
 * process-wide state between tests: the library context, the proxy cache and the storage maker.
 * The bare numbers are SecureStorageStatus values: 0 success, 4 no storage, 5 invalid parameter, 8
 * item not found, 9 the answer to a denied permission.
 */
#include "signin/transport/storage_manager.h"

#include <gtest/gtest.h>

#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/testing/signin_recording_log_target.h"
#include "signin/transport/testing/storage_test_support.h"

namespace talvo::kvl::internal {
namespace {

namespace kc = platform::keychain;

class StorageManagerTest : public ::testing::Test {
 protected:
  StorageManagerTest() {
    KvlLibContext::DetachInstance();
    StorageManager::ClearCachedProxyCredentials();
  }
  // This body runs before the members are destroyed, so the cache and maker are reset while the
  // temporary keychain is still installed.
  ~StorageManagerTest() override {
    StorageManager::ClearCachedProxyCredentials();
    StorageManager::SetDataStorageMakerForTesting(nullptr);
    KvlLibContext::DetachInstance();
  }
  // Asks the keychain directly, so a value that is only in the proxy cache does not count as
  // stored.
  bool Exists(const std::string& service, const std::string& key) {
    kc::Store store;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(kc::DefaultStore(0, &store), kc::kOk);
    return kc::FindGenericPassword(store, service, key, nullptr, nullptr) == kc::kOk;
  }
  // Deletes behind the manager's back, which leaves the proxy cache as it was.
  void Remove(const std::string& service, const std::string& key) {
    kc::Store store;
    ASSERT_EQ(kc::DefaultStore(0, &store), kc::kOk);
    ASSERT_EQ(kc::DeleteItem(kc::ItemRef{store, service, key}), kc::kOk);
  }

  // Declared before keychain_, so it is built first and destroyed last, and recording spans the
  // keychain's set-up and tear-down.
  testing::ScopedLogRecording log_;
  testing::ScopedKeychain keychain_;
};

TEST_F(StorageManagerTest, ItemNamesFollowTheEnvironment) {
  struct Case {
    KvlEnvironment environment;
    const char* user;
    const char* profile;
  } cases[] = {
      {5, "Talvo User Info", "Talvo Profile Info"},
      {2, "Talvo User Info (STG)", "Talvo Profile Info (STG)"},
      {1, "Talvo User Info (STG)", "Talvo Profile Info"},
  };
  for (const Case& c : cases) {
    StorageManager manager(c.environment);
    ASSERT_EQ(manager.SaveUserProfile("record"), 0);
    ASSERT_EQ(manager.SaveUserProfileInfo("profile"), 0);
    EXPECT_TRUE(Exists(c.user, "User DT")) << c.environment;
    EXPECT_TRUE(Exists(c.profile, "User Profile")) << c.environment;
    // Removal keeps the cases apart: environments 2 and 1 share the user item name, 5 and 1 the
    // profile item name, and a leftover could make a wrong name pass.
    ASSERT_EQ(manager.RemoveUserProfile(), 0);
    ASSERT_EQ(manager.RemoveUserProfileInfo(), 0);
  }
}

TEST_F(StorageManagerTest, ProxyCredentialsWithoutSavingStayInMemory) {
  StorageManager manager(5);
  ASSERT_EQ(manager.SaveProxyCredentials("user", "pass", false), 0);
  EXPECT_FALSE(Exists("Talvo Proxy Username", "Username"));
  std::string user, password;
  // A second manager gets the pair, which shows that the cache belongs to the process and not to
  // the object.
  ASSERT_EQ(StorageManager(5).GetProxyCredentials(user, password), 0);
  EXPECT_EQ(user, "user");
  EXPECT_EQ(password, "pass");
}

TEST_F(StorageManagerTest, SavedProxyCredentialsAreReadOnceThenCached) {
  StorageManager manager(5);
  ASSERT_EQ(manager.SaveProxyCredentials("user", "pass", true), 0);
  // Saving has filled the cache too, so it is emptied to force the next read to the keychain.
  StorageManager::ClearCachedProxyCredentials();
  std::string user = "before", password = "before";
  ASSERT_EQ(manager.GetProxyCredentials(user, password), 0);
  EXPECT_EQ(user, "user");
  EXPECT_EQ(password, "pass");
  // Gone from the keychain, still served from the cache.
  Remove("Talvo Proxy Username", "Username");
  Remove("Talvo Proxy Password", "Password");
  user = password = "";
  ASSERT_EQ(manager.GetProxyCredentials(user, password), 0);
  EXPECT_EQ(user, "user");
  EXPECT_EQ(password, "pass");
  // Cleared: the keychain is read again and has nothing.
  StorageManager::ClearCachedProxyCredentials();
  user = password = "kept";
  // The 8 comes from the user name read; the password read is then not made, so both strings keep
  // their text.
  EXPECT_EQ(manager.GetProxyCredentials(user, password), 8);
  EXPECT_EQ(user, "kept");
  EXPECT_EQ(password, "kept");
}

TEST_F(StorageManagerTest, EmptyPasswordIsRefusedButCached) {
  StorageManager manager(5);
  // The user name is written first and stays, although the password save after it answers 5.
  EXPECT_EQ(manager.SaveProxyCredentials("user", "", true), 5);
  EXPECT_TRUE(Exists("Talvo Proxy Username", "Username"));
  std::string user, password = "x";
  // The user name alone makes this a cache hit, so the empty password replaces "x".
  ASSERT_EQ(manager.GetProxyCredentials(user, password), 0);
  EXPECT_EQ(user, "user");
  EXPECT_EQ(password, "");
}

TEST_F(StorageManagerTest, ClearingRemovesBothItemsEvenWithoutAUserName) {
  StorageManager manager(5);
  ASSERT_EQ(manager.SaveProxyCredentials("user", "pass", true), 0);
  ASSERT_EQ(manager.SaveProxyCredentials("", "", true), 0);
  EXPECT_FALSE(Exists("Talvo Proxy Username", "Username"));
  EXPECT_FALSE(Exists("Talvo Proxy Password", "Password"));

  // The user-name item is already gone: the password item still goes.
  ASSERT_EQ(manager.SaveProxyCredentials("user", "pass", true), 0);
  Remove("Talvo Proxy Username", "Username");
  EXPECT_EQ(manager.SaveProxyCredentials("", "", true), 0);
  EXPECT_FALSE(Exists("Talvo Proxy Password", "Password"));
  std::string user, password;
  EXPECT_EQ(manager.GetProxyCredentials(user, password), 8);

  // A real failure is reported, and the second item is still tried.
  ASSERT_EQ(manager.SaveProxyCredentials("user", "pass", true), 0);
  // The forced status meets the first delete, that of the user name. The password delete then runs
  // normally, hence 9 with just the user name item left.
  kc::ForceNextStatusForTesting("Delete", kc::kPermissionDenied);
  EXPECT_EQ(manager.SaveProxyCredentials("", "", true), 9);
  EXPECT_TRUE(Exists("Talvo Proxy Username", "Username"));
  EXPECT_FALSE(Exists("Talvo Proxy Password", "Password"));
}

TEST_F(StorageManagerTest, EmptyTextsAreRefusedWithAStatusLine) {
  StorageManager manager(5);
  EXPECT_EQ(manager.SaveOSUserGuid(""), 5);
  EXPECT_EQ(manager.SaveUserProfile(""), 5);
  // SaveUserProfileInfo writes no status line of its own, so only the other two refusals are
  // looked for in the log.
  EXPECT_EQ(manager.SaveUserProfileInfo(""), 5);
  bool guidLine = false, profileLine = false;
  for (const auto& r : log_->Records()) {
    guidLine |= r.message == "SaveOSUserGuid: status 5";
    profileLine |= r.message == "SaveUserProfile: status 5";
  }
  EXPECT_TRUE(guidLine);
  EXPECT_TRUE(profileLine);
  EXPECT_FALSE(Exists("Talvo User OS Info", "User OS Info"));

  ASSERT_EQ(manager.SaveOSUserGuid("guid"), 0);
  EXPECT_TRUE(Exists("Talvo User OS Info", "User OS Info"));
  ASSERT_EQ(manager.RemoveOSUserGuid(), 0);
  EXPECT_FALSE(Exists("Talvo User OS Info", "User OS Info"));
}

TEST_F(StorageManagerTest, MissingItemsAndMissingStorage) {
  StorageManager manager(5);
  std::string info = "stale";
  EXPECT_EQ(manager.GetUserProfileInfo(info), 8);
  // GetUserProfileInfo hands back its own empty local after a failed read, while GetUserProfile
  // passes the caller's string to the storage, which leaves it alone here.
  EXPECT_EQ(info, "");
  std::string record = "kept";
  EXPECT_EQ(manager.GetUserProfile(record), 8);
  EXPECT_EQ(record, "kept");

  // From here on there is no storage; the fixture's destructor puts the real maker back.
  StorageManager::SetDataStorageMakerForTesting([] { return std::unique_ptr<DataStorage>(); });
  EXPECT_EQ(manager.SaveUserProfile("x"), 4);
  // Fails with 4 only after filling the cache, which is why the read below succeeds.
  EXPECT_EQ(manager.SaveProxyCredentials("u", "p", true), 4);
  std::string user, password;
  EXPECT_EQ(manager.GetProxyCredentials(user, password), 0);  // from the cache
  StorageManager::ClearCachedProxyCredentials();
  EXPECT_EQ(manager.GetProxyCredentials(user, password), 4);
}

TEST_F(StorageManagerTest, TheLibraryContextMakesManagersThroughTheTransport) {
  // Must come before the call below, which reaches CreateStorageManager through the installed
  // maker. The save then shows that the manager works, not merely that it exists.
  InstallStorageManagerMaker(&CreateStorageManager);
  StorageManagerPtr manager = MakeStorageManagerFromTransport(false);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->SaveOSUserGuid("guid"), 0);
}

}  // namespace
}  // namespace talvo::kvl::internal
