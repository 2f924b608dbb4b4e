/*
 * Runs the helper command runner against a scripted helper, a temporary keychain and a recorded
 * log. Each test has a runner of its own and judges it by what comes out: the returned status, the
 * arguments and request text the helper recorded, the files left in the request folder and the
 * log. Hand-overs return before the helper is done, so their records must be waited for, while a
 * keychain command has its answer when it returns. The time scale, the OSUtils double and the
 * storage manager maker belong to the process, not to the fixture, so a changed one has to be put
 * back.
 */
#include "signin/transport/kvlu_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/timing.h"
#include "signin/foundation/encoding_utils.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/testing/signin_recording_log_target.h"
#include "signin/transport/device_identifier.h"
#include "signin/transport/in_memory_storage.h"
#include "signin/transport/principal_store.h"
#include "signin/transport/storage_manager.h"
#include "signin/transport/testing/kvlu_test_support.h"
#include "signin/transport/testing/storage_test_support.h"

namespace talvo::kvl::internal {
namespace {

// The runner passes this on unchanged, so the helper must see "--caller=TestApp1.0" as its first
// argument.
constexpr char kCaller[] = "TestApp1.0";

// Fixes the UUID of the next request files; the other answers stay plain.
class FixedUuid : public OSUtils::Double {
 public:
  explicit FixedUuid(std::string uuid) : uuid_(std::move(uuid)) {}
  int32_t GetMachineName(std::string& text) override {
    text = "test-machine";
    return 0;
  }
  int32_t GetOsUserIdHash(std::string& text) override {
    text = std::string(64, 'a');
    return 0;
  }
  int32_t ReadSyncAuthPreference(bool& flag) override {
    flag = false;
    return 1;
  }
  int32_t DetectVirtualEnvironment(bool& flag) override {
    flag = false;
    return 0;
  }
  // Gives the same text on every call, so each request of a test aims at one file name that the
  // test knows beforehand.
  int32_t CreateUuid(std::string& text) override {
    text = uuid_;
    return 0;
  }

 private:
  std::string uuid_;
};

// The order of the members counts: helper_ is built from folders of keychain_, so keychain_ must
// be declared before it and, as members are destroyed in reverse, outlives it.
class KvluCommandsTest : public ::testing::Test {
 protected:
  KvluCommandsTest() { KvlLibContext::DetachInstance(); }
  ~KvluCommandsTest() override {
    // This also runs when a failed ASSERT has left the test body early, so a double set by one
    // test does not reach the next one.
    OSUtils::SetDoubleForTesting(nullptr);
    KvlLibContext::DetachInstance();
  }

  // Finds `text` anywhere within a message, so a test names only the telling part of a log line.
  bool Logged(const std::string& text) const {
    auto records = log_->Records();
    return std::any_of(records.begin(), records.end(),
                       [&](const auto& r) { return r.message.find(text) != std::string::npos; });
  }
  // Turns the recorded JSON array into a vector, so that a whole command line is compared at once,
  // its order and length included. The program's own name is not in the record.
  std::vector<std::string> Argv(const Json::Value& record) const {
    std::vector<std::string> argv;
    for (const Json::Value& argument : record["argv"])
      argv.push_back(argument.asString());
    return argv;
  }
  // ASSERT_EQ needs a function that returns void, hence a helper without a result. A failure marks
  // the test as failed but leaves only this function, not the test that called it.
  void Preset(const std::string& resource, const std::string& key, const std::string& data) {
    ASSERT_EQ(commands_->KVLUSaveToStorage(resource, key, data), 0);
  }

