/*
 * Checks the log helpers against real files in temporary folders and against date texts made
 * directly with the C library. Path edits run from one table, while the copy tests look at
 * content, mode and link targets after each call, so a refusal must also leave other files
 * untouched. The short copy is provoked in a forked child, whose exit status carries the result
 * back to the test.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>
#include <string>

#include "nelvoutils/log_helpers.h"
#include "testbed/support/test_support.h"

namespace nelvo {
namespace {

using testsupport::Inspect;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Goes straight to localtime_r and strftime, so the expected date does not depend on the helpers
// under test.
std::string LocalDate(time_t when) {
  struct tm fields {};
  localtime_r(&when, &fields);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d", &fields);
  return text;
}

TEST(LogHelpersTest, DateTexts) {
  std::string today, yesterday, stamp;
  ASSERT_TRUE(GetDateString(today, 0));
  ASSERT_TRUE(GetDateString(yesterday, -1));
  ASSERT_TRUE(GetDateTimeString(stamp));
  const time_t now = time(nullptr);
  // Read again around the calls, so a test running over midnight still agrees.
  EXPECT_TRUE(today == LocalDate(now) || today == LocalDate(now - 5)) << today;
  // 86405 is one day plus the same 5 seconds of slack as above, for a clock that passes midnight
  // between the helper call and the reading of `now`.
  EXPECT_TRUE(yesterday == LocalDate(now - 86400) || yesterday == LocalDate(now - 86405));
  // 10 characters of date, a space and 8 of time make 19; the dashes at 13 and 16 part hours,
  // minutes and seconds.
  ASSERT_EQ(stamp.size(), 19u) << stamp;
  EXPECT_EQ(stamp.substr(0, 10), today);
  EXPECT_EQ(stamp[10], ' ');
  EXPECT_EQ(stamp[13], '-');
  EXPECT_EQ(stamp[16], '-');
}

// FormatLogMessage takes a pointer to a va_list, so a variadic wrapper is needed to build one and
// end it afterwards.
int Format(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = FormatLogMessage(buffer, size, format, &args);
  va_end(args);
  return result;
}

// Of the 4096 bytes vsnprintf is told of 4095 and uses one for the terminator, which leaves 4094
// characters, while the result still reports all 5000. The 'q' shows that a null list leaves the
// buffer alone.
TEST(LogHelpersTest, FormatLogMessageLeavesRoomAndCuts) {
  char buffer[4096];
  std::string long_text(5000, 'x');
  EXPECT_EQ(Format(buffer, sizeof buffer, "%s", long_text.c_str()), 5000);
  EXPECT_EQ(std::string(buffer), std::string(4094, 'x'));
  EXPECT_EQ(Format(buffer, sizeof buffer, "n=%d", 7), 3);
  EXPECT_STREQ(buffer, "n=7");
  buffer[0] = 'q';
  EXPECT_EQ(FormatLogMessage(buffer, sizeof buffer, "%d", nullptr), 0);
  EXPECT_EQ(buffer[0], 'q');
}

// For "ext" and "last" the result is the out argument, for the other operations the edited path. A
// failing case expects "unchanged".
struct PathCase {
  const char* operation;
  const char* path;
  const char* argument;
  bool succeeds;
  const char* result;
};

// The table pins edge cases such as a dot in a folder name: reading the extension of
// "/logs/Vandry.d/KEP" gives "d/KEP", yet deleting one from "/logs.d/KEP" changes nothing and
// still succeeds.
TEST(LogHelpersTest, PathRules) {
  const PathCase cases[] = {
      {"ext", "KEP.log", "", true, "log"},
      {"ext", "/logs/Vandry.d/KEP", "", true, "d/KEP"},
      {"ext", "KEP", "", false, "unchanged"},
      {"replace", "/logs/KEP.log", "trace", true, "/logs/KEP.trace"},
      {"replace", "KEP", "debug", true, "KEP.debug"},
      {"replace", "/logs/KEP.log/", "trace", true, "/logs/KEP.trace"},
      {"append-ext", "/logs/KEP 2026-01-02", "log", true, "/logs/KEP 2026-01-02.log"},
      {"append-ext", "", "log", false, "unchanged"},
      {"delete-ext", "/logs/KEP.log", "", true, "/logs/KEP"},
      {"delete-ext", "/logs.d/KEP", "", true, "/logs.d/KEP"},
      {"append", "/logs/", "KEP.log", true, "/logs/KEP.log"},
      {"append", "", "KEP.log", true, "KEP.log"},
      {"parent", "/logs/KEP.log", "", true, "/logs"},
      {"parent", "/logs/TVD/", "", true, "/logs"},
      {"parent", "KEP.log", "", true, ""},
      {"parent", "/", "", true, "/"},
      {"last", "/logs/KEP.log", "", true, "KEP.log"},
      {"last", "/logs/TVD/", "", true, "TVD"},
      {"last", "/", "", true, "/"},
  };
  for (const PathCase& c : cases) {
    std::string path = c.path;
    std::string out = "unchanged";
    bool ok = false;
    const std::string op = c.operation;
    if (op == "ext") {
      ok = GetPathExtension(path, out);
    } else if (op == "last") {
      ok = GetLastPathComponent(path, out);
    } else {
      if (op == "replace")
        ok = ReplacePathExtension(path, c.argument);
      else if (op == "append-ext")
        ok = AppendPathExtension(path, c.argument);
      else if (op == "delete-ext")
        ok = DeletePathExtension(path);
      else if (op == "append")
        ok = AppendPathComponentString(path, c.argument);
      else if (op == "parent")
        ok = DeleteLastPathComponent(path);
      // The edits work in place, so a failure is compared with the input path; a half-made edit
      // shows up as "changed on failure".
      out = ok ? path : (path == c.path ? "unchanged" : "changed on failure");
    }
    EXPECT_EQ(ok, c.succeeds) << op << " " << c.path;
    EXPECT_EQ(out, c.result) << op << " " << c.path;
  }
  EXPECT_TRUE(IsBareFileName("KEP.log"));
  EXPECT_FALSE(IsBareFileName("TVD/KEP.log"));
  EXPECT_FALSE(IsBareFileName("KEP.log/"));
}

TEST(LogHelpersTest, FileTestsAndSizes) {
  TempDir dir;
  WriteFile(dir / "a.log", "12345");
  ASSERT_EQ(symlink((dir / "a.log").c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(IsRegularFileAtPath(dir / "a.log"));
  EXPECT_FALSE(IsRegularFileAtPath(dir.path()));
  EXPECT_FALSE(IsRegularFileAtPath(dir / "missing"));
  EXPECT_TRUE(IsFolderAtPath(dir.path()));
  EXPECT_FALSE(IsFolderAtPath(dir / "a.log"));
  int64_t size = -1;
  ASSERT_TRUE(GetFileSizeAtPath(dir / "a.log", size));
  EXPECT_EQ(size, 5);
  EXPECT_FALSE(GetFileSizeAtPath(dir / "missing", size));
  // None of x, y and z exists beforehand, so the parents have to be made too.
  EXPECT_TRUE(CreateFolderWithParents(dir / "x/y/z"));
  EXPECT_TRUE(IsFolderAtPath(dir / "x/y/z"));
}

// Both lookups must lead to the same folder, and each level made on the way is inspected, because
// a parent left with another mode or owner would not show in the last folder alone.
TEST(LogHelpersTest, LogsFolderIsTheUsersLogFolderMadePrivate) {
  TempDir home;
  testsupport::ScopedConsoleUser user(testsupport::NobodyWithHome(home.path()));
  std::string folder;
  ASSERT_TRUE(GetConsoleUserLogsFolder(folder));
  EXPECT_EQ(folder, home / ".local/state");
  for (const char* made : {".local", ".local/state"}) {
    auto facts = Inspect(home / made);
    EXPECT_TRUE(facts.is_dir) << made;
    EXPECT_EQ(facts.mode, 0700u) << made;
    EXPECT_EQ(facts.uid, 65534u) << made;
  }
  std::string byName;
  ASSERT_TRUE(GetUserLogsFolderByName(byName));
  EXPECT_EQ(byName, folder);
  std::string homePath;
  ASSERT_TRUE(GetConsoleUserHome(homePath));
  EXPECT_EQ(homePath, home.path());

  // Log folders below it are made one by one, private and the user's.
  ASSERT_TRUE(CreateLogFolder(folder + "/Vandry/TVD"));
  for (const char* made : {"Vandry", "Vandry/TVD"}) {
    auto facts = Inspect(folder + "/" + made);
    EXPECT_EQ(facts.mode, 0700u) << made;
    EXPECT_EQ(facts.uid, 65534u) << made;
  }
  // A link inside the home is never followed.
  TempDir elsewhere;
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (folder + "/Linked").c_str()), 0);
  EXPECT_FALSE(CreateLogFolder(folder + "/Linked/TVD"));
  // The refusal alone is not enough: this shows that no folder was made on the far side of the
  // link.
  EXPECT_FALSE(Inspect(elsewhere / "TVD").exists);
}

// The sizes sit around the chunk of 4096: an empty file, exactly one chunk, and 12305 bytes, which
// take three full reads and one of 17.
TEST(LogHelpersTest, CopyFileContentsCopiesWholeFilesOnly) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  ASSERT_TRUE(CopyFileContents(dir / "empty", dir / "empty.copy", false));
  EXPECT_TRUE(Inspect(dir / "empty.copy").exists);
  EXPECT_EQ(ReadFile(dir / "empty.copy"), "");

  for (size_t size : {size_t{4096}, size_t{3 * 4096 + 17}}) {
    std::string content;
    // The pattern repeats every 26 characters and 4096 is no multiple of 26, so a chunk written
    // twice or out of order would change the text.
    for (size_t i = 0; i < size; ++i)
      content.push_back(static_cast<char>('a' + i % 26));
    WriteFile(dir / "src", content);
    WriteFile(dir / "dst", "longer old content that must go away entirely, all of it........");
    ASSERT_TRUE(CopyFileContents(dir / "src", dir / "dst", false)) << size;
    EXPECT_EQ(ReadFile(dir / "dst"), content) << size;
  }
  EXPECT_EQ(Inspect(dir / "empty.copy").mode, 0600u);

  // A folder is no source, /dev/full takes nothing, a FIFO is no destination.
  EXPECT_FALSE(CopyFileContents(dir.path(), dir / "from-folder", false));
  EXPECT_FALSE(CopyFileContents(dir / "src", "/dev/full", false));
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The FIFO has no reader, so a blocking open for writing would hang the test here.
  EXPECT_FALSE(CopyFileContents(dir / "src", dir / "fifo", false));
  EXPECT_FALSE(CopyFileContents(dir / "missing", dir / "x", false));
}

TEST(LogHelpersTest, CopyFileContentsNeverWritesThroughLinks) {
  TempDir dir;
  WriteFile(dir / "src", "new lines");
  WriteFile(dir / "victim", "precious");
  // 0640 differs from the 0600 a new copy gets, so a mode change that went through the link would
  // be seen below.
  chmod((dir / "victim").c_str(), 0640);

  // A link at the destination is replaced; its target stays as it was.
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "dst").c_str()), 0);
  ASSERT_TRUE(CopyFileContents(dir / "src", dir / "dst", false));
  EXPECT_FALSE(Inspect(dir / "dst").is_link);
  EXPECT_EQ(ReadFile(dir / "dst"), "new lines");
  EXPECT_EQ(ReadFile(dir / "victim"), "precious");
  EXPECT_EQ(Inspect(dir / "victim").mode, 0640u);

  // So is a dangling one: the missing target is not made.
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_TRUE(CopyFileContents(dir / "src", dir / "dangling", false));
  EXPECT_FALSE(Inspect(dir / "nowhere").exists);

  // A second hard link or a linked folder above refuses the copy.
  ASSERT_EQ(link((dir / "victim").c_str(), (dir / "hard").c_str()), 0);
  // Both names share one file, so truncating "hard" would empty "victim" as well.
  EXPECT_FALSE(CopyFileContents(dir / "src", dir / "hard", false));
  EXPECT_EQ(ReadFile(dir / "victim"), "precious");
  TempDir elsewhere;
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir / "linked").c_str()), 0);
  EXPECT_FALSE(CopyFileContents(dir / "src", dir / "linked/dst", false));
  EXPECT_FALSE(Inspect(elsewhere / "dst").exists);
}

// The copy runs in a child whose file size limit stops it half-way.
TEST(LogHelpersTest, ShortCopyIsAFailure) {
  TempDir dir;
  WriteFile(dir / "src", std::string(64 * 1024, 'z'));
  // The lowered limit applies to the whole process and could hinder later tests, so only a child
  // takes it on.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ would kill the child at the limit; ignored, it lets the write fail with
    // an error the copy can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    // Two chunks fit (8192 bytes), the third would reach 12288 and crosses the limit of 10000, far
    // short of the 65536 in the source.
    limit.rlim_cur = limit.rlim_max = 10000;
    setrlimit(RLIMIT_FSIZE, &limit);
    // _exit skips the exit handlers and buffered output inherited from the parent. Status 3 stands
    // for a copy reported as failed, 0 for one reported as done.
    _exit(CopyFileContents(dir / "src", dir / "dst", false) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit status to read, so this comes before the status is
  // compared.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // The cut file is still there to be read, since a failed copy does not remove its destination.
  EXPECT_LT(ReadFile(dir / "dst").size(), 64u * 1024);
}

}  // namespace
}  // namespace nelvo
