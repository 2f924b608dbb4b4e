/*
 * Exercises the password store through its public calls on real files in a temporary folder. The
 * fixture redirects the system root and the user's home there and opens both stores, so each test
 * starts with two empty stores whose keys exist. The tests cover the item life cycle, file modes
 * and contents, damage, concurrent writers, locking and the test switches. They need to run as
 * root, since the system store is refused to others.
 */
#include "platform/keychain.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "platform/host_root.h"
#include "platform/privileges.h"
#include "testbed/support/test_support.h"

namespace platform::keychain {
namespace {

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Switches live for the whole process, so leftovers go first. Root and user must be set before
    // DefaultStore, which creates folders and keys at once.
    ResetFaultsForTesting();
    SetRootForTesting(temp_ / "root");
    ASSERT_EQ(mkdir((temp_ / "home").c_str(), 0755), 0);
    SetUserForTesting(testsupport::NobodyWithHome(temp_ / "home"));
    ASSERT_EQ(DefaultStore(0, &user_), kOk);
    ASSERT_EQ(DefaultStore(1, &system_), kOk);
  }
  void TearDown() override {
    ResetFaultsForTesting();
    // Needed as well, because the reset above does not touch the user.
    SetUserForTesting(std::nullopt);
    SetRootForTesting("");
    SetPlainUserForTesting(false);
  }

  // Goes through CreateAccess, so a status forced on that operation would fail the expectation
  // here.
  Status Create(const Store& store, const std::string& service, const std::string& account,
                const std::string& data) {
    Access access;
    EXPECT_EQ(CreateAccess("Owner", std::nullopt, &access), kOk);
    return CreateGenericPassword(store, "note", service, account, data, access);
  }

  std::string Read(const Store& store, const std::string& service, const std::string& account,
                   Status* status = nullptr) {
    // A failed find leaves this marker in place, so it cannot be mistaken for empty data.
    std::string data = "<unset>";
    Status s = FindGenericPassword(store, service, account, &data, nullptr);
    if (status)
      *status = s;
    return data;
  }

  testsupport::TempDir temp_;
  Store user_;
  Store system_;
};

TEST_F(KeychainTest, StoresLiveWhereTheHostLayerSays) {
  EXPECT_EQ(user_.folder, temp_ / "home/.local/share/Keychains");
  EXPECT_EQ(system_.folder, temp_ / "root/var/lib/Keychains");
  for (const std::string& folder : {user_.folder, system_.folder}) {
    EXPECT_EQ(testsupport::Inspect(folder).mode, 0700u) << folder;
  }
  // The key was made by root but has to belong to the folder's owner, or the user could not read
  // it.
  EXPECT_EQ(testsupport::Inspect(user_.folder + "/login.key").uid, 65534u);
}

TEST_F(KeychainTest, CreateFindModifyDelete) {
  ASSERT_EQ(Create(user_, "svc", "acct", "secret-one"), kOk);
  // The same pair is refused although the data differs.
  EXPECT_EQ(Create(user_, "svc", "acct", "other"), kDuplicateItem);
  ItemRef ref;
  std::string data;
  ASSERT_EQ(FindGenericPassword(user_, "svc", "acct", &data, &ref), kOk);
  EXPECT_EQ(data, "secret-one");
  FreeContent(&data);
  EXPECT_TRUE(data.empty());

  // Keeps the same service and account, so the duplicate check meets the item itself and has to
  // let it pass.
  ASSERT_EQ(ModifyItem(ref, "note", "svc", "acct", "secret-two"), kOk);
  EXPECT_EQ(Read(user_, "svc", "acct"), "secret-two");

  // The key is exact bytes: a prefix, another service or the other store is another item.
  Status s;
  Read(user_, "svc", "acc", &s);
  EXPECT_EQ(s, kItemNotFound);
  Read(user_, "sv", "acct", &s);
  EXPECT_EQ(s, kItemNotFound);
  Read(system_, "svc", "acct", &s);
  EXPECT_EQ(s, kItemNotFound);

  ASSERT_EQ(DeleteItem(ref), kOk);
  // The reference outlives the item; each use looks it up again and reports it missing.
  EXPECT_EQ(DeleteItem(ref), kItemNotFound);
  EXPECT_EQ(ModifyItem(ref, "note", "svc", "acct", "x"), kItemNotFound);
  Read(user_, "svc", "acct", &s);
  EXPECT_EQ(s, kItemNotFound);
}

