#include "download/file_download_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "download/dle_jobs.h"
#include "download/engine_log.h"
#include "download/file_downloader_handle.h"
#include "download/kozd_file_manager.h"
#include "download/testing/engine_log_recorder.h"
#include "platform/net/cookie_store.h"
#include "platform/net/tls_settings.h"
#include "platform/timing.h"
#include "testbed/proxy/challenge_proxy.h"
#include "testbed/server/generated_body.h"
#include "testbed/server/test_server.h"
#include "testbed/support/net_test_support.h"
#include "testbed/support/own_mounts.h"
#include "testbed/support/test_support.h"

extern char** environ;

namespace dle {
namespace {

using namespace std::chrono_literals;
using platform::Timing;

constexpr const char* kPath = "/pkg/file.bin";
constexpr uint64_t kSegment = 0x10000;

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// Keeps the reports the tests look at; engine threads call it at once.
class Reports : public IDleIntercept {
 public:
  int32_t handleDleCallback(uint32_t kind, const void* record, int32_t) override {
    std::lock_guard hold(mutex_);
    if (kind == DOWNLOAD_STATUS) {
      const auto* status = static_cast<const DLEStatusRecord*>(record);
      lastStatus = status->downloadStatus;
      lastBytes = status->bytesDownloaded;
    } else if (kind == DOWNLOAD_ERROR) {
      errors.push_back(*static_cast<const DLEErrorInfo*>(record));
    } else if (kind == DOWNLOAD_COMPLETE) {
      complete = true;
    }
    changed_.notify_all();
    return 0;
  }
  // Waits (real time) until the condition holds.
  template <class Condition>
  bool WaitFor(Condition condition, std::chrono::milliseconds real = 20s) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, real, [&] { return condition(*this); });
  }
  bool Complete() {
    std::lock_guard hold(mutex_);
    return complete;
  }

  int32_t lastStatus = 0;
  uint64_t lastBytes = 0;
  bool complete = false;
  std::vector<DLEErrorInfo> errors;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// A download through the handle functions against the testbed server (the
// binary's test environment gives the engine's log a throw-away home).
class FileDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ClearProxyEnvironment();
    platform::net::TlsSettings::SetExtraCaFile("");
    platform::net::CookieStore::Clear();
    // A tenth: the engine's limits on a peer's answers (the range probe's five
    // seconds, the answer's minute) stay far above what a loaded machine needs.
    Timing::SetScaleForTesting(0.1);
    ASSERT_EQ(initializeDownloadLibRef(&lib), 0);
    ASSERT_EQ(createFileDownloader(&lib, &handle), 0);
    for (uint32_t kind : {DOWNLOAD_STATUS, DOWNLOAD_ERROR, DOWNLOAD_COMPLETE})
      addFileDownloaderIntercept(&handle, static_cast<int32_t>(kind), &reports);
  }
  void TearDown() override {
    if (handle) {
      EXPECT_EQ(closeFileDownloader(&handle), 0);
    }
    releaseDownloadLibRef(&lib);
    server.Stop();
    Timing::SetScaleForTesting(1);
    closeEngineLog();
  }

  void Serve(uint64_t seed, uint64_t size, testbed::Faults faults = {}) {
    size_ = size;
    seed_ = seed;
    server.AddRoute(kPath, {.body = testbed::Body::Generated(seed, size), .faults = faults});
    server.Start();
  }
  DLEInputStructure Input(uint64_t threads = 4, bool adaptive = false) {
    DLEInputStructure input;
    input.serverfullpath = server.url(kPath);
    input.targetFolder = dir / "out";
    input.targetFileName = "file.bin";
    input.preferences.segmentSize = kSegment;
    input.preferences.threadCount = threads;
    input.adaptiveThreadControl = adaptive;
    return input;
  }
  std::string Target() { return dir / "out/file.bin"; }
  std::string Partial() { return dir / "out/file.bin.kozdownload"; }
  std::string Meta() { return Partial() + ".kozd"; }
  FileDownloadManager& Manager() { return *handle->manager; }

  int32_t Start(const DLEInputStructure& input) {
    EXPECT_EQ(initFileDownloader(&handle, input), 0);
    return runFileDownloader(&handle);
  }
  bool WaitForComplete() {
    return reports.WaitFor([](Reports& r) { return r.complete; });
  }
  bool WaitForBytes(uint64_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Manager().session().bytesReceived().load() < bytes) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  void ExpectTargetBytes(uint64_t seed) {
    const std::string bytes = testsupport::ReadFile(Target());
    ASSERT_EQ(bytes.size(), size_);
    EXPECT_TRUE(bytes == testbed::GeneratedBytes(seed, 0, size_)) << "wrong bytes";
  }

  testsupport::TempDir dir;
  testbed::TestServer server;
  DLELibRef* lib = nullptr;
  FileDownloaderHandle* handle = nullptr;
  Reports reports;
  uint64_t size_ = 0;
  uint64_t seed_ = 0;
};

TEST_F(FileDownloaderTest, MultiSegmentDownloadHasTheRightBytes) {
  Serve(11, 20 * kSegment + 12345);
  uint64_t size = 0;
  bool ranges = false;
  ASSERT_EQ(initFileDownloader(&handle, Input(4)), 0);
  ASSERT_EQ(getFileDownloaderRemoteSize(&handle, size, ranges), 0);
  EXPECT_EQ(size, size_);
  EXPECT_TRUE(ranges);
  ASSERT_EQ(runFileDownloader(&handle), 0);
  // A second run on the same handle is refused while the first goes on.
  EXPECT_EQ(runFileDownloader(&handle), 30);
  DLEErrorInfo error;
  getFileDownloaderError(&handle, error);
  EXPECT_EQ(error.errorType, ERROR_INVALID_CONFIGURATION);
  EXPECT_EQ(error.message,
            "download is in running state. Should be paused before any preference can be set");

  ASSERT_TRUE(WaitForComplete());
  EXPECT_TRUE(reports.WaitFor([](Reports& r) { return r.lastStatus == kStatusCompleted; }));
  EXPECT_EQ(Manager().state(), kManagerCompleted);
  ExpectTargetBytes(11);
  EXPECT_FALSE(Exists(Partial()));
  EXPECT_FALSE(Exists(Meta()));
  // 21 segments, each fetched by one ranged request.
  int ranged = 0;
  for (const auto& request : server.RequestsTo(kPath))
    ranged += request.method == "GET" &&
              request.header("Range") !=
                  "bytes=" + std::to_string(size_ - 2) + "-" + std::to_string(size_ - 1);
  EXPECT_EQ(ranged, 21);
  // Segment buffers are recycled: every segment took one, few were mapped (at most what the
  // memory rule lets the download hold at once), and none is left when the download ends.
  const SegmentBufferPool& buffers = Manager().session().segmentPool().buffers();
  EXPECT_EQ(buffers.mappedCount() + buffers.reusedCount(), 21u);
  EXPECT_LE(buffers.mappedCount(), 4 + kUnwrittenSegmentLimit + 1);
  EXPECT_EQ(buffers.idleCount(), 0u);
}

