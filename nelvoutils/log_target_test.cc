#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nelvoutils/log_file_lock.h"
#include "nelvoutils/log_helpers.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/log_message_filter.h"
#include "nelvoutils/log_target_default.h"
#include "nelvoutils/log_target_registry.h"
#include "nelvoutils/logger.h"
#include "platform/host_root.h"
#include "platform/os_version.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/secret_canaries.h"
#include "testbed/support/test_support.h"

namespace nelvo {
namespace {

using testsupport::Inspect;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const std::string kBanner(78, '*');

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = ReadFile(path);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "the last line of " << path << " is not whole";
  return lines;
}

// The eleven fields of a line: ten separators, then the message.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (int i = 0; i < 10; ++i) {
    size_t end = line.find(" | ", start);
    if (end == std::string::npos)
      return fields;
    fields.push_back(line.substr(start, end - start));
    start = end + 3;
  }
  fields.push_back(line.substr(start));
  return fields;
}

std::string Message(const std::string& line) {
  std::vector<std::string> fields = Fields(line);
  return fields.size() == 11 ? fields[10] : "<malformed: " + line + ">";
}

void Write(LogTargetBase& target, int level, int64_t timeMs, const char* format, ...) {
  va_list args;
  va_start(args, format);
  target.write(level, "c0", nullptr, "c2", "c3", "Comp", "Sub", format, &args, timeMs, true);
  va_end(args);
}

// A console user (nobody) with a home of its own, a log folder, a system root
// without the desktop application and a fixed time zone and system version.
class LogTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    platform::SetRootForTesting(root_.path());
    platform::SetOperatingSystemVersionForTesting(platform::OsVersion{12, 4, 1});
    std::filesystem::create_directories(logs());
  }
  void TearDown() override {
    platform::SetRootForTesting("");
    platform::ClearOperatingSystemVersionOverride();
  }

  std::string logs() const { return home_ / "logs"; }
  std::string log() const { return home_ / "logs/KEP.log"; }
  std::string userLogFolder() const { return home_ / ".local/state"; }

  std::unique_ptr<LogTargetDefault> Open(int level = kLogInfo, const char* name = "KEP.log") {
    auto target = std::make_unique<LogTargetDefault>("T");
    EXPECT_TRUE(target->openLogFile(name, logs().c_str()));
    target->setLogLevel(level);
    return target;
  }

  // Files of the log folder whose names start with "KEP ".
  std::vector<std::string> Rotated() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(logs())) {
      std::string name = entry.path().filename().string();
      if (name.rfind("KEP ", 0) == 0)
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir home_;
  TempDir root_;
  testsupport::ScopedConsoleUser user_{testsupport::NobodyWithHome(home_.path())};
};

TEST_F(LogTargetTest, LineFormat) {
  auto target = Open(kLogDebug);
  ASSERT_TRUE(target->start());
  const int64_t at = 1700000000123;  // 2023-11-14 22:13:20.123 UTC
  Write(*target, kLogDebug, at, "n=%d %s", 5, "five");
  Write(*target, kLogTrace, at, "below the level");
  Write(*target, 33, at, "odd level");
  Write(*target, kLogError, at, "%s", std::string(5000, 'x').c_str());

  const std::string ids = std::to_string(gettid()) + " | " + std::to_string(geteuid());
  std::vector<std::string> lines = Lines(log());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "11/14/23 22:13:20:123 | [DEBUG] | c0 |  | c2 | c3 | Comp | Sub | " + ids +
                          " | n=5 five");
  EXPECT_EQ(Fields(lines[1])[1], "[ALL]");
  EXPECT_EQ(Fields(lines[2])[1], "[ERROR]");
  EXPECT_EQ(Message(lines[2]), std::string(4094, 'x'));

  // Through the registry and a logger with nothing set: ten separators still.
  ASSERT_TRUE(LogTargetRegistry::instance().addTarget(target.get()));
  Logger logger("T");
  logger.info("plain %s", "text");
  logger.warn(LogTag{"Tag"}, "Part", "tagged");
  lines = Lines(log());
  ASSERT_EQ(lines.size(), 5u);
  const std::regex plain(
      R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d:\d{3} \| \[INFO\] \|  \|  \|  \|  \|  \|  \| \d+ \| 0 \| plain text)");
  EXPECT_TRUE(std::regex_match(lines[3], plain)) << lines[3];
  EXPECT_EQ(Fields(lines[4])[5], "Tag");
  EXPECT_EQ(Fields(lines[4])[6], "Part");
  EXPECT_TRUE(LogTargetRegistry::instance().removeTarget(target.get()));
  EXPECT_FALSE(target->started());
}

