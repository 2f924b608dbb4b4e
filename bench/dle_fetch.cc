// Downloads one URL through the download engine's handle functions and prints
// what a benchmark compares: bytes, seconds, steady-state throughput, the
// ramp-up (when the throughput first reached 90 % of the steady state, and how
// many workers were active), peak memory and the output's SHA-256. Exits
// non-zero when the download fails.
//
//   dle_fetch URL --out PATH [--threads N] [--adaptive 0|1] [--fast-controller 0|1]
//             [--accelerated 0|1] [--segment BYTES] [--kill-at FRACTION] [--no-hash]
//             [--home DIR]
//
// The engine keeps its log in the home given by --home (made when missing and
// kept), or else in a home made for the run under TMPDIR and removed at its
// end (a killed run leaves it): never in the caller's own home.
//
// --fast-controller sets the engine's faster controller mode: three controller
// steps a second instead of one, and thread counts from 1 to 50 instead of 1 to
// 15 (also for a fixed count).
//
// --kill-at ends the process with SIGKILL at the first statistics report
// after that share of the file is written, so a second run can resume from the
// meta file; it prints the bytes received and handed to the writer by then and
// the workers active. --no-hash leaves the digest to the caller (a benchmark
// that counts the tools' CPU time hashes every tool's output itself).

#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bench/own_home.h"
#include "download/dle_errors.h"
#include "download/file_download_manager.h"
#include "download/file_downloader_handle.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string url;
  std::string out;
  uint64_t threads = 12;
  bool adaptive = true;
  bool fastController = false;
  bool accelerated = false;
  uint64_t segment = 0x200000;
  double killAt = 0;
  bool hash = true;
  std::string home;
};

// Follows the status reports: when 10 % and 90 % of the bytes were written,
// and whether the download ended.
class Watcher : public dle::IDleIntercept {
 public:
  Watcher(double killAt, uint64_t segment) : killAt_(killAt), segment_(segment) {}

  int32_t handleDleCallback(uint32_t kind, const void* record, int32_t) override {
    std::lock_guard hold(mutex_);
    const auto now = Clock::now();
    if (kind == dle::DOWNLOAD_STATUS) {
      const auto* status = static_cast<const dle::DLEStatusRecord*>(record);
      bytes = status->bytesDownloaded;
      progress.emplace_back(now, bytes);
      if (size > 0) {
        if (bytes >= size / 10 && !at10) {
          at10 = true;
          t10 = now;
          bytes10 = bytes;
        }
        if (bytes >= size * 9 / 10 && !at90) {
          at90 = true;
          t90 = now;
          bytes90 = bytes;
        }
      }
      if (status->downloadStatus == dle::kStatusCompleted)
        done = true;
    } else if (kind == dle::JOB_COUNTS) {
      const auto* counts = static_cast<const dle::DLEJobCountsRecord*>(record);
      if (firstWorkers == 0)
        firstWorkers = counts->activeDownloadThreads;
      mostWorkers = std::max(mostWorkers, counts->activeDownloadThreads);
      slicesWaiting_ = counts->serializationJobsWaiting;
      activeWorkers_ = counts->activeDownloadThreads;
      handed_ = 0;
    } else if (kind == dle::THREAD_ACTIVITY) {
      // The statistics come as the job counts, then each thread's bytes handed to
      // the writer; the kill waits for the last thread's, so what it prints is
      // one moment's view.
      const auto* activity = static_cast<const dle::DLEThreadActivityRecord*>(record);
      handed_ += activity->bytesSerialized;
      if (killAt_ > 0 && activity->threadIndex + 1 == threads &&
          static_cast<double>(bytes) >= killAt_ * static_cast<double>(size)) {
        const uint64_t received = handle ? (*handle)->manager->session().bytesReceived().load() : 0;
        std::printf(
            "killed_at_bytes=%llu received_bytes=%llu handed_bytes=%llu slices_waiting=%d "
            "active_workers=%d segment=%llu\n",
            static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(received),
            static_cast<unsigned long long>(handed_), slicesWaiting_, activeWorkers_,
            static_cast<unsigned long long>(segment_));
        std::fflush(stdout);
        kill(getpid(), SIGKILL);
      }
    } else if (kind == dle::DOWNLOAD_COMPLETE) {
      done = true;
    } else if (kind == dle::DOWNLOAD_ERROR) {
      const auto* error = static_cast<const dle::DLEErrorInfo*>(record);
      if (error->errorAction == dle::kActionFatal || error->errorAction == 4 ||
          error->errorAction == dle::kActionPauseAndReport) {
        failed = true;
        message = error->message;
      }
    }
    changed_.notify_all();
    return 0;
  }
  bool Wait() {
    std::unique_lock hold(mutex_);
    changed_.wait(hold, [&] { return done || failed; });
    return done && !failed;
  }