// A disk that stops taking data: the writer stops after the first segment it
// writes, while the download goes on. Finished segments then wait in memory
// only up to a bound, new ones do not start, and all goes on once the writer
// does.
struct StallingDisk : IDleIntercept {
  explicit StallingDisk(FileDownloaderHandle* handle) : handle(handle) {}
  int32_t handleDleCallback(uint32_t kind, const void*, int32_t) override {
    if (kind == SEGMENT_WRITTEN && written++ == 0)
      handle->manager->writer()->pause();  // takes effect once this segment is done
    return 0;
  }
  FileDownloaderHandle* handle;
  std::atomic<uint64_t> written{0};
};

TEST_F(FileDownloaderTest, StalledWriterHoldsBackNewSegments) {
  const uint64_t segments = 40;
  Serve(14, segments * kSegment);
  StallingDisk disk(handle);
  addFileDownloaderIntercept(&handle, SEGMENT_WRITTEN, &disk);
  ASSERT_EQ(Start(Input(4)), 0);
  ASSERT_TRUE(reports.WaitFor([&](Reports&) { return disk.written.load() > 0; }));
  std::this_thread::sleep_for(300ms);  // unchecked, all 40 would be fetched by now

  // Distinct ranges, so a retried request counts once.
  const std::string probe = "bytes=" + std::to_string(segments * kSegment - 2) + "-" +
                            std::to_string(segments * kSegment - 1);
  std::set<std::string> started;
  for (const auto& request : server.RequestsTo(kPath))
    if (request.method == "GET" && request.header("Range") != probe)
      started.insert(request.header("Range"));
  // The one written, eight finished segments waiting and four more finished
  // by the jobs that had started before the writer fell behind.
  EXPECT_EQ(disk.written.load(), 1u);
  EXPECT_LE(started.size(), 13u);

  // Stopped meanwhile, what waited for the writer is dropped; a new run on the
  // handle does not wait for it.
  ASSERT_EQ(stopFileDownloader(&handle), 0);
  ASSERT_EQ(Start(Input(4)), 0);
  ASSERT_TRUE(WaitForComplete());
  ExpectTargetBytes(14);
}

// The same for one stream of the whole file (a server without ranges).
TEST_F(FileDownloaderTest, StalledWriterHoldsBackTheSingleStream) {
  const uint64_t segments = 40;
  Serve(15, segments * kSegment);
  server.SetRangeMode(kPath, testbed::RangeMode::kWholeBody);
  StallingDisk disk(handle);
  addFileDownloaderIntercept(&handle, SEGMENT_WRITTEN, &disk);
  ASSERT_EQ(Start(Input(1)), 0);
  ASSERT_TRUE(reports.WaitFor([&](Reports&) { return disk.written.load() > 0; }));
  std::this_thread::sleep_for(300ms);

  // The piece written, nine waiting (the last queued before the stream
  // waits) and the one being received.
  EXPECT_EQ(disk.written.load(), 1u);
  EXPECT_LE(Manager().session().bytesReceived().load(), 11 * kSegment);

  ASSERT_TRUE(Manager().writer()->resume());
  ASSERT_TRUE(WaitForComplete());
  ExpectTargetBytes(15);
}

TEST_F(FileDownloaderTest, SingleStreamAndAcceleratedModesGiveTheSameBytes) {
  Serve(12, 7 * kSegment + 99);
  server.SetRangeMode(kPath, testbed::RangeMode::kWholeBody);
  ASSERT_EQ(Start(Input(3)), 0);
  ASSERT_TRUE(WaitForComplete());
  ExpectTargetBytes(12);

  // Accelerated mode writes each segment once, whole.
  ASSERT_EQ(closeFileDownloader(&handle), 0);
  ASSERT_EQ(createFileDownloader(&lib, &handle), 0);
  addFileDownloaderIntercept(&handle, DOWNLOAD_COMPLETE, &reports);
  reports.complete = false;
  server.SetRangeMode(kPath, testbed::RangeMode::kHonour);
  std::filesystem::remove(Target());
  DLEInputStructure input = Input(3, true);
  input.preferences.isMarrowduneDownload = true;
  ASSERT_EQ(Start(input), 0);
  ASSERT_TRUE(WaitForComplete());
  ExpectTargetBytes(12);
}

// The download thread ticks every 10 ms, but the last segment written ends its
// tick: a file is renamed and reported complete at once. Every nominal wait is
// stretched a thousandfold here, so a completion that waited for the tick's end
// would come ten seconds late.
TEST_F(FileDownloaderTest, TheLastSegmentEndsTheTickItFallsIn) {
  Serve(13, 3 * kSegment + 7);
  Timing::SetScaleForTesting(1000);
  for (const bool singleStream : {false, true}) {
    SCOPED_TRACE(singleStream ? "single stream" : "segments");
    if (singleStream) {
      ASSERT_EQ(closeFileDownloader(&handle), 0);
      ASSERT_EQ(createFileDownloader(&lib, &handle), 0);
      addFileDownloaderIntercept(&handle, DOWNLOAD_COMPLETE, &reports);
      reports.complete = false;
      std::filesystem::remove(Target());
    }
    DLEInputStructure input = Input(2);
    input.preferences.singleStreamDownload = singleStream;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Start(input), 0);
    ASSERT_TRUE(WaitForComplete());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ExpectTargetBytes(13);
  }
}

