#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "download/dle_jobs.h"
#include "download/engine_log.h"
#include "download/file_downloader_handle.h"
#include "download/kozd_file_manager.h"
#include "download/meta_slot_writer.h"
#include "platform/file_io.h"
#include "platform/net/cookie_store.h"
#include "platform/net/tls_settings.h"
#include "platform/timing.h"
#include "platform/timing_testing.h"
#include "testbed/server/generated_body.h"
#include "testbed/server/test_server.h"
#include "testbed/support/net_test_support.h"
#include "testbed/support/test_support.h"

namespace dle {
namespace {

using namespace std::chrono_literals;

std::string PathOf(int fd) {
  char path[PATH_MAX];
  ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// The positioned writes (with their bytes) and data syncs made through the
// host layer's file helpers, in the order they happened, by the path of their
// file. A sync's start is recorded before it begins and its end once it
// returned.
class FileIoRecording : public platform::FileIoObserver {
 public:
  enum Kind { kWrite, kSyncStart, kSyncEnd };
  struct Event {
    std::string path;
    Kind kind = kWrite;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string bytes;  // a meta-file slot's text
  };
  FileIoRecording() { platform::SetFileIoObserverForTesting(this); }
  ~FileIoRecording() { platform::SetFileIoObserverForTesting(nullptr); }
  void wroteAt(int fd, uint64_t offset, const void* bytes, size_t length) override {
    const bool slot = length == KOZDFileManager::kSlotLength;
    add({PathOf(fd), kWrite, offset, length,
         slot ? std::string(static_cast<const char*>(bytes), length) : std::string()});
  }
  void syncStarting(int fd) override {
    add({PathOf(fd), kSyncStart, 0, 0, {}});
    std::unique_lock hold(mutex_);
    released_.wait(hold, [&] { return !holdSyncs_; });
  }
  void synced(int fd) override { add({PathOf(fd), kSyncEnd, 0, 0, {}}); }
  std::vector<Event> events() {
    std::lock_guard hold(mutex_);
    return events_;
  }
  // While held, a sync waits before it starts, as on a device that takes its time.
  void holdSyncs(bool hold) {
    std::lock_guard holding(mutex_);
    holdSyncs_ = hold;
    released_.notify_all();
  }

 private:
  void add(Event event) {
    std::lock_guard hold(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::condition_variable released_;
  bool holdSyncs_ = false;
  std::vector<Event> events_;
};

struct Completion : IDleIntercept {
  int32_t handleDleCallback(uint32_t kind, const void*, int32_t) override {
    std::lock_guard hold(mutex);
    done |= kind == DOWNLOAD_COMPLETE;
    failed |= kind == DOWNLOAD_ERROR;
    changed.notify_all();
    return 0;
  }
  bool wait() {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, 60s, [&] { return done || failed; }) && done;
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool failed = false;
};

constexpr uint64_t kSegment = 2 * kSerializationSlice;
constexpr uint64_t kSegments = 6;

// Downloads six segments with three workers at 1 MB/s each (real time: the
// first three end half a second before the rest, fifty times the idle time
// after which their sync is due). The server's pace runs on the same scale as
// the engine's waits, whose limits stay ten times above the engine's work even
// under a sanitizer: a sanitized run keeps the scale, which stretched would
// only slow the link.
class DurableSlotsTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::ClearProxyEnvironment();
    platform::net::TlsSettings::SetExtraCaFile("");
    platform::net::CookieStore::Clear();
    platform::SetUnstretchedTimingScaleForTesting(0.01);
    server.AddRoute("/big.bin", {.body = testbed::Body::Generated(7, kSegments * kSegment),
                                 .faults = {.rate_limit = 10000}});
    server.Start();
    ASSERT_EQ(initializeDownloadLibRef(&lib), 0);
    ASSERT_EQ(createFileDownloader(&lib, &handle), 0);
    for (uint32_t kind : {DOWNLOAD_ERROR, DOWNLOAD_COMPLETE})
      addFileDownloaderIntercept(&handle, static_cast<int32_t>(kind), &completion);
  }
  void TearDown() override {
    recording.holdSyncs(false);
    if (handle)
      closeFileDownloader(&handle);
    if (lib)
      releaseDownloadLibRef(&lib);
    server.Stop();
    platform::Timing::SetScaleForTesting(1);
    closeEngineLog();
  }
  void Start() {
    DLEInputStructure input;
    input.serverfullpath = server.url("/big.bin");
    input.targetFolder = dir / "out";
    input.targetFileName = "big.bin";
    input.preferences.segmentSize = kSegment;
    input.preferences.threadCount = 3;
    input.adaptiveThreadControl = false;
    ASSERT_EQ(initFileDownloader(&handle, input), 0);
    ASSERT_EQ(runFileDownloader(&handle), 0);
  }
  std::string Partial() const { return dir / "out/big.bin.kozdownload"; }
  // A write of a segment's slot (not the marker line, not the headers).
  bool IsSlotWrite(const FileIoRecording::Event& event) const {
    return event.path == Partial() + ".kozd" && event.kind == FileIoRecording::kWrite &&
           event.length == KOZDFileManager::kSlotLength &&
           event.offset >= KOZDFileManager::kMarkerLength;
  }

  testsupport::TempDir dir;
  testbed::TestServer server;
  FileIoRecording recording;
  DLELibRef* lib = nullptr;
  FileDownloaderHandle* handle = nullptr;
  Completion completion;
};

// A segment's slot in the meta file is written only once its bytes are on
// disk: every byte a slot counts was written before the start of a sync of
// the partial file that returned before the slot was written. One sync covers
// every segment finished since the last: at most one a segment, never one
// per write.
TEST_F(DurableSlotsTest, ASlotCountsOnlyBytesASyncCovered) {
  Start();
  ASSERT_TRUE(completion.wait());
  EXPECT_TRUE(testsupport::ReadFile(dir / "out/big.bin") ==
              testbed::GeneratedBytes(7, 0, kSegments * kSegment));

  struct Write {
    uint64_t offset;
    uint64_t length;
  };
  std::vector<Write> writes;
  std::vector<size_t> syncsStarted;  // how many writes each running sync covers
  size_t durable = 0;                // writes[0, durable) are on disk
  int syncs = 0, slots = 0;
  for (const auto& event : recording.events()) {
    if (event.path == Partial()) {
      if (event.kind == FileIoRecording::kWrite) {
        writes.push_back({event.offset, event.length});
      } else if (event.kind == FileIoRecording::kSyncStart) {
        syncsStarted.push_back(writes.size());
      } else if (!syncsStarted.empty()) {
        ++syncs;
        durable = std::max(durable, syncsStarted.front());
        syncsStarted.erase(syncsStarted.begin());
      }
      continue;
    }
    if (!IsSlotWrite(event))
      continue;
    ++slots;
    const uint64_t index =
        (event.offset - KOZDFileManager::kMarkerLength) / KOZDFileManager::kSlotLength;
    const uint64_t counted = std::stoull(event.bytes);
    // The durable writes within the bytes the slot counts, put together.
    const uint64_t from = index * kSegment;
    const uint64_t to = from + counted;
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    for (size_t w = 0; w < durable; ++w) {
      const uint64_t a = std::max(from, writes[w].offset);
      const uint64_t b = std::min(to, writes[w].offset + writes[w].length);
      if (a < b)
        pieces.emplace_back(a, b);
    }
    std::sort(pieces.begin(), pieces.end());
    uint64_t covered = 0, reached = from;
    for (const auto& [a, b] : pieces) {
      if (b > reached)
        covered += b - std::max(a, reached);
      reached = std::max(reached, b);
    }
    EXPECT_EQ(covered, counted) << "slot " << index;
  }
  EXPECT_GE(slots, 1);
  EXPECT_GE(syncs, 1);
  EXPECT_LE(syncs, static_cast<int>(kSegments));
  EXPECT_GE(writes.size(), 2 * kSegments);  // two slices a segment
}

// The device's pace holds up neither the writer nor the end: with every sync
// held before it starts, the download completes with the right bytes and no
// slot counts a byte (none was covered by a sync).
TEST_F(DurableSlotsTest, ADownloadCompletesWhileItsSyncWaitsForTheDevice) {
  recording.holdSyncs(true);
  Start();
  ASSERT_TRUE(completion.wait());
  EXPECT_TRUE(testsupport::ReadFile(dir / "out/big.bin") ==
              testbed::GeneratedBytes(7, 0, kSegments * kSegment));
  int syncsStarted = 0;
  for (const auto& event : recording.events()) {
    syncsStarted += event.path == Partial() && event.kind == FileIoRecording::kSyncStart;
    if (IsSlotWrite(event)) {
      EXPECT_EQ(std::stoull(event.bytes), 0u) << "slot at " << event.offset;
    }
  }
  EXPECT_EQ(syncsStarted, 1);
}

}  // namespace
}  // namespace dle