TEST_F(KeychainTest, ZeroLengthDataAndAccessKeptAsData) {
  Access access;
  ASSERT_EQ(CreateAccess("Descriptor", std::nullopt, &access), kOk);
  std::vector<AccessEntry> entries;
  ASSERT_EQ(CopyAccessEntries(access, &entries), kOk);
  ASSERT_EQ(entries.size(), 1u);
  AccessEntry entry;
  ASSERT_EQ(CopyEntryContents(access, 0, &entry), kOk);
  // No list at all means any application, and has to come back from the file as that, not as an
  // empty list.
  entry.applications.reset();
  entry.promptSelector = 0x40;
  ASSERT_EQ(SetEntryContents(&access, 0, entry), kOk);
  // The object has one entry, so index 1 is the first one out of range.
  EXPECT_EQ(SetEntryContents(&access, 1, entry), kParam);
  ASSERT_EQ(CreateGenericPassword(system_, "note", "svc", "empty", "", access), kOk);

  ItemRef ref;
  // Starts non-empty, so the test fails if the find does not write the empty value.
  std::string data = "unchanged?";
  ASSERT_EQ(FindGenericPassword(system_, "svc", "empty", &data, &ref), kOk);
  EXPECT_EQ(data, "");
  Access stored;
  ASSERT_EQ(CopyItemAccess(ref, &stored), kOk);
  EXPECT_EQ(stored.descriptor, "Descriptor");
  ASSERT_EQ(stored.entries.size(), 1u);
  EXPECT_FALSE(stored.entries[0].applications.has_value());
  EXPECT_EQ(stored.entries[0].promptSelector, 0x40);
  EXPECT_EQ(stored.entries[0].description, "Descriptor");
}

TEST_F(KeychainTest, PlainTextNeverReachesAFileAndFilesArePrivate) {
  const std::string secret = "plain-secret-0123456789";
  ASSERT_EQ(Create(user_, "svc-visible-name", "acct", secret), kOk);
  ASSERT_EQ(Create(system_, "svc-visible-name", "acct", secret), kOk);
  for (const std::string& folder : {user_.folder, system_.folder}) {
    DIR* dir = opendir(folder.c_str());
    ASSERT_NE(dir, nullptr);
    int files = 0;
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..")
        continue;
      ++files;
      std::string path = folder + "/" + name;
      EXPECT_EQ(testsupport::Inspect(path).mode, 0600u) << path;
      std::string bytes = testsupport::ReadFile(path);
      EXPECT_EQ(bytes.find(secret), std::string::npos) << path;
      // The service name has to be hidden too, not just the password.
      EXPECT_EQ(bytes.find("svc-visible-name"), std::string::npos) << path;
    }
    closedir(dir);
    EXPECT_EQ(files, 3) << folder;  // store, key, lock: no temporary file left behind
  }
}

TEST_F(KeychainTest, TamperedStoreIsRefusedNotMisread) {
  ASSERT_EQ(Create(user_, "svc", "acct", "secret"), kOk);
  std::string path = user_.folder + "/login.keychain";
  std::string bytes = testsupport::ReadFile(path);
  // The file has 103 bytes: 71 of plain text and 32 of magic, nonce and tag. Byte 51 is therefore
  // byte 35 of the cipher text, inside the word "secret". Without the tag check the list would
  // still parse and give a password with one wrong letter.
  bytes[bytes.size() / 2] ^= 1;
  testsupport::WriteFile(path, bytes);
  Status s;
  Read(user_, "svc", "acct", &s);
  EXPECT_NE(s, kOk);
  // Not found would mean that the damaged file was taken for an empty store.
  EXPECT_NE(s, kItemNotFound);
}

TEST_F(KeychainTest, SystemStoreIsRootOnly) {
  // Stands in for a caller without root rights; TearDown switches it back.
  SetPlainUserForTesting(true);
  Store store;
  EXPECT_EQ(DefaultStore(1, &store), kPermissionDenied);
  EXPECT_EQ(DefaultStore(0, &store), kOk);
  EXPECT_EQ(DefaultStore(2, &store), kParam);
}