// A single stream its client bounds ends once it passes its most bytes, fatally, whatever the
// server keeps sending; none of it becomes the file.
TEST_F(FileDownloaderTest, ASingleStreamPastItsMostBytesFails) {
  server.AddRoute(kPath, {.body = testbed::Body::Generated(21, 5000),
                          .faults = {.rate_limit = 1 << 20, .endless = true}});
  server.Start();
  DLEInputStructure input = Input(1);
  input.preferences.singleStreamDownload = true;
  input.preferences.maxSingleStreamBytes = 3 * kSegment + 10;
  ASSERT_EQ(Start(input), 0);
  ASSERT_TRUE(reports.WaitFor([](Reports& r) { return !r.errors.empty(); }));
  const DLEErrorInfo error = reports.errors.back();
  EXPECT_EQ(error.errorType, ERROR_HTTP_FAILURE);
  EXPECT_EQ(error.errorAction, kActionFatal);
  EXPECT_FALSE(error.userRetryable);
  EXPECT_EQ(error.extendedErrorCode, kAnswerTooLargeCode);
  EXPECT_EQ(error.message, "The server sent more than the 196618 bytes this file may have.");
  EXPECT_EQ(Manager().session().statusSnapshot().downloadStatus, kStatusStoppedFatal);
  EXPECT_FALSE(Exists(Target()));
}

// A single stream that trickles below its least rate stops for the user after the minute it was
// measured over, though bytes never stop coming; one that keeps its rate completes.
TEST_F(FileDownloaderTest, ASingleStreamBelowItsLeastRateStops) {
  Timing::SetScaleForTesting(0.01);
  server.AddRoute(kPath, {.body = testbed::Body::Generated(22, 100000),
                          .faults = {.trickle_bytes = 1, .trickle_interval = 2s}});
  server.AddRoute("/fine", {.body = testbed::Body::Generated(23, 3000),
                            .faults = {.trickle_bytes = 100, .trickle_interval = 2s}});
  server.Start();
  DLEInputStructure input = Input(1);
  input.preferences.singleStreamDownload = true;
  input.preferences.minSingleStreamBytesPerMinute = 1000;
  ASSERT_EQ(Start(input), 0);
  ASSERT_TRUE(reports.WaitFor([](Reports& r) { return !r.errors.empty(); }));
  const DLEErrorInfo error = reports.errors.back();
  EXPECT_EQ(error.errorType, ERROR_SERVER_UNRESPONSIVE);
  EXPECT_EQ(error.errorAction, kActionPauseAndReport);
  EXPECT_TRUE(error.userRetryable);
  EXPECT_NE(error.message.find("The server sends this file too slowly"), std::string::npos)
      << error.message;
  EXPECT_FALSE(Exists(Target()));

  // 3000 bytes in 60 s nominal: 3000 a minute.
  ASSERT_EQ(closeFileDownloader(&handle), 0);
  ASSERT_EQ(createFileDownloader(&lib, &handle), 0);
  addFileDownloaderIntercept(&handle, DOWNLOAD_COMPLETE, &reports);
  input.serverfullpath = server.url("/fine");
  ASSERT_EQ(Start(input), 0);
  ASSERT_TRUE(WaitForComplete());
  EXPECT_EQ(testsupport::ReadFile(Target()), testbed::GeneratedBytes(23, 0, 3000));
}

TEST_F(FileDownloaderTest, HandleFunctionsRefuseWhatTheyCannotDo) {
  Serve(13, 3 * kSegment);
  EXPECT_EQ(initializeDownloadLibRef(&lib), 30);
  FileDownloaderHandle* before = handle;
  EXPECT_EQ(createFileDownloader(&lib, &handle), 30);
  EXPECT_EQ(handle, before);
  FileDownloaderHandle* none = nullptr;
  EXPECT_EQ(closeFileDownloader(&none), -3);
  DLELibRef* noLib = nullptr;
  EXPECT_EQ(createFileDownloader(&noLib, &none), -3);
  EXPECT_EQ(releaseDownloadLibRef(&noLib), -3);

  EXPECT_EQ(addFileDownloaderIntercept(&handle, DOWNLOAD_STATUS, nullptr), 0);
  DLEErrorInfo error;
  getFileDownloaderError(&handle, error);
  EXPECT_EQ(error.errorType, ERROR_INVALID_CONFIGURATION);
  EXPECT_EQ(error.message, "target object is null");

  EXPECT_EQ(runFileDownloader(&handle), -4);
  EXPECT_EQ(pauseFileDownloader(&handle), -4);
  EXPECT_EQ(resumeFileDownloader(&handle), -4);
  EXPECT_EQ(setFileDownloaderPreferences(&handle, DLEPreferences{}), -4);
  getFileDownloaderError(&handle, error);
  EXPECT_EQ(error.message, "download yet not initialized");

  ASSERT_EQ(initFileDownloader(&handle, Input()), 0);
  EXPECT_EQ(initFileDownloader(&handle, Input()), 30);
  EXPECT_EQ(pauseFileDownloader(&handle), 10);
  EXPECT_EQ(resumeFileDownloader(&handle), 0);  // not paused: nothing to do
  EXPECT_EQ(setFileDownloaderPreferences(&handle, DLEPreferences{}), 0);
  EXPECT_EQ(stopFileDownloader(&handle), 0);
}

TEST_F(FileDownloaderTest, PauseStopsTheBytesAndResumeFinishes) {
  // 200 KB/s per connection at this time scale (the limit is in nominal time).
  Serve(14, 24 * kSegment, {.rate_limit = 20000});
  ASSERT_EQ(Start(Input(3)), 0);
  ASSERT_TRUE(WaitForBytes(2 * kSegment));
  EXPECT_EQ(setFileDownloaderPreferences(&handle, DLEPreferences{}), 20);
  ASSERT_EQ(pauseFileDownloader(&handle), 0);
  EXPECT_EQ(Manager().state(), kManagerPaused);
  EXPECT_EQ(pauseFileDownloader(&handle), 10);
  EXPECT_TRUE(reports.WaitFor([](Reports& r) { return r.lastStatus == kStatusPaused; }));
  const uint64_t atPause = Manager().session().bytesReceived().load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Manager().session().bytesReceived().load(), atPause);

  server.SetFaults(kPath, {});
  ASSERT_EQ(resumeFileDownloader(&handle), 0);
  EXPECT_EQ(Manager().state(), kManagerRunning);
  ASSERT_TRUE(WaitForComplete());
  ExpectTargetBytes(14);
  // Nothing fetched twice: a paused job goes on from its offset.
  EXPECT_EQ(Manager().session().bytesReceived().load(), size_);
}

