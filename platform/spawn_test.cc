#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/timing_testing.h"
#include "testbed/support/test_support.h"

namespace platform {
namespace {

// A program that prints its arguments one a line.
std::string EchoTool(const testsupport::TempDir& dir) {
  const std::string path = dir / "echo-args";
  testsupport::WriteFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
  chmod(path.c_str(), 0755);
  return path;
}

TEST(SpawnTest, ArgumentsReachTheProgramExactlyWithoutAShell) {
  testsupport::TempDir dir;
  std::string output;
  auto exit = RunProcess({EchoTool(dir), "two words", "$(touch pwned)", "'q\"", "*", ""}, &output);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->Succeeded());
  EXPECT_EQ(output, "two words\n$(touch pwned)\n'q\"\n*\n\n");
  EXPECT_FALSE(testsupport::Inspect(dir / "pwned").exists);
}

TEST(SpawnTest, ExitStatusAndSignalAreReported) {
  auto ok = RunProcess({"/bin/sh", "-c", "exit 0"});
  auto failed = RunProcess({"/bin/sh", "-c", "exit 3"});
  auto killed = RunProcess({"/bin/sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(ok && failed && killed);
  EXPECT_TRUE(ok->Succeeded());
  EXPECT_TRUE(failed->exited);
  EXPECT_EQ(failed->code, 3);
  EXPECT_FALSE(failed->Succeeded());
  EXPECT_FALSE(killed->exited);
  EXPECT_EQ(killed->signal, SIGTERM);
  EXPECT_FALSE(killed->Succeeded());
}

TEST(SpawnTest, ProgramsThatCannotStartAreNotStarted) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "not-executable", "#!/bin/sh\n");
  EXPECT_FALSE(RunProcess({dir / "missing"}).has_value());
  EXPECT_FALSE(RunProcess({dir / "not-executable"}).has_value());
  EXPECT_FALSE(RunProcess({"sh", "-c", "true"}).has_value());  // no search on PATH
  EXPECT_FALSE(RunProcess({}).has_value());
}

TEST(SpawnTest, LargeOutputIsReadWithoutStallingTheChild) {
  std::string output;
  // Far more than a pipe holds: the child would block if the parent waited first.
  auto exit = RunProcess({"/bin/sh", "-c", "head -c 1000000 /dev/zero"}, &output);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->Succeeded());
  EXPECT_EQ(output.size(), 1000000u);
}

TEST(SpawnTest, ChildSeesNoInheritedDescriptorsAndAnEmptyStandardInput) {
  testsupport::TempDir dir;
  int leaked = open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  std::string output;
  auto exit = RunProcess(
      {"/bin/sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '; cat; echo end"}, &output);
  close(leaked);
  ASSERT_TRUE(exit && exit->Succeeded());
  // 0, 1, 2 and the descriptor ls itself opens to read the folder.
  EXPECT_EQ(output, "0 1 2 3 end\n");
}

TEST(SpawnTest, StartAndWaitSeparately) {
  SpawnRequest request;
  request.argv = {"/bin/sh", "-c", "exit $CODE"};
  request.environment = std::vector<std::string>{"CODE=7"};
  auto pid = StartProcess(request);
  ASSERT_TRUE(pid.has_value());
  auto exit = WaitForProcess(*pid);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 7);
  EXPECT_FALSE(WaitForProcess(*pid).has_value());  // already collected
}

TEST(SpawnTest, AnotherUsersStartReportsWhyItFailed) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  testsupport::TempDir dir;
  chmod(dir.path().c_str(), 0755);
  // Executable for root only: the dropped user cannot run it.
  testsupport::WriteFile(dir / "root-only", "#!/bin/sh\nexit 0\n");
  chmod((dir / "root-only").c_str(), 0700);
  SpawnRequest request;
  request.argv = {dir / "root-only"};
  request.user = testsupport::NobodyWithHome(dir.path());
  int error = 0;
  EXPECT_FALSE(StartProcess(request, &error).has_value());
  EXPECT_EQ(error, EACCES);

  request.argv = {"/bin/sh", "-c", "exit 5"};
  auto pid = StartProcess(request, &error);
  ASSERT_TRUE(pid.has_value());
  auto exit = WaitForProcess(*pid);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 5);
}