  uint64_t size = 0;
  uint64_t bytes = 0;
  bool at10 = false, at90 = false, done = false, failed = false;
  Clock::time_point t10, t90;
  uint64_t bytes10 = 0, bytes90 = 0;
  std::vector<std::pair<Clock::time_point, uint64_t>> progress;  // from the status reports
  int32_t firstWorkers = 0, mostWorkers = 0;
  std::string message;
  int32_t threads = 0;  // workers made (thread activity comes for each)
  dle::FileDownloaderHandle** handle = nullptr;

 private:
  double killAt_;
  uint64_t segment_;
  int32_t slicesWaiting_ = 0;
  int32_t activeWorkers_ = 0;
  uint64_t handed_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
};

std::string Sha256(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file)
    return "";
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  static char buffer[1 << 20];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    EVP_DigestUpdate(context, buffer, got);
  std::fclose(file);
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--out" && (v = value()))
      options.out = v;
    else if (arg == "--threads" && (v = value()))
      options.threads = std::strtoull(v, nullptr, 10);
    else if (arg == "--adaptive" && (v = value()))
      options.adaptive = std::strcmp(v, "0") != 0;
    else if (arg == "--fast-controller" && (v = value()))
      options.fastController = std::strcmp(v, "0") != 0;
    else if (arg == "--accelerated" && (v = value()))
      options.accelerated = std::strcmp(v, "0") != 0;
    else if (arg == "--segment" && (v = value()))
      options.segment = std::strtoull(v, nullptr, 10);
    else if (arg == "--kill-at" && (v = value()))
      options.killAt = std::strtod(v, nullptr);
    else if (arg == "--home" && (v = value()))
      options.home = v;
    else if (arg == "--no-hash")
      options.hash = false;
    else if (arg.rfind("--", 0) != 0 && options.url.empty())
      options.url = arg;
    else
      return false;
  }
  return !options.url.empty() && !options.out.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s URL --out PATH [--threads N] [--adaptive 0|1] [--fast-controller 0|1] "
                 "[--accelerated 0|1] [--segment BYTES] [--kill-at FRACTION] [--no-hash] "
                 "[--home DIR]\n",
                 argv[0]);
    return 2;
  }
  std::string madeHome;
  if (options.home.empty()) {
    const char* temp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temp && temp[0] == '/' ? temp : "/tmp") + "/dle_fetch-home.XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr)
      options.home = madeHome = pattern;
  }
  if (!bench::UseOwnHome(options.home)) {
    std::fprintf(stderr, "cannot make a home for the engine at %s\n", options.home.c_str());
    return 2;
  }
  const std::string::size_type slash = options.out.rfind('/');
  dle::DLEInputStructure input;
  input.serverfullpath = options.url;
  input.targetFolder = slash == std::string::npos ? "." : options.out.substr(0, slash);
  input.targetFileName = slash == std::string::npos ? options.out : options.out.substr(slash + 1);
  input.preferences.threadCount = options.threads;
  input.preferences.useAdaptiveAlgorithm = options.fastController;
  input.preferences.isMarrowduneDownload = options.accelerated;
  input.preferences.segmentSize = options.segment;
  input.adaptiveThreadControl = options.adaptive;

  Watcher watcher(options.killAt, options.segment);
  dle::DLELibRef* lib = nullptr;
  dle::FileDownloaderHandle* handle = nullptr;
  watcher.handle = &handle;
  dle::initializeDownloadLibRef(&lib);
  dle::createFileDownloader(&lib, &handle);
  for (uint32_t kind : {dle::DOWNLOAD_STATUS, dle::DOWNLOAD_COMPLETE, dle::DOWNLOAD_ERROR,
                        dle::JOB_COUNTS, dle::THREAD_ACTIVITY})
    dle::addFileDownloaderIntercept(&handle, static_cast<int32_t>(kind), &watcher);

  const auto start = Clock::now();
  int status = 0;
  bool ranges = false;
  uint64_t size = 0;
  if (dle::initFileDownloader(&handle, input) != 0 ||
      dle::getFileDownloaderRemoteSize(&handle, size, ranges) != 0) {
    status = 1;
  } else {
    watcher.size = size;
    // The run fixes the number of workers before any statistics report.
    watcher.threads = static_cast<int32_t>(std::min<uint64_t>(
        options.threads, (size + options.segment - 1) / std::max<uint64_t>(options.segment, 1)));
    if (dle::runFileDownloader(&handle) != 0 || !watcher.Wait())
      status = 1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (status != 0) {
    dle::DLEErrorInfo error;
    dle::getFileDownloaderError(&handle, error);
    std::fprintf(stderr, "download failed: %d %s %s\n", error.errorType, error.message.c_str(),
                 watcher.message.c_str());
  }
  // Buffers are recycled: how many were ever mapped tells how many segments a
  // buffer served.
  const uint64_t buffersMapped = handle->manager->session().segmentPool().buffers().mappedCount();
  dle::closeFileDownloader(&handle);
  dle::releaseDownloadLibRef(&lib);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  double steady = 0;
  if (watcher.at10 && watcher.at90 && watcher.t90 > watcher.t10)
    steady = static_cast<double>(watcher.bytes90 - watcher.bytes10) /
             std::chrono::duration<double>(watcher.t90 - watcher.t10).count();
  // The ramp ends with the first interval between status reports as fast as
  // 90 % of the steady state.
  double ramp = 0;
  for (size_t i = 1; i < watcher.progress.size() && steady > 0; ++i) {
    const auto& [t0, b0] = watcher.progress[i - 1];
    const auto& [t1, b1] = watcher.progress[i];
    const double interval = std::chrono::duration<double>(t1 - t0).count();
    if (interval > 0 && static_cast<double>(b1 - b0) / interval >= 0.9 * steady) {
      ramp = std::chrono::duration<double>(t1 - start).count();
      break;
    }
  }
  std::printf(
      "bytes=%llu seconds=%.3f throughput_MBps=%.2f steady_MBps=%.2f peak_rss_MiB=%.1f "
      "ramp_seconds=%.3f workers_first=%d workers_most=%d buffers_mapped=%llu\n",
      static_cast<unsigned long long>(size), seconds, static_cast<double>(size) / seconds / 1e6,
      steady / 1e6, static_cast<double>(usage.ru_maxrss) / 1024.0, ramp, watcher.firstWorkers,
      watcher.mostWorkers, static_cast<unsigned long long>(buffersMapped));
  if (status == 0 && options.hash) {
    // Timed apart: a comparison with tools that do not hash their output leaves it out.
    const auto hashStart = Clock::now();
    const std::string digest = Sha256(options.out);
    std::printf("sha256=%s hash_seconds=%.3f\n", digest.c_str(),
                std::chrono::duration<double>(Clock::now() - hashStart).count());
  }
  if (!madeHome.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(madeHome, ignored);
  }
  return status;
}