TEST_F(FileDownloaderTest, ChangedETagWhilePausedRefusesTheResume) {
  Serve(15, 24 * kSegment, {.rate_limit = 20000});
  ASSERT_EQ(Start(Input(2)), 0);
  ASSERT_TRUE(WaitForBytes(kSegment));
  ASSERT_EQ(pauseFileDownloader(&handle), 0);
  server.Reseed(kPath, 16);

  EXPECT_EQ(resumeFileDownloader(&handle), -999);
  DLEErrorInfo error;
  getFileDownloaderError(&handle, error);
  EXPECT_EQ(error.errorType, ERROR_BITS_SWAPPED_ON_SERVER);
  EXPECT_EQ(error.errorAction, 4);
  EXPECT_EQ(error.message,
            "The file has changed on the server. Please close this workflow and try again.");
  EXPECT_EQ(Manager().state(), kManagerPaused);
  const uint64_t atPause = Manager().session().bytesReceived().load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Manager().session().bytesReceived().load(), atPause);
  EXPECT_EQ(resumeFileDownloader(&handle), -999);
}

TEST_F(FileDownloaderTest, FatalErrorAfterTheFileChangedDiscardsTheOutput) {
  Serve(17, 24 * kSegment, {.rate_limit = 20000});
  ASSERT_EQ(Start(Input(2)), 0);
  ASSERT_TRUE(WaitForBytes(kSegment));
  ASSERT_TRUE(Exists(Partial()));
  ASSERT_TRUE(Exists(Meta()));
  // The file changes and its old address now answers 404 (a fatal class).
  server.Reseed(kPath, 18);
  server.ModifyReply(kPath, [](testbed::Reply& reply) {
    reply.status = 404;
    reply.faults = {};
  });

  ASSERT_TRUE(reports.WaitFor([](Reports& r) { return !r.errors.empty(); }));
  const DLEErrorInfo error = reports.errors.back();
  EXPECT_EQ(error.errorType, ERROR_BITS_SWAPPED_ON_SERVER);
  EXPECT_EQ(error.errorAction, 4);
  EXPECT_FALSE(error.userRetryable);
  EXPECT_EQ(error.message,
            "Bits have changed on the server. All files should be downloaded again now");
  EXPECT_EQ(Manager().session().statusSnapshot().downloadStatus, kStatusStoppedFatal);
  EXPECT_FALSE(Exists(Partial()));
  EXPECT_FALSE(Exists(Meta()));
  EXPECT_FALSE(Exists(Target()));
  // A failed download answers 30 until it is stopped.
  EXPECT_EQ(runFileDownloader(&handle), 30);
}

// Downloads to a volume of the test's own.
using FileDownloaderOnMountsTest = testsupport::WithOwnMounts<FileDownloaderTest>;

// A volume with room for a quarter of the file: the download pauses with the
// disk-full error the user may retry, keeping what it wrote, and once there
// is room its resume finishes the file with the right bytes.
TEST_F(FileDownloaderOnMountsTest, AFullDiskPausesTheDownloadUntilThereIsRoom) {
  testsupport::TmpfsMount out(dir / "out", 4 * kSegment / 1024, false);
  ASSERT_TRUE(out.mounted()) << std::strerror(errno);
  Serve(21, 16 * kSegment);
  ASSERT_EQ(Start(Input(4)), 0);

  ASSERT_TRUE(reports.WaitFor([](Reports& r) { return !r.errors.empty(); }));
  const DLEErrorInfo error = reports.errors.back();
  EXPECT_EQ(error.errorType, ERROR_OUTPUT_DISK_FULL);
  EXPECT_TRUE(error.userRetryable);
  EXPECT_EQ(error.message.rfind("The disk is full to create file at:", 0), 0u) << error.message;
  EXPECT_TRUE(reports.WaitFor([](Reports& r) { return r.lastStatus == kStatusPaused; }));
  EXPECT_FALSE(reports.Complete());
  EXPECT_FALSE(Exists(Target()));
  EXPECT_TRUE(Exists(Meta()));

  ASSERT_TRUE(out.Resize(64 * kSegment / 1024)) << std::strerror(errno);
  ASSERT_EQ(resumeFileDownloader(&handle), 0);
  ASSERT_TRUE(WaitForComplete());
  ExpectTargetBytes(21);
  EXPECT_FALSE(Exists(Partial()));
  EXPECT_FALSE(Exists(Meta()));
}

TEST_F(FileDownloaderTest, HungConnectionIsReplaced) {
  // The hang limit (100 s nominal) lasts 2 s (ten times that in a sanitized run), far above
  // the gaps between a moving segment's reads: the test waits it out twice at once, so the
  // wait for the end follows the scale too.
  Timing::SetScaleForTesting(0.02);
  // Every first request of a segment stalls for 1000 s; later ones do not.
  size_ = 2 * kSegment;
  auto firsts = std::make_shared<std::atomic<int>>(0);
  testbed::Handler handler = [this, firsts](const testbed::RecordedRequest& request) {
    testbed::Reply reply{.body = testbed::Body::Generated(19, size_)};
    const std::string range = request.header("Range");
    const bool probe =
        range == "bytes=" + std::to_string(size_ - 2) + "-" + std::to_string(size_ - 1);
    if (request.method == "GET" && !probe && firsts->fetch_add(1) < 2)
      reply.faults = {.stall_after = 1000, .stall = 1000s};
    return reply;
  };
  server.AddHandler("GET", kPath, handler);
  server.AddHandler("HEAD", kPath, handler);
  server.Start();
  seed_ = 19;

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Start(Input(2)), 0);
  ASSERT_TRUE(
      reports.WaitFor([](Reports& r) { return r.complete; },
                      std::chrono::duration_cast<std::chrono::milliseconds>(Timing::Real(600s))));
  ExpectTargetBytes(19);
  // Both stalled requests were given up (after 100 s nominal) and asked again,
  // long before the stall (1000 s nominal) would have ended.
  EXPECT_EQ(firsts->load(), 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, Timing::Real(600s));
}