  testing::ScopedLogRecording log_;
  testing::ScopedKeychain keychain_;
  testing::ScopedKvluHelper helper_{keychain_.temp() / "root", keychain_.temp().path()};
  // Made directly and not through GetInstance, so a test starts with no helper path kept and no
  // hand-over files remembered from another test.
  std::shared_ptr<KvluCommands> commands_ = std::make_shared<KvluCommands>(kCaller);
};

// Every mode's request as the helper reads it, its command line, and one new
// file in the private temporary folder per request.
TEST_F(KvluCommandsTest, RequestsReachTheHelperAsWritten) {
  // The rows share one helper store, so their order counts: "save" puts in the item that "read"
  // asks for, and "delete" takes it out again before the check after the loop.
  const struct {
    const char* name;
    std::function<int32_t(KvluCommands&)> run;
    const char* flag;
    bool handOver;
    // The expected text shows the escaping: in element text tinyxml2 replaces <, > and & but
    // leaves quotes as they are, so a<b is expected as a&lt;b while "w' stays.
    std::string xml;
  } cases[] = {
      {"proxy credentials",
       [](KvluCommands& c) { return c.SetProxyCredentials("corp\\jo", "p<a&ss>\"w'"); },
       "--proxycredentials", true,
       "<KVLUInfo>\n    <mode>proxycredentials</mode>\n    <source>kvl</source>\n"
       "    <proxyusername>corp\\jo</proxyusername>\n"
       "    <proxypassword>p&lt;a&amp;ss&gt;\"w'</proxypassword>\n</KVLUInfo>\n"},
      {"empty proxy credentials", [](KvluCommands& c) { return c.SetProxyCredentials("", ""); },
       "--proxycredentials", true,
       "<KVLUInfo>\n    <mode>proxycredentials</mode>\n    <source>kvl</source>\n"
       "    <proxyusername></proxyusername>\n    <proxypassword></proxypassword>\n"
       "</KVLUInfo>\n"},
      {"identity with its token answer",
       [](KvluCommands& c) {
         // A profile that is already filled goes to the helper as given; an empty one would make
         // UpdateIdentity ask the identity service first.
         std::string profile = R"({"access_token":"at&1"})";
         return c.UpdateIdentity("dt.1.x", "device-1", profile);
       },
       "--updateidentity", true,
       "<KVLUInfo>\n    <mode>updateidentity</mode>\n    <source>kvl</source>\n"
       "    <profileinfo>\n        <devicetoken>dt.1.x</devicetoken>\n"
       "        <deviceid>device-1</deviceid>\n"
       "        <userprofile>{\"access_token\":\"at&amp;1\"}</userprofile>\n"
       "    </profileinfo>\n</KVLUInfo>\n"},
      {"sign-out", [](KvluCommands& c) { return c.Signout("U1@TalvoID"); }, "--signout", true,
       "<KVLUInfo>\n    <mode>signout</mode>\n    <source>kvl</source>\n"
       "    <profileinfo>\n        <userguid>U1@TalvoID</userguid>\n    </profileinfo>\n"
       "</KVLUInfo>\n"},
      {"save", [](KvluCommands& c) { return c.KVLUSaveToStorage("Talvo Proxy", "user", "a<b"); },
       "--savetostorage", false,
       "<KVLUInfo>\n    <mode>savetostorage</mode>\n    <source>kvl</source>\n"
       "    <resourcename>Talvo Proxy</resourcename>\n    <key>user</key>\n"
       "    <data>a&lt;b</data>\n</KVLUInfo>\n"},
      {"read",
       [](KvluCommands& c) {
         std::string data;
         return c.KVLUGetItemFromStorage("Talvo Proxy", "user", data);
       },
       "--getitemfromstorage", false,
       "<KVLUInfo>\n    <mode>getitemfromstorage</mode>\n    <source>kvl</source>\n"
       "    <resourcename>Talvo Proxy</resourcename>\n    <key>user</key>\n</KVLUInfo>\n"},
      {"delete", [](KvluCommands& c) { return c.KVLUDeleteItemFromStorage("Talvo Proxy", "user"); },
       "--deleteitemfromstorage", false,
       "<KVLUInfo>\n    <mode>deleteitemfromstorage</mode>\n    <source>kvl</source>\n"
       "    <resourcename>Talvo Proxy</resourcename>\n    <key>user</key>\n</KVLUInfo>\n"},
  };
  std::set<std::string> files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records pile up over the rows, so the row's own run is told by the count growing by exactly
    // one.
    const size_t before = helper_.Records().size();
    ASSERT_EQ(c.run(*commands_), 0);
    // A hand-over returns as soon as the helper is started, perhaps before the helper has recorded
    // anything, so the record is waited for.
    const auto records = helper_.WaitForRecords(before + 1);
    ASSERT_EQ(records.size(), before + 1);
    const Json::Value& record = records.back();
    const std::string file = record["request_file"].asString();
    EXPECT_EQ(record["request_text"].asString(), c.xml);
    EXPECT_EQ(Argv(record),
              (std::vector<std::string>{"--caller=TestApp1.0", c.flag, "--filepath=" + file}));
    // rfind from position 0 can match only at the start, which makes this a test for the folder as
    // a prefix.
    EXPECT_EQ(file.rfind(helper_.RequestFolder() + "/", 0), 0u) << file;
    files.insert(file);
  }
  // A set drops duplicates, so the sizes agree only when all seven requests had different paths.
  EXPECT_EQ(files.size(), std::size(cases));
  EXPECT_EQ(helper_.Store()["Talvo Proxy"].size(), 0u);  // saved, then deleted
}

TEST_F(KvluCommandsTest, HandOversCheckTheirArgumentsAndStartNothingOnRefusal) {
  std::string profile = "answer";
  EXPECT_EQ(commands_->Signout(""), 5);
  EXPECT_EQ(commands_->UpdateIdentity("", "device-1", profile), 5);
  EXPECT_EQ(commands_->UpdateIdentity("dt", "", profile), 5);
  EXPECT_TRUE(Logged("Signout called with invalid parameters"));
  EXPECT_TRUE(Logged("UpdateIdentity called with invalid parameters"));
  // The arguments are checked before a request file is written, so a refusal leaves nothing
  // behind.
  EXPECT_TRUE(helper_.RequestFiles().empty());
  // The next command's run is the only one.
  ASSERT_EQ(commands_->Signout("U1"), 0);
  const auto records = helper_.WaitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["request"]["mode"].asString(), "signout");

