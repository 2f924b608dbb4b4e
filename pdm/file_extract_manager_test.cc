#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "nelvoutils/file_utils.h"
#include "nelvoutils/log_levels.h"
#include "pdm/file_extract_manager.h"
#include "pdm/pdm_logger.h"
#include "pdm/testing/pdm_test_data.h"
#include "pdm/unzip_handler.h"
#include "platform/timing.h"
#include "testbed/fixtures/zip_builder.h"
#include "testbed/support/recording_log_target.h"
#include "testbed/support/test_support.h"

namespace talvo {
namespace PackageDownloadManager {
namespace {

namespace fu = NelvoUtils::FileUtils;
using testbed::ZipBuilder;
using testsupport::ReadFile;

using testsupport::WaitUntil;

struct Owner : ExtractionOwner {
  int64_t extractionAssetSize() const override { return size; }
  uint64_t extractionSegmentSize() const override { return segmentSize; }
  std::string extractionFolder() const override { return folder; }
  int32_t extractionEntryCoding() const override { return -1; }
  int64_t size = 0;
  uint64_t segmentSize = 0;
  std::string folder;
};

// The archive is written whole, then copied segment by segment into a partial
// file of the full size, the way the download engine fills it.
class ExtractTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kSegment = 0x10000;  // 64 KiB, not the engine's default

  void SetUp() override {
    PDMLogger::getInstance().setLogger(&logger_, "Bootstrapper");
    platform::Timing::SetScaleForTesting(0.2);
    owner_.folder = dir_ / "out";
    owner_.segmentSize = kSegment;
    manager_.setOwner(&owner_);
  }
  void TearDown() override {
    platform::Timing::SetScaleForTesting(1);
    PDMLogger::getInstance().setLogger(nullptr, "");
  }