// In normal mode a job reads at most about every 10 ms and takes all the
// bytes that gathered meanwhile.
TEST_F(FileDownloaderTest, NormalModeReadsAboutAHundredTimesASecond) {
  Timing::SetScaleForTesting(1);
  // A trickle (1 MB/s): the pause bounds the steps to about 100 a second.
  Serve(20, 16 * kSegment, {.rate_limit = 1000000});
  server.AddRoute("/fast.bin", {.body = testbed::Body::Generated(21, 0x400000)});
  DLEInputStructure input = Input(1);
  input.preferences.segmentSize = 0x400000;
  uint64_t before = DownloadJob::readStepsForTesting();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Start(input), 0);
  ASSERT_TRUE(WaitForComplete());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double steps = static_cast<double>(DownloadJob::readStepsForTesting() - before);
  EXPECT_LE(steps / seconds, 105.0) << steps << " steps in " << seconds << " s";
  ExpectTargetBytes(20);

  // Unlimited: each step drains what gathered in the layer during the pause,
  // so 4 MiB take a few dozen steps, not one per network chunk.
  ASSERT_EQ(closeFileDownloader(&handle), 0);
  ASSERT_EQ(createFileDownloader(&lib, &handle), 0);
  addFileDownloaderIntercept(&handle, DOWNLOAD_COMPLETE, &reports);
  reports.complete = false;
  input.serverfullpath = server.url("/fast.bin");
  input.targetFileName = "fast.bin";
  before = DownloadJob::readStepsForTesting();
  ASSERT_EQ(Start(input), 0);
  ASSERT_TRUE(WaitForComplete());
  EXPECT_LE(DownloadJob::readStepsForTesting() - before, 64u);
  EXPECT_EQ(testsupport::ReadFile(dir / "out/fast.bin"), testbed::GeneratedBytes(21, 0, 0x400000));
}

// ---- Resuming after the process was killed ----

// Kills its own process the moment a segment's last bytes have arrived, before the job
// hands them to the writer, and leaves in a file what the writer had been handed by then.
struct KillAtSegment : IDleIntercept {
  KillAtSegment(FileDownloaderHandle* handle, uint64_t index, std::string report)
      : handle(handle), index(index), report(std::move(report)) {}
  int32_t handleDleCallback(uint32_t kind, const void* record, int32_t) override {
    if (kind != VALIDATE_SEGMENT ||
        static_cast<const DLESegmentRecord*>(record)->segmentNumber != static_cast<int64_t>(index))
      return 0;
    uint64_t handed = 0;
    for (const auto& [thread, activity] : handle->manager->session().threadActivity())
      handed += activity.bytes.load();
    FILE* file = std::fopen(report.c_str(), "w");
    std::fprintf(file, "%llu\n", static_cast<unsigned long long>(handed));
    std::fclose(file);
    kill(getpid(), SIGKILL);
    return 0;
  }
  FileDownloaderHandle* handle;
  uint64_t index;
  std::string report;
};

// The child: downloads until the parent kills it, or (DLE_CHILD_KILL_SEGMENT) kills itself.
TEST(FileDownloaderChild, DownloadsUntilKilled) {
  const char* url = std::getenv("DLE_CHILD_URL");
  const char* folder = std::getenv("DLE_CHILD_FOLDER");
  if (!url || !folder)
    GTEST_SKIP() << "only run as the child of the killed-download tests";
  auto number = [](const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text ? std::strtoull(text, nullptr, 10) : fallback;
  };
  DLELibRef* lib = nullptr;
  FileDownloaderHandle* handle = nullptr;
  ASSERT_EQ(initializeDownloadLibRef(&lib), 0);
  ASSERT_EQ(createFileDownloader(&lib, &handle), 0);
  KillAtSegment killer(handle, number("DLE_CHILD_KILL_SEGMENT", 0),
                       std::string(folder) + "/handed-at-kill");
  if (std::getenv("DLE_CHILD_KILL_SEGMENT"))
    addFileDownloaderIntercept(&handle, VALIDATE_SEGMENT, &killer);
  DLEInputStructure input;
  input.serverfullpath = url;
  input.targetFolder = folder;
  input.targetFileName = "file.bin";
  input.preferences.segmentSize = number("DLE_CHILD_SEGMENT", kSegment);
  input.preferences.threadCount = number("DLE_CHILD_THREADS", 3);
  input.adaptiveThreadControl = false;
  ASSERT_EQ(initFileDownloader(&handle, input), 0);
  ASSERT_EQ(runFileDownloader(&handle), 0);
  std::this_thread::sleep_for(60s);
  ADD_FAILURE() << "the parent should have killed this process";
}

// Starts the child with these settings (NAME=value each) and returns its id.
pid_t StartChild(const std::string& url, const std::string& folder, const std::string& temp,
                 const std::vector<std::string>& settings) {
  // The child's throw-away home lands in our folder: a killed child cannot remove it.
  std::vector<std::string> env = {"DLE_CHILD_URL=" + url, "DLE_CHILD_FOLDER=" + folder,
                                  "TMPDIR=" + temp};
  env.insert(env.end(), settings.begin(), settings.end());
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("TMPDIR=", 0) != 0)
      env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=FileDownloaderChild.DownloadsUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0)
    return -1;
  return child;
}

// Bytes of the resume's own GET requests (marked by their extra header), the range probe's
// two left out.
uint64_t ResumedBytes(const testbed::TestServer& server, std::string& ranges) {
  uint64_t fetched = 0;
  const std::regex range("bytes=(\\d+)-(\\d+)");
  for (const auto& request : server.RequestsTo(kPath)) {
    std::smatch match;
    const std::string header = request.header("Range");
    if (request.method == "GET" && request.header("X-Test-Run") == "resume" &&
        std::regex_match(header, match, range)) {
      const uint64_t first = std::stoull(match[1]);
      const uint64_t last = std::stoull(match[2]);
      ranges += " " + header;
      if (last - first + 1 != 2)
        fetched += last - first + 1;
    }
  }
  return fetched;
}