  // The identity hand-over keeps the device token as the in-memory principal.
  InMemoryStorage::GetInstance()->Reset();
  ASSERT_EQ(commands_->UpdateIdentity("dt.2", "device-2", profile), 0);
  // The caller's answer was not empty, so it is passed on and comes back untouched.
  EXPECT_EQ(profile, "answer");
  // The storage was reset just before, so both values can come only from this call.
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), "dt.2");
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetIdentifierForQISInteraction(), "device-2");
  // One record is the sign-out's and one the identity's; the three refused calls added none.
  EXPECT_EQ(helper_.WaitForRecords(2).size(), 2u);
}

// The status comes from the helper's output only when that begins with a
// number and the helper ended on its own; its exit code is not read.
TEST_F(KvluCommandsTest, KeychainAnswersAndFailedHelpers) {
  // A status the helper did give is passed on even when it is a failure, as the 7 of
  // "no_separator" shows. Without a status the command picks its own: 3 for the read, 1 for the
  // save and the delete.
  const struct {
    const char* fault;
    int32_t read;   // the read's status
    bool readData;  // the read gives the stored "jo" (else its data stays as it was)
    int32_t write;  // the save's and the delete's status
  } cases[] = {
      {"", 0, true, 0},
      {"exit_code_1", 0, true, 0},
      {"stderr", 0, true, 0},
      {"no_separator", 7, false, 7},
      {"leading_newline", 0, false, 0},
      {"silent", 3, false, 1},
      {"non_numeric", 3, false, 1},
      {"abort", 3, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // The fault of the row before must go first. After "silent", for example, a save gives 1 and
    // the ASSERT in Preset would fail.
    helper_.SetScenario({});
    Preset("Talvo Proxy", "user", "jo");
    helper_.SetScenario({.fault = c.fault});
    // A value the helper never stores, so data that was left alone can be told from data that was
    // read.
    std::string data = "old";
    EXPECT_EQ(commands_->KVLUGetItemFromStorage("Talvo Proxy", "user", data), c.read);
    // Status 0 alone does not mean that data arrived: "leading_newline" gives 0 and still leaves
    // "old".
    EXPECT_EQ(data, c.readData ? "jo" : "old");
    EXPECT_EQ(commands_->KVLUSaveToStorage("Talvo Proxy", "user", "jo"), c.write);
    EXPECT_EQ(commands_->KVLUDeleteItemFromStorage("Talvo Proxy", "user"), c.write);
  }
  EXPECT_TRUE(Logged("CreateNewProcess: Error from process: helper complains"));
  EXPECT_TRUE(Logged("LaunchKVLU the helper's answer holds no status"));
  // Signal 6 is SIGABRT, which the "abort" row brings about.
  EXPECT_TRUE(Logged("LaunchKVLU the helper ended by signal 6"));
  // Every keychain request file is gone once its helper has ended.
  EXPECT_TRUE(helper_.RequestFiles().empty());
}

TEST_F(KvluCommandsTest, AHelperThatDoesNotAnswerIsKilledAtTheLimit) {
  // With keepRequest the helper leaves the request file where it is, so the empty folder at the
  // end is the runner's own doing.
  helper_.SetScenario({.fault = "sleep", .keepRequest = true});
  platform::Timing::SetScaleForTesting(0.01);  // 30 s last 0.3 s
  std::string data = "old";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(commands_->KVLUGetItemFromStorage("Talvo Proxy", "user", data), 3);
  // Only a lower bound is checked, so a slow machine cannot fail the test. Real() must be asked
  // while the scale is still 0.01; at scale 1 it would demand the full 30 s.
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            platform::Timing::Real(std::chrono::seconds(30)));
  EXPECT_EQ(commands_->KVLUSaveToStorage("Talvo Proxy", "user", "x"), 1);
  platform::Timing::SetScaleForTesting(1);
  EXPECT_EQ(data, "old");
  EXPECT_TRUE(Logged("LaunchKVLU the helper gave no answer in time and was stopped"));
  EXPECT_TRUE(helper_.RequestFiles().empty());
}

