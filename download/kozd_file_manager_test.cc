/*
 * Checks the resume meta file byte by byte against its layout, then its behaviour when files are
 * missing, malformed or replaced, and last the file handler beneath it. Tests work in temporary
 * folders and compare the raw file content with what the manager reads back, so an error made
 * alike in writing and reading would still show. Two of them provoke write failures by lowering
 * the process's file size limit, which must be raised again before anything else is written. Where
 * an open is meant to fail, the timing scale is reduced first to shorten the wait before the
 * retry.
 */
#include "download/kozd_file_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "download/testing/engine_log_recorder.h"
#include "nelvoutils/log_levels.h"
#include "platform/timing.h"
#include "testbed/support/test_support.h"

namespace dle {
namespace {

using testing::EngineLogRecorder;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Listed in a different order from the one in which the map stores and writes them.
const std::map<std::string, std::string> kHeaders = {
    {"SERVER_PATH", "https://h/pkg.zip"},
    {"ETAG", "\"e1\""},
    {"FILE_SIZE", "5000000"},
    {"SEGMENT_SIZE", "2097152"},
    {"DOWNLOAD_START_ADDRESS", "0"},
    {"NO_Of_BYTES_TO_DOWNLOAD", "5000000"},
};

// The same pairs in key order, so DOWNLOAD_START_ADDRESS comes first and SERVER_PATH last.
const char kBlock[] =
    "<headers>@START@DOWNLOAD_START_ADDRESS{|}0@END@@START@ETAG{|}\"e1\"@END@"
    "@START@FILE_SIZE{|}5000000@END@@START@NO_Of_BYTES_TO_DOWNLOAD{|}5000000@END@"
    "@START@SEGMENT_SIZE{|}2097152@END@@START@SERVER_PATH{|}https://h/pkg.zip@END@</headers>";

// 5,000,000 bytes in segments of 2,097,152: q = 2, three segments.
constexpr uint64_t kQ = 5000000 / 2097152;

TEST(KOZDFileManagerTest, BytesOfTheWorkedExample) {
  TempDir dir;
  const std::string path = dir / "pkg.zip.kozdownload.kozd";
  KOZDFileManager meta;
  ASSERT_EQ(kQ, 2u);
  ASSERT_TRUE(meta.create(path, kHeaders, kQ));

  // The marker line, zero bytes up to the header block at 81, then the block.
  std::string expected = "Talvo_Download_001\n" + std::string(81 - 19, '\0') + kBlock;
  // The block starts at 39 + 21 * 2 = 81, and the marker line takes 19 bytes of that, leaving 62
  // zero bytes.
  EXPECT_EQ(ReadFile(path), expected);
  EXPECT_TRUE(meta.isValid());
  // It names the server's file, query included: for its owner's eyes only.
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // Segment 1 complete: 13 spaces, the seven digits and a line feed at 39.
  ASSERT_TRUE(meta.writeSegmentBytes(1, 2097152));
  expected.replace(39, 21, "             2097152\n");
  EXPECT_EQ(ReadFile(path), expected);

  // Slot 0 overwrites the marker's line feed; the file stays valid.
  ASSERT_TRUE(meta.writeSegmentBytes(0, 5));
  expected.replace(18, 21, "                   5\n");
  EXPECT_EQ(ReadFile(path), expected);
  EXPECT_EQ(ReadFile(path).substr(0, 39), "Talvo_Download_001                   5\n");
  // The marker is now followed by a blank instead of a line feed, and either one ends the word
  // that isValid compares.
  EXPECT_TRUE(meta.isValid());

  // Starts at a value no slot holds, so a read that left it untouched would be noticed.
  uint64_t bytes = 99;
  ASSERT_TRUE(meta.readSegmentBytes(0, bytes));
  EXPECT_EQ(bytes, 5u);
  ASSERT_TRUE(meta.readSegmentBytes(1, bytes));
  EXPECT_EQ(bytes, 2097152u);
  ASSERT_TRUE(meta.readSegmentBytes(2, bytes));  // never written
  EXPECT_EQ(bytes, 0u);
  // A written zero and a slot never written differ in the file but read back alike.
  ASSERT_TRUE(meta.writeSegmentBytes(2, 0));
  ASSERT_TRUE(meta.readSegmentBytes(2, bytes));
  EXPECT_EQ(bytes, 0u);

  std::map<std::string, std::string> headers;
  ASSERT_TRUE(meta.readHeaders(headers));
  EXPECT_EQ(headers, kHeaders);
}

TEST(KOZDFileManagerTest, ExactMultipleLeavesSlotQUnwrittenAndLargestValueFits) {
  TempDir dir;
  const std::string path = dir / "m.kozd";
  KOZDFileManager meta;
  // Exactly two segments, 0 and 1. q is 2 as well, so the file keeps a slot 2 that no segment
  // uses.
  const uint64_t q = 4194304 / 2097152;
  ASSERT_TRUE(meta.create(path, {{"K", "V"}}, q));
  ASSERT_TRUE(meta.writeSegmentBytes(0, 2097152));
  ASSERT_TRUE(meta.writeSegmentBytes(1, UINT64_MAX));
  const std::string bytes = ReadFile(path);
  // Slot 2 lies at 18 + 42 = 60 and ends at 80, right before the header block.
  EXPECT_EQ(bytes.substr(60, 21), std::string(21, '\0'));
  EXPECT_EQ(bytes.substr(81), "<headers>@START@K{|}V@END@</headers>");
  // Twenty digits fill the slot without padding, and the line feed still fits as its 21st byte.
  EXPECT_EQ(bytes.substr(39, 21), "18446744073709551615\n");
  uint64_t value = 0;
  ASSERT_TRUE(meta.readSegmentBytes(1, value));
  EXPECT_EQ(value, UINT64_MAX);

  // Reopened later, it reads back the same.
  meta.close();
  // A second manager has nothing in memory from the first, so the value must come from the file.
  KOZDFileManager again;
  ASSERT_TRUE(again.open(path));
  ASSERT_TRUE(again.readSegmentBytes(0, value));
  EXPECT_EQ(value, 2097152u);
}

TEST(KOZDFileManagerTest, ValidityMarker) {
  TempDir dir;
  struct Case {
    std::string content;
    bool valid;
  };
  // The second row looks like a file whose slot 0 was written over the line feed. In the row with
  // a leading blank, the first 18 bytes hold only 17 characters of the marker. The short and empty
  // files can be read without an error but do not match.
  const Case cases[] = {
      {"Talvo_Download_001\n", true},
      {"Talvo_Download_001" + std::string(20, ' ') + "7\n", true},
      {"Talvo_Down", false},  // 10 bytes
      {"Talvo_Download_002\n", false},
      {" Talvo_Download_001\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "m", c.content);
    KOZDFileManager meta;
    ASSERT_TRUE(meta.open(dir / "m"));
    EXPECT_EQ(meta.isValid(), c.valid) << c.content;
  }
  EngineLogRecorder log;
  KOZDFileManager closed;
  EXPECT_FALSE(closed.isValid());
  EXPECT_TRUE(log.contains(nelvo::kLogWarn, "KOZDFileManager: unintialized. Invalid params"));
  // A manager that was never opened refuses slot access too, instead of reporting zero bytes.
  uint64_t value = 0;
  EXPECT_FALSE(closed.writeSegmentBytes(0, 1));
  EXPECT_FALSE(closed.readSegmentBytes(0, value));
}

TEST(KOZDFileManagerTest, HeaderParsing) {
  TempDir dir;
  struct Case {
    std::string block;
    bool ok;
    std::map<std::string, std::string> pairs;
  };
  // Missing or swapped outer tags are errors, while odd entries inside the tags are not. Only the
  // first "{|}" splits an entry, so "x{|}y" stays whole as a value. In the last row a stray
  // "@END@" stops the parsing before A is reached, which still counts as success with no pairs.
  const Case cases[] = {
      {"<headers></headers>", true, {}},
      {"<headers>@START@A{|}1@END@", false, {}},
      {"</headers><headers>", false, {}},
      {"no block", false, {}},
      {"<headers>@START@A{|}x{|}y@END@</headers>", true, {{"A", "x{|}y"}}},
      // An entry without a separator stores the previous pair again.
      {"<headers>@START@A{|}1@END@@START@junk@END@@START@B{|}2@END@</headers>",
       true,
       {{"A", "1"}, {"B", "2"}}},
      {"<headers>@START@junk@END@</headers>", true, {{"", ""}}},
      {"<headers>@END@@START@A{|}1@END@</headers>", true, {}},
  };
  for (const Case& c : cases) {
    // The filler puts the block at 39, its place for q = 0, though readHeaders looks for the first
    // '<' and not for an offset.
    WriteFile(dir / "m", "Talvo_Download_001\n" + std::string(20, '\0') + c.block);
    KOZDFileManager meta;
    ASSERT_TRUE(meta.open(dir / "m"));
    EngineLogRecorder log;
    std::map<std::string, std::string> headers;
    EXPECT_EQ(meta.readHeaders(headers), c.ok) << c.block;
    EXPECT_EQ(headers, c.pairs) << c.block;
    // The warning must appear for refused blocks and must be absent for accepted ones.
    EXPECT_EQ(log.contains(nelvo::kLogWarn, "header xml is malformed."), !c.ok) << c.block;
  }
}

// A file that cannot be opened is tried once more, then reported with the
// code of its path: one that cannot be examined (missing, or its folder is a
// file) has no room to measure and counts as full, which offers the user a
// retry; a path that is there (here a link, which is never followed) is any
// other file error.
TEST(KOZDFileManagerTest, AFileThatDoesNotOpenFailsAfterOneRetryWithItsPathsCode) {
  platform::Timing::SetScaleForTesting(0.01);
  TempDir dir;
  WriteFile(dir / "plain", "");
  WriteFile(dir / "target", "");
  // The target exists, so the open would succeed if the link were followed.
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link.kozd").c_str()), 0);
  const struct {
    const char* name;
    int64_t code;
  } cases[] = {
      {"none.kozd", 10020},        // vanished
      {"plain/none.kozd", 10020},  // its folder replaced by a file
      {"link.kozd", 10030},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineLogRecorder log;
    KOZDFileManager meta;
    const int64_t started = platform::Timing::NowMs();
    EXPECT_FALSE(meta.open(dir / c.name));
    // Both readings come from the class whose scale was set above; a gap of 500 ms or more shows
    // that there was a wait before the second try.
    EXPECT_GE(platform::Timing::NowMs() - started, 500);
    EXPECT_EQ(meta.lastError().errorClass, kClassFileSystem);
    EXPECT_EQ(meta.lastError().extendedCode, c.code);
    EXPECT_TRUE(log.contains(nelvo::kLogError, "Retry count: 2 reached, but File handle for " +
                                                   (dir / c.name) + " couldn't be initialised."));
    EXPECT_FALSE(meta.isOpen());
  }
}

TEST(KOZDFileManagerTest, DeleteAndRecreate) {
  TempDir dir;
  const std::string path = dir / "m.kozd";
  KOZDFileManager meta;
  EXPECT_TRUE(meta.deleteMetaFile());  // no path yet
  ASSERT_TRUE(meta.create(path, kHeaders, kQ));
  ASSERT_TRUE(meta.writeSegmentBytes(0, 100));
  // Fewer slots and other headers than before, so anything left of the old file would show in the
  // comparison below.
  ASSERT_TRUE(meta.recreate({{"K", "V"}}, 1));
  EXPECT_TRUE(meta.isOpen());
  uint64_t value = 9;
  ASSERT_TRUE(meta.readSegmentBytes(0, value));
  // The 100 written before went away with the old file.
  EXPECT_EQ(value, 0u);
  // With q = 1 the block starts at 39 + 21 = 60, which is the 19 bytes of the marker line and 41
  // zeros.
  EXPECT_EQ(ReadFile(path), "Talvo_Download_001\n" + std::string(20 + 21, '\0') +
                                "<headers>@START@K{|}V@END@</headers>");

  ASSERT_TRUE(meta.deleteMetaFile());
  EXPECT_FALSE(meta.isOpen());
  EXPECT_FALSE(testsupport::Inspect(path).exists);
  // The path is still kept after the first deletion, so this call does look for the file and
  // accepts that it is missing.
  EXPECT_TRUE(meta.deleteMetaFile());  // closed, file gone
}

// No reader ever meets a meta file without its marker and header block.
TEST(KOZDFileManagerTest, NeverSeenHalfWritten) {
  TempDir dir;
  const std::string path = dir / "m.kozd";
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string bytes = ReadFile(path);
      // Until the first creation there is no file to read; such rounds are not counted.
      if (bytes.empty())
        continue;
      ++seen;
      // The size is tested before substr, because size() - 10 would wrap around for a shorter
      // text. "</headers>" is 10 characters long.
      if (bytes.rfind("Talvo_Download_001", 0) != 0 || bytes.size() < 10 ||
          bytes.substr(bytes.size() - 10) != "</headers>")
        ++broken;
    }
  });
  for (int i = 0; i < 300; ++i) {
    KOZDFileManager meta;
    // q runs from 0 to 6, so the block moves between offsets 39 and 165 and successive files
    // differ in length. From the second round on, each creation replaces an existing file under
    // the reader's eyes.
    ASSERT_TRUE(meta.create(path, kHeaders, static_cast<uint64_t>(i % 7)));
  }
  done = true;
  reader.join();
  // Without this the test could pass although the reader never met a file.
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  // Nothing is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"m.kozd"});
}