uint64_t MetaBytes(const std::string& path, uint64_t slots) {
  KOZDFileManager meta;
  if (!meta.open(path))
    return 0;
  uint64_t total = 0;
  for (uint64_t i = 0; i < slots; ++i) {
    uint64_t bytes = 0;
    meta.readSegmentBytes(i, bytes);
    total += bytes;
  }
  return total;
}

// The segments reported written, each as often as reported.
struct WrittenSegments : IDleIntercept {
  int32_t handleDleCallback(uint32_t kind, const void* record, int32_t) override {
    if (kind == SEGMENT_WRITTEN) {
      std::lock_guard hold(lock);
      segments.insert(static_cast<const DLESegmentRecord*>(record)->segmentNumber);
    }
    return 0;
  }
  std::mutex lock;
  std::multiset<int64_t> segments;
};

TEST_F(FileDownloaderTest, KilledDownloadResumesFromTheMetaFile) {
  Timing::SetScaleForTesting(1);
  constexpr uint64_t kSlots = 24;
  Serve(21, kSlots * kSegment, {.rate_limit = 300000});
  const pid_t child = StartChild(server.url(kPath), dir / "out", dir.path(), {});
  ASSERT_GT(child, 0);

  // Killed once about a third of the file is recorded.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (MetaBytes(Meta(), kSlots) < kSlots * kSegment / 3 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  const uint64_t recorded = MetaBytes(Meta(), kSlots);
  ASSERT_GE(recorded, kSlots * kSegment / 3);
  ASSERT_LT(recorded, kSlots * kSegment);

  server.SetFaults(kPath, {});
  server.ClearRequests();
  // A request the child sent just before it died may reach the server's handler only now,
  // after the clearing: the resume marks its own requests, and only those are counted.
  DLEInputStructure input = Input(3);
  input.preferences.extraHeaders = {{"X-Test-Run", "resume"}};
  WrittenSegments written;
  addFileDownloaderIntercept(&handle, SEGMENT_WRITTEN, &written);
  ASSERT_EQ(Start(input), 0);
  ASSERT_TRUE(WaitForComplete());
  ExpectTargetBytes(21);
  // Exactly the bytes the meta file did not record are fetched again: a slot is written only
  // after its bytes are in the partial file, so whatever it records outlives the kill.
  std::string ranges;
  EXPECT_EQ(ResumedBytes(server, ranges), size_ - recorded) << "ranges:" << ranges;
  // Every segment is reported written once, the kept ones too (the overlapped extraction
  // waits for each).
  std::lock_guard hold(written.lock);
  EXPECT_EQ(written.segments.size(), kSlots);
  for (uint64_t i = 0; i < kSlots; ++i)
    EXPECT_EQ(written.segments.count(static_cast<int64_t>(i)), 1u) << i;
}

// On a link as fast as the machine, a job's read step finds whole segments waiting. A kill right
// after a segment's last bytes arrived (before the job hands them over) costs at most one slice
// beyond what the writer was handed: what the server sent for the first run (one worker, so no
// other request is in flight, and the segment's answer is complete: nothing waits in a socket)
// is the bytes received, and at most a slice of them were not handed to the writer.
TEST_F(FileDownloaderTest, KilledOnAFastLinkLosesAtMostASliceAJob) {
  Timing::SetScaleForTesting(1);
  constexpr uint64_t kBigSegment = 4 * kSerializationSlice;
  constexpr uint64_t kSlots = 12;
  Serve(23, kSlots * kBigSegment);
  const uint64_t before = server.BodyBytesSent();
  const pid_t child = StartChild(server.url(kPath), dir / "out", dir.path(),
                                 {"DLE_CHILD_SEGMENT=" + std::to_string(kBigSegment),
                                  "DLE_CHILD_THREADS=1", "DLE_CHILD_KILL_SEGMENT=5"});
  ASSERT_GT(child, 0);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The server counts a piece once its write returned, which the child may beat.
  uint64_t counted = server.BodyBytesSent();
  for (uint64_t again = 0; again != counted; std::this_thread::sleep_for(200ms))
    again = std::exchange(counted, server.BodyBytesSent());
  const uint64_t sent = counted - before - 2;  // without the range probe's two
  const uint64_t handed = std::stoull(testsupport::ReadFile(dir / "out/handed-at-kill"));
  const uint64_t recorded = MetaBytes(Meta(), kSlots);
  EXPECT_EQ(sent, 6 * kBigSegment);  // segments 0 to 5, each whole
  EXPECT_LE(recorded, handed);
  EXPECT_LE(sent - handed, kSerializationSlice) << "handed " << handed << " of " << sent;

  server.ClearRequests();
  DLEInputStructure input = Input(3);
  input.preferences.segmentSize = kBigSegment;
  input.preferences.extraHeaders = {{"X-Test-Run", "resume"}};
  ASSERT_EQ(Start(input), 0);
  ASSERT_TRUE(WaitForComplete());
  ExpectTargetBytes(23);
  std::string ranges;
  EXPECT_EQ(ResumedBytes(server, ranges), size_ - recorded) << "ranges:" << ranges;
}

// ---- Integrity of what the server sends ----

// Checks every segment against the bytes the server should serve now, as a package's segment
// validators do, and counts what it saw.
struct SegmentChecker : IDleIntercept {
  SegmentChecker(uint64_t seed, uint64_t size) : seed(seed), size(size) {}
  int32_t handleDleCallback(uint32_t kind, const void* record, int32_t) override {
    if (kind != VALIDATE_SEGMENT)
      return 0;
    const auto* segment = static_cast<const DLESegmentRecord*>(record);
    const uint64_t start = static_cast<uint64_t>(segment->segmentNumber) * kSegment;
    const uint64_t length = static_cast<uint64_t>(segment->size);
    const bool good = length > 0 && start + length <= size &&
                      std::memcmp(segment->data,
                                  testbed::GeneratedBytes(seed, start, length).data(), length) == 0;
    std::lock_guard hold(mutex);
    ++calls;
    if (good)
      passed.insert(segment->segmentNumber);
    else
      ++failed;
    return good ? 0 : 1;
  }
  std::mutex mutex;
  uint64_t seed;
  uint64_t size;
  int calls = 0;
  int failed = 0;
  std::set<int64_t> passed;
};