// The window toolkit sets the process locale; time stamps stay in the C
// locale's form whatever it is.
TEST_F(LogTargetTest, TimeStampsIgnoreTheProcessLocale) {
  // Compiled by the build (localedef, package locales).
  setenv("LOCPATH", build_paths::kTestLocales, 1);
  ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  time_t when = 1700000000;
  struct tm fields {};
  gmtime_r(&when, &fields);
  char local[64];
  strftime(local, sizeof local, "%x", &fields);
  EXPECT_STREQ(local, "14.11.2023");  // what the process locale would give

  auto target = Open();
  ASSERT_TRUE(target->start());
  Write(*target, kLogInfo, 1700000000123, "x");
  setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  std::vector<std::string> lines = Lines(log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Fields(lines[0])[0], "11/14/23 22:13:20:123");
}

TEST(LogMessageFilterTest, MasksCredentials) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      // Elements, tags in any case; the tags stay.
      {"<Password>s3cret</PASSWORD> for <user>bob</user>",
       "<Password>****</PASSWORD> for <user>****</user>"},
      {"<proxy-password>pp</proxy-password><proxyUserName>u</proxyUserName>",
       "<proxy-password>****</proxy-password><proxyUserName>****</proxyUserName>"},
      {"<password></password>", "<password></password>"},
      {"</password>alone", "</password>alone"},
      {"</password>x<password>y</password>", "</password>x<password>****</password>"},
      // Every element, not only the first.
      {"<username>a</username><username>b</username>",
       "<username>****</username><username>****</username>"},
      {"<usernames>a</usernames>", "<usernames>a</usernames>"},
      // JSON members, names in any case, strings (escapes included) and numbers.
      {R"({"proxyPassword": "p@ss\"w", "User":"bob", "username": 42, "password": null})",
       R"({"proxyPassword": "****", "User":"****", "username": ****, "password": null})"},
      {R"(body={\"Password\":\"x y\",\"n\":1})", R"(body={\"Password\":\"****\",\"n\":1})"},
      {R"({"userId": "u1", "user": {"name": "n"}})", R"({"userId": "u1", "user": {"name": "n"}})"},
      {R"({"password": ""})", R"({"password": ""})"},
      // Authorization values after their scheme, and bearer tokens.
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic ****"},
      {"Proxy-Authorization: NTLM TlRMTVNTUAAB==, next", "Proxy-Authorization: NTLM ****, next"},
      {R"({"authorization":"Bearer abc.def"})", R"({"authorization":"Bearer ****"})"},
      {"authorization=abc123&x=1", "authorization=****&x=1"},
      {"header authorization:  opaque", "header authorization:  ****"},
      {"sent BEARER abc123 now", "sent BEARER **** now"},
      {"forbearer x", "forbearer x"},
      // A password told in prose: its value, quoted or not, whatever the case.
      {"The Password is hunter2, kept", "The Password is ****, kept"},
      {"proxy password was 'a b' then", "proxy password was **** then"},
      {"passwd s3cret", "passwd ****"},
      {"Empty password", "Empty password"},
      {"superpassword is x", "superpassword is x"},
      {"no credentials here", "no credentials here"},
  };
  for (const auto& c : cases) {
    std::string message = c.in;
    MaskCredentials(message, DefaultCredentialKeys());
    EXPECT_EQ(message, c.out) << c.in;
  }
}

