/*
 * Runs DataStorage against the keychain set up by ScopedKeychain and checks statuses, stored
 * items, log lines and recorded events. Tests call the public scope methods, then look behind them
 * with direct kc calls on DefaultStore 0 (user) or 1 (device). Failures and delays are scripted by
 * operation name ("Find", "Modify", "Create", "Delete") and must be set after the setup save and
 * just before the call meant to meet them. Expected statuses are written as bare numbers matching
 * the kStorage constants, such as 5 for an invalid parameter, 8 for not found and 9 for access
 * denied.
 */
#include "signin/transport/data_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/testing/signin_recording_log_target.h"
#include "signin/transport/testing/storage_test_support.h"

namespace talvo::kvl::internal {
namespace {

namespace kc = platform::keychain;
using std::chrono::milliseconds;

// The constructor body runs after the members are built, so log_ is already in place when the old
// context is dropped and the next logger is made.
class DataStorageTest : public ::testing::Test {
 protected:
  // A fresh context makes a fresh logger, which takes this test's recording.
  DataStorageTest() { KvlLibContext::DetachInstance(); }
  // A destructor body runs before the members are destroyed, so the context is detached while log_
  // still exists.
  ~DataStorageTest() override { KvlLibContext::DetachInstance(); }
  // Counts records that contain the text anywhere, so a short text can match several kinds of
  // line. The count covers the whole test so far, which is why later expectations in one test are
  // running totals.
  int Lines(const std::string& text) {
    auto records = log_->Records();
    return static_cast<int>(std::count_if(records.begin(), records.end(), [&](const auto& r) {
      return r.message.find(text) != std::string::npos;
    }));
  }
  // Unlike Lines, this needs the whole event string to match. The mutex is held while counting
  // because the event list is shared with the keychain.
  int Events(const std::string& event) {
    std::lock_guard lock(keychain_.events->mutex);
    return static_cast<int>(
        std::count(keychain_.events->events.begin(), keychain_.events->events.end(), event));
  }

