#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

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

// The positioned writes and data syncs made through the host layer's file
// helpers, in the order they happened, by the path of their file.
class FileIoRecording : public platform::FileIoObserver {
 public:
  struct Event {
    std::string path;
    bool sync = false;
    uint64_t offset = 0;
    size_t length = 0;
  };
  FileIoRecording() { platform::SetFileIoObserverForTesting(this); }
  ~FileIoRecording() { platform::SetFileIoObserverForTesting(nullptr); }
  void wroteAt(int fd, uint64_t offset, size_t length) override {
    std::lock_guard hold(mutex_);
    events_.push_back({PathOf(fd), false, offset, length});
  }
  void synced(int fd) override {
    std::lock_guard hold(mutex_);
    events_.push_back({PathOf(fd), true, 0, 0});
  }
  std::vector<Event> events() {
    std::lock_guard hold(mutex_);
    return events_;
  }

 private:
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
// disk: between the last write of the partial file before a slot write and
// that slot write there is always a sync of the partial file; the syncs stay
// at most one per segment (one covers all finished since the last), never one
// per write, and the last segment's slot is written before the download
// completes.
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
  bool unsynced = false;  // partial-file bytes written since its last sync
  for (const auto& event : recording.events()) {
    if (event.path == partial) {
      if (event.sync) {
        ++syncs;
        unsynced = false;
      } else {
        ++dataWrites;
        unsynced = true;
      }
    } else if (event.path == meta && !event.sync && event.length == KOZDFileManager::kSlotLength) {
      ++slotWrites;
      EXPECT_FALSE(unsynced) << "slot write " << slotWrites << " at " << event.offset;
    }
  }
  EXPECT_GE(slotWrites, 1);
  EXPECT_FALSE(completion.failed);
  EXPECT_GE(syncs, 1);
  EXPECT_LE(syncs, static_cast<int>(kSegments));
  EXPECT_GE(dataWrites, static_cast<int>(kSegments));
}

}  // namespace
}  // namespace dle
