/*
 * Checks the principal manager end to end against a scratch keychain: each test saves or plants a
 * record, acts through the manager, then compares the returned status, the raw stored item, the
 * log and the calls made to the sign-in helper. The fixture installs process-wide hooks for the
 * storage manager and the principal factory before it creates the manager. Tests reach the stored
 * items behind the manager's back through their own StorageManager, which is how damaged or
 * orphaned records are set up. The last test swaps the operating system layer to take the
 * encryption key away.
 */
#include "signin/transport/principal_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "signin/foundation/encoding_utils.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/signin_logger.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/testing/signin_recording_log_target.h"
#include "signin/transport/device_identifier.h"
#include "signin/transport/testing/storage_test_support.h"

namespace talvo::kvl::internal {
namespace {

namespace kc = platform::keychain;

// Builds a three-part token whose middle part is the base64url payload, so Token("U1") carries
// user_id U1, which the manager reads back as the user id. The id is pasted in unescaped and must
// not contain quotes or backslashes.
std::string Token(const std::string& userId) {
  const std::string payload = R"({"id":"tok","user_id":")" + userId + R"(","device_id":"dev"})";
  return "eyJhbGciOiJub25lIn0." +
         Base64UrlEncode(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         false) +
         ".sig";
}

// Serves as both the factory and the command object it hands out, so identifier requests and
// helper calls meet in one place and `calls` keeps their order.
class RecordingFactory : public PrincipalFactory, public KvluIdentityCommands {
 public:
  std::string GetIdentifierForQISInteraction(bool consultStored) override {
    EXPECT_TRUE(consultStored);
    return identifier;
  }
  std::shared_ptr<KvluIdentityCommands> CreateKvluCommands() override {
    // The aliasing constructor with an empty owner yields a non-null pointer that owns nothing.
    // Releasing it leaves this object alone, but it must not be used after the fixture drops the
    // factory.
    return std::shared_ptr<KvluIdentityCommands>(std::shared_ptr<void>(), this);
  }
  int32_t UpdateIdentity(const std::string& token, const std::string& id,
                         std::string& profile) override {
    // The brackets make an empty profile visible in the recorded line.
    calls.push_back("update " + token + " " + id + " [" + profile + "]");
    return 0;
  }
  int32_t Signout(const std::string& guid) override {
    calls.push_back("signout " + guid);
    return 0;
  }
  std::string identifier = "0b6a7c1e-5f0d-4e55-9a3b-2f4c8d9e1a77";
  std::vector<std::string> calls;
};

class PrincipalStoreTest : public ::testing::Test {
 protected:
  PrincipalStoreTest() {
    KvlLibContext::DetachInstance();
    // Written before the reset, so that device identifiers worked out afterwards come from this
    // fixed file.
    testsupport::WriteFile(keychain_.temp() / "root/etc/machine-id",
                           "4f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e\n");
    ResetDeviceIdentifiers();
    // Must be in place before CreateUserPrincipalManager, whose data-access objects take their
    // storage managers from the library context. The argument matches the one in Stored() and
    // Store(), so both sides see the same items.
    InstallStorageManagerMaker([](bool) {
      return StorageManagerPtr(new StorageManager(5), [](StorageManager* m) { delete m; });
    });
    InstallPrincipalFactory(factory_);
    manager_ = CreateUserPrincipalManager();
  }
  // Runs before the members are destroyed, so the hooks are undone while the keychain and the log
  // recording still exist.
  ~PrincipalStoreTest() override {
    InstallPrincipalFactory(nullptr);
    ResetDeviceIdentifiers();
    KvlLibContext::DetachInstance();
  }

  // The principal item as stored.
  std::string Stored() {
    // ASSERT macros need a void function, so a failed read is reported here and the text is
    // returned as it stands.
    std::string text;
    EXPECT_EQ(StorageManager(5).GetUserProfile(text), 0);
    return text;
  }
  void Store(const std::string& record) { ASSERT_EQ(StorageManager(5).SaveUserProfile(record), 0); }
  bool Logged(const std::string& text) {
    auto records = log_->Records();
    return std::any_of(records.begin(), records.end(),
                       [&](const auto& r) { return r.message.find(text) != std::string::npos; });
  }