  void Prepare(const ZipBuilder& zip) {
    ASSERT_TRUE(zip.Write(dir_ / "full.zip"));
    PrepareBytes(ReadFile(dir_ / "full.zip"));
  }
  void PrepareBytes(const std::string& bytes) {
    archive_ = bytes;
    owner_.size = static_cast<int64_t>(archive_.size());
    partial_.reset(open((dir_ / "pkg.zip.kozdownload").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(partial_.valid());
    ASSERT_EQ(ftruncate(partial_.get(), static_cast<off_t>(archive_.size())), 0);
    manager_.setDownloadInput("http://127.0.0.1/pkg.zip", dir_.path(), "pkg.zip");
  }
  int64_t LastSegment() const {
    return (static_cast<int64_t>(archive_.size()) - 1) / static_cast<int64_t>(owner_.segmentSize);
  }
  void Deliver(int64_t segment, const std::string* replacement = nullptr) {
    uint64_t at = static_cast<uint64_t>(segment) * owner_.segmentSize;
    std::string bytes = replacement ? *replacement : archive_.substr(at, owner_.segmentSize);
    ASSERT_EQ(pwrite(partial_.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
    manager_.segmentDownloaded(static_cast<int32_t>(segment));
  }
  // Where an entry's data begins and ends in the archive.
  std::pair<uint64_t, uint64_t> Span(const std::string& name) {
    UnzipHandler reader;
    EXPECT_TRUE(reader.openZip(dir_ / "full.zip"));
    for (bool more = reader.goToFirstFile(); more; more = reader.goToNextFile()) {
      ZipEntryInfo info;
      reader.getCurrentFileInfo(info);
      if (info.name == name) {
        uint16_t extra = 0;
        memcpy(&extra, archive_.data() + info.localHeaderOffset + 28, 2);
        return {info.localHeaderOffset,
                info.localHeaderOffset + 30 + name.size() + extra + info.compressedSize};
      }
    }
    ADD_FAILURE() << name;
    return {0, 0};
  }

  testsupport::TempDir dir_;
  testsupport::RecordingLogTarget log_{"pdm-extract-test"};
  nelvo::Logger logger_{"pdm-extract-test"};
  Owner owner_;
  std::string archive_;
  platform::UniqueFd partial_;
  FileExtractManager manager_;
};

TEST_F(ExtractTest, EntriesAreExtractedAsTheirSegmentsArriveInAnyOrder) {
  const std::string first = Noise(150000, 1), middle = Noise(90000, 2), late = Noise(200000, 3);
  // The local extra field sits between the name and the data: an entry's end
  // counted without it falls a segment short.
  const std::string extra(40000, 'x');
  ZipBuilder zip;
  zip.File("first.bin", first, 0100644, ZipBuilder::Method::kStored)
      .Folder("dir/")
      .Raw("dir/middle.bin", middle, 0100600, extra, ZipBuilder::Method::kStored)
      .Link("dir/link", "middle.bin")
      .File("late.bin", late, 0100644, ZipBuilder::Method::kStored);
  Prepare(zip);
  ASSERT_TRUE(manager_.startOverlappedExtraction());
  const int64_t last = LastSegment();
  // The archive's end arrives first; then the middle entry, without the
  // segment that holds only the end of its data.
  auto [middleStart, middleEnd] = Span("dir/middle.bin");
  const int64_t middleFirst = middleStart / kSegment, middleLast = (middleEnd - 1) / kSegment;
  const uint64_t shortEnd = middleStart + 30 + std::string("dir/middle.bin").size() + middle.size();
  ASSERT_LT(static_cast<int64_t>(shortEnd / kSegment), middleLast);
  ASSERT_LT(middleLast, last - 1);
  Deliver(last);
  Deliver(last - 1);
  for (int64_t s = middleFirst; s < middleLast; ++s)
    Deliver(s);
  ASSERT_TRUE(WaitUntil([&] { return fu::PathExists(dir_ / "out/dir"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(fu::PathExists(dir_ / "out/dir/middle.bin"));
  Deliver(middleLast);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir_ / "out/dir/middle.bin") == middle; }));
  // The first entry has not arrived yet; the middle one was extracted anyway.
  EXPECT_FALSE(fu::PathExists(dir_ / "out/first.bin"));
  EXPECT_EQ(manager_.getState(), FileExtractManager::kRunning);
  for (int64_t s = last - 2; s >= 0; --s) {
    if (s < middleFirst || s > middleLast)
      Deliver(s);
  }
  ASSERT_TRUE(WaitUntil([&] { return manager_.getState() == FileExtractManager::kCompleted; }));
  EXPECT_EQ(ReadFile(dir_ / "out/first.bin"), first);
  EXPECT_EQ(ReadFile(dir_ / "out/late.bin"), late);
  EXPECT_TRUE(fu::IsSymbolicLink(dir_ / "out/dir/link"));
  EXPECT_EQ(manager_.getExtractedBytes(), first.size() + middle.size() + late.size());
  EXPECT_EQ(manager_.getSegmentSize(), static_cast<int32_t>(kSegment));
  EXPECT_FALSE(log_.contains(nelvo::kLogWarn,
                             "Error in extracting file position 0 numfile 0 with end segment 2 "
                             "(retrying)"));
  for (const auto& line : log_.lines())
    EXPECT_LT(line.level, nelvo::kLogWarn) << line.message;
}

// The archive opens as soon as the segments under its end record are in: the
// last one alone when it holds the record's whole reach (64 KiB and a bit),
// the one before it too when it does not. An entry that lies in the last
// segment is then extracted before anything else arrives.
TEST_F(ExtractTest, TheArchiveOpensOnceTheSegmentsUnderItsEndRecordAreIn) {
  owner_.segmentSize = 0x40000;  // 256 KiB
  const std::string late = Noise(60000, 12);
  auto build = [&](size_t firstSize) {
    ZipBuilder zip;
    zip.File("first.bin", Noise(firstSize, 11), 0100644, ZipBuilder::Method::kStored)
        .File("late.bin", late, 0100644, ZipBuilder::Method::kStored);
    return zip;
  };
  Prepare(build(600000));
  const size_t overhead = archive_.size() - 600000;
  const struct {
    uint64_t lastSegmentLength;
    bool lastAloneOpens;
  } cases[] = {{150000, true}, {40000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastSegmentLength);
    log_.clear();
    fu::DeleteDirectory(dir_ / "out", true, nullptr, false, true);
    Prepare(build(2 * owner_.segmentSize + c.lastSegmentLength - overhead));
    ASSERT_EQ(archive_.size() % owner_.segmentSize, c.lastSegmentLength);
    const int64_t last = LastSegment();
    ASSERT_EQ(last, 2);
    ASSERT_TRUE(manager_.startOverlappedExtraction());
    Deliver(last);
    if (c.lastAloneOpens) {
      ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir_ / "out/late.bin") == late; }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      EXPECT_FALSE(log_.contains("zip central directory marker is downloaded."));
      Deliver(last - 1);
      ASSERT_TRUE(
          WaitUntil([&] { return log_.contains("zip central directory marker is downloaded."); }));
    }
    EXPECT_FALSE(fu::PathExists(dir_ / "out/first.bin"));
    for (int64_t s = last - (c.lastAloneOpens ? 1 : 2); s >= 0; --s)
      Deliver(s);
    ASSERT_TRUE(WaitUntil([&] { return manager_.getState() == FileExtractManager::kCompleted; }));
    EXPECT_EQ(ReadFile(dir_ / "out/late.bin"), late);
    manager_.reset();
  }
}

// With the waits' periods made long (10 ms becomes 5 s), the extraction
// still follows its segments at once: a segment's arrival ends the wait for
// the archive's end and the hand-out's wait, and a queued entry ends its
// helper's wait.
TEST_F(ExtractTest, TheExtractionFollowsItsSegmentsNotItsPollingPeriods) {
  platform::Timing::SetScaleForTesting(500);
  ZipBuilder zip;
  for (int i = 0; i < 6; ++i)
    zip.File("f" + std::to_string(i) + ".bin", Noise(50000, 20 + i));
  Prepare(zip);
  ASSERT_TRUE(manager_.startOverlappedExtraction());
  const auto start = std::chrono::steady_clock::now();
  for (int64_t s = LastSegment(); s >= 0; --s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Deliver(s);
  }
  ASSERT_TRUE(WaitUntil([&] { return manager_.getState() == FileExtractManager::kCompleted; }));
  // Below the shortest period, which a single missed wake-up would cost; the
  // work itself (with its 20 ms pauses) takes a small fraction of this.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(ReadFile(dir_ / ("out/f" + std::to_string(i) + ".bin")), Noise(50000, 20 + i)) << i;
}

TEST_F(ExtractTest, ADownloadThatCompletesBeforeTheArchiveIsOpenedIsReadUnderItsFinalName) {
  const std::string a = Noise(150000, 8), b = Noise(120000, 9);
  ZipBuilder zip;
  zip.File("a.bin", a, 0100644, ZipBuilder::Method::kStored).File("b.bin", b);
  Prepare(zip);
  ASSERT_TRUE(manager_.startOverlappedExtraction());
  // The engine renames its partial file when the last segment is in, before
  // the extractor's next look.
  ASSERT_EQ(rename((dir_ / "pkg.zip.kozdownload").c_str(), (dir_ / "pkg.zip").c_str()), 0);
  for (int64_t s = LastSegment(); s >= 0; --s)
    Deliver(s);
  ASSERT_TRUE(WaitUntil([&] { return manager_.getState() == FileExtractManager::kCompleted; }))
      << manager_.getState();
  EXPECT_EQ(ReadFile(dir_ / "out/a.bin"), a);
  EXPECT_EQ(ReadFile(dir_ / "out/b.bin"), b);
}

TEST_F(ExtractTest, TheOwnerIsToldWhenTheExtractionEnds) {
  struct TellingOwner : Owner {
    void extractionEnded() override { ++ended; }
    std::atomic<int> ended{0};
  };
  for (bool damaged : {false, true}) {
    TellingOwner owner;
    owner.folder = dir_ / (damaged ? "damaged" : "whole");
    owner.segmentSize = kSegment;
    manager_.setOwner(&owner);
    ZipBuilder zip;
    zip.File("a.bin", Noise(100000, 10), 0100644, ZipBuilder::Method::kStored);
    Prepare(zip);
    owner.size = static_cast<int64_t>(archive_.size());
    ASSERT_TRUE(manager_.startOverlappedExtraction());
    const std::string garbage(kSegment, 'g');
    for (int64_t s = LastSegment(); s >= 0; --s)
      Deliver(s, damaged && s == 0 ? &garbage : nullptr);
    ASSERT_TRUE(WaitUntil([&] { return owner.ended.load() == 1; })) << damaged;
    EXPECT_EQ(manager_.getState(),
              damaged ? FileExtractManager::kFailed : FileExtractManager::kCompleted);
    manager_.reset();
    manager_.setOwner(&owner_);
    EXPECT_EQ(owner.ended.load(), 1);
  }
}

TEST_F(ExtractTest, AnEntryThatFailsTwiceFailsTheExtractionAndStopsTheHandOut) {
  ZipBuilder zip;
  zip.File("a.bin", Noise(100000, 4), 0100644, ZipBuilder::Method::kStored)
      .File("b.bin", Noise(200000, 5), 0100644, ZipBuilder::Method::kStored);
  Prepare(zip);
  ASSERT_EQ(LastSegment(), 4);
  ASSERT_TRUE(manager_.startOverlappedExtraction());
  const std::string garbage(kSegment, 'g');
  Deliver(4);
  Deliver(3);
  Deliver(1);
  Deliver(0, &garbage);  // a.bin's data arrives damaged
  ASSERT_TRUE(WaitUntil([&] { return manager_.getState() == FileExtractManager::kFailed; }));
  bool retried = false, failed = false;
  for (const auto& line : log_.lines()) {
    if (line.message.rfind("Error in extracting file position", 0) != 0)
      continue;
    EXPECT_EQ(line.component, "FileExtractManager");
    bool retry = line.message.find("(retrying)") != std::string::npos;
    EXPECT_EQ(line.level, retry ? nelvo::kLogWarn : nelvo::kLogError);
    EXPECT_FALSE(failed && retry);
    retried |= retry;
    failed |= !retry;
  }
  EXPECT_TRUE(retried);
  EXPECT_TRUE(failed);
  // Later segments no longer hand anything out.
  Deliver(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fu::PathExists(dir_ / "out/b.bin"));
  EXPECT_EQ(manager_.getState(), FileExtractManager::kFailed);
}

// Once the bytes an end record may lie in are all on disk, an archive whose
// end record or central directory cannot be used fails at once, as the
// extraction after the download does, instead of waiting for ever.
TEST_F(ExtractTest, AnArchiveWithoutAUsableEndRecordFailsOnceItsTailIsIn) {
  ZipBuilder zip;
  zip.File("a.bin", Noise(100000, 30), 0100644, ZipBuilder::Method::kStored);
  ASSERT_TRUE(zip.Write(dir_ / "good.zip"));
  const std::string good = ReadFile(dir_ / "good.zip");
  const size_t end = good.rfind("PK\x05\x06");
  ASSERT_NE(end, std::string::npos);
  auto with = [&](size_t at, uint32_t value, int width) {
    std::string bytes = good;
    for (int i = 0; i < width; ++i)
      bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
  };
  struct Case {
    const char* label;
    std::string bytes;
    FileExtractManager::State outcome;
  } cases[] = {
      {"an empty file", "", FileExtractManager::kFailed},
      {"an end record alone", good.substr(end), FileExtractManager::kFailed},
      {"a truncated central directory",  // its size reaches past the end record
       with(end + 12, 0x1000, 4), FileExtractManager::kFailed},
      {"a directory offset past the end",
       with(end + 16, static_cast<uint32_t>(good.size() + 10), 4), FileExtractManager::kFailed},
      // The zip reader looks for the end record within 64 KiB of the end, so
      // it refuses this one after the download too.
      {"a comment of 65535 bytes", with(end + 20, 0xffff, 2) + std::string(0xffff, 'c'),
       FileExtractManager::kFailed},
  };
  for (const Case& c : cases) {
    log_.clear();
    manager_.reset();
    fu::DeleteDirectory(dir_ / "out", true, nullptr, false, true);
    PrepareBytes(c.bytes);
    ASSERT_TRUE(manager_.startOverlappedExtraction()) << c.label;
    for (int64_t segment = 0; segment <= std::max<int64_t>(LastSegment(), 0); ++segment)
      Deliver(segment);
    EXPECT_TRUE(WaitUntil([&] { return manager_.getState() == c.outcome; })) << c.label;
    EXPECT_EQ(fu::PathExists(dir_ / "out/a.bin"), c.outcome == FileExtractManager::kCompleted)
        << c.label;
  }
}

// A package refused after some of its entries were written leaves nothing it
// made: not the entries the helpers wrote, not the folders made while listing;
// what was in the destination before stays.
TEST_F(ExtractTest, AFailedExtractionRemovesWhatItMade) {
  const std::string late = Noise(60000, 40);
  ZipBuilder zip;
  zip.File("a.bin", Noise(100000, 41), 0100644, ZipBuilder::Method::kStored)
      .Folder("dir/")
      .File("dir/late.bin", late, 0100644, ZipBuilder::Method::kStored);
  Prepare(zip);
  ASSERT_EQ(LastSegment(), 2);
  testsupport::WriteFile(dir_ / "out/mine.txt", "mine");
  ASSERT_TRUE(manager_.startOverlappedExtraction());
  Deliver(2);
  Deliver(1);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir_ / "out/dir/late.bin") == late; }));
  const std::string garbage(kSegment, 'g');
  Deliver(0, &garbage);  // a.bin's data arrives damaged: the package is refused
  ASSERT_TRUE(WaitUntil([&] { return manager_.getState() == FileExtractManager::kFailed; }));
  manager_.reset();  // the extraction has ended
  EXPECT_FALSE(fu::PathExists(dir_ / "out/dir"));
  EXPECT_FALSE(fu::PathExists(dir_ / "out/a.bin"));
  EXPECT_EQ(ReadFile(dir_ / "out/mine.txt"), "mine");
}

