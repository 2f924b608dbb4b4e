#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace platform
