/*
 * Checks the platform layer's observable contract: results of 0 or 1, the exact texts written, and
 * that an output argument keeps its old value when a call fails. Host facts are staged rather than
 * read from the real machine: a temporary folder serves as the system root, a scoped account as
 * the console user, and environment variables point at scratch folders. Such overrides are
 * process-wide, so tests put them back before the next one runs. The child-process tests start a
 * small double that writes the texts it is given. Several expectations hold only when the tests
 * run as root, such as the effective user id 0 and the chown to a stranger.
 */
#include "signin/foundation/signin_os_utils.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_root.h"
#include "platform/machine_names.h"
#include "platform/os_version.h"
#include "platform/thread_name.h"
#include "platform/timing.h"
#include "platform/web_engine.h"
#include "signin/foundation/encoding_utils.h"
#include "signin/foundation/testing/signin_recording_log_target.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/test_support.h"

namespace talvo::kvl::internal {
namespace {

using testsupport::Inspect;
using testsupport::NobodyWithHome;
using testsupport::ScopedConsoleUser;
using testsupport::TempDir;
using testsupport::WriteFile;

// Shape of a hex SHA-256. The fallback tests match against it because they pin no literal fallback
// value.
const std::regex kHash("^[0-9a-f]{64}$");

// Computes expected digests straight from the hashing helper, so a test can spell out exactly
// which text OSUtils has to have hashed.
std::string Sha256(const std::string& text) {
  std::string digest;
  GetHashOfString(kHashSha256, text, digest);
  return digest;
}

// Runs in a thread of its own so that the renaming never touches the test runner's thread.
TEST(OSUtilsTest, ThreadNamesAreSetAndRestored) {
  std::thread([] {
    platform::SetCurrentThreadName("first-name-of-this-thread");
    const std::string previous = OSUtils::SetThreadName("Worker");
    EXPECT_EQ(previous, "first-name-of-this-thread");
    const std::string named = platform::CurrentThreadName();
    EXPECT_TRUE(std::regex_match(named, std::regex("^com\\.talvo\\.kvl-Worker-0x[0-9a-f]+$")))
        << named;
    // The kernel keeps 15 bytes and a terminator, so it holds only "com.talvo.kvl-W" here. The
    // full name therefore has to be remembered outside the kernel, which the next call proves by
    // returning `named` uncut.
    char kernel[16] = {};
    pthread_getname_np(pthread_self(), kernel, sizeof kernel);
    EXPECT_EQ(std::string(kernel), named.substr(0, 15));

    EXPECT_EQ(OSUtils::SetThreadName(""), named);
    EXPECT_TRUE(std::regex_match(platform::CurrentThreadName(),
                                 std::regex("^com\\.talvo\\.kvl-0x[0-9a-f]+$")));
    // Restoring takes the name as it stands: had it gone through SetThreadName, the prefix and
    // handle would have been added to it.
    OSUtils::RestoreThreadName(previous);
    EXPECT_EQ(platform::CurrentThreadName(), "first-name-of-this-thread");
  }).join();
}

// Points the host layer at an empty folder, so the real machine's identifier and name can't leak
// into the results. A test that needs one writes the file under `root_` first. The root is reset
// in TearDown, before the members, and with them the folder, are destroyed.
class IdentifierTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetRootForTesting(root_.path()); }
  void TearDown() override { platform::SetRootForTesting(""); }

  TempDir root_;
  TempDir home_;
};

TEST_F(IdentifierTest, FallbacksStandInWithoutMachineIdOrConsoleUser) {
  std::string serial, user;
  {
    ScopedConsoleUser none(std::nullopt);
    EXPECT_EQ(OSUtils::GetHashedSerialNumber(serial), 0);
    EXPECT_EQ(OSUtils::GetOsUserIdHash(user), 0);
  }
  EXPECT_TRUE(std::regex_match(serial, kHash));
  EXPECT_TRUE(std::regex_match(user, kHash));
  // The two fallbacks must differ, or a missing console user would look like a missing machine
  // identifier.
  EXPECT_NE(serial, user);

  // A console user without a machine id hashes its name with the serial
  // fallback.
  ScopedConsoleUser nobody(NobodyWithHome(home_.path()));
  // `serial` still holds the fallback from the block above. The user hash is taken over the name
  // directly followed by those 64 hex digits, with no separator.
  std::string again, hashed;
  EXPECT_EQ(OSUtils::GetHashedSerialNumber(again), 0);
  EXPECT_EQ(again, serial);
  EXPECT_EQ(OSUtils::GetOsUserIdHash(hashed), 0);
  EXPECT_EQ(hashed, Sha256("vandry-test-nobody" + serial));
}