// A creation that fails half-way (the file size limit) leaves the old meta
// file as it was and nothing beside it.
TEST(KOZDFileManagerTest, FailedCreationKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir / "m.kozd";
  KOZDFileManager old;
  ASSERT_TRUE(old.create(path, kHeaders, kQ));
  // Gives the old file something that a fresh one would lack, so a replacement could not go
  // unnoticed.
  ASSERT_TRUE(old.writeSegmentBytes(0, 42));
  old.close();
  const std::string before = ReadFile(path);

  // By default this signal ends the process; when it is ignored, a write past the limit fails with
  // an error instead.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  KOZDFileManager meta;
  // The block would start at 39 + 21 * 1000 = 21039, far beyond the limit of 4096. The marker line
  // at 0 still fits, so the failure comes after the first of the two writes.
  const bool created = meta.create(path, kHeaders, 1000);  // block at 21039
  // Restored before the expectations, so that the limit cannot affect files written later.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

  EXPECT_FALSE(created);
  EXPECT_EQ(meta.lastError().errorClass, kClassFileSystem);
  EXPECT_FALSE(meta.isOpen());
  EXPECT_EQ(ReadFile(path), before);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  // The temporary file must have been removed after the failed write.
  EXPECT_EQ(names, std::vector<std::string>{"m.kozd"});
}