TEST_F(KeychainTest, TwoProcessesWritingKeepBothItems) {
  constexpr int kEach = 25;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // Each Create opens the lock file anew, so the two processes hold separate flocks and really
  // exclude each other.
  if (child == 0) {
    int failures = 0;
    for (int i = 0; i < kEach; ++i)
      failures += Create(user_, "svc", "child-" + std::to_string(i), "c") != kOk;
    // Reports through the exit code, and _exit skips the clean-up the child inherited, which
    // belongs to the parent.
    _exit(failures == 0 ? 0 : 1);
  }
  for (int i = 0; i < kEach; ++i)
    EXPECT_EQ(Create(user_, "svc", "parent-" + std::to_string(i), "p"), kOk);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // If one process saved a list it had read before the other's save, some of these 50 items would
  // be gone.
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(Read(user_, "svc", "child-" + std::to_string(i)), "c") << i;
    EXPECT_EQ(Read(user_, "svc", "parent-" + std::to_string(i)), "p") << i;
  }
}

TEST_F(KeychainTest, ForcedStatusHitsTheNextCallOnly) {
  ASSERT_EQ(Create(user_, "svc", "acct", "x"), kOk);
  // The count defaults to 1, so the second read below succeeds again.
  ForceNextStatusForTesting("Find", kUserCanceled);
  Status s;
  Read(user_, "svc", "acct", &s);
  EXPECT_EQ(s, kUserCanceled);
  EXPECT_EQ(Read(user_, "svc", "acct", &s), "x");
  EXPECT_EQ(s, kOk);
  ForceNextStatusForTesting("Create", kNoSpace);
  EXPECT_EQ(Create(user_, "svc", "other", "y"), kNoSpace);
  // The forced status returns before the store is opened, so nothing may have been written.
  Read(user_, "svc", "other", &s);
  EXPECT_EQ(s, kItemNotFound);
  ForceNextStatusForTesting("DefaultStore", kPermissionDenied);
  Store store;
  EXPECT_EQ(DefaultStore(0, &store), kPermissionDenied);
}

TEST_F(KeychainTest, DelayRunsOnTheTimingClock) {
  Timing::SetScaleForTesting(0.01);
  // 10 nominal seconds are 100 ms of real time; unscaled, the delay alone
  // would pass the bound, which leaves the read itself fifty times its time.
  SetDelayForTesting("Find", std::chrono::seconds(10));
  // Two clocks are compared: the nominal one must advance the full 10000 ms, while the real one
  // stays far below it.
  int64_t before = Timing::NowMs();
  auto realBefore = std::chrono::steady_clock::now();
  Read(user_, "svc", "acct");
  EXPECT_GE(Timing::NowMs() - before, 10000);
  EXPECT_LT(std::chrono::steady_clock::now() - realBefore, std::chrono::seconds(5));
  // Put back here because TearDown does not reset the scale.
  Timing::SetScaleForTesting(1);
}

TEST_F(KeychainTest, LockedStoreRefusesUntilUnlocked) {
  ASSERT_EQ(Create(user_, "svc", "acct", "x"), kOk);
  ASSERT_EQ(Lock(user_), kOk);
  Status s;
  Read(user_, "svc", "acct", &s);
  EXPECT_EQ(s, kAuthFailed);
  // A new item is refused with the same status, so the lock covers writes as well as reads.
  EXPECT_EQ(Create(user_, "svc", "b", "y"), kAuthFailed);
  // Only the locked store is refused.
  Read(system_, "svc", "acct", &s);
  EXPECT_EQ(s, kItemNotFound);

  // A failed unlock returns before the flag is cleared, so the store must stay locked.
  SetUnlockFailsForTesting(true);
  EXPECT_EQ(Unlock(user_), kUserCanceled);
  Read(user_, "svc", "acct", &s);
  EXPECT_EQ(s, kAuthFailed);
  SetUnlockFailsForTesting(false);
  ASSERT_EQ(Unlock(user_), kOk);
  EXPECT_EQ(Read(user_, "svc", "acct"), "x");

  // Sets the flag directly, without going through Lock.
  SetStoreLockedForTesting(1, true);
  Read(system_, "svc", "acct", &s);
  EXPECT_EQ(s, kAuthFailed);
}

TEST_F(KeychainTest, UnlockNeedsAReadableKey) {
  // Unlock must report the missing key instead of making a new one, which could not decrypt items
  // saved under the old key.
  ASSERT_EQ(unlink((user_.folder + "/login.key").c_str()), 0);
  EXPECT_EQ(Unlock(user_), kUserCanceled);
}

}  // namespace
}  // namespace platform::keychain