// The serial hash depends on the machine alone, the user hash on both. The two accounts share a
// home folder, so the home can't be what tells their hashes apart.
TEST_F(IdentifierTest, OneSerialHashWhoeverAsks) {
  WriteFile(root_ / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  std::string serialA, serialB, userA, userB;
  {
    ScopedConsoleUser nobody(NobodyWithHome(home_.path()));
    OSUtils::GetHashedSerialNumber(serialA);
    OSUtils::GetOsUserIdHash(userA);
  }
  {
    ScopedConsoleUser other(platform::UserAccount{4321, 4321, "someone-else", home_.path()});
    OSUtils::GetHashedSerialNumber(serialB);
    OSUtils::GetOsUserIdHash(userB);
  }
  // The file ends in a line feed but the expected input doesn't: the identifier is trimmed before
  // hashing.
  EXPECT_EQ(serialA, Sha256("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(serialA, serialB);
  EXPECT_EQ(userA, Sha256("vandry-test-nobody" + serialA));
  EXPECT_EQ(userB, Sha256("someone-else" + serialA));
}

TEST_F(IdentifierTest, MachineNameAndVersion) {
  // The enclosing double quotes belong to the file's syntax and are dropped, while the apostrophe
  // inside them is kept.
  WriteFile(root_ / "etc/machine-info", "PRETTY_HOSTNAME=\"Kim's desk\"\n");
  std::string name;
  EXPECT_EQ(OSUtils::GetMachineName(name), 0);
  EXPECT_EQ(name, "Kim's desk");

  platform::SetOperatingSystemVersionForTesting(platform::OsVersion{12, 4, 1});
  std::string version = "untouched";
  EXPECT_EQ(OSUtils::GetOsVersion(version), 0);
  EXPECT_EQ(version, "12.4.1");
  // An empty optional is itself an override, meaning that the version can't be found. That is why
  // the separate clearing call below is needed to get back to the real version.
  platform::SetOperatingSystemVersionForTesting(std::nullopt);
  version = "untouched";
  EXPECT_EQ(OSUtils::GetOsVersion(version), 1);
  EXPECT_EQ(version, "untouched");
  platform::ClearOperatingSystemVersionOverride();

  std::string platformName;
  EXPECT_EQ(OSUtils::GetPlatformName(platformName), 0);
  EXPECT_EQ(platformName, "MAC");
}

TEST(OSUtilsTest, EmbeddedBrowserVersionIsTheBuildsEngine) {
  std::string first, second;
  EXPECT_EQ(OSUtils::GetEmbeddedBrowserVersion(first), 0);
  OSUtils::GetEmbeddedBrowserVersion(second);
  // The expected text follows whatever engine the build has, so the test passes with or without
  // one.
  const auto engine = platform::WebEngineVersion();
  EXPECT_EQ(first, engine ? "WK-" + *engine : "WK-UNKNOWN");
  EXPECT_EQ(second, first);
}

TEST(OSUtilsTest, UuidsHaveTheirForm) {
  std::string a, b;
  ASSERT_EQ(OSUtils::CreateUuid(a), 0);
  ASSERT_EQ(OSUtils::CreateUuid(b), 0);
  // The fixed 4 marks a random (version 4) UUID, and the digit 8, 9, a or b carries the standard
  // variant bits.
  EXPECT_TRUE(std::regex_match(
      a, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
      << a;
  EXPECT_NE(a, b);
}

TEST(OSUtilsTest, Rc4RoundTripsAndRefusesUnusableKeys) {
  std::string out;
  // The cipher's published test vector.
  ASSERT_EQ(OSUtils::EncryptData("Plaintext", "Key", false, out), 0);
  // The output is raw bytes, so it's compared as Base64: 9 bytes give exactly 12 characters,
  // without padding.
  EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>(out.data()),
                         static_cast<int32_t>(out.size())),
            "u/MW6NlArwrT");  // bb f3 16 e8 d9 40 af 0a d3

  std::string data;
  // As 7 is odd, i * 7 modulo 256 runs through all byte values within 256 steps. The data thus
  // holds zero bytes, the very first among them, which would cut short anything treating it as a C
  // string.
  for (int i = 0; i < 1000; ++i)
    data.push_back(static_cast<char>(i * 7));
  // The shortest and longest accepted keys. The single zero byte shows that the key's length
  // counts, not its content up to a terminator.
  for (const std::string& key : {std::string(1, '\0'), std::string(256, 'k')}) {
    std::string sealed, opened;
    ASSERT_EQ(OSUtils::EncryptData(data, key, false, sealed), 0);
    EXPECT_NE(sealed, data);
    // Sealed with the flag false and opened with it true: the round trip works only because the
    // flag has no effect.
    ASSERT_EQ(OSUtils::DecryptData(sealed, key, true, opened), 0);
    EXPECT_EQ(opened, data);
  }
  // Just outside both limits, at 0 and 257 bytes. One `result` serves both calls, so neither may
  // write to it.
  for (const std::string& key : {std::string(), std::string(257, 'k')}) {
    std::string result = "untouched";
    EXPECT_EQ(OSUtils::EncryptData(data, key, false, result), 1);
    EXPECT_EQ(OSUtils::DecryptData(data, key, false, result), 1);
    EXPECT_EQ(result, "untouched");
  }
}

TEST(OSUtilsTest, SyncAuthPreferenceIsReadFromTheProcessUsersLibrary) {
  TempDir data;
  testsupport::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", data.path());
  const std::string file = data / "Preferences/com.talvo.KVLPrefs.plist";
  auto plist = [](const std::string& body) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
  };
  // The order matters: the first case needs the file to be absent, and each later one overwrites
  // the file left by the case before. Strings and integers are accepted as well as real booleans.
  const struct {
    const char* body;  // null: no file
    int32_t status;
    bool flag;
  } cases[] = {
      {nullptr, 1, false},
      {"<key>Other</key><true/>", 1, false},
      {"<key>SyncAuth</key><true/>", 0, true},
      {"<key>SyncAuth</key><false/>", 0, false},
      {"<key>SyncAuth</key><string>YES</string>", 0, true},
      {"<key>SyncAuth</key><string>no</string>", 0, false},
      {"<key>SyncAuth</key><integer>1</integer>", 0, true},
  };
  for (const auto& c : cases) {
    if (c.body != nullptr)
      WriteFile(file, plist(c.body));
    // Starts as true so that a false afterwards proves the call wrote it, even in the cases that
    // return 1.
    bool flag = true;
    EXPECT_EQ(OSUtils::ReadSyncAuthPreference(flag), c.status) << (c.body ? c.body : "none");
    EXPECT_EQ(flag, c.flag) << (c.body ? c.body : "none");
  }
}

// `home_` must stay declared before `user_`, whose initializer uses its path. Members are
// destroyed in reverse, so the account goes before its home does.
class FolderTest : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedConsoleUser user_{NobodyWithHome(home_.path())};
};

TEST_F(FolderTest, LibraryFoldersAreMadeForTheConsoleUser) {
  std::string logs, log, data, support;
  ASSERT_EQ(OSUtils::GetUserLogsFolder(logs), 0);
  ASSERT_EQ(OSUtils::GetLogFolder(log), 0);
  ASSERT_EQ(OSUtils::GetLibraryDataFolder(data), 0);
  ASSERT_EQ(OSUtils::GetUserApplicationSupportFolder(support), 0);
  EXPECT_EQ(logs, home_ / ".local/state");
  EXPECT_EQ(log, home_ / ".local/state/KVL");
  EXPECT_EQ(data, home_ / ".local/share/KVL");
  EXPECT_EQ(support, home_ / ".local/share");
  // `support` is left out because its getter only names the folder and doesn't make it.
  for (const std::string& folder : {logs, log, data}) {
    const auto facts = Inspect(folder);
    EXPECT_TRUE(facts.is_dir) << folder;
    EXPECT_EQ(facts.mode, 0700u) << folder;
    // 65534 is the console user's id: although root makes the folders, they must end up belonging
    // to that user.
    EXPECT_EQ(facts.uid, 65534u) << folder;
  }
  std::string home;
  EXPECT_TRUE(OSUtils::GetConsoleUserHomeFolder(home));
  EXPECT_EQ(home, home_.path());
  // The process never became anybody else on the way.
  EXPECT_EQ(geteuid(), 0u);
}

TEST_F(FolderTest, APlantedLinkOrAStrangersFolderIsRefused) {
  TempDir elsewhere;
  ASSERT_EQ(mkdir((home_ / ".local").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((home_ / ".local/state").c_str(), 0700), 0);
  // The link stands exactly where the KVL folder would be made. Following it would hand a folder
  // outside the home to the console user, hence the owner check on the target below.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (home_ / ".local/state/KVL").c_str()), 0);
  std::string path = "untouched";
  EXPECT_EQ(OSUtils::GetLogFolder(path), 1);
  EXPECT_EQ(path, "untouched");
  EXPECT_EQ(Inspect(elsewhere.path()).uid, 0u);  // not handed to anybody

  ASSERT_EQ(mkdir((home_ / ".local/share").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((home_ / ".local/share/KVL").c_str(), 0700), 0);
  // The folder already exists with the right mode, but its owner is neither the console user nor
  // root, and that alone must make the call fail.
  ASSERT_EQ(chown((home_ / ".local/share/KVL").c_str(), 4321, 4321), 0);
  EXPECT_EQ(OSUtils::GetLibraryDataFolder(path), 1);
}

TEST(OSUtilsTest, SharedFolderIsUnderTheSystemRoot) {
  TempDir root;
  platform::SetRootForTesting(root.path());
  std::string shared;
  EXPECT_EQ(OSUtils::GetMakerSharedFolder(shared), 0);
  // The trailing slash is part of the result, so callers can append a file name directly.
  EXPECT_EQ(shared, root / "var/lib/Talvo/");
  platform::SetRootForTesting("");
}

TEST(OSUtilsTest, TempFolderIsPrivateToTheProcessUser) {
  TempDir scratch;
  // Without this the session's runtime folder would be preferred and the fallback name under /tmp
  // never tried.
  unsetenv("XDG_RUNTIME_DIR");
  const std::string expected = platform::MachineWideName("/tmp/kvl-0");
  std::string path;
  ASSERT_EQ(OSUtils::GetTempFolder(path), 0);
  EXPECT_EQ(path, expected);
  EXPECT_EQ(Inspect(path).mode, 0700u);
  // Frees the name for the link planted next. As rmdir works only on an empty folder, it also
  // shows that nothing was left inside.
  ASSERT_EQ(rmdir(expected.c_str()), 0);

  // Somebody else's folder, or a link, at that name is never used.
  ASSERT_EQ(symlink(scratch.path().c_str(), expected.c_str()), 0);
  path = "untouched";
  EXPECT_EQ(OSUtils::GetTempFolder(path), 1);
  EXPECT_EQ(path, "untouched");
  // The link has to go, or the later fallback to this same name would be refused too.
  unlink(expected.c_str());

  // The session's runtime folder comes first when it is ours alone.
  chmod(scratch.path().c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);
  EXPECT_EQ(OSUtils::GetTempFolder(path), 0);
  EXPECT_EQ(path, scratch.path());
  // Open to everybody, the runtime folder no longer qualifies, so the call goes back to the name
  // under /tmp and makes it afresh.
  chmod(scratch.path().c_str(), 0777);
  EXPECT_EQ(OSUtils::GetTempFolder(path), 0);
  EXPECT_EQ(path, expected);
  rmdir(expected.c_str());
  unsetenv("XDG_RUNTIME_DIR");
}

TEST(OSUtilsTest, FilesFoldersAndRecursiveCreation) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  EXPECT_TRUE(OSUtils::IsMissingFile(""));
  EXPECT_TRUE(OSUtils::IsMissingFile(dir.path()));
  EXPECT_FALSE(OSUtils::IsMissingFile(dir / "file"));
  EXPECT_TRUE(OSUtils::IsMissingFolder(""));
  EXPECT_TRUE(OSUtils::IsMissingFolder(dir / "file"));
  EXPECT_FALSE(OSUtils::IsMissingFolder(dir.path()));

  // With this mask a plain mkdir asking for 0775 would yield 0755. Seeing 0775 below proves that
  // the mode is set explicitly afterwards.
  const mode_t previous = umask(022);
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0700), 0);
  EXPECT_EQ(OSUtils::CreateFolderRecursive(dir / "a/b/c"), 0);
  EXPECT_EQ(Inspect(dir / "a/b").mode, 0775u);
  EXPECT_EQ(Inspect(dir / "a/b/c").mode, 0775u);
  EXPECT_EQ(Inspect(dir / "a").mode, 0700u);  // an existing parent is left alone
  // The last folder is brought back to 0775 even when it already exists, unlike an existing parent
  // such as "a", which keeps its 0700.
  chmod((dir / "a/b/c").c_str(), 0700);
  EXPECT_EQ(OSUtils::CreateFolderRecursive(dir / "a/b/c"), 0);
  EXPECT_EQ(Inspect(dir / "a/b/c").mode, 0775u);
  umask(previous);

  ASSERT_EQ(symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(OSUtils::CreateFolderRecursive(dir / "link"), 1);
  // Had the link been followed, its target would now be 0775.
  EXPECT_EQ(Inspect(dir / "a").mode, 0700u);
  EXPECT_EQ(OSUtils::CreateFolderRecursive(""), 1);
  EXPECT_EQ(OSUtils::CreateFolderRecursive(dir / "file"), 1);
}

TEST(OSUtilsTest, SandboxedFolderIsUnavailableAndSaysSo) {
  testing::ScopedLogRecording log;
  std::string path = "untouched";
  EXPECT_EQ(OSUtils::GetSandboxedFolderPath(path), 1);
  EXPECT_EQ(OSUtils::GetSandboxedFlagFilePath(path), 1);
  EXPECT_EQ(path, "untouched");
  const auto records = log->Records();
  // One record for each of the two calls: asking for the flag file logs the missing folder as
  // well.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, 50);
  EXPECT_EQ(records[0].subComponent, "OSUtils");
  EXPECT_EQ(records[0].message,
            "GetSandboxedFolderPath: Failed in creating app group folder in mac");
}

TEST(CreateNewProcessTest, CapturedAnswers) {
  testing::ScopedLogRecording log;
  // `out` and `err` are what the double writes to its standard output and standard error. With "12
  // apples" the number ends at the space, and only the first separator splits, so a second one
  // stays in the payload.
  const struct {
    const char* out;
    const char* err;
    int32_t status;
    const char* output;  // what the out text becomes; "before" when unchanged
  } cases[] = {
      {"0@KeyChainSeparator@payload", "", 0, "payload"},
      {"3@KeyChainSeparator@\nmore", "", 3, "before"},
      {"3@KeyChainSeparator@", "", 3, "before"},
      {"7", "", 7, "before"},
      {"12 apples@KeyChainSeparator@a@KeyChainSeparator@b", "", 12, "a@KeyChainSeparator@b"},
      {"none", "", 0, "before"},
      {"5@KeyChainSeparator@x", "it went wrong", 5, "x"},
      {"\xff\xfe@KeyChainSeparator@bad", "", 0, "before"},  // not UTF-8: read as empty
  };
  for (const auto& c : cases) {
    // Starts at -1 so that a 0 read from "none" is seen to be written, not left over.
    int32_t status = -1;
    std::string output = "before";
    ASSERT_EQ(
        CreateNewProcess(build_paths::kKvlProcessDouble, {c.out, c.err}, status, output, true), 0);
    EXPECT_EQ(status, c.status) << c.out;
    EXPECT_EQ(output, c.output) << c.out;
  }
  const auto records = log->Records();
  // Only one case wrote to standard error, so empty error text produces no record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 50);
  EXPECT_EQ(records[0].message, "CreateNewProcess: Error from process: it went wrong");
}

// If standard output were read to its end first, the child would block on a full standard-error
// pipe and never reach its answer, and both sides would wait forever.
TEST(CreateNewProcessTest, BothOutputsAreReadTogether) {
  testing::ScopedLogRecording log;
  int32_t status = -1;
  std::string output;
  // Far more on standard error than a pipe holds, before the answer.
  ASSERT_EQ(
      CreateNewProcess(build_paths::kKvlProcessDouble,
                       {"4@KeyChainSeparator@done", "!", "", "1000000"}, status, output, true),
      0);
  EXPECT_EQ(status, 4);
  EXPECT_EQ(output, "done");
  // However many reads the error text took, it's logged as one record.
  EXPECT_EQ(log->Records().size(), 1u);
}

TEST(CreateNewProcessTest, WithoutCaptureTheChildIsReapedAndNeverWaitedFor) {
  TempDir dir;
  const std::string pidFile = dir / "pid";
  // Without capture there is no answer to read, so both outputs must keep these values.
  int32_t status = 99;
  std::string output = "before";
  ASSERT_EQ(
      CreateNewProcess(build_paths::kKvlProcessDouble, {"1", "", pidFile}, status, output, false),
      0);
  EXPECT_EQ(status, 99);
  EXPECT_EQ(output, "before");
  std::string pid;
  // One deadline covers both waits below: for the child to write its pid, and for its process
  // entry to vanish.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The call returns without waiting, so the file may not exist yet or may still be empty.
  while ((pid = testsupport::ReadFile(pidFile)).empty() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(pid.empty());
  // Drops the final character after the digits, since the rest must form a valid name under /proc.
  pid.pop_back();
  // A child that nobody reaps stays in the process table as a zombie.
  const std::string entry = "/proc/" + pid;
  while (access(entry.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(access(entry.c_str(), F_OK), 0) << "child " << pid << " was not reaped";

  // A program that can't be started is reported by the result, with capture or without.
  EXPECT_EQ(CreateNewProcess(dir / "missing", {}, status, output, true), 1);
  EXPECT_EQ(CreateNewProcess("", {}, status, output, false), 1);
}

// The bounded run reads the answer by the same rule and also says whether the
// output began with a number and how the program ended.
TEST(CreateNewProcessTest, BoundedRunTellsWhetherTheProgramAnswered) {
  // `numbered` separates a real 0 from the default: "0@KeyChainSeparator@payload" and "none" both
  // give status 0, but only the first was an answer.
  const struct {
    const char* out;
    bool numbered;
    int32_t status;
  } cases[] = {
      {"0@KeyChainSeparator@payload", true, 0},
      {"-2@KeyChainSeparator@", true, -2},
      {"7", true, 7},
      {"", false, 0},
      {"none", false, 0},
      {" 5", false, 5},  // the reading rule skips the space; a helper's answer does not start so
      {"@KeyChainSeparator@x", false, 0},
  };
  for (const auto& c : cases) {
    int32_t status = -1;
    std::string output = "before";
    ProcessAnswer answer;
    ASSERT_EQ(CreateNewProcessWithin(build_paths::kKvlProcessDouble, {c.out, ""}, status, output,
                                     std::chrono::seconds(30), answer),
              0);
    EXPECT_EQ(answer.numbered, c.numbered) << c.out;
    EXPECT_EQ(status, c.status) << c.out;
    EXPECT_TRUE(answer.exit.exited) << c.out;
    EXPECT_FALSE(answer.exit.killedAtLimit) << c.out;
  }

  // Scales nominal times, so the 30-second limit below passes in about 0.3 seconds.
  platform::Timing::SetScaleForTesting(0.01);
  int32_t status = -1;
  std::string output = "before";
  ProcessAnswer answer;
  // With exec, sleep takes over the shell's pid. The kill goes to that one pid, so a sleep running
  // as the shell's child would survive it and keep the output pipes open.
  ASSERT_EQ(CreateNewProcessWithin("/bin/sh", {"-c", "exec sleep 1000"}, status, output,
                                   std::chrono::seconds(30), answer),
            0);
  // Reset before the checks, because the scale applies to the whole process.
  platform::Timing::SetScaleForTesting(1);
  EXPECT_TRUE(answer.exit.killedAtLimit);
  EXPECT_FALSE(answer.numbered);
  EXPECT_EQ(output, "before");
  EXPECT_EQ(CreateNewProcessWithin("", {}, status, output, std::chrono::seconds(1), answer), 1);
}

TEST(OSUtilsTest, ParseDateTimeReadsTheDigitsAsUtc) {
  // A zone other than UTC exposes any use of local time: read as Berlin time, 05:06:07 on 4 March
  // would come out 3600 seconds earlier. tzset makes the C library take up the changed variable,
  // here and again at the end.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const struct {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"20210304050607", 1614834367},
      {"20210328023000", 1616898600},  // inside the spring-forward gap there
      {"20211031023000", 1635647400},  // inside the autumn overlap there
      {"20210304050607trailing", 1614834367},
  };
  for (const auto& c : cases) {
    int64_t time = 0;
    EXPECT_EQ(OSUtils::ParseDateTime(c.text, time), 0) << c.text;
    // The table holds seconds while the call gives microseconds. Text after the 14th digit is
    // ignored, so the trailing case equals the first.
    EXPECT_EQ(time, c.seconds * 1000000) << c.text;
  }
  int64_t time = 42;
  // Thirteen digits, one too few: the call fails and `time` keeps its 42.
  EXPECT_EQ(OSUtils::ParseDateTime("2021030405060", time), 1);
  EXPECT_EQ(time, 42);
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace talvo::kvl::internal