TEST_F(KvluCommandsTest, WithTheRoutingMarkerThePrincipalLivesWithTheHelper) {
  // The manager encrypts the device id under an identifier of this device. Without one, encryption
  // fails, the record is stored without the id, and "device-1" could not come back below.
  testsupport::WriteFile(keychain_.temp() / "root/etc/machine-id",
                         "4f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e\n");
  ResetDeviceIdentifiers();
  // The maker hands out a new manager each time and ignores its flag; the pointer brings the
  // deleter that frees the manager.
  InstallStorageManagerMaker([](bool) {
    return StorageManagerPtr(new StorageManager(5), [](StorageManager* m) { delete m; });
  });
  InstallKvluStorageCommands(commands_);
  // The saved record holds the token but no user id of its own. The "U1" expected below therefore
  // has to come from parsing this payload again.
  const std::string payload = R"({"id":"tok","user_id":"U1","device_id":"dev"})";
  const std::string token = "eyJhbGciOiJub25lIn0." +
                            Base64UrlEncode(reinterpret_cast<const unsigned char*>(payload.data()),
                                            payload.size(), false) +
                            ".sig";
  // Made only after the maker is installed, because the manager asks for its storage managers
  // while it is being built.
  auto manager = CreateUserPrincipalManager();

  // The marker is switched while the same manager stays in use, so the route has to be chosen at
  // each storage call and not when the manager is made.
  keychain_.Route(true);
  ASSERT_EQ(manager->SaveUserPrincipal(token, "device-1"), 0);
  const std::string stored = helper_.Store()["Talvo User Info"]["User DT"].asString();
  EXPECT_NE(stored.find(token), std::string::npos) << stored;
  // Starts at a value that is not success, so the 0 checked next must have been set by the call.
  PrincipalMgrOperationStatus status = -1;
  auto principal = manager->GetUserPrincipal(status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(principal->GetUserId(), "U1");
  EXPECT_EQ(principal->GetIdentifierForQISInteraction(), "device-1");
  ASSERT_EQ(manager->RemoveUserPrincipal(), 0);
  EXPECT_FALSE(helper_.Store()["Talvo User Info"].isMember("User DT"));
  // The removal reads the record before it deletes it, to learn the user id. No hand-over is among
  // the runs, so saving and removing started neither an identity update nor a sign-out here.
  const size_t helperRuns = helper_.Records().size();
  EXPECT_EQ(helperRuns, 4u);  // save, read; read and delete of the removal

  keychain_.Route(false);
  ASSERT_EQ(manager->SaveUserPrincipal(token, "device-1"), 0);
  EXPECT_EQ(manager->GetUserPrincipal(status)->GetUserId(), "U1");
  // An unchanged count shows that the save and the read without the marker went past the helper.
  EXPECT_EQ(helper_.Records().size(), helperRuns);
  std::string text;
  EXPECT_EQ(StorageManager(5).GetUserProfile(text), 0);  // in the keychain store
  InstallStorageManagerMaker(nullptr);
  ResetDeviceIdentifiers();
}

// A request file is new, only ours to read, and gone when nobody needs it.
TEST_F(KvluCommandsTest, RequestFilesArePrivateAndDoNotPileUp) {
  // The helper must leave the files in place, or there would be nothing to inspect.
  helper_.SetScenario({.keepRequest = true});
  ASSERT_EQ(commands_->SetProxyCredentials("jo", "secret"), 0);
  ASSERT_EQ(commands_->Signout("U1"), 0);
  auto records = helper_.WaitForRecords(2);
  ASSERT_EQ(records.size(), 2u);
  for (const Json::Value& record : records) {
    const auto facts = testsupport::Inspect(record["request_file"].asString());
    EXPECT_TRUE(facts.exists);
    EXPECT_EQ(facts.mode, 0600);
    EXPECT_EQ(facts.uid, geteuid());
  }
  EXPECT_EQ(testsupport::Inspect(helper_.RequestFolder()).mode, 0700);
  // Young hand-over files stay for the helper.
  ASSERT_EQ(commands_->SetProxyCredentials("jo", "secret"), 0);
  records = helper_.WaitForRecords(3);
  // Two files from before and this one: none is ten minutes old, so writing the third removed
  // nothing.
  EXPECT_EQ(helper_.RequestFiles().size(), 3u);

  // Ten minutes on, the next request takes the old ones away.
  platform::Timing::SetScaleForTesting(0.001);
  // At this scale ten minutes last 0.6 s. The age limit shrinks by the same factor, so the three
  // files written before the sleep are past it afterwards.
  platform::Timing::Sleep(std::chrono::minutes(10));
  // Old files are removed before the new one is made, so this request clears three and leaves its
  // own.
  ASSERT_EQ(commands_->Signout("U1"), 0);
  records = helper_.WaitForRecords(4);
  platform::Timing::SetScaleForTesting(1);
  ASSERT_EQ(records.size(), 4u);
  const std::string newest = records.back()["request_file"].asString();
  // RequestFiles gives bare names, so the recorded path is cut after its last slash.
  EXPECT_EQ(helper_.RequestFiles(), std::vector<std::string>{newest.substr(newest.rfind('/') + 1)});
}

TEST_F(KvluCommandsTest, ANameThatAlreadyStandsIsNeitherTruncatedNorFollowed) {
  const std::string uuid = "0b6a7c1e-5f0d-4e55-9a3b-2f4c8d9e1a77";
  FixedUuid fixed(uuid);
  OSUtils::SetDoubleForTesting(&fixed);
  const std::string name = helper_.RequestFolder() + "/" + uuid;
  const std::string target = keychain_.temp() / "target";

  // A file already stands at the path the next request will choose, so creating it with O_EXCL has
  // to fail.
  testsupport::WriteFile(name, "someone's file");
  // The same failure has two statuses: 4 from a keychain command, 503 from a hand-over.
  EXPECT_EQ(commands_->KVLUSaveToStorage("Talvo Proxy", "user", "x"), 4);
  EXPECT_EQ(commands_->SetProxyCredentials("jo", "secret"), 503);
  EXPECT_EQ(testsupport::ReadFile(name), "someone's file");

  unlink(name.c_str());
  // The link points to a file that does not exist. An open that followed it would create the
  // target, which is why the target must still be missing afterwards.
  ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
  std::string data = "old";
  EXPECT_EQ(commands_->KVLUGetItemFromStorage("Talvo Proxy", "user", data), 4);
  EXPECT_EQ(commands_->Signout("U1"), 503);
  EXPECT_FALSE(testsupport::Inspect(target).exists);
  // The link itself stays too: a failed open returns without removing the path, as the name
  // belongs to someone else.
  EXPECT_TRUE(testsupport::Inspect(name).is_link);
  EXPECT_EQ(data, "old");

  EXPECT_TRUE(Logged("WriteXMLDataToFile unable to create file for processing"));
  EXPECT_TRUE(Logged("KVLUSaveToStorage unable to create XML for processing"));
  EXPECT_TRUE(Logged("SetProxyCredentials unable to create XML for processing"));
  EXPECT_TRUE(helper_.Records().empty());
}

TEST_F(KvluCommandsTest, AHelperOthersCouldHaveReplacedIsNotStarted) {
  // 0775 lets the group write to the helper's folder, so someone other than root and this user
  // could have put the program there.
  chmod(helper_.Folder().c_str(), 0775);
  std::string data = "old";
  EXPECT_EQ(commands_->KVLUGetItemFromStorage("Talvo Proxy", "user", data), 4);
  EXPECT_EQ(commands_->Signout("U1"), 503);
  EXPECT_TRUE(
      Logged("LaunchKVLU not starting the helper: " + helper_.Folder() + " is writable by others"));
  EXPECT_TRUE(helper_.Records().empty());
  EXPECT_TRUE(helper_.RequestFiles().empty());  // nothing left for a helper that never ran
}

TEST_F(KvluCommandsTest, AMissingHelperIsLookedForAgainByTheNextCommand) {
  helper_.Uninstall();
  std::string data = "old";
  std::string profile = "answer";
  EXPECT_EQ(commands_->KVLUGetItemFromStorage("Talvo Proxy", "user", data), 4);
  EXPECT_EQ(commands_->KVLUSaveToStorage("Talvo Proxy", "user", "x"), 4);
  EXPECT_EQ(commands_->KVLUDeleteItemFromStorage("Talvo Proxy", "user"), 4);
  EXPECT_EQ(commands_->SetProxyCredentials("jo", "secret"), 503);
  EXPECT_EQ(commands_->Signout("U1"), 503);
  // Clears the principal of earlier calls, so "dt.3" can come only from the update that fails with
  // 503.
  InMemoryStorage::GetInstance()->Reset();
  EXPECT_EQ(commands_->UpdateIdentity("dt.3", "device-3", profile), 503);
  // The sign-in goes on without a helper.
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), "dt.3");
  EXPECT_TRUE(Logged("FetchKvluPath unable to get talvo licensing helper path"));
  EXPECT_TRUE(Logged("LaunchKVLU Unable to get KVLU Path"));
  EXPECT_TRUE(helper_.RequestFiles().empty());

  // The same runner now succeeds, so the failed searches were not kept as its answer.
  helper_.Install();
  EXPECT_EQ(commands_->KVLUSaveToStorage("Talvo Proxy", "user", "x"), 0);
  EXPECT_EQ(commands_->KVLUGetItemFromStorage("Talvo Proxy", "user", data), 0);
  EXPECT_EQ(data, "x");
}

}  // namespace
}  // namespace talvo::kvl::internal
