/*
 * Checks the log file helpers in a temporary folder holding a real log, a symbolic link, a pipe, a
 * subfolder and a missing name. Outputs are preset to marker values, so a refused call that still
 * wrote to them would show. The removal test reads the link's target afterwards to prove that only
 * the link went.
 */
#include "signin/foundation/log_upload_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testbed/support/test_support.h"

namespace talvo::kvl::internal {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(LogUploadFilesTest, OnlyRegularFilesAreMeasuredAndRead) {
  TempDir dir;
  const std::string log = dir / "KVLClient_A1.0 1.log";
  WriteFile(log, "twelve bytes");
  const std::string secret = dir / "secret";
  WriteFile(secret, "not a log");
  const std::string link = dir / "KVLClient_A1.0 2.log";
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
  const std::string pipe = dir / "KVLClient_A1.0 3.log";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string folder = dir / "KVLClient_A1.0 4.log";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

  int64_t size = -1;
  EXPECT_TRUE(GetLogFileSize(log, size));
  EXPECT_EQ(size, 12);
  std::string content = "kept";
  // The text is exactly 12 bytes, so this shows that the limit is inclusive.
  EXPECT_TRUE(ReadLogFile(log, 12, content));
  EXPECT_EQ(content, "twelve bytes");
  // One byte above the limit: not read.
  content = "kept";
  EXPECT_FALSE(ReadLogFile(log, 11, content));
  EXPECT_EQ(content, "kept");

  // A link, a pipe (nothing blocks on it), a folder, nothing at all.
  for (const std::string& other : {link, pipe, folder, dir / "missing"}) {
    SCOPED_TRACE(other);
    size = -1;
    EXPECT_FALSE(GetLogFileSize(other, size));
    EXPECT_EQ(size, -1);
    // The limit of 1 MiB is far above these entries, so the refusal comes from the kind of file,
    // not its size.
    EXPECT_FALSE(ReadLogFile(other, 1 << 20, content));
    EXPECT_EQ(content, "kept");
  }
}

TEST(LogUploadFilesTest, RemovingTakesTheEntryNeverALinksTarget) {
  TempDir dir;
  const std::string log = dir / "KVLClient_A1.0 1.log";
  WriteFile(log, "log");
  const std::string secret = dir / "secret";
  WriteFile(secret, "not a log");
  const std::string link = dir / "KVLClient_A1.0 2.log";
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);

  EXPECT_TRUE(RemoveLogFile(log));
  EXPECT_NE(access(log.c_str(), F_OK), 0);
  EXPECT_TRUE(RemoveLogFile(log));  // already gone
  EXPECT_TRUE(RemoveLogFile(link));
  struct stat st {};
  EXPECT_NE(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(ReadFile(secret), "not a log");
  // A missing folder is a failure, unlike a missing file in an existing folder, which counted as
  // removed above.
  EXPECT_FALSE(RemoveLogFile(dir / "missing-folder/x"));
  // A path ending in a slash leaves an empty entry name, which is refused.
  EXPECT_FALSE(RemoveLogFile(dir.path() + "/"));
}

}  // namespace
}  // namespace talvo::kvl::internal
