#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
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

// The positioned writes and data syncs (their start and their end) made
// through the host layer's file helpers, in the order they happened, by the
// path of their file and the thread that made them.
class FileIoRecording : public platform::FileIoObserver {
 public:
  enum Kind { kWrite, kSyncStart, kSyncEnd };
  struct Event {
    std::string path;
    Kind kind = kWrite;
    uint64_t offset = 0;
    size_t length = 0;
    std::thread::id thread;
  };
  FileIoRecording() { platform::SetFileIoObserverForTesting(this); }
  ~FileIoRecording() { platform::SetFileIoObserverForTesting(nullptr); }
  void wroteAt(int fd, uint64_t offset, size_t length) override { add(fd, kWrite, offset, length); }
  void syncStarting(int fd) override { add(fd, kSyncStart, 0, 0); }
  void synced(int fd) override { add(fd, kSyncEnd, 0, 0); }
  std::vector<Event> events() {
    std::lock_guard hold(mutex_);
    return events_;
  }

 private:
  void add(int fd, Kind kind, uint64_t offset, size_t length) {
    std::lock_guard hold(mutex_);
    events_.push_back({PathOf(fd), kind, offset, length, std::this_thread::get_id()});
  }
  std::mutex mutex_;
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

// A segment's slot in the meta file is written only once its bytes are on
// disk: between the last write of a segment's bytes into the partial file and
// the write of its slot, a sync of the partial file began and ended. The syncs
// stay at most one per segment (one covers all finished since the last),
// never one per write, and none of them holds up the thread that writes the
// partial file.
TEST(DurableSlotsTest, ADownloadSyncsItsBytesBeforeTheSlotsThatCountThem) {
  testsupport::ClearProxyEnvironment();
  platform::net::TlsSettings::SetExtraCaFile("");
  platform::net::CookieStore::Clear();
  platform::Timing::SetScaleForTesting(0.01);
  constexpr uint64_t kSegment = 2 * kSerializationSlice;
  constexpr uint64_t kSegments = 6;
  testsupport::TempDir dir;
  testbed::TestServer server;
  server.AddRoute("/big.bin", {.body = testbed::Body::Generated(7, kSegments * kSegment),
                               .faults = {.rate_limit = 1000000}});
  server.Start();

  FileIoRecording recording;
  DLELibRef* lib = nullptr;
  FileDownloaderHandle* handle = nullptr;
  ASSERT_EQ(initializeDownloadLibRef(&lib), 0);
  ASSERT_EQ(createFileDownloader(&lib, &handle), 0);
  Completion completion;
  for (uint32_t kind : {DOWNLOAD_ERROR, DOWNLOAD_COMPLETE})
    addFileDownloaderIntercept(&handle, static_cast<int32_t>(kind), &completion);
  DLEInputStructure input;
  input.serverfullpath = server.url("/big.bin");
  input.targetFolder = dir / "out";
  input.targetFileName = "big.bin";
  input.preferences.segmentSize = kSegment;
  input.preferences.threadCount = 3;
  input.adaptiveThreadControl = false;
  ASSERT_EQ(initFileDownloader(&handle, input), 0);
  ASSERT_EQ(runFileDownloader(&handle), 0);
  const bool done = completion.wait();
  EXPECT_EQ(closeFileDownloader(&handle), 0);
  releaseDownloadLibRef(&lib);
  server.Stop();
  platform::Timing::SetScaleForTesting(1);
  closeEngineLog();
  ASSERT_TRUE(done);
  EXPECT_TRUE(testsupport::ReadFile(dir / "out/big.bin") ==
              testbed::GeneratedBytes(7, 0, kSegments * kSegment));

  const std::string partial = dir / "out/big.bin.kozdownload";
  const std::string meta = partial + ".kozd";
  int dataWrites = 0, syncs = 0, slotWrites = 0;
  // Per segment: the event of its last write into the partial file, and whether a sync that
  // began after it has ended.
  std::vector<size_t> lastWrite(kSegments, 0);
  std::vector<bool> written(kSegments, false), durable(kSegments, false);
  std::set<std::thread::id> writers, syncers;
  size_t syncStart = 0;
  const std::vector<FileIoRecording::Event> events = recording.events();
  for (size_t at = 0; at < events.size(); ++at) {
    const FileIoRecording::Event& event = events[at];
    if (event.path == partial) {
      if (event.kind == FileIoRecording::kWrite) {
        ++dataWrites;
        writers.insert(event.thread);
        for (uint64_t i = event.offset / kSegment; i * kSegment < event.offset + event.length;
             ++i) {
          lastWrite[i] = at;
          written[i] = true;
          durable[i] = false;
        }
      } else if (event.kind == FileIoRecording::kSyncStart) {
        syncStart = at;
        syncers.insert(event.thread);
      } else {
        ++syncs;
        for (uint64_t i = 0; i < kSegments; ++i)
          durable[i] = durable[i] || (written[i] && lastWrite[i] < syncStart);
      }
    } else if (event.path == meta && event.kind == FileIoRecording::kWrite &&
               event.length == KOZDFileManager::kSlotLength) {
      ++slotWrites;
      const uint64_t i =
          (event.offset - KOZDFileManager::kMarkerLength) / KOZDFileManager::kSlotLength;
      ASSERT_LT(i, kSegments) << event.offset;
      EXPECT_TRUE(!written[i] || durable[i])
          << "slot " << i << " written before its bytes were synced";
    }
  }
  for (const std::thread::id& writer : writers)
    EXPECT_EQ(syncers.count(writer), 0u) << "the partial file's writer waited for a sync";
  EXPECT_GE(slotWrites, 1);
  EXPECT_FALSE(completion.failed);
  EXPECT_GE(syncs, 1);
  EXPECT_LE(syncs, static_cast<int>(kSegments));
  EXPECT_GE(dataWrites, static_cast<int>(kSegments));
}

// A sync covers the slots that waited when it began. One that drops to 0 while
// the sync runs stays 0 (the stale count is not written over it), one that
// grows meanwhile waits for the next sync, and the writer is not held up by
// the sync: it records during it.
TEST(DurableSlotsTest, ASlotThatChangesDuringASyncWaitsForTheNext) {
  testsupport::TempDir dir;
  const std::string partialPath = dir / "file.kozdownload";
  testsupport::WriteFile(partialPath, std::string(400, 'x'));
  DLEFileHandler partial;
  ASSERT_TRUE(partial.open(partialPath));
  KOZDFileManager meta;
  ASSERT_TRUE(meta.create(partialPath + ".kozd", {}, 4));
  MetaSlotWriter slots(partial, meta);

  struct ChangeDuringSync : platform::FileIoObserver {
    explicit ChangeDuringSync(MetaSlotWriter& slots) : slots(slots) {}
    void wroteAt(int, uint64_t, size_t) override {}
    void syncStarting(int) override {
      if (std::exchange(first, false)) {
        EXPECT_TRUE(slots.record(0, 0, false));
        EXPECT_TRUE(slots.record(1, 200, true));
      }
    }
    void synced(int) override {}
    MetaSlotWriter& slots;
    bool first = true;
  } change(slots);

  for (uint64_t i = 0; i < 3; ++i)
    ASSERT_TRUE(slots.record(i, 100, true));
  platform::SetFileIoObserverForTesting(&change);
  const bool flushed = slots.flush();
  auto slot = [&](uint64_t i) {
    uint64_t bytes = 99;
    EXPECT_TRUE(meta.readSegmentBytes(i, bytes));
    return bytes;
  };
  const std::vector<uint64_t> afterFirst = {slot(0), slot(1), slot(2)};
  const bool flushedAgain = slots.flush();
  platform::SetFileIoObserverForTesting(nullptr);
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(flushedAgain);
  EXPECT_EQ(afterFirst, (std::vector<uint64_t>{0, 0, 100}));
  EXPECT_EQ(slot(0), 0u);
  EXPECT_EQ(slot(1), 200u);
  EXPECT_EQ(slot(2), 100u);
}

}  // namespace
}  // namespace dle