  // Declaration order matters: recording and keychain exist before the manager is built and
  // outlive it on the way down.
  testing::ScopedLogRecording log_;
  testing::ScopedKeychain keychain_;
  std::shared_ptr<RecordingFactory> factory_ = std::make_shared<RecordingFactory>();
  std::unique_ptr<IUserPrincipalMgr> manager_;
};

TEST_F(PrincipalStoreTest, SavedAndLoadedWithTheIdentifierEncrypted) {
  // The empty identifier makes the manager ask the factory for one; the update call below shows
  // which it used.
  ASSERT_EQ(manager_->SaveUserPrincipal(Token("U1"), ""), 0);
  const std::string record = Stored();
  EXPECT_EQ(record.find(factory_->identifier), std::string::npos);
  EXPECT_NE(record.find("\"creatorId\" : \"KVL_CREATOR_ID\""), std::string::npos) << record;
  EXPECT_NE(record.find("\n\t\"deviceToken\""), std::string::npos) << record;  // tab-indented
  EXPECT_LT(record.find("creationTimestamp"), record.find("deviceToken"));     // sorted keys
  // The helper receives the identifier in plain form, while the stored record holds it encrypted.
  EXPECT_EQ(factory_->calls,
            std::vector<std::string>{"update " + Token("U1") + " " + factory_->identifier + " []"});

  // Starts at a value no test expects, so a call that forgets to set the status is noticed.
  PrincipalMgrOperationStatus status = -1;
  auto principal = manager_->GetUserPrincipal(status);
  ASSERT_EQ(status, 0);
  ASSERT_NE(principal, nullptr);
  EXPECT_EQ(principal->GetUserId(), "U1");
  EXPECT_EQ(principal->GetDeviceToken(), Token("U1"));
  EXPECT_EQ(principal->GetIdentifierForQISInteraction(), factory_->identifier);
  EXPECT_NE(principal->GetEncryptedIdentifierForQISInteraction(), factory_->identifier);
  EXPECT_EQ(principal->GetCreatorId(), "KVL_CREATOR_ID");
  EXPECT_GT(principal->GetCreationTimestamp(), 0u);
  EXPECT_GE(principal->GetModificationTimestamp(), principal->GetCreationTimestamp());

  // A given identifier wins over the factory's.
  ASSERT_EQ(manager_->SaveUserPrincipal(Token("U1"), "given-id"), 0);
  EXPECT_EQ(manager_->GetUserPrincipal(status)->GetIdentifierForQISInteraction(), "given-id");
}

TEST_F(PrincipalStoreTest, StoredRecordsThatCannotBeUsed) {
  const std::string token = Token("U1");
  // The rows fail at successive stages. Text that is not JSON stops in the parser; -4 and the
  // string "4" parse but cannot become an unsigned timestamp, so Deserialize throws; a zero
  // timestamp or empty token converts but is rejected as invalid; "no-token" passes all that and
  // fails when the token itself is parsed.
  struct Case {
    std::string record;
    PrincipalMgrOperationStatus want;
    const char* line;
  } cases[] = {
      {"{\"creatorId\":\"c\",\"deviceToken\":\"" + token +
           "\",\"creationTimestamp\":0,\"modificationTimestamp\":5}",
       3, "GetUserPrincipal : error invalid stored principal"},
      {"{\"creatorId\":\"c\",\"deviceToken\":\"\",\"creationTimestamp\":4,"
       "\"modificationTimestamp\":5}",
       3, "GetUserPrincipal : error invalid stored principal"},
      {"{\"creatorId\":\"c\",\"deviceToken\":\"" + token +
           "\",\"creationTimestamp\":-4,\"modificationTimestamp\":5}",
       3, "GetUserPrincipal : exception in parsing principal"},
      {"{\"creatorId\":\"c\",\"deviceToken\":\"" + token +
           "\",\"creationTimestamp\":\"4\",\"modificationTimestamp\":5}",
       3, "GetUserPrincipal : exception in parsing principal"},
      {"not json", 3, "GetUserPrincipal failed in parsing principal"},
      {"{\"creatorId\":\"c\",\"deviceToken\":\"no-token\",\"creationTimestamp\":4,"
       "\"modificationTimestamp\":5}",
       3, "GetUserPrincipal failed in parsing device token"},
  };
  for (const Case& c : cases) {
    Store(c.record);
    PrincipalMgrOperationStatus status = -1;
    EXPECT_EQ(manager_->GetUserPrincipal(status), nullptr) << c.record;
    EXPECT_EQ(status, c.want) << c.record;
    EXPECT_TRUE(Logged(c.line)) << c.line;
  }

  // Without an identifier the principal still loads, with an empty one.
  Store("{\"creatorId\":\"c\",\"deviceToken\":\"" + token +
        "\",\"creationTimestamp\":4,\"modificationTimestamp\":5}");
  PrincipalMgrOperationStatus status = -1;
  auto principal = manager_->GetUserPrincipal(status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(principal->GetIdentifierForQISInteraction(), "");
}

TEST_F(PrincipalStoreTest, MissingAndRefusedStores) {
  PrincipalMgrOperationStatus status = -1;
  EXPECT_EQ(manager_->GetUserPrincipal(status), nullptr);
  EXPECT_EQ(status, 6);
  EXPECT_EQ(manager_->RemoveUserPrincipal(), 1);  // nothing to delete: 8 from the store
  EXPECT_TRUE(factory_->calls.empty());

  // The refusal has to last through all three operations below. Loading reports it as 4, saving
  // and removing as 5.
  kc::ForceNextStatusForTesting("DefaultStore", kc::kPermissionDenied, 100);
  EXPECT_EQ(manager_->GetUserPrincipal(status), nullptr);
  EXPECT_EQ(status, 4);
  EXPECT_EQ(manager_->SaveUserPrincipal(Token("U1"), "id"), 5);
  EXPECT_EQ(manager_->RemoveUserPrincipal(), 5);
  // The helper hears of a change only once the store has accepted it, so a refused save sends no
  // update.
  EXPECT_TRUE(factory_->calls.empty());
}

TEST_F(PrincipalStoreTest, RemovingSignsTheHelperOut) {
  ASSERT_EQ(manager_->SaveUserPrincipal(Token("U9"), "id"), 0);
  // Drops the update recorded by the save, leaving only what the removal causes.
  factory_->calls.clear();
  EXPECT_EQ(manager_->RemoveUserPrincipal(), 0);
  // U9 comes from the stored token. The manager keeps no copy of it, so the record has to be read
  // before it is deleted.
  EXPECT_EQ(factory_->calls, std::vector<std::string>{"signout U9"});
  PrincipalMgrOperationStatus status = -1;
  EXPECT_EQ(manager_->GetUserPrincipal(status), nullptr);
  EXPECT_EQ(status, 6);
}

TEST_F(PrincipalStoreTest, ProfileFollowsItsPrincipal) {
  // The profile is encrypted under the device identifier, here "dev-id", and reading it back takes
  // that key from the principal record.
  ASSERT_EQ(manager_->SaveUserPrincipalAndProfile(Token("U1"), "{\"name\":\"Ann\"}", "dev-id"), 0);
  std::string stored;
  ASSERT_EQ(StorageManager(5).GetUserProfileInfo(stored), 0);
  EXPECT_EQ(stored.find("Ann"), std::string::npos);
  std::string profile;
  ASSERT_EQ(manager_->GetUserProfileInfo(profile), 0);
  EXPECT_EQ(profile, "{\"name\":\"Ann\"}");

  // A principal whose identifier is gone cannot decrypt the profile: it goes.
  Store("{\"creatorId\":\"c\",\"deviceToken\":\"" + Token("U1") +
        "\",\"creationTimestamp\":4,\"modificationTimestamp\":5}");
  EXPECT_EQ(manager_->GetUserProfileInfo(profile), 12);
  EXPECT_TRUE(Logged("Decryption failed for Talvo Profile Info. Deleting the Talvo Profile Info"));
  // 8 is the store's answer for an absent item, which proves the unreadable profile was deleted
  // and not merely refused.
  EXPECT_EQ(StorageManager(5).GetUserProfileInfo(stored), 8);

  // No principal at all: the profile goes too.
  ASSERT_EQ(manager_->SaveUserProfileInfo("p", "key"), 0);
  // Goes straight to the store, because only the principal may disappear here and the profile must
  // stay behind as an orphan.
  ASSERT_EQ(StorageManager(5).RemoveUserProfile(), 0);
  EXPECT_EQ(manager_->GetUserProfileInfo(profile), 12);
  EXPECT_TRUE(Logged("Retrieval of Talvo User Info Failed while trying to fetch Talvo Profile"));
  EXPECT_EQ(StorageManager(5).GetUserProfileInfo(stored), 8);

  // An empty identifier saves the principal but not the profile.
  EXPECT_EQ(manager_->SaveUserPrincipalAndProfile(Token("U2"), "p", ""), 12);
  EXPECT_TRUE(Logged("Profile or Key is Empty"));
  // The principal is written first and is not rolled back when the profile step returns 12, so U2
  // has replaced U1. The factory's identifier is not borrowed as the profile key.
  PrincipalMgrOperationStatus status = -1;
  EXPECT_EQ(manager_->GetUserPrincipal(status)->GetUserId(), "U2");
}

}  // namespace
}  // namespace talvo::kvl::internal

namespace talvo::kvl::internal {
namespace {

// A virtual desktop whose user identity cannot be read: no identifier key.
class NoVirtualDesktopKey : public OSUtils::Double {
 public:
  // Installs itself for its own lifetime, so leaving the test's scope restores the real system
  // calls.
  NoVirtualDesktopKey() { OSUtils::SetDoubleForTesting(this); }
  ~NoVirtualDesktopKey() override { OSUtils::SetDoubleForTesting(nullptr); }
  // The failure that removes the key: the machine name below succeeds, leaving the user hash as
  // the missing piece.
  int32_t GetOsUserIdHash(std::string&) override { return 1; }
  int32_t GetMachineName(std::string& text) override {
    text = "machine";
    return 0;
  }
  int32_t ReadSyncAuthPreference(bool&) override { return 1; }
  int32_t DetectVirtualEnvironment(bool& flag) override {
    // Moves key derivation from identifier kind 0 to kind 2, the virtual desktop one.
    flag = true;
    return 0;
  }
  int32_t CreateUuid(std::string&) override { return 1; }
};

TEST_F(PrincipalStoreTest, IdentifierWithoutAKeyIsDroppedWithAWarning) {
  // Saved under the ordinary machine key, before the double takes effect, so the later load finds
  // an identifier it cannot decrypt.
  ASSERT_EQ(manager_->SaveUserPrincipal(Token("U1"), "dev-id"), 0);
  NoVirtualDesktopKey desktop;
  KvlLibContext::DetachInstance();
  // Has to follow the double's installation; otherwise an identifier worked out for the earlier
  // save could still serve as the key.
  ResetDeviceIdentifiers();
  // Unlike Logged(), this also requires the warning level.
  auto warned = [&](const std::string& text) {
    for (const auto& r : log_->Records())
      if (r.level == kLogLevelWarn && r.message.find(text) != std::string::npos)
        return true;
    return false;
  };
  // Stored under another key: still a principal, with no identifier.
  PrincipalMgrOperationStatus status = -1;
  auto principal = manager_->GetUserPrincipal(status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(principal->GetIdentifierForQISInteraction(), "");
  EXPECT_TRUE(warned("stored device identifier could not be decrypted"));

  // Losing the key does not fail the save: the status is 0 and the identifier member is present
  // but empty, even though "dev-id" was given.
  ASSERT_EQ(manager_->SaveUserPrincipal(Token("U1"), "dev-id"), 0);
  EXPECT_NE(Stored().find("\"identifierForQISInteraction\" : \"\""), std::string::npos);
  EXPECT_TRUE(warned("device identifier could not be encrypted"));
}

}  // namespace
}  // namespace talvo::kvl::internal