TEST(LogMessageFilterTest, NoFormOfASecretPassesTheMask) {
  for (const auto& form : testsupport::SecretCanaryForms()) {
    std::string message = form.text;
    MaskCredentials(message, DefaultCredentialKeys());
    EXPECT_EQ(message.find(testsupport::kSecretCanary), std::string::npos)
        << form.name << ": " << message;
  }
  // The rest of the message stays readable.
  std::string message = "GET https://id.example/v1/me?access_token=abc&x=1 for user:pw@h";
  MaskCredentials(message, DefaultCredentialKeys());
  EXPECT_EQ(message, "GET https://id.example/v1/me?access_token=****&x=1 for user:pw@h");
}

TEST(LogMessageFilterTest, FindsTokens) {
  EXPECT_TRUE(CarriesToken("token eyJhbGciOi.eyJzdWIiOi.sig"));
  EXPECT_TRUE(CarriesToken("eyJ then much later .eyJ"));
  EXPECT_FALSE(CarriesToken("eyJ without a second part"));
  EXPECT_FALSE(CarriesToken(".eyJ only before eyJ"));
  EXPECT_FALSE(CarriesToken("nothing"));
}

TEST_F(LogTargetTest, TokenLinesAreReplacedAndCredentialsMasked) {
  auto debugTarget = Open(kLogDebug);
  ASSERT_TRUE(debugTarget->start());
  Write(*debugTarget, kLogDebug, 0, "device token %s", "eyJhbGciOi.eyJzdWIiOi.c2ln");
  Write(*debugTarget, kLogDebug, 0, "proxy %s", "<proxypass>hunter2</proxypass>");
  debugTarget->stop();
  // The level filter looks at the message's own level, before it is replaced.
  auto infoTarget = Open(kLogInfo);
  ASSERT_TRUE(infoTarget->start());
  Write(*infoTarget, kLogDebug, 0, "eyJhbGciOi.eyJzdWIiOi");

  std::vector<std::string> lines = Lines(log());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Fields(lines[0])[1], "[WARN]");
  EXPECT_EQ(Message(lines[0]), kTokenSkippedMessage);
  EXPECT_EQ(Fields(lines[1])[1], "[DEBUG]");
  EXPECT_EQ(Message(lines[1]), "proxy <proxypass>****</proxypass>");
  EXPECT_EQ(ReadFile(log()).find("hunter2"), std::string::npos);
}

// A secret at the cut is masked before the message is cut.
TEST_F(LogTargetTest, LongMessagesAreMaskedBeforeTheyAreCut) {
  auto target = Open();
  ASSERT_TRUE(target->start());
  const std::string padding(4085, '.');
  Write(*target, kLogInfo, 0, "%s<password>verysecretvalue</password>", padding.c_str());
  std::vector<std::string> lines = Lines(log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]), padding + "<password");
  EXPECT_EQ(ReadFile(log()).find("verysecret"), std::string::npos);
}

TEST_F(LogTargetTest, LevelMarkerFiles) {
  const struct {
    std::vector<const char*> markers;
    int requested;
    int level;
  } cases[] = {
      {{}, 30, 30},
      {{"rvk.trace"}, 30, 10},
      {{"rvk.debug"}, 30, 20},
      {{"rvk.debug"}, 20, 20},
      {{"rvk.debug"}, 10, 10},
      {{"KEP.trace"}, 40, 10},
      {{"KEP.debug"}, 30, 20},
      {{"KEP.debug", "rvk.trace"}, 30, 20},  // the file's own marker comes first
      {{"Nelvo.trace"}, 30, 30},             // another file's marker
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(userLogFolder());
    for (const char* marker : c.markers)
      WriteFile(userLogFolder() + "/" + marker, "");
    auto target = Open(c.requested);
    EXPECT_EQ(target->getLogLevel(), c.level) << c.requested << " " << c.markers.size();
    for (const char* marker : c.markers)
      std::filesystem::remove(userLogFolder() + "/" + marker);
  }
  // A new target checks its default file's markers.
  WriteFile(userLogFolder() + "/Nelvo.debug", "");
  EXPECT_EQ(LogTargetDefault("fresh").getLogLevel(), 20);
}