  // Members are destroyed in reverse order: storage_ first, then the keychain it talks to, then
  // the log that records both.
  testing::ScopedLogRecording log_;
  testing::ScopedKeychain keychain_;
  DataStorage storage_;
};

// Each limit is tried at its last accepted size and one past it, for example a resource name of
// 255 bytes (0) and 256 bytes (5).
TEST_F(DataStorageTest, ArgumentBounds) {
  const std::string r255(255, 'r'), k513(513, 'k');
  const StorageAttributes none;
  // All pairs are identical, so only their number can cause a refusal; repeated names are
  // accepted.
  StorageAttributes pairs64(64, {"n", "v"}), pairs65(65, {"n", "v"});
  // Name and value are both at 256 bytes and still pass, so the limit applies to each separately
  // and not to their sum of 512.
  StorageAttributes long256{{std::string(256, 'n'), std::string(256, 'v')}};
  StorageAttributes name257{{std::string(257, 'n'), "v"}}, value257{{"n", std::string(257, 'v')}};
  struct Case {
    std::string resource, key, data;
    const StorageAttributes* attributes;
    SecureStorageStatus want;
  } cases[] = {
      {r255, "key", "d", nullptr, 0},       {r255 + "r", "key", "d", nullptr, 5},
      {"", "key", "d", nullptr, 5},         {"res", k513, "d", nullptr, 0},
      {"res", k513 + "k", "d", nullptr, 5}, {"res", "", "d", nullptr, 5},
      {"res", "a1", "d", &pairs64, 0},      {"res", "a2", "d", &pairs65, 5},
      {"res", "a3", "d", &long256, 0},      {"res", "a4", "d", &name257, 5},
      {"res", "a5", "d", &value257, 5},     {"res", "a6", "d", &none, 0},
  };
  // The rows share one store, and the item saved by the first row is the one read back below.
  for (const Case& c : cases)
    EXPECT_EQ(storage_.SaveToUserStorage(c.resource, c.key, c.data, c.attributes), c.want)
        << c.resource.size() << "/" << c.key.size() << " " << c.key;
  std::string out;
  EXPECT_EQ(storage_.GetFromUserStorage(r255, "key", out, nullptr), 0);
  EXPECT_EQ(storage_.GetFromUserStorage(r255 + "r", "key", out, nullptr), 5);
  EXPECT_EQ(storage_.DeleteFromUserStorage("res", k513 + "k"), 5);
  EXPECT_EQ(Lines("ValidateAttributes failed: attributes count limit exceeded."), 1);
  // One line comes from the 257-byte name and one from the 257-byte value.
  EXPECT_EQ(Lines("ValidateAttributes failed: attributes size limit exceeded."), 2);
}

TEST_F(DataStorageTest, EmptyDataIsRefusedBeforeTheKeychain) {
  EXPECT_EQ(storage_.SaveToUserStorage("res", "key", "", nullptr), 5);
  EXPECT_EQ(Lines("ValidateKeychainDataLength failed: keychain data size not valid."), 1);
  EXPECT_EQ(Lines("SaveToStorage: Invalid Storage Param"), 1);
  // Asking the store directly shows that the refused save wrote no item, which the status alone
  // would not prove.
  kc::Store store;
  ASSERT_EQ(kc::DefaultStore(0, &store), kc::kOk);
  EXPECT_EQ(kc::FindGenericPassword(store, "res", "key", nullptr, nullptr), kc::kItemNotFound);
}

TEST_F(DataStorageTest, CompanionAttributesRoundTripUndecoded) {
  StorageAttributes attributes{{"name", "a=b"}, {"x y", "z"}};
  ASSERT_EQ(storage_.SaveToUserStorage("res", "key", "value", &attributes), 0);
  kc::Store store;
  ASSERT_EQ(kc::DefaultStore(0, &store), kc::kOk);
  std::string companion;
  ASSERT_EQ(kc::FindGenericPassword(store, "res", "key{|}ATTRIBUTES", &companion, nullptr),
            kc::kOk);
  // The "=" inside the value becomes "%3d" and the space in "x y" becomes "+", so a bare "=" or
  // "&" in the companion is a separator.
  EXPECT_EQ(companion, "name=a%3db&x+y=z");

  std::string data;
  // The list starts with a pair of its own to show that a read appends to the caller's list and
  // does not clear it.
  StorageAttributes read{{"kept", "first"}};
  ASSERT_EQ(storage_.GetFromUserStorage("res", "key", data, &read), 0);
  EXPECT_EQ(data, "value");
  // Pairs come back in their encoded form: what was saved as "a=b" is read as "a%3db". A caller
  // that needs the original text must decode it.
  EXPECT_EQ(read, (StorageAttributes{{"kept", "first"}, {"name", "a%3db"}, {"x+y", "z"}}));

  // A value without a companion reads as 0 and leaves the list alone.
  ASSERT_EQ(storage_.SaveToUserStorage("res", "plain", "v", nullptr), 0);
  StorageAttributes untouched{{"a", "b"}};
  EXPECT_EQ(storage_.GetFromUserStorage("res", "plain", data, &untouched), 0);
  EXPECT_EQ(untouched, (StorageAttributes{{"a", "b"}}));

  // An empty list is a companion with empty data.
  StorageAttributes empty;
  ASSERT_EQ(storage_.SaveToUserStorage("res", "empty", "v", &empty), 0);
  // Preset so that the empty result below must have been written by the lookup.
  companion = "unset";
  EXPECT_EQ(kc::FindGenericPassword(store, "res", "empty{|}ATTRIBUTES", &companion, nullptr),
            kc::kOk);
  EXPECT_EQ(companion, "");

  // Deleting a missing value still removes a stray companion.
  ASSERT_EQ(kc::DeleteItem(kc::ItemRef{store, "res", "key"}), kc::kOk);
  // The status is that of the value item, so it is 8 even though the companion was found and
  // removed.
  EXPECT_EQ(storage_.DeleteFromUserStorage("res", "key"), 8);
  EXPECT_EQ(kc::FindGenericPassword(store, "res", "key{|}ATTRIBUTES", nullptr, nullptr),
            kc::kItemNotFound);
}

TEST_F(DataStorageTest, LongKeyWithAListLeavesNothingBehind) {
  // The companion suffix "{|}ATTRIBUTES" is 13 bytes, so this key needs a companion key of 514,
  // one over the limit of 513. With a list, the longest usable key is therefore 500 bytes.
  const std::string key(501, 'k');
  StorageAttributes attributes{{"a", "b"}};
  EXPECT_EQ(storage_.SaveToUserStorage("res", key, "v", &attributes), 5);
  EXPECT_EQ(Lines("SaveToStorage: Invalid Storage Data"), 1);
  std::string data = "untouched";
  // The value must not outlive its failed companion, so the read finds nothing and leaves the
  // output string alone.
  EXPECT_EQ(storage_.GetFromUserStorage("res", key, data, nullptr), 8);
  EXPECT_EQ(data, "untouched");
  // The same key is accepted without a list, since no companion key is built.
  EXPECT_EQ(storage_.SaveToUserStorage("res", key, "v", nullptr), 0);
}

TEST_F(DataStorageTest, ReadingMissingOrEmptyItems) {
  std::string data = "before";
  EXPECT_EQ(storage_.GetFromUserStorage("res", "missing", data, nullptr), 8);
  EXPECT_EQ(data, "before");
  // A missing item is an ordinary answer and logs no error, but the raw status -25300 still
  // appears in the event checked next.
  EXPECT_EQ(Lines("MapOSErrorToSecureStorageError"), 0);
  EXPECT_EQ(Events("item missing 2 -25300"), 1);

  // The empty item has to be created directly in the store, because SaveToUserStorage refuses
  // empty data.
  kc::Store store;
  ASSERT_EQ(kc::DefaultStore(0, &store), kc::kOk);
  kc::Access access;
  ASSERT_EQ(kc::CreateAccess("x", std::nullopt, &access), kc::kOk);
  ASSERT_EQ(kc::CreateGenericPassword(store, "note", "res", "empty", "", access), kc::kOk);
  EXPECT_EQ(storage_.GetFromUserStorage("res", "empty", data, nullptr), 0);
  // Reading an empty item succeeds without assigning the output, so a caller that reuses a string
  // keeps its old content despite status 0.
  EXPECT_EQ(data, "before");
}

TEST_F(DataStorageTest, NewItemsAreOpenToAnyApplication) {
  // The item must be new for this check: an update would keep whatever access the item already
  // had.
  ASSERT_EQ(storage_.SaveToDeviceStorage("res", "key", "v", nullptr), 0);
  kc::Store store;
  ASSERT_EQ(kc::DefaultStore(1, &store), kc::kOk);
  kc::Access access;
  ASSERT_EQ(kc::CopyItemAccess(kc::ItemRef{store, "res", "key"}, &access), kc::kOk);
  EXPECT_EQ(access.descriptor, "Talvo Licensing Information");
  // Without this, an empty entry list would let the loop below pass without checking anything.
  ASSERT_FALSE(access.entries.empty());
  for (const auto& entry : access.entries) {
    // The open state is an absent application list; a list that is present but empty would fail
    // here.
    EXPECT_FALSE(entry.applications.has_value());
    EXPECT_EQ(entry.promptSelector, 0x40);
  }
  EXPECT_EQ(Lines("SaveToStorageImpl: New note created"), 1);
}

TEST_F(DataStorageTest, ScopesAreDifferentStores) {
  ASSERT_EQ(storage_.SaveToDeviceStorage("res", "key", "device", nullptr), 0);
  ASSERT_EQ(storage_.SaveToUserStorage("res", "key", "user", nullptr), 0);
  ASSERT_EQ(storage_.SaveToAppStorage("res", "key", "app", nullptr), 0);  // the user's store
  std::string data;
  ASSERT_EQ(storage_.GetFromDeviceStorage("res", "key", data, nullptr), 0);
  EXPECT_EQ(data, "device");
  ASSERT_EQ(storage_.GetFromVDIStorage("res", "key", data, nullptr), 0);
  // The app save replaced "user" under the same resource and key, and the VDI read sees it too.
  // These three kinds share one store, so their keys must not collide.
  EXPECT_EQ(data, "app");
  ASSERT_EQ(storage_.DeleteFromDeviceStorage("res", "key"), 0);
  EXPECT_EQ(storage_.GetFromDeviceStorage("res", "key", data, nullptr), 8);
  // Deleting the device item leaves the item of the same name in the user's store.
  EXPECT_EQ(storage_.GetFromUserStorage("res", "key", data, nullptr), 0);
}

TEST_F(DataStorageTest, QuickRefusalIsRetriedOncePerObject) {
  // Real time: a loaded machine must not make a 100 ms refusal look like a slow one.
  platform::Timing::SetScaleForTesting(1.0);
  ASSERT_EQ(storage_.SaveToUserStorage("res", "key", "v", nullptr), 0);
  kc::SetDelayForTesting("Find", milliseconds(100));
  kc::ForceNextStatusForTesting("Find", kc::kUserCanceled);
  std::string data;
  // The first Find is refused after 100 ms, under the half-second limit, so the store is unlocked
  // and the second Find returns the value.
  EXPECT_EQ(storage_.GetFromUserStorage("res", "key", data, nullptr), 0);
  EXPECT_EQ(data, "v");
  EXPECT_EQ(Lines("TryUnlockAgain Trying to unlock the keychain again"), 1);
  EXPECT_EQ(Lines("TryUnlockAgain Got keychain unlock status as 0"), 1);

  // The same object never retries again.
  kc::ForceNextStatusForTesting("Find", kc::kUserCanceled);
  // unlockRetried_ is still set from the first read, so this refusal is mapped to 9 at once,
  // however quick it was.
  EXPECT_EQ(storage_.GetFromUserStorage("res", "key", data, nullptr), 9);
  EXPECT_EQ(Lines("Trying to unlock the keychain again"), 1);
  // One refusal from each of the two reads; the successful second attempt does not count here.
  EXPECT_EQ(Events("item key 2 -128"), 2);

  // A fresh object retries once; a second refusal is final, with no third read.
  DataStorage fresh;
  // Only two refusals are scripted, so a third Find would succeed and return 0. The 9 and the
  // total of four events show that there is none.
  kc::ForceNextStatusForTesting("Find", kc::kUserCanceled, 2);
  EXPECT_EQ(fresh.GetFromUserStorage("res", "key", data, nullptr), 9);
  EXPECT_EQ(Events("item key 2 -128"), 4);
  EXPECT_EQ(Lines("Trying to unlock the keychain again"), 2);
}

TEST_F(DataStorageTest, SlowRefusalIsFinalAndFailedUnlockToo) {
  platform::Timing::SetScaleForTesting(0.01);
  ASSERT_EQ(storage_.SaveToUserStorage("res", "key", "v", nullptr), 0);
  // 600 ms is past the half-second limit, so the refusal is treated as final and not as one worth
  // an unlock.
  kc::SetDelayForTesting("Find", milliseconds(600));
  kc::ForceNextStatusForTesting("Find", kc::kUserCanceled);
  std::string data;
  EXPECT_EQ(storage_.GetFromUserStorage("res", "key", data, nullptr), 9);
  EXPECT_EQ(Lines("Trying to unlock"), 0);
  EXPECT_EQ(Lines("not unlocking the keychain again"), 1);

  // A quick refusal now: in real time, so a loaded machine cannot stretch the read past the
  // threshold (500 ms, a hundredth of it at the scale above).
  platform::Timing::SetScaleForTesting(1.0);
  kc::SetDelayForTesting("Find", milliseconds(0));
  kc::SetUnlockFailsForTesting(true);
  kc::ForceNextStatusForTesting("Find", kc::kUserCanceled);
  // The slow refusal above did not use up the object's single retry, so the same storage_ still
  // gets as far as the unlock. When that fails, the read ends with 9.
  EXPECT_EQ(storage_.GetFromUserStorage("res", "key", data, nullptr), 9);
  EXPECT_EQ(Lines("TryUnlockAgain Keychain unlock failed with status -128"), 1);
  EXPECT_EQ(Events("scope 6 -128"), 1);
}

TEST_F(DataStorageTest, DuplicateOnUpdateDeletesAndRewrites) {
  ASSERT_EQ(storage_.SaveToUserStorage("res", "key", "old", nullptr), 0);
  // The item exists, so the save goes through Modify; the forced duplicate sends it to delete and
  // create instead.
  kc::ForceNextStatusForTesting("Modify", kc::kDuplicateItem);
  EXPECT_EQ(storage_.SaveToUserStorage("res", "key", "new", nullptr), 0);
  std::string data;
  ASSERT_EQ(storage_.GetFromUserStorage("res", "key", data, nullptr), 0);
  EXPECT_EQ(data, "new");
  EXPECT_EQ(Lines("SaveToStorageImpl Got error -25299, trying delete and write."), 1);

  kc::ForceNextStatusForTesting("Modify", kc::kDuplicateItem);
  // With Create refused as well, the rewrite is not repeated, and -25299 maps to the general error
  // 1.
  kc::ForceNextStatusForTesting("Create", kc::kDuplicateItem);
  EXPECT_EQ(storage_.SaveToUserStorage("res", "key", "newer", nullptr), 1);
  EXPECT_EQ(Lines("Failed in writing to storage with return val: -25299"), 1);
}

TEST_F(DataStorageTest, FailedDeleteStopsTheRewrite) {
  ASSERT_EQ(storage_.SaveToUserStorage("res", "key", "old", nullptr), 0);
  kc::ForceNextStatusForTesting("Modify", kc::kDuplicateItem);
  kc::ForceNextStatusForTesting("Delete", kc::kPermissionDenied);
  EXPECT_EQ(storage_.SaveToUserStorage("res", "key", "new", nullptr), 1);
  // A failed rewrite also returns 1, so this line is what shows that the save stopped at the
  // delete.
  EXPECT_EQ(Lines("SaveToStorageImpl Failed to delete data to try delete and write."), 1);
}

TEST_F(DataStorageTest, StatusMap) {
  struct Row {
    int64_t platform;
    SecureStorageStatus want;
    // Null means that the status must map without logging, as for 0 and -25300. Otherwise it is
    // the start of the message, with or without the number.
    const char* line;
  } rows[] = {
      {0, 0, nullptr},
      {-50, 5, "Error invalid parameter in data storage, error returned : -50"},
      {-67767, 5, "Error invalid parameter"},
      {-108, 6, "Error insufficient memory in data storage, error returned : -108"},
      {-67735, 6, "Error insufficient memory"},
      {-61, 9, "Error access denied in data storage, error returned : -61"},
      {-128, 9, "Error access denied"},
      {-25293, 9, "Error access denied"},
      {-67594, 2, "Error data conversion in data storage"},
      {-25316, 3, "Error data retrieval in data storage"},
      {-25301, 7, "Error insufficient storage in data storage, error returned : -25301"},
      {-25303, 8, "Error data not found in data storage"},
      {-25300, 8, nullptr},
      {-25299, 1, "Error occurred in data storage, error returned : -25299"},
      {12345, 1, "Error occurred in data storage, error returned : 12345"},
  };
  for (const Row& row : rows) {
    const size_t before = log_->Records().size();
    EXPECT_EQ(DataStorage::MapOSErrorToSecureStorageError(row.platform), row.want) << row.platform;
    auto records = log_->Records();
    // The log keeps growing across rows, so the earlier records are dropped to leave those of this
    // row.
    records.erase(records.begin(), records.begin() + static_cast<ptrdiff_t>(before));
    if (row.line == nullptr) {
      EXPECT_TRUE(records.empty()) << row.platform;
    } else {
      // Must stop the test on a mismatch, because records[0] is read next.
      ASSERT_EQ(records.size(), 1u) << row.platform;
      EXPECT_EQ(records[0].level, 50);  // error
      EXPECT_NE(records[0].message.find(std::string("MapOSErrorToSecureStorageError: ") + row.line),
                std::string::npos)
          << records[0].message;
    }
  }
}

TEST_F(DataStorageTest, RoutedCallsGoToTheHelperUnchecked) {
  keychain_.Route(true);
  keychain_.kvlu->status = 3;
  keychain_.kvlu->answer = "helper data";
  StorageAttributes attributes{{"a", "b"}};
  // Empty data would give 5 from the argument checks; getting the helper's 3 shows that they are
  // skipped when routed.
  EXPECT_EQ(storage_.SaveToDeviceStorage("res", "key", "", &attributes), 3);
  std::string data;
  StorageAttributes read;
  EXPECT_EQ(storage_.GetFromVDIStorage("res", "key", data, &read), 3);
  // The helper's answer reaches the caller even though its status is not 0.
  EXPECT_EQ(data, "helper data");
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(storage_.DeleteFromAppStorage("res", "key"), 3);
  // The save entry ends at "=" because the data was empty. Neither the scope nor the attributes
  // appear in the recorded calls.
  EXPECT_EQ(keychain_.kvlu->calls,
            (std::vector<std::string>{"save res/key=", "get res/key", "delete res/key"}));
  EXPECT_EQ(Lines("SaveToDeviceStorage: Routed to KVLU"), 1);
  EXPECT_EQ(Lines("GetFromVDIStorage: Routed to KVLU"), 1);

  // With the marker present but no helper installed, a save reports 4 and does not fall back to
  // the keychain.
  InstallKvluStorageCommands(nullptr);
  EXPECT_EQ(storage_.SaveToUserStorage("res", "key", "v", nullptr), 4);
  keychain_.Route(false);
  // The same object now reaches the keychain again, so the route is not fixed when the object is
  // created.
  EXPECT_EQ(storage_.SaveToUserStorage("res", "key", "v", nullptr), 0);
}

}  // namespace
}  // namespace talvo::kvl::internal