TEST(DLEFileHandlerTest, ReadsAndWritesAtOffsets) {
  TempDir dir;
  WriteFile(dir / "f", std::string(8, '.'));
  DLEFileHandler file;
  ASSERT_TRUE(file.open(dir / "f"));
  // Replaces the last two dots and extends the file from 8 to 10 bytes.
  ASSERT_TRUE(file.writeAt(6, "abcd", 4));
  EXPECT_EQ(ReadFile(dir / "f"), "......abcd");
  char buffer[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
  // Two of the six bytes asked for exist; a short read at the end of the file still counts as
  // success, which isValid and readSegmentBytes rely on.
  ASSERT_TRUE(file.readAt(8, buffer, 6));
  EXPECT_EQ(std::string(buffer, 6), "cdxxxx");  // beyond the end left as it was
  std::string rest;
  ASSERT_TRUE(file.readToEnd(5, rest));
  EXPECT_EQ(rest, ".abcd");
  ASSERT_TRUE(file.close());

  EngineLogRecorder log;
  // Reads and writes after close() are refused, and a refused write leaves the same message as one
  // that fails on disk.
  EXPECT_FALSE(file.writeAt(0, "a", 1));
  EXPECT_TRUE(log.contains(nelvo::kLogWarn, "file handler not initialized"));
  EXPECT_EQ(file.lastError().message,
            "Failed to write the segment in the file which is to be downloaded");
  EXPECT_FALSE(file.readAt(0, buffer, 1));
  EXPECT_FALSE(file.readToEnd(0, rest));

  // A link at the path is not opened.
  ASSERT_EQ(symlink((dir / "f").c_str(), (dir / "l").c_str()), 0);
  platform::Timing::SetScaleForTesting(0.01);
  // The closed handler is used again, so this failure comes from the link and not from a file that
  // is still open.
  EXPECT_FALSE(file.open(dir / "l"));
}

TEST(DLEFileHandlerTest, FailedWriteIsAFileSystemReport) {
  TempDir dir;
  WriteFile(dir / "f", "");
  DLEFileHandler file;
  ASSERT_TRUE(file.open(dir / "f"));
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The offset lies beyond the limit of 1024, so not one byte can be written. The result is kept
  // and checked after the limit is restored.
  const bool written = file.writeAt(4096, "abc", 3);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_FALSE(written);
  DLEErrorReport report = file.lastError();
  EXPECT_EQ(report.errorClass, kClassFileSystem);
  // The same code that opening a link gives in the test above.
  EXPECT_EQ(report.extendedCode, 10030);
  EXPECT_EQ(report.message, "Failed to write the segment in the file which is to be downloaded");
}

}  // namespace
}  // namespace dle