TEST_F(LogTargetTest, FilesAreCreatedSafely) {
  // The default place: the user's log folder + Vandry/TVD, private and the user's.
  LogTargetDefault target("T");
  ASSERT_TRUE(target.openLogFile("KEP.log", nullptr));
  EXPECT_EQ(target.logPath(), userLogFolder() + "/Vandry/TVD/KEP.log");
  for (const char* path : {"Vandry", "Vandry/TVD", "Vandry/TVD/KEP.log"}) {
    auto facts = Inspect(userLogFolder() + "/" + path);
    EXPECT_EQ(facts.mode, facts.is_dir ? 0700u : 0600u) << path;
    EXPECT_EQ(facts.uid, 65534u) << path;
  }

  // A name that is not a bare file name makes the target unusable.
  for (const char* bad : {"../KEP.log", "TVD/KEP.log", "..", "KEP.log/"}) {
    LogTargetDefault named("T");
    EXPECT_FALSE(named.openLogFile(bad, logs().c_str())) << bad;
    EXPECT_FALSE(named.usable());
    EXPECT_FALSE(LogTargetRegistry::instance().addTarget(&named));
  }
}

TEST_F(LogTargetTest, ALinkAtTheLogPathIsReplacedAndItsTargetLeftAlone) {
  TempDir elsewhere;
  WriteFile(elsewhere / "victim", "precious\n");
  chmod((elsewhere / "victim").c_str(), 0644);
  ASSERT_EQ(symlink((elsewhere / "victim").c_str(), log().c_str()), 0);

  auto target = Open();
  ASSERT_TRUE(target->start());
  Write(*target, kLogInfo, 0, "written");
  EXPECT_FALSE(Inspect(log()).is_link);
  EXPECT_EQ(Inspect(log()).mode, 0600u);
  ASSERT_EQ(Lines(log()).size(), 1u);
  EXPECT_EQ(Message(Lines(log())[0]), "written");
  EXPECT_EQ(ReadFile(elsewhere / "victim"), "precious\n");
  EXPECT_EQ(Inspect(elsewhere / "victim").mode, 0644u);
  EXPECT_EQ(Inspect(elsewhere / "victim").uid, 0u);
}

TEST_F(LogTargetTest, UnsafeLogFilesAreRefused) {
  TempDir elsewhere;
  WriteFile(elsewhere / "KEP.log", "theirs");
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (home_ / "linked").c_str()), 0);
  WriteFile(logs() + "/hard.log", "two links");
  ASSERT_EQ(link((logs() + "/hard.log").c_str(), (elsewhere / "other").c_str()), 0);
  ASSERT_EQ(mkfifo((logs() + "/fifo.log").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((logs() + "/folder.log").c_str(), 0700), 0);

  const struct {
    std::string folder;
    const char* name;
  } cases[] = {
      {home_ / "linked", "KEP.log"},  // a linked folder above
      {logs(), "hard.log"},
      {logs(), "fifo.log"},  // would block an open for writing
      {logs(), "folder.log"},
  };
  for (const auto& c : cases) {
    LogTargetDefault target("T");
    EXPECT_FALSE(target.openLogFile(c.name, c.folder.c_str())) << c.name;
    EXPECT_FALSE(target.start()) << c.name;
  }
  EXPECT_EQ(ReadFile(elsewhere / "KEP.log"), "theirs");
  EXPECT_EQ(ReadFile(logs() + "/hard.log"), "two links");
}

