/*
 * Checks the library's file log target against real files in a temporary home, along with the
 * control file, the timestamp format and the redaction it depends on. Most file tests prepare the
 * log folder first, then make a target, open it, write records and read the files back. That order
 * matters, because the level and the roll interval are read when the target is made, and an
 * earlier run's log is rolled by the time it is open.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/thread_name.h"
#include "platform/unique_fd.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/library_log_target.h"
#include "signin/foundation/log_control.h"
#include "signin/foundation/log_mutex.h"
#include "signin/foundation/log_redaction.h"
#include "signin/foundation/session_id.h"
#include "signin/foundation/signin_log_target_default.h"
#include "signin/foundation/signin_logger.h"
#include "signin/foundation/signin_os_utils.h"
#include "testbed/support/secret_canaries.h"
#include "testbed/support/test_support.h"

namespace talvo::kvl::internal {
namespace {

using testsupport::Inspect;
using testsupport::NobodyWithHome;
using testsupport::ReadFile;
using testsupport::ScopedConsoleUser;
using testsupport::TempDir;
using testsupport::WriteFile;

// Text after the last newline is dropped, so a line count also shows that each counted record was
// ended by a newline.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

std::vector<std::string> FolderNames(const std::string& folder) {
  platform::UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY));
  return platform::FolderNames(fd.get()).value_or(std::vector<std::string>{});
}

// Writes one record as the logger hands it over.
void Write(LogTargetBase& target, int32_t level, const char* errorId, int64_t timeMs,
           const char* format, ...) __attribute__((format(printf, 5, 6)));
void Write(LogTargetBase& target, int32_t level, const char* errorId, int64_t timeMs,
           const char* format, ...) {
  // WriteRecord receives an argument list that is already started, so starting and ending it both
  // belong here.
  va_list args;
  va_start(args, format);
  target.WriteRecord(level, "session-1", "KVL", "kvl-lib", "ThrottledRequestState", errorId, "",
                     format, args, timeMs);
  va_end(args);
}

// A console user whose home is a temporary folder, so the library's log
// folder is <home>/.local/state/KVL.
class LogFileTest : public ::testing::Test {
 protected:
  // Members are built before SetUp runs, so the console user is already in place when the folder
  // is looked up; a failure here skips the test body.
  void SetUp() override { ASSERT_EQ(OSUtils::GetLogFolder(folder_), 0); }

  std::unique_ptr<LogTargetDefault> Make(const std::string& control,
                                         const std::string& file = "KVLClient_app1.0.log") {
    // The cast is unchecked and holds only while MakeLibraryLogTarget builds a LogTargetDefault.
    // An empty control name means no control file, which leaves the level to the markers.
    std::unique_ptr<LogTargetBase> made = MakeLibraryLogTarget(control, file);
    return std::unique_ptr<LogTargetDefault>(static_cast<LogTargetDefault*>(made.release()));
  }
  std::string In(const std::string& name) const { return folder_ + "/" + name; }

  // Keep this above user_, whose initialiser reads its path. Destruction runs the other way round,
  // so the console user is put back before the folder object goes.
  TempDir home_;
  ScopedConsoleUser user_{NobodyWithHome(home_.path())};
  std::string folder_;
};

TEST_F(LogFileTest, RecordLinesHaveTheirPairsInOrder) {
  auto target = Make("app");
  ASSERT_TRUE(target->Open());
  Write(*target, 30, "", 0, "%s: Type: %d", "ValidateNextRequest", 7);
  // An empty message leaves out the Description pair, just as the empty error ID of the record
  // above leaves out ErrorID.
  Write(*target, 50, "E42", 0, "%s", "");
  target->WriteHeader("session-1", "codec", "", "os-user", "");
  // A null session drops its pair and ExtraInfo shows only when it has text, whereas CodecID,
  // DeviceID and OSUserID are written even when empty.
  target->WriteHeader(nullptr, "", "", "", "more");
  const auto lines = Lines(ReadFile(In("KVLClient_app1.0.log")));
  ASSERT_EQ(lines.size(), 4u);
  const std::string stamp = "Timestamp=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d:\\d{3}[+-]\\d{4}";
  // The ID of the test's own thread is expected, since the record is written on the thread that
  // calls the target.
  const std::string thread = "ThreadID=" + std::to_string(platform::CurrentThreadId());
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex("SessionID=session-1 " + stamp + " " + thread +
                                            " Component=kvl-lib_ThrottledRequestState "
                                            "Description=\"ValidateNextRequest: Type: 7\"")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("SessionID=session-1 " + stamp + " " + thread +
                                                    " Component=kvl-lib_ThrottledRequestState "
                                                    "ErrorID=E42")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("SessionID=session-1 " + stamp + " " + thread +
                                                    " CodecID=codec DeviceID= OSUserID=os-user")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex(stamp + " " + thread + " CodecID= DeviceID= OSUserID= ExtraInfo=more")))
      << lines[3];
}

TEST(LogFormatTest, TimestampIsWrittenInTheCLocale) {
  // The zone changes between two calls in one process, so a formatter that held on to the first
  // zone would fail the second check.
  setenv("TZ", "UTC", 1);
  EXPECT_EQ(LogTargetDefault::FormatTimestamp(1607876485007), "2020-12-13T16:21:25:007+0000");
  setenv("TZ", "Asia/Kolkata", 1);
  int64_t seconds = 0;
  // The 485070 at the end splits into second 485 and 070 milliseconds, zero-padded to three
  // digits; the optional output gets the whole seconds, without the zone's offset.
  EXPECT_EQ(LogTargetDefault::FormatTimestamp(1607876485070, &seconds),
            "2020-12-13T21:51:25:070+0530");
  EXPECT_EQ(seconds, 1607876485);
  unsetenv("TZ");
}

TEST(LogFormatTest, RedactionReplacesWholeMessages) {
  constexpr char kToken[] = "Found access/device token. Log skipped.";
  constexpr char kSkipped[] = "Log skipped.";
  // The cases reach different checks. The token with payload "AbCdEf-_12" is found only by its
  // shape, the one with "and later" only by the looser search. The JSON, cookie and URL cases at
  // the end rest on platform::SecretValueSpans, since no listed name there is directly followed by
  // "=", ":" or a blank.
  const struct {
    const char* message;
    const char* written;  // null: unchanged
  } cases[] = {
      {"Token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln received", kToken},
      {"header eyJhbGci and later .eyJzdWIi", kToken},
      {"eyJhbGciOiJSUzI1NiJ9.AbCdEf-_12.sig_part", kToken},  // a token of any payload
      {"eyJ alone is fine", nullptr},
      {"user password=hunter2", kSkipped},
      {"Password=hunter2", kSkipped},
      {"PASSWD: x", kSkipped},
      {"client_secret=abc123", kSkipped},
      {"grant_type=refresh&refresh_token=r1", kSkipped},
      {"Authorization: Bearer abc.def", kSkipped},
      {"sending bearer xyz", kSkipped},
      {"device_token=dt", kSkipped},
      {"Failed in parsing device token", nullptr},
      {"Tokens left: 3", nullptr},
      {"passwordless sign-in", nullptr},
      {"GetQisAccessToken: invoked", nullptr},
      {R"({"access_token":"at1","expires_in":3600})", kSkipped},
      {"Cookie: sid=s1", kSkipped},
      {"https://user:pw@host/x", kSkipped},
      {"https://host/x?code=c1", kSkipped},
  };
  for (const auto& c : cases) {
    std::string text = c.message;
    // The return value must agree with what happened to the text, for kept messages too.
    EXPECT_EQ(RedactLogMessage(text), c.written != nullptr) << c.message;
    EXPECT_EQ(text, c.written != nullptr ? c.written : c.message);
  }
}

TEST(LogFormatTest, NoFormOfASecretPassesTheRedaction) {
  for (const auto& form : testsupport::SecretCanaryForms()) {
    std::string text = form.text;
    // The result is not checked: whichever rule applies, only the absence of the canary counts.
    RedactLogMessage(text);
    EXPECT_EQ(text.find(testsupport::kSecretCanary), std::string::npos)
        << form.name << ": " << text;
  }
}

TEST_F(LogFileTest, SecretsNeverReachTheFileAndLongMessagesAreCut) {
  auto target = Make("app");
  ASSERT_TRUE(target->Open());
  Write(*target, 30, "", 0, "%s", "client_secret=abc123");
  // 5000 characters must shrink to exactly 4094: the search below has a quote on both sides, and
  // the last check makes sure the rest is nowhere else on the line.
  Write(*target, 30, "", 0, "%s", std::string(5000, 'm').c_str());
  const std::string text = ReadFile(In("KVLClient_app1.0.log"));
  // Searches the whole file rather than one line, so a leak into any other pair or record would
  // show as well.
  EXPECT_EQ(text.find("abc123"), std::string::npos);
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Description=\"Log skipped.\""), std::string::npos);
  EXPECT_NE(lines[1].find("Description=\"" + std::string(4094, 'm') + "\""), std::string::npos);
  EXPECT_EQ(lines[1].find(std::string(4095, 'm')), std::string::npos);
}

TEST_F(LogFileTest, LevelsFromTheControlFileAndTheMarkers) {
  // An empty file and "not json" fail to parse, so markers count, while "[1, 2]" parses and is
  // then rejected, which gives level 30 despite rvk.trace. With KVLClientDefault.debug beside
  // rvk.trace the result is 20, because the markers named after the target's file come before the
  // rvk ones.
  const struct {
    const char* control;  // null: no control file
    std::vector<const char*> markers;
    const char* markerFolder;  // a folder with a marker's name
    int32_t level;
    // In seconds, unlike uploadInterval; 1800 is what the target keeps when the control file does
    // not shorten it.
    int64_t rollInterval;
  } cases[] = {
      {nullptr, {}, nullptr, 30, 1800},
      {R"({"level": "debug"})", {}, nullptr, 20, 1800},
      {R"({"level": "Verbose"})", {}, nullptr, 30, 1800},
      {R"({"level": "none", "uploadInterval": 600000})", {}, nullptr, 70, 600},
      {R"({"level": "ALL", "uploadInterval": 3600000})", {}, nullptr, 0, 1800},
      {R"({"uploadInterval": 0})", {}, nullptr, 30, 0},
      {"{}", {"rvk.trace"}, nullptr, 30, 1800},  // valid JSON: the markers do not count
      {"not json", {"rvk.trace"}, nullptr, 10, 1800},
      {"", {"rvk.debug"}, nullptr, 20, 1800},
      {nullptr, {}, "rvk.trace", 30, 1800},
      {nullptr, {"KVLClientDefault.debug", "rvk.trace"}, nullptr, 20, 1800},
      {nullptr, {"KVLClientDefault.trace", "rvk.debug"}, nullptr, 10, 1800},
      {R"([1, 2])", {"rvk.trace"}, nullptr, 30, 1800},
      {R"({"level": "debug", "minFileUploadSize": -1})", {"rvk.trace"}, nullptr, 30, 1800},
      {R"({"level": "debug", "uploadInterval": "soon"})", {}, nullptr, 30, 1800},
  };
  for (const auto& c : cases) {
    const std::string label = c.control ? c.control : "(no control file)";
    // The cases share one folder, so leftovers of the previous one must go. A name may be a file
    // or a folder, hence both unlink and rmdir, and calls that find nothing are expected to fail.
    unlink(In("KVLClient_app.kvllogcontrolconfig").c_str());
    for (const char* name :
         {"rvk.trace", "rvk.debug", "KVLClientDefault.trace", "KVLClientDefault.debug"}) {
      unlink(In(name).c_str());
      rmdir(In(name).c_str());
    }
    if (c.control)
      WriteFile(In("KVLClient_app.kvllogcontrolconfig"), c.control);
    for (const char* marker : c.markers)
      WriteFile(In(marker), "");
    if (c.markerFolder)
      mkdir(In(c.markerFolder).c_str(), 0700);
    // A new target for each case, since the settings are loaded while it is made; it need not be
    // opened for that.
    auto target = Make("app");
    EXPECT_EQ(target->GetLevel(), c.level) << label;
    EXPECT_EQ(target->GetRollInterval(), c.rollInterval) << label;
  }
}

TEST(LogControlTest, DeserializeFallsBackToTheDefaults) {
  auto parse = [](const char* text) {
    Json::Value value;
    // The stream operator throws on malformed JSON, so a typo in a test text fails the test
    // instead of passing as an empty value.
    std::istringstream(text) >> value;
    return value;
  };
  LogControl record;
  record.Deserialize(parse(R"({"level": "Trace", "minFileUploadSize": 1, "maxFileUploadSize": 2,
                               "uploadInterval": 3, "uploadOnSessionStart": false})"));
  EXPECT_EQ(record.GetLevel(), 10);
  EXPECT_EQ(record.GetLevelText(), "Trace");
  EXPECT_EQ(record.GetMinFileUploadSize(), 1u);
  EXPECT_EQ(record.GetMaxFileUploadSize(), 2u);
  EXPECT_EQ(record.GetUploadInterval(), 3u);
  EXPECT_FALSE(record.GetUploadOnSessionStart());
  EXPECT_TRUE(record.GetUploadOnError());

  // Uses the same record again, so the values 1, 2, 3 and false from the first call show that the
  // defaults are really restored. The text "debug" is stored before -1 throws and survives, while
  // the level goes from 20 back to 30.
  record.Deserialize(parse(R"({"level": "debug", "minFileUploadSize": -1})"));
  EXPECT_EQ(record.GetLevel(), 30);
  EXPECT_EQ(record.GetLevelText(), "debug");
  EXPECT_EQ(record.GetMinFileUploadSize(), 500u);
  EXPECT_EQ(record.GetMaxFileUploadSize(), 1000u);
  EXPECT_EQ(record.GetUploadInterval(), 86400000u);
  EXPECT_TRUE(record.GetUploadOnSessionStart());
}

TEST_F(LogFileTest, SavedControlFileIsPrivateAndReadsBack) {
  LogControl record;
  record.SetLevelText("debug");
  record.SetUploadInterval(600000);
  record.SetUploadOnError(false);
  SaveLogControl("app", record, "KvlController");
  const std::string path = In("KVLClient_app.kvllogcontrolconfig");
  // Uid 65534 is the fixture's console user, so the file must be handed to that user and not stay
  // with the test process, which runs as root.
  EXPECT_EQ(Inspect(path).mode, 0600u);
  EXPECT_EQ(Inspect(path).uid, 65534u);
  // Members come out sorted by name, not in the order SaveLogControl sets them, because the JSON
  // library keeps objects sorted.
  EXPECT_EQ(
      ReadFile(path),
      "{\n\t\"level\" : \"debug\",\n\t\"maxFileUploadSize\" : 1000,\n\t\"minFileUploadSize\" : "
      "500,\n\t\"uploadInterval\" : 600000,\n\t\"uploadOnError\" : false,\n\t"
      "\"uploadOnSessionStart\" : true\n}");
  // SetLevelText leaves the record's numeric level at 30; the 20 comes from looking the saved name
  // up again, and 600000 milliseconds become 600 seconds.
  auto target = Make("app");
  EXPECT_EQ(target->GetLevel(), 20);
  EXPECT_EQ(target->GetRollInterval(), 600);
}

TEST_F(LogFileTest, ANewLogFileIsPrivateToTheConsoleUser) {
  // Open is not called before the checks: the log file must exist with its mode and owner once the
  // target is made and reports itself enabled.
  auto target = Make("app");
  ASSERT_TRUE(target->IsEnabled());
  const auto facts = Inspect(In("KVLClient_app1.0.log"));
  EXPECT_EQ(facts.mode, 0600u);
  EXPECT_EQ(facts.uid, 65534u);
  // Reopening an existing file leaves its mode alone.
  chmod(In("KVLClient_app1.0.log").c_str(), 0640);
  // A mode of 0640 differs from the 0600 of a new file, so a target that set the mode again on
  // each open would be caught.
  ASSERT_TRUE(Make("app")->Open());
  EXPECT_EQ(Inspect(In("KVLClient_app1.0.log")).mode, 0640u);
}

TEST_F(LogFileTest, ALinkOrOddFileAtTheLogPathDisablesTheTarget) {
  TempDir elsewhere;
  const std::string victim = elsewhere / "victim";
  WriteFile(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), In("KVLClient_app1.0.log").c_str()), 0);
  auto target = Make("app");
  EXPECT_FALSE(target->IsEnabled());
  EXPECT_FALSE(target->Open());
  // Content and owner are both checked, since following the link could either write to the victim
  // or hand it to the console user.
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_EQ(Inspect(victim).uid, 0u);

  ASSERT_EQ(mkfifo(In("KVLClient_fifo.log").c_str(), 0600), 0);
  EXPECT_FALSE(Make("app", "KVLClient_fifo.log")->Open());  // and never hangs
  // A hard link looks like a regular file, so a check for links or file types alone would let it
  // through. Both temporary folders must be on one file system for link() to work.
  ASSERT_EQ(link(victim.c_str(), In("KVLClient_hard.log").c_str()), 0);
  EXPECT_FALSE(Make("app", "KVLClient_hard.log")->Open());
  EXPECT_EQ(ReadFile(victim), "keep");
  // A file name with a folder in it is refused when the target is made, before any Open.
  EXPECT_FALSE(Make("app", "sub/KVLClient_x.log")->IsEnabled());
}

TEST_F(LogFileTest, TheLibraryStartRollsThePreviousRunsLog) {
  WriteFile(In("KVLClient_app1.0.log"), "previous run\n");
  WriteFile(In("KVLClient_default.log"), "default run\n");
  ASSERT_TRUE(Make("app")->Open());
  // Made without a control name and with the default file, this target keeps the earlier text,
  // unlike the one above.
  ASSERT_TRUE(Make("", "KVLClient_default.log")->Open());
  EXPECT_EQ(ReadFile(In("KVLClient_app1.0.log")), "");
  EXPECT_EQ(ReadFile(In("KVLClient_default.log")), "default run\n");
  std::vector<std::string> rolled;
  for (const std::string& name : FolderNames(folder_)) {
    // A rolled log puts a blank and the time between stem and extension, as in "KVLClient_app1.0
    // 2020-12-13 16-21-25-007.log", with no colons in the name.
    if (std::regex_match(
            name, std::regex(R"(KVLClient_app1\.0 \d{4}-\d\d-\d\d \d\d-\d\d-\d\d-\d{3}\.log)")))
      rolled.push_back(name);
  }
  ASSERT_EQ(rolled.size(), 1u);
  EXPECT_EQ(ReadFile(In(rolled[0])), "previous run\n");
  EXPECT_EQ(Inspect(In(rolled[0])).mode, 0600u);
  EXPECT_EQ(Inspect(In(rolled[0])).uid, 65534u);
}

TEST_F(LogFileTest, RollsOnTheFirstWriteAfterTheInterval) {
  // Has to be there before the target is made; 600000 milliseconds give a roll interval of 600
  // seconds.
  WriteFile(In("KVLClient_app.kvllogcontrolconfig"), R"({"uploadInterval": 600000})");
  // Taken before the target opens (and stamps its first roll).
  const int64_t now = static_cast<int64_t>(time(nullptr)) * 1000;
  auto target = Make("app");
  ASSERT_TRUE(target->Open());
  // now is cut to whole seconds, so the target's own start lies at or a little after it. Writing
  // at 599 seconds is therefore inside the interval, and the extra second in 601 covers a start
  // that came up to a second later.
  Write(*target, 30, "", now, "a");
  Write(*target, 30, "", now + 599'000, "b");
  Write(*target, 30, "", now + 601'000, "c");  // the previous one was inside the interval
  EXPECT_EQ(FolderNames(folder_).size(), 2u);  // the log and the control file
  Write(*target, 30, "", now + 602'000, "d");  // the previous one came after it: roll first
  const auto names = FolderNames(folder_);
  ASSERT_EQ(names.size(), 3u);
  const auto lines = Lines(ReadFile(In("KVLClient_app1.0.log")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Description=\"d\""), std::string::npos);
  for (const std::string& name : names) {
    // Only the rolled file has a blank in its name; it must hold a, b and c, as d started the new
    // log.
    if (name.find(' ') != std::string::npos) {
      EXPECT_EQ(Lines(ReadFile(In(name))).size(), 3u);
    }
  }
}

TEST_F(LogFileTest, AFailedCopyLeavesTheLogAsItWas) {
  const std::string previous(20000, 'p');
  WriteFile(In("KVLClient_app1.0.log"), previous);
  // Going over the file size limit raises SIGXFSZ, which would end the process; ignored, the write
  // fails with an error that the target has to handle.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  // Only the soft limit drops, so it can be raised again afterwards. At 8192 bytes the copy of the
  // 20000-byte log cannot be completed.
  small.rlim_cur = 8192;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto target = Make("app");
  // Kept in a variable so that the limit is restored before anything is asserted; a failing ASSERT
  // leaves the test at once and would keep the limit in force.
  const bool opened = target->Open();
  setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_TRUE(opened);
  EXPECT_EQ(ReadFile(In("KVLClient_app1.0.log")), previous);
  // The unfinished copy must be gone too, leaving the log as the folder's only entry.
  EXPECT_EQ(FolderNames(folder_), std::vector<std::string>{"KVLClient_app1.0.log"});
  // The next due roll tries again, and now succeeds.
  WriteFile(In("KVLClient_app.kvllogcontrolconfig"), R"({"uploadInterval": 0})");
  // An interval of 0 makes a roll due at once. The new target is made before the assignment
  // destroys the old one, so for a moment both exist.
  target = Make("app");
  ASSERT_TRUE(target->Open());
  EXPECT_EQ(ReadFile(In("KVLClient_app1.0.log")), "");
}

TEST_F(LogFileTest, TheLibraryLogsThroughItsFileTarget) {
  {
    // Locked from GetLogger through the last write, as every logging call site must do; the block
    // ends before the file is read.
    std::lock_guard lock(LogMutex);
    Logger* logger = GetLogger("KvlAppLib", "app", "1.0");
    ASSERT_NE(logger, nullptr);
    logger->Info("%s: started", "Init");
    // Debug is 20 and the level without a control file is 30, so this record must not become a
    // second line.
    logger->Debug("%s: below the level", "Init");
  }
  const auto lines = Lines(ReadFile(In("KVLClient_app1.0.log")));
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match only at the start, so this checks that the line begins with
  // the session ID.
  EXPECT_EQ(lines[0].rfind("SessionID=" + GetSessionId()->GetValue() + " ", 0), 0u);
  EXPECT_NE(lines[0].find(" Component=kvl-lib_KvlAppLib Description=\"Init: started\""),
            std::string::npos);
}

}  // namespace
}  // namespace talvo::kvl::internal