// A server that answers its range requests in ways they were not asked: the download either
// ends with the right bytes, every segment checked, or fails clearly within seconds. The probe
// for the last two bytes is answered right unless the case says otherwise, so the misbehaviour
// meets the segments' own requests.
TEST_F(FileDownloaderTest, RangeAnswersAreTakenOnlyAsAsked) {
  constexpr uint64_t kSize = 12 * kSegment + 777;
  constexpr uint64_t kPieces = 13;
  // How the segments' own ranges are answered.
  enum class Answer { kWholeFile, kMoreBytes, kHalfWithoutLength, kShifted };
  struct Case {
    const char* name;
    Answer answer;
    bool probeToo;
    bool completes;
  } cases[] = {
      {"200 and the whole file, the probe too", Answer::kWholeFile, true, true},
      {"200 and the whole file", Answer::kWholeFile, false, false},
      {"206 with more bytes than asked", Answer::kMoreBytes, false, false},
      {"206 without length that stops half way", Answer::kHalfWithoutLength, false, false},
      {"206 with a shifted range", Answer::kShifted, false, false},
  };
  server.Start();
  size_ = kSize;
  const std::string probe = "bytes=" + std::to_string(kSize - 2) + "-" + std::to_string(kSize - 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testbed::Handler handler = [&, c](const testbed::RecordedRequest& request) {
      testbed::Reply reply{.body = testbed::Body::Generated(31, kSize)};
      const std::string range = request.header("Range");
      // The size request and (unless the case says otherwise) the probe are answered right.
      if (request.method == "HEAD" || range.empty() || (range == probe && !c.probeToo))
        return reply;
      if (c.answer == Answer::kWholeFile) {
        reply.ranges = testbed::RangeMode::kWholeBody;
        return reply;
      }
      // The others are 206 answers made here: "bytes=F-L" asked.
      const size_t dash = range.find('-');
      const uint64_t first = std::stoull(range.substr(6, dash - 6));
      const uint64_t last = std::stoull(range.substr(dash + 1));
      uint64_t from = first;
      uint64_t count = last - first + 1;
      if (c.answer == Answer::kMoreBytes)
        count = std::min<uint64_t>(count + 4096, kSize - first);
      else if (c.answer == Answer::kHalfWithoutLength)
        count /= 2;
      else if (last + 1 < kSize)
        from = first + 1;  // shifted, and named so
      reply.status = 206;
      reply.body = testbed::Body::Text(testbed::GeneratedBytes(31, from, count));
      reply.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                             std::to_string(from + last - first) + "/" +
                                             std::to_string(kSize)}};
      // Without a length the body ends with the connection, however long it is.
      reply.omit_content_length = c.answer != Answer::kShifted;
      return reply;
    };
    server.AddHandler("HEAD", kPath, handler);
    server.AddHandler("GET", kPath, handler);
    std::filesystem::remove_all(dir / "out");
    if (handle) {
      ASSERT_EQ(closeFileDownloader(&handle), 0);
    }
    ASSERT_EQ(createFileDownloader(&lib, &handle), 0);
    Reports outcome;
    SegmentChecker checker(31, kSize);
    // The engine's threads call the two above: they are stopped before this case's scope ends,
    // however it ends.
    struct CloseAtEnd {
      FileDownloaderHandle*& handle;
      ~CloseAtEnd() {
        if (handle)
          closeFileDownloader(&handle);
      }
    } closeAtEnd{handle};
    for (uint32_t kind : {DOWNLOAD_STATUS, DOWNLOAD_ERROR, DOWNLOAD_COMPLETE})
      addFileDownloaderIntercept(&handle, static_cast<int32_t>(kind), &outcome);
    addFileDownloaderIntercept(&handle, VALIDATE_SEGMENT, &checker);

    const int64_t startMs = Timing::NowMs();
    ASSERT_EQ(Start(Input(4)), 0);
    ASSERT_TRUE(outcome.WaitFor([](Reports& r) { return r.complete || !r.errors.empty(); }, 150s));
    // On the engine's own clock: within two nominal minutes (the hang monitor alone waits 100 s
    // before it gives a silent job up, and such a run took about 19 nominal minutes).
    EXPECT_LT(Timing::NowMs() - startMs, 120000);
    // Stopped before the checks read what its threads wrote.
    EXPECT_EQ(closeFileDownloader(&handle), 0);
    EXPECT_EQ(outcome.Complete(), c.completes);
    // No wrong bytes ever reached the check: the engine refused them itself.
    EXPECT_EQ(checker.failed, 0);
    if (c.completes) {
      ExpectTargetBytes(31);
      EXPECT_EQ(checker.passed.size(), kPieces);
    } else {
      EXPECT_FALSE(Exists(Target()));
      EXPECT_NE(outcome.errors.front().errorType, ERROR_NONE);
    }
  }
}