// The write lock is a set of two semaphores keyed by the log file: private to
// the console user, counted by its users and removed by the last one.
TEST_F(LogTargetTest, WriteLockSet) {
  WriteFile(log(), "");
  LogFileLock first;
  LogFileLock second;
  ASSERT_TRUE(first.open(log()));
  ASSERT_TRUE(second.open(log()));
  EXPECT_EQ(first.id(), second.id());
  EXPECT_EQ(semget(ftok(log().c_str(), 11), 0, 0), first.id());
  semid_ds facts{};
  ASSERT_EQ(semctl(first.id(), 0, IPC_STAT, &facts), 0);
  EXPECT_EQ(facts.sem_perm.mode & 0777, 0600u);
  EXPECT_EQ(facts.sem_perm.uid, 65534u);  // made by root, handed to the console user
  EXPECT_EQ(semctl(first.id(), 0, GETVAL), 2);
  EXPECT_EQ(semctl(first.id(), 1, GETVAL), 1);

  ASSERT_TRUE(first.acquire());
  EXPECT_EQ(semctl(first.id(), 1, GETVAL), 0);
  ASSERT_TRUE(first.release());

  const int set = first.id();
  EXPECT_TRUE(first.close());
  EXPECT_EQ(semctl(set, 0, GETVAL), 1);
  EXPECT_TRUE(second.close());
  EXPECT_EQ(semctl(set, 0, GETVAL), -1);  // removed
  EXPECT_FALSE(second.close());
}