TEST_F(ExtractTest, AStopWhileWaitingForTheEndEndsWithoutHelpers) {
  ZipBuilder zip;
  zip.File("a.bin", Noise(200000, 6), 0100644, ZipBuilder::Method::kStored);
  Prepare(zip);
  ASSERT_TRUE(manager_.startOverlappedExtraction());
  Deliver(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  manager_.stopExtraction();
  manager_.reset();  // joins the thread
  EXPECT_FALSE(log_.contains("zip central directory marker is downloaded."));
  for (const auto& line : log_.lines())
    EXPECT_EQ(line.message.find("Starting helper thread"), std::string::npos);
  EXPECT_EQ(manager_.getState(), FileExtractManager::kIdle);
}

TEST_F(ExtractTest, FolderOnlyAndSingleSegmentArchivesNeedOnlyTheirOwnSegments) {
  ZipBuilder zip;
  zip.Folder("a/", 040700).Folder("a/b/");
  Prepare(zip);
  ASSERT_EQ(LastSegment(), 0);
  ASSERT_TRUE(manager_.startOverlappedExtraction());
  Deliver(0);
  ASSERT_TRUE(WaitUntil([&] { return manager_.getState() == FileExtractManager::kCompleted; }));
  EXPECT_TRUE(fu::PathExists(dir_ / "out/a/b"));
  std::string mode;
  fu::GetPosixPermissions(dir_ / "out/a", mode);
  EXPECT_EQ(mode, "448");
}

TEST_F(ExtractTest, AnEntryNameLeavingTheDestinationFailsBeforeAnythingIsMade) {
  for (const char* name : {"../escape/", "../escape.bin"}) {
    ZipBuilder zip;
    std::string n = name;
    if (n.back() == '/')
      zip.Folder(n);
    else
      zip.File(n, "data");
    zip.File("fine.bin", "fine");
    Prepare(zip);
    ASSERT_TRUE(manager_.startOverlappedExtraction());
    Deliver(0);
    ASSERT_TRUE(WaitUntil([&] { return manager_.getState() == FileExtractManager::kFailed; }))
        << name;
    EXPECT_FALSE(fu::PathExists(dir_ / "escape"));
    EXPECT_FALSE(fu::PathExists(dir_ / "escape.bin"));
    EXPECT_FALSE(fu::PathExists(dir_ / "out/fine.bin"));
  }
}

}  // namespace
}  // namespace PackageDownloadManager
}  // namespace talvo