// The X cookie a user's program is told to use: this process's only when it is
// a regular file of that user, never a link, a folder or someone else's file.
TEST(SpawnTest, TheUsersEnvironmentNamesOnlyTheUsersOwnXAuthority) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give files away";
  testsupport::TempDir dir;
  const UserAccount user = testsupport::NobodyWithHome(dir / "home");
  const std::string own = dir / "own-cookie";
  const std::string roots = dir / "roots-cookie";
  const std::string link = dir / "link-to-own";
  const std::string folder = dir / "cookie-folder";
  testsupport::WriteFile(own, "cookie");
  testsupport::WriteFile(roots, "cookie");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
  ASSERT_EQ(chown(own.c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(chown(folder.c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(lchown(link.c_str(), user.uid, user.gid), 0);

  const std::string usersOwn = user.home + "/.Xauthority";
  const struct {
    const char* given;  // null: unset
    std::string expected;
  } cases[] = {
      {nullptr, usersOwn},         {"", usersOwn},           {own.c_str(), own},
      {roots.c_str(), usersOwn},   {link.c_str(), usersOwn}, {folder.c_str(), usersOwn},
      {"/no/such/file", usersOwn},
  };
  const char* saved = std::getenv("XAUTHORITY");
  const std::string savedText = saved ? saved : "";
  for (const auto& c : cases) {
    if (c.given)
      setenv("XAUTHORITY", c.given, 1);
    else
      unsetenv("XAUTHORITY");
    std::vector<std::string> found;
    for (const std::string& entry : EnvironmentForUser(user)) {
      if (entry.starts_with("XAUTHORITY="))
        found.push_back(entry);
    }
    EXPECT_EQ(found, std::vector<std::string>{"XAUTHORITY=" + c.expected})
        << (c.given ? c.given : "(unset)");
  }
  if (saved)
    setenv("XAUTHORITY", savedText.c_str(), 1);
  else
    unsetenv("XAUTHORITY");
}

// A limit kills a program still running at it, whether it holds its outputs
// open or has closed them, and keeps what it wrote; a program that ends in
// time is reported as it ended.
TEST(SpawnTest, CapturedRunWithALimit) {
  SpawnRequest request;
  std::string out, err;
  request.argv = {"/bin/sh", "-c", "echo said; echo moaned >&2; exit 3"};
  auto ended = RunProcessCapturing(request, out, err, std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->code, 3);
  EXPECT_FALSE(ended->killedAtLimit);
  EXPECT_EQ(out, "said\n");
  EXPECT_EQ(err, "moaned\n");

  // 30 s last 1.5 s, far longer than a shell needs to echo. The shell is no
  // sanitized program, so a sanitized run needs no longer.
  SetUnstretchedTimingScaleForTesting(0.05);
  const struct {
    const char* script;
    const char* out;
  } cases[] = {
      {"echo partial; exec sleep 1000", "partial\n"},
      {"echo gone; exec >&- 2>&-; exec sleep 1000", "gone\n"},  // the wait itself is bounded
  };
  for (const auto& c : cases) {
    out.clear();
    request.argv = {"/bin/sh", "-c", c.script};
    const auto started = std::chrono::steady_clock::now();
    ended = RunProcessCapturing(request, out, err, std::chrono::seconds(30));
    ASSERT_TRUE(ended.has_value()) << c.script;
    EXPECT_TRUE(ended->killedAtLimit) << c.script;
    EXPECT_FALSE(ended->exited) << c.script;
    EXPECT_EQ(ended->signal, SIGKILL) << c.script;
    EXPECT_EQ(out, c.out) << c.script;
    EXPECT_GE(std::chrono::steady_clock::now() - started, Timing::Real(std::chrono::seconds(30)));
  }
  Timing::SetScaleForTesting(1);
}

}  // namespace
}  // namespace platform