// The write lock is the one set the user's installer and its root child
// share: a set another user made first under its key (open to all, its write
// lock taken for good) is never joined. Root removes it and makes the right
// one; the user leaves it and logs without the lock.
TEST_F(LogTargetTest, AWriteLockSetAnotherUserMadeIsNeverJoined) {
  constexpr uid_t kOther = 65533;
  WriteFile(log(), "");
  const key_t key = ftok(log().c_str(), 11);
  auto plant = [key] {
    return testsupport::RunAsUser(kOther, [key] {
      const int set = semget(key, 2, IPC_CREAT | IPC_EXCL | 0666);
      return set >= 0 && semctl(set, 0, SETVAL, 5) == 0 && semctl(set, 1, SETVAL, 0) == 0 ? 0 : 1;
    });
  };
  ASSERT_EQ(plant(), 0);
  {
    LogFileLock lock;
    ASSERT_TRUE(lock.open(log()));
    semid_ds facts{};
    ASSERT_EQ(semctl(lock.id(), 0, IPC_STAT, &facts), 0);
    EXPECT_EQ(facts.sem_perm.cuid, 0u);
    EXPECT_EQ(facts.sem_perm.uid, 65534u);
    EXPECT_EQ(facts.sem_perm.mode & 0777, 0600u);
    EXPECT_TRUE(lock.acquire());  // free, not held for good
    EXPECT_TRUE(lock.release());
  }
  // The console user's own process (nobody) joins its own set, never a
  // third user's.
  ASSERT_EQ(chmod(home_.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(logs().c_str(), 65534, 65534), 0);
  const std::string path = log();
  auto joins = [&path] {
    return testsupport::RunAsUser(65534, [&path] {
      LogFileLock lock;
      return lock.open(path) ? 1 : 0;
    });
  };
  EXPECT_EQ(joins(), 1);
  ASSERT_EQ(plant(), 0);
  EXPECT_EQ(joins(), 0);
  const int planted = semget(key, 0, 0);
  ASSERT_GE(planted, 0);
  EXPECT_EQ(semctl(planted, 0, GETVAL), 5);  // left as it was
  semctl(planted, 0, IPC_RMID);
}

TEST_F(LogTargetTest, WriteLockSurvivesAProcessThatDiesHoldingIt) {
  auto target = Open();
  ASSERT_TRUE(target->start());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LogFileLock lock;
    if (!lock.open(log()) || !lock.acquire())
      _exit(1);
    _exit(0);  // dies holding it
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Write(*target, kLogInfo, 0, "after the crash");
  EXPECT_EQ(Lines(log()).size(), 1u);
}

// Two processes with four threads each write through their own targets; the
// log is pre-filled close to the rotation size so that it rotates while they
// write. Every line ends up whole and exactly once in the log or its copy, and
// the header stands in one piece at the top of the fresh log.
TEST_F(LogTargetTest, TwoProcessesOfFourThreadsWriteWholeLines) {
  WriteFile(logs() + "/rvk.trace", "keeplogs");  // no clean-up
  {
    std::string filler(1023, 'f');
    filler += '\n';
    std::string content;
    while (content.size() + filler.size() <= 10485760 - 300 * 1024)
      content += filler;
    WriteFile(log(), content);
  }
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 150;
  const std::string payload(1500, 'p');
  const int64_t start = time(nullptr);
  // Both targets start before either writes: the log then reaches the rotation size while
  // they write, never while one of them is still starting.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int process = 0; process < 2; ++process) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      close(go[1]);
      auto target = Open();
      if (!target->start())
        _exit(1);
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 0)
        _exit(1);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kLinesPerThread; ++i) {
            // Each line's time lies 1000 s after the last one, so every write
            // checks the rotation.
            const int64_t at = (start + (i + 1) * 1000LL) * 1000;
            Write(*target, kLogInfo, at, "line %d-%d-%d %s end", process, t, i, payload.c_str());
          }
        });
      }
      for (auto& thread : threads)
        thread.join();
      target->stop();
      _exit(0);
    }
    children.push_back(child);
  }
  close(ready[1]);
  close(go[0]);
  char byte;
  for (int started = 0; started < 2 && read(ready[0], &byte, 1) == 1;)
    ++started;
  close(ready[0]);
  close(go[1]);  // the children read the end of the pipe: go
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::vector<std::string> rotated = Rotated();
  ASSERT_EQ(rotated.size(), 1u);
  std::vector<std::string> live = Lines(log());
  std::map<std::string, int> seen;
  const std::regex whole(R"(line (\d)-(\d)-(\d+) p{1500} end)");
  for (const std::string& file : {logs() + "/" + rotated[0], log()}) {
    for (const std::string& line : Lines(file)) {
      if (line[0] == 'f') {
        EXPECT_EQ(line, std::string(1023, 'f'));
        continue;
      }
      const std::string message = Message(line);
      if (message.rfind("line ", 0) != 0)
        continue;
      EXPECT_TRUE(std::regex_match(message, whole)) << line.substr(0, 80);
      ++seen[message.substr(0, message.find(' ', 5))];
    }
  }
  EXPECT_EQ(seen.size(), 2u * kThreads * kLinesPerThread);
  for (const auto& [id, count] : seen)
    EXPECT_EQ(count, 1) << id;

  // The fresh log opens with the header, written once, then a message.
  ASSERT_GT(live.size(), 6u);
  EXPECT_EQ(Message(live[0]), kBanner);
  EXPECT_EQ(Message(live[5]), kBanner);
  EXPECT_EQ(Message(live[6]).rfind("line ", 0), 0u);
  int banners = 0;
  for (const std::string& line : live)
    banners += Message(line) == kBanner;
  EXPECT_EQ(banners, 2);
}