// Bytes kept from an earlier run are mixed with this run's only when the server's file is
// known to be the same one: with the same size and ETag but other bytes, every kept segment is
// read back and checked, and fetched again; with neither ETag nor date the run starts afresh.
TEST_F(FileDownloaderTest, ResumedBytesAreCheckedAgainstTheFileServedNow) {
  Timing::SetScaleForTesting(1);
  constexpr uint64_t kSlots = 24;
  const uint64_t size = kSlots * kSegment;
  struct Case {
    const char* name;
    bool identified;  // the server names its file by an ETag
  } cases[] = {{"same size and ETag, other bytes", true}, {"neither ETag nor date", false}};
  server.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto serve = [&](uint64_t seed, uint64_t rate) {
      testbed::Reply reply{.faults = {.rate_limit = rate}};
      if (c.identified) {
        reply.body = testbed::Body::Generated(seed, size);
        reply.etag = "\"same\"";
      } else {
        reply.body = testbed::Body::Text(testbed::GeneratedBytes(seed, 0, size));
      }
      server.AddRoute(kPath, reply);
    };
    std::filesystem::remove_all(dir / "out");
    serve(41, 300000);
    ASSERT_EQ(closeFileDownloader(&handle), 0);
    ASSERT_EQ(createFileDownloader(&lib, &handle), 0);
    ASSERT_EQ(Start(Input(2)), 0);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (MetaBytes(Meta(), kSlots) < size / 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(closeFileDownloader(&handle), 0);  // stopped: the meta file stays
    const uint64_t recorded = MetaBytes(Meta(), kSlots);
    ASSERT_GE(recorded, size / 3);

    serve(42, 0);
    server.ClearRequests();
    ASSERT_EQ(createFileDownloader(&lib, &handle), 0);
    Reports outcome;
    SegmentChecker checker(42, size);
    for (uint32_t kind : {DOWNLOAD_ERROR, DOWNLOAD_COMPLETE})
      addFileDownloaderIntercept(&handle, static_cast<int32_t>(kind), &outcome);
    addFileDownloaderIntercept(&handle, VALIDATE_SEGMENT, &checker);
    DLEInputStructure input = Input(2);
    input.preferences.extraHeaders = {{"X-Test-Run", "resume"}};
    ASSERT_EQ(Start(input), 0);
    ASSERT_TRUE(outcome.WaitFor([](Reports& r) { return r.complete || !r.errors.empty(); }));
    ASSERT_TRUE(outcome.Complete());
    size_ = size;
    ExpectTargetBytes(42);
    std::string ranges;
    EXPECT_EQ(ResumedBytes(server, ranges), size);  // every segment fetched again
    // Identified: each kept segment was checked (and refused) before it was fetched again.
    EXPECT_EQ(checker.failed, c.identified ? static_cast<int>(recorded / kSegment) : 0);
    EXPECT_EQ(checker.passed.size(), kSlots);
  }
}

// A worker keeps its connection from one segment to the next: over TLS a download of many
// segments makes one handshake per worker, not one per segment, and has the right bytes;
// through a proxy each worker keeps its tunnel, so the proxy is asked for one CONNECT per
// worker at most.
TEST_F(FileDownloaderTest, EachWorkerKeepsItsConnectionAcrossSegments) {
  constexpr uint64_t kThreads = 4;
  constexpr uint64_t kSegments = 40;
  const uint64_t size = kSegments * kSegment - 100;
  platform::net::TlsSettings::SetExtraCaFile(testbed::CaFile());
  for (const bool proxied : {false, true}) {
    SCOPED_TRACE(proxied ? "through a proxy" : "direct");
    testsupport::TempDir out;
    // Idle connections stay long enough for a loaded machine's pauses between segments.
    testbed::TestServer tls({.tls = true, .keep_alive_seconds = 30});
    tls.AddRoute(kPath, {.body = testbed::Body::Generated(51, size)});
    tls.Start();
    testbed::ChallengeProxy proxy(
        {.scheme = testbed::ProxyScheme::kBasic, .user = "agent", .password = "s3cret"});
    if (proxied) {
      proxy.Start();
      setenv("https_proxy", proxy.url().c_str(), 1);
    }
    size_ = size;
    DLEInputStructure input = Input(kThreads);
    input.serverfullpath = tls.url(kPath);
    input.targetFolder = out.path();
    input.preferences.proxyUserName = "agent";
    input.preferences.proxyPassword = "s3cret";
    reports.complete = false;
    ASSERT_EQ(Start(input), 0);
    ASSERT_TRUE(WaitForComplete());
    const std::string bytes = testsupport::ReadFile(out / "file.bin");
    EXPECT_TRUE(bytes == testbed::GeneratedBytes(51, 0, size)) << "wrong bytes";
    // Closed before the server and the proxy: its idle connections end with the download's.
    ASSERT_EQ(closeFileDownloader(&handle), 0);
    ASSERT_EQ(createFileDownloader(&lib, &handle), 0);
    for (uint32_t kind : {DOWNLOAD_STATUS, DOWNLOAD_ERROR, DOWNLOAD_COMPLETE})
      addFileDownloaderIntercept(&handle, static_cast<int32_t>(kind), &reports);
    testsupport::ClearProxyEnvironment();

    const std::string probe = "bytes=" + std::to_string(size - 2) + "-" + std::to_string(size - 1);
    std::map<int, int> segmentsByConnection;
    for (const auto& request : tls.RequestsTo(kPath)) {
      const std::string range = request.header("Range");
      if (request.method == "GET" && !range.empty() && range != probe)
        ++segmentsByConnection[request.remote_port];
    }
    int segments = 0;
    for (const auto& [port, count] : segmentsByConnection)
      segments += count;
    EXPECT_EQ(segments, static_cast<int>(kSegments));
    EXPECT_LE(segmentsByConnection.size(), kThreads);
    if (proxied) {
      int tunnels = 0;
      for (const testbed::ProxyRequest& request : proxy.Requests())
        tunnels += request.method == "CONNECT" && request.accepted;
      // The size request and the range probe may have a tunnel of their own.
      EXPECT_GE(tunnels, 1);
      EXPECT_LE(tunnels, static_cast<int>(kThreads) + 2);
      proxy.Stop();
    }
    tls.Stop();
  }
  platform::net::TlsSettings::SetExtraCaFile("");
}

// Queries carry signatures and tokens: the engine's log shows the address alone.
TEST_F(FileDownloaderTest, TheLogShowsAddressesWithoutTheirQuery) {
  Serve(43, 3 * kSegment);
  testing::EngineLogRecorder log;
  DLEInputStructure input = Input(2);
  input.serverfullpath = server.url(kPath) + "?sig=S1GNATURE&token=T0KEN";
  ASSERT_EQ(Start(input), 0);
  ASSERT_TRUE(WaitForComplete());
  ExpectTargetBytes(43);
  EXPECT_TRUE(log.contains("The file to be downloaded is " + server.url(kPath)));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.message.find("S1GNATURE"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("T0KEN"), std::string::npos) << line.message;
  }
  // The request itself carried the query.
  EXPECT_EQ(server.RequestsTo(kPath).back().query, "sig=S1GNATURE&token=T0KEN");
}

}  // namespace
}  // namespace dle