TEST_F(LogTargetTest, RotationThresholds) {
  EXPECT_EQ(LogTargetDefault::RotationThreshold(kLogTrace), 52428800);
  EXPECT_EQ(LogTargetDefault::RotationThreshold(kLogDebug), 20971520);
  EXPECT_EQ(LogTargetDefault::RotationThreshold(kLogInfo), 10485760);
  EXPECT_EQ(LogTargetDefault::RotationThreshold(kLogError), 10485760);

  for (int level : {kLogTrace, kLogDebug, kLogInfo}) {
    const int64_t threshold = LogTargetDefault::RotationThreshold(level);
    for (int64_t size : {threshold - 1, threshold}) {
      std::filesystem::remove_all(logs());
      std::filesystem::create_directories(logs());
      WriteFile(log(), "");
      ASSERT_EQ(truncate(log().c_str(), size), 0);
      auto target = Open(level);
      ASSERT_TRUE(target->start());  // the first check runs at start
      std::vector<std::string> rotated = Rotated();
      const bool rotates = size == threshold;
      ASSERT_EQ(rotated.size(), rotates ? 1u : 0u) << level << " " << size;
      int64_t liveSize = -1;
      ASSERT_TRUE(GetFileSizeAtPath(log(), liveSize));
      EXPECT_EQ(liveSize, rotates ? 0 : size);
      if (rotates) {
        EXPECT_TRUE(
            std::regex_match(rotated[0], std::regex(R"(KEP \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.log)")))
            << rotated[0];
        int64_t copySize = -1;
        ASSERT_TRUE(GetFileSizeAtPath(logs() + "/" + rotated[0], copySize));
        EXPECT_EQ(copySize, size);
        EXPECT_EQ(Inspect(logs() + "/" + rotated[0]).mode, 0600u);
      }
    }
  }
}

TEST_F(LogTargetTest, HeaderAfterRotation) {
  // The desktop application's bundle gives the first entry.
  WriteFile(root_ / "opt/Utilities/Talvo Vandry/TVD/Vandry.app/Contents/Info.plist",
            R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleShortVersionString</key><string>7.3.1</string>
</dict></plist>)");
  setenv("LC_ALL", "fr_FR.UTF-8", 1);
  unsetenv("LANGUAGE");
  WriteFile(log(), "");
  ASSERT_EQ(truncate(log().c_str(), 10485760), 0);
  auto target = Open();
  ASSERT_TRUE(target->start());
  Write(*target, kLogWarn, 0, "first message");
  Write(*target, kLogWarn, 0, "second message");
  unsetenv("LC_ALL");

  std::vector<std::string> messages;
  for (const std::string& line : Lines(log()))
    messages.push_back(Message(line));
  const std::vector<std::string> expected = {kBanner,
                                             "TVD Version: 7.3.1",
                                             "Bit: 64",
                                             "OS Locale: fr_FR",
                                             "OS Name: Mac OS 12.4.1",
                                             "OS Version: 12.4.1",
                                             kBanner,
                                             "first message",
                                             "second message"};
  EXPECT_EQ(messages, expected);
  // Header lines are INFO lines with the message's contexts and no component.
  std::vector<std::string> fields = Fields(Lines(log())[1]);
  EXPECT_EQ(fields[1], "[INFO]");
  EXPECT_EQ(fields[2], "c0");
  EXPECT_EQ(fields[6], "");
}

TEST_F(LogTargetTest, HeaderLeftOutAboveInfoAndWithoutTheApplication) {
  for (int level : {kLogWarn, kLogInfo}) {
    std::filesystem::remove_all(logs());
    std::filesystem::create_directories(logs());
    WriteFile(log(), "");
    ASSERT_EQ(truncate(log().c_str(), 10485760), 0);
    auto target = Open(level);
    ASSERT_TRUE(target->start());
    Write(*target, kLogError, 0, "message");
    std::vector<std::string> lines = Lines(log());
    if (level == kLogWarn) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(Message(lines[0]), "message");
    } else {
      ASSERT_EQ(lines.size(), 7u);  // no "TVD Version: " line
      EXPECT_EQ(Message(lines[1]).rfind("Bit: ", 0), 0u);
    }
  }
}

TEST_F(LogTargetTest, CustomHeaders) {
  auto target = Open();
  ASSERT_TRUE(target->start());
  LogHeaderRecord once{"top", {{"Only: ", "this"}}, "", false};
  target->writeHeader(kLogInfo, "", "", "", "", &once, true);
  LogHeaderRecord merged{"", {{"Bit: ", "32"}, {"Extra: ", "x"}}, "bottom", true};
  target->writeHeader(kLogInfo, "", "", "", "", &merged, true);
  std::vector<std::string> messages;
  for (const std::string& line : Lines(log()))
    messages.push_back(Message(line));
  ASSERT_EQ(messages.size(), 9u);
  EXPECT_EQ(messages[0], "top");
  EXPECT_EQ(messages[1], "Only: this");
  EXPECT_EQ(messages[2], kBanner);
  EXPECT_EQ(messages[3], "Bit: 32");
  EXPECT_EQ(messages[7], "Extra: x");
  EXPECT_EQ(messages[8], "bottom");
}

// The log is copied, the copy checked, and only then is the log emptied: a
// copy cut short by the file size limit leaves the log as it was.
TEST_F(LogTargetTest, FailedCopyLeavesTheLogUntouched) {
  std::string content;
  for (int i = 0; content.size() < 10485760; ++i)
    content += "existing line " + std::to_string(i) + "\n";
  WriteFile(log(), content);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 4 * 1024 * 1024;
    setrlimit(RLIMIT_FSIZE, &limit);
    auto target = Open();
    _exit(target->start() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Rotated().empty());  // the partial copy is gone
  EXPECT_TRUE(ReadFile(log()) == content);

  // Without the limit the next check rotates.
  auto target = Open();
  ASSERT_TRUE(target->start());
  ASSERT_EQ(Rotated().size(), 1u);
  EXPECT_TRUE(ReadFile(logs() + "/" + Rotated()[0]) == content);
  EXPECT_EQ(ReadFile(log()), "");
}

class LogCleanupTest : public LogTargetTest {
 protected:
  void Plant() {
    std::string today, yesterday, older;
    ASSERT_TRUE(GetDateString(today, 0));
    ASSERT_TRUE(GetDateString(yesterday, -1));
    ASSERT_TRUE(GetDateString(older, -3));
    today_ = today;
    for (const std::string& name :
         {"KEP " + today + " 00-00-01.log", "KEP " + today + " 00-00-02.log",
          "KEP " + yesterday + " 12-00-00.log", "KEP " + older + " 12-00-00.log",
          std::string("KEPLER.txt"), std::string("other.txt")}) {
      WriteFile(logs() + "/" + name, name);
    }
    WriteFile(outside_ / "victim.log", "precious");
    WriteFile(outside_ / "folder/inside.log", "precious too");
    ASSERT_EQ(symlink((outside_ / "victim.log").c_str(), (logs() + "/KEP link.log").c_str()), 0);
    ASSERT_EQ(symlink((outside_ / "folder").c_str(), (logs() + "/KEPfolder").c_str()), 0);
    WriteFile(log(), "");
    ASSERT_EQ(truncate(log().c_str(), 10485760), 0);
  }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(logs()))
      names.insert(entry.path().filename().string());
    return names;
  }

  TempDir outside_;
  std::string today_;
};

TEST_F(LogCleanupTest, KeepsTheNewestCopiesAndNeverFollowsLinks) {
  Plant();
  auto target = Open();
  ASSERT_TRUE(target->start());
  std::set<std::string> names = Names();
  // The log, the copy just made, the newest planted copy of today and the
  // unrelated file.
  ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.count("KEP.log"));
  EXPECT_TRUE(names.count("KEP " + today_ + " 00-00-02.log"));
  EXPECT_TRUE(names.count("other.txt"));
  EXPECT_EQ(ReadFile(outside_ / "victim.log"), "precious");
  EXPECT_EQ(ReadFile(outside_ / "folder/inside.log"), "precious too");
}

TEST_F(LogCleanupTest, KeepMarker) {
  for (const char* marker : {"keeplogs", "keeplogs\n"}) {
    std::filesystem::remove_all(logs());
    std::filesystem::create_directories(logs());
    Plant();
    WriteFile(logs() + "/rvk.trace", marker);
    auto target = Open();
    ASSERT_TRUE(target->start());
    // 9 planted + the new copy + the marker, or the clean-up's 4 + the marker.
    EXPECT_EQ(Names().size(), std::string(marker) == "keeplogs" ? 11u : 5u) << marker;
  }
}

}  // namespace
}  // namespace nelvo
