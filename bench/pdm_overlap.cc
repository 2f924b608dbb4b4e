// Overlap benchmark of the package download manager: does unpacking a zip
// package while it downloads cost more than the slower of the two alone?
//
// Makes its own packages (a zip of many small entries, one of a few large
// entries, one of LZMA2 entries, and a disk image), serves them with nginx on
// 127.0.0.1 (as fast as loopback goes, and with each connection capped), and
// runs, interleaved round by round, each in a process of its own:
//   download   the package operation without extraction: validation file and
//              asset, each segment checked (the manifest without actions,
//              through the handle functions)
//   extract    the extraction alone, from the complete file (the overlapped
//              extractor with every segment present; for the disk image: attach
//              and copy)
//   overlap    the same operation unpacking the zip while it downloads (for the
//              disk image, which must be complete before it can be attached:
//              the operation with its extract action, download then copy)
// Every run's extracted tree is checked against the package's contents. Prints
// medians of the timed rounds (a first round warms up and is not counted), the
// ratio of the overlapped run to the slower of download and extraction, the CPU
// seconds of each run and the 1-minute load average around each row's runs.
// Packages are kept in --work between runs of the benchmark when it is given
// (nginx's workers must be able to read it).
// PDM_OVERLAP_TRACE=1 makes each run print the package manager's log lines
// with their times; PDM_OVERLAP_TRACE=2 adds the download engine's.
//
//   pdm_overlap [--runs N] [--scale F] [--rate BYTES_PER_SECOND]
//               [--profiles small,large,lzma,image] [--work DIR]

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/own_home.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/log_target_base.h"
#include "nelvoutils/log_target_registry.h"
#include "nelvoutils/logger.h"
#include "pdm/dmg_asset.h"
#include "pdm/file_downloader.h"
#include "pdm/file_extract_manager.h"
#include "pdm/package_download_manager.h"
#include "pdm/pdm_logger.h"
#include "pdm/validator_base.h"
#include "testbed/fixtures/zip_builder.h"

extern char** environ;

namespace {

namespace pdm = talvo::PackageDownloadManager;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSegment = 0x200000;  // the engine's default segment size

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Sleep(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool WriteText(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr)
    return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && ok;
}

bool ReadText(const std::string& path, std::string& text) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr)
    return false;
  text.clear();
  char buffer[1 << 16];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    text.append(buffer, got);
  std::fclose(file);
  return true;
}

bool MakeFolder(const std::string& path) {
  return NelvoUtils::FileUtils::CreateDirectoryRecursive(path, nullptr, false);
}

void RemoveTree(const std::string& path) {
  if (NelvoUtils::FileUtils::PathExists(path))
    NelvoUtils::FileUtils::DeleteDirectory(path, true, nullptr, false, true);
}

double LoadAverage() {
  double one = 0;
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &one) != 1)
      one = 0;
    std::fclose(file);
  }
  return one;
}

double Median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Installer-like content: runs of text-like bytes that deflate well between
// runs of noise that does not, about half and half.
std::string Content(size_t size, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::string data(size, '\0');
  static const char kWords[] =
      "the package manager unpacks every entry while the segments arrive in order of "
      "their start offsets and checks each digest before it commits a byte to disk ";
  size_t at = 0;
  while (at < size) {
    size_t run = std::min<size_t>(size - at, 512 + random() % 3584);
    if (random() % 2) {
      for (size_t i = 0; i < run; i += 8) {
        uint64_t word = random();
        std::memcpy(&data[at + i], &word, std::min<size_t>(8, run - i));
      }
    } else {
      size_t offset = random() % (sizeof kWords - 1);
      for (size_t i = 0; i < run; ++i)
        data[at + i] = kWords[(offset + i) % (sizeof kWords - 1)];
    }
    at += run;
  }
  return data;
}

uint64_t Hash(std::string_view bytes) {
  return std::hash<std::string_view>()(bytes);
}

// What a package unpacks to: relative file path -> size and hash of its bytes.
using Tree = std::map<std::string, std::pair<uint64_t, uint64_t>>;

// Walks `root` and compares every regular file with `expected`; anything
// missing, extra, of another kind or with other bytes is reported.
bool CheckTree(const std::string& root, const Tree& expected, std::string& problem) {
  Tree found;
  std::function<bool(const std::string&)> walk = [&](const std::string& relative) {
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
      return false;
    bool ok = true;
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..")
        continue;
      const std::string path = relative.empty() ? name : relative + "/" + name;
      struct stat st {};
      if (lstat((root + "/" + path).c_str(), &st) != 0) {
        ok = false;
      } else if (S_ISDIR(st.st_mode)) {
        ok = walk(path) && ok;
      } else if (S_ISREG(st.st_mode)) {
        std::string bytes;
        ok = ReadText(root + "/" + path, bytes) && ok;
        found[path] = {bytes.size(), Hash(bytes)};
      } else if (path != "lost+found") {
        found[path] = {~0ull, 0};
      }
    }
    closedir(dir);
    return ok;
  };
  if (!walk("")) {
    problem = "cannot walk " + root;
    return false;
  }
  for (const auto& [path, value] : expected) {
    auto it = found.find(path);
    if (it == found.end()) {
      problem = "missing " + path;
      return false;
    }
    if (it->second != value) {
      problem = "other bytes in " + path;
      return false;
    }
  }
  for (const auto& [path, value] : found) {
    if (expected.count(path) == 0) {
      problem = "unexpected " + path;
      return false;
    }
  }
  return true;
}

// ---- the packages ---------------------------------------------------------

struct Profile {
  std::string name;
  std::string label;  // what the table shows
  bool diskImage = false;
  int32_t entryCoding = -1;
  std::string folder;  // under the served root
  std::string asset;   // file name of the asset
  uint64_t size = 0;   // of the asset
  uint64_t unpacked = 0;
  Tree tree;
};

// Calls `file` with the name and bytes of each file the package holds.
void ForEachFile(size_t files, size_t fileSize,
                 const std::function<bool(const std::string&, const std::string&)>& file) {
  for (size_t i = 0; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "app/part%02zu/file%05zu.bin", i % 32, i);
    if (!file(name, Content(fileSize, static_cast<uint32_t>(i + 1))))
      return;
  }
}

bool WriteZip(const std::string& path, size_t files, size_t fileSize, bool lzma) {
  testbed::ZipBuilder zip;
  ForEachFile(files, fileSize, [&](const std::string& name, const std::string& data) {
    if (lzma)
      zip.Lzma2File(name, data);
    else
      zip.File(name, data);
    return true;
  });
  return zip.Write(path);
}

// An ext4 image made from a folder of the files (mkfs.ext4 -d), attached with
// the host's loop mount.
bool WriteDiskImage(const std::string& path, const std::string& work, size_t files,
                    size_t fileSize) {
  const std::string content = work + "/image-content";
  RemoveTree(content);
  bool ok = true;
  ForEachFile(files, fileSize, [&](const std::string& name, const std::string& data) {
    const std::string file = content + "/" + name;
    ok = MakeFolder(file.substr(0, file.rfind('/'))) && WriteText(file, data);
    return ok;
  });
  const uint64_t megabytes = files * fileSize / (1 << 20) * 5 / 4 + 16;
  const std::string command = "mkfs.ext4 -q -F -E root_owner=0:0 -d '" + content + "' '" + path +
                              "' " + std::to_string(megabytes) + "M >/dev/null";
  ok = ok && std::system(command.c_str()) == 0;
  RemoveTree(content);
  return ok;
}

// Writes the profile's package and its validation file into its folder under
// `root`, unless a package of the same shape is there already; either way the
// profile learns what the package unpacks to.
bool MakePackage(Profile& profile, const std::string& root, const std::string& work, double scale) {
  auto scaled = [&](size_t count) {
    return std::max<size_t>(1, static_cast<size_t>(static_cast<double>(count) * scale));
  };
  size_t files = scaled(1024), fileSize = 96 << 10;  // small
  if (profile.name == "large")
    files = scaled(4), fileSize = 24 << 20;
  else if (profile.name == "lzma")
    files = scaled(16), fileSize = 2 << 20;
  else if (profile.name == "image")
    files = scaled(128), fileSize = 256 << 10;
  const std::string served = root + "/" + profile.folder;
  const std::string asset = served + "/" + profile.asset;
  const std::string stamp = std::to_string(files) + " x " + std::to_string(fileSize);
  std::string found;
  const bool kept = ReadText(served + "/stamp", found) && found == stamp &&
                    NelvoUtils::FileUtils::PathExists(served + "/validation.xml");
  if (!kept) {
    RemoveTree(served);
    bool ok = MakeFolder(served) &&
              (profile.diskImage ? WriteDiskImage(asset, work, files, fileSize)
                                 : WriteZip(asset, files, fileSize, profile.entryCoding == 1));
    pdm::SHA256Validator validator;
    if (!ok || !validator.createSignatureFile(asset, served + "/validation.xml", kSegment) ||
        !WriteText(served + "/stamp", stamp))
      return false;
  }
  ForEachFile(files, fileSize, [&](const std::string& name, const std::string& data) {
    profile.tree[name] = {data.size(), Hash(data)};
    profile.unpacked += data.size();
    return true;
  });
  return NelvoUtils::FileUtils::GetFileSize(asset, profile.size);
}

std::string Manifest(const Profile& profile, const std::string& base, bool withExtractAction) {
  const std::string actions =
      withExtractAction ? "<actions><action><sequence_no>1</sequence_no><name>extract</name>"
                          "<type>1</type><action_data/></action></actions>"
                        : "";
  return "<manifest><version>1.0</version><asset_list><asset><asset_type>" +
         std::string(profile.diskImage ? "DMG" : "ZIP") + "</asset_type><validation_data>" + base +
         "/validation.xml</validation_data><asset_path>" + base + "/" + profile.asset +
         "</asset_path><sequence_no>1</sequence_no><asset_size>" + std::to_string(profile.size) +
         "</asset_size>" + actions + "</asset></asset_list></manifest>";
}

// ---- nginx ----------------------------------------------------------------

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

bool Reachable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// nginx with two servers on one root: one as fast as loopback goes, one with
// each connection's rate capped.
class Nginx {
 public:
  bool Start(const std::string& work, const std::string& root, uint64_t rate) {
    rawPort = FreePort();
    cappedPort = FreePort();
    const std::string temp = work + "/nginx";
    MakeFolder(temp);
    std::ostringstream conf;
    conf << "worker_processes 2;\ndaemon off;\npid " << temp << "/nginx.pid;\n"
         << "error_log " << temp << "/error.log warn;\nevents { worker_connections 512; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  keepalive_requests 100000;\n"
         << "  client_body_temp_path " << temp << "/body;\n  proxy_temp_path " << temp
         << "/proxy;\n  fastcgi_temp_path " << temp << "/fastcgi;\n  uwsgi_temp_path " << temp
         << "/uwsgi;\n  scgi_temp_path " << temp << "/scgi;\n"
         << "  server { listen 127.0.0.1:" << rawPort << "; root " << root
         << "; }\n"
         // Small pieces, or the cap is only looked at after a whole large piece went out.
         << "  server { listen 127.0.0.1:" << cappedPort << "; root " << root
         << "; sendfile_max_chunk " << std::max<uint64_t>(rate / 100, 1)
         << "; location / { limit_rate " << rate << "; } }\n}\n";
    const std::string confPath = temp + "/nginx.conf";
    if (!WriteText(confPath, conf.str()))
      return false;
    const char* argv[] = {"nginx", "-c", confPath.c_str(), "-p", temp.c_str(), nullptr};
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      return false;
    for (int i = 0; i < 200; ++i) {
      if (Reachable(rawPort) && Reachable(cappedPort))
        return true;
      Sleep(25);
    }
    return false;
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int rawPort = 0;
  int cappedPort = 0;

 private:
  pid_t pid_ = 0;
};

// ---- the measured runs, each in a child process ----------------------------

struct Owner : pdm::ExtractionOwner {
  int64_t extractionAssetSize() const override { return size; }
  uint64_t extractionSegmentSize() const override { return kSegment; }
  std::string extractionFolder() const override { return folder; }
  int32_t extractionEntryCoding() const override { return coding; }
  int64_t size = 0;
  std::string folder;
  int32_t coding = -1;
};

// The overlapped extractor on a complete file: every segment is there at once.
int RunExtract(const std::string& archive, int32_t coding, const std::string& out) {
  const std::string partial = out + "/pkg.kozdownload";
  if (!MakeFolder(out) || link(archive.c_str(), partial.c_str()) != 0)
    return 1;
  Owner owner;
  uint64_t size = 0;
  NelvoUtils::FileUtils::GetFileSize(archive, size);
  owner.size = static_cast<int64_t>(size);
  owner.folder = out + "/tree";
  owner.coding = coding;
  pdm::FileExtractManager extractor;
  extractor.setOwner(&owner);
  extractor.setDownloadInput("", out, "pkg");
  for (uint64_t segment = 0; segment * kSegment < size; ++segment)
    extractor.segmentDownloaded(static_cast<int32_t>(segment));
  Clock::time_point start = Clock::now();
  if (!extractor.startOverlappedExtraction())
    return 1;
  while (extractor.getState() != pdm::FileExtractManager::kCompleted &&
         extractor.getState() != pdm::FileExtractManager::kFailed)
    Sleep(2);
  std::printf("seconds=%.4f\n", SecondsSince(start));
  return extractor.getState() == pdm::FileExtractManager::kCompleted ? 0 : 1;
}

// A disk image's extraction alone: attach and copy (and detach).
int RunImageExtract(const std::string& image, const std::string& out) {
  pdm::DMGAsset asset;
  asset.setFilePaths(image, out + "/tree");
  Clock::time_point start = Clock::now();
  int32_t result = asset.extract();
  // The image is detached when the asset goes, after the operation's end.
  std::printf("seconds=%.4f\n", SecondsSince(start));
  return result == pdm::kActionDone ? 0 : 1;
}

bool Finished(int32_t state) {
  return state == pdm::kPdmStateStoppedRetryable || state == pdm::kPdmStateStoppedFatal ||
         state == pdm::kPdmStateCompleted || state == pdm::kPdmStateCompletedExtractionFailed ||
         state == pdm::kPdmStateCompletedExtracted;
}

// A whole package operation through the handle functions: kind 2 (download
// only) or 3 (the zip unpacked while it downloads) from the manifest's text in
// a file, kind 0 (from the manifest's URL, with or without its extract action)
// for the disk image.
int RunOperation(const std::string& manifest, int32_t kind, int32_t coding,
                 const std::string& out) {
  pdm::PDMInitiatorData data;
  data.workflowKind = kind;
  data.preferences.isTailFirstDownload = kind == pdm::kWorkflowPackageOverlapped;
  if (kind == pdm::kWorkflowPackageFromManifestUrl) {
    data.initiatorUrl = manifest;
    data.operationUrl = out + "/tree";
  } else {
    if (!ReadText(manifest, data.initiatorData) || !MakeFolder(out + "/operation"))
      return 1;
    data.operationUrl = out + "/operation";
    data.extractionFolder = out + "/tree";
    data.entryCoding = coding;
  }
  pdm::PackageDownloadManager* instance = nullptr;
  pdm::createPackageDownloadManager(&instance);
  Clock::time_point start = Clock::now();
  pdm::PDMStatus status;
  if (pdm::initPackageDownloadManager(&instance, data) == 0 &&
      pdm::startPackageDownloadManager(&instance) == 0) {
    do {
      Sleep(2);
      pdm::getPackageDownloadManagerStatus(&instance, status);
    } while (!Finished(status.state));
  }
  std::printf("seconds=%.4f\n", SecondsSince(start));
  pdm::destroyPackageDownloadManager(&instance);
  const int32_t expected = kind == pdm::kWorkflowPackageOverlapped
                               ? pdm::kPdmStateCompletedExtracted
                               : pdm::kPdmStateCompleted;
  if (status.state != expected)
    std::fprintf(stderr, "operation ended in state %d\n", status.state);
  return status.state == expected ? 0 : 1;
}

// The package manager's log lines on stderr, each with the milliseconds since
// the child started: the timeline behind a figure (PDM_OVERLAP_TRACE=1 or 2).
class TraceTarget : public nelvo::LogTargetBase {
 public:
  explicit TraceTarget(const char* name) : LogTargetBase(name) {
    level_ = 10;
    nelvo::LogTargetRegistry::instance().addTarget(this);
  }
  ~TraceTarget() override { nelvo::LogTargetRegistry::instance().removeTarget(this); }
  bool start() override { return true; }
  bool stop() override { return true; }
  bool write(int, const char*, const char*, const char*, const char*, const char* component,
             const char*, const char* format, va_list* args, int64_t, bool) override {
    char message[1024];
    if (args)
      std::vsnprintf(message, sizeof message, format, *args);
    else
      std::snprintf(message, sizeof message, "%s", format);
    std::fprintf(stderr, "%8.1f ms  %s: %s\n", SecondsSince(start_) * 1000,
                 component ? component : "", message);
    return true;
  }
  void writeHeader(int, const char*, const char*, const char*, const char*,
                   const nelvo::LogHeaderRecord*, bool) override {}

 private:
  Clock::time_point start_ = Clock::now();
};

int Child(int argc, char** argv) {
  // The parent made HOME the benchmark's own.
  const char* home = std::getenv("HOME");
  if (!home || !bench::UseOwnHome(home)) {
    std::fprintf(stderr, "no home of the benchmark's own\n");
    return 2;
  }
  std::unique_ptr<TraceTarget> trace, engineTrace;
  std::unique_ptr<nelvo::Logger> logger;
  if (const char* level = std::getenv("PDM_OVERLAP_TRACE")) {
    trace = std::make_unique<TraceTarget>("pdm-overlap-trace");
    // 2: the download engine's lines too (its log's own name).
    if (std::strcmp(level, "2") == 0)
      engineTrace = std::make_unique<TraceTarget>("YMR");
    logger = std::make_unique<nelvo::Logger>("pdm-overlap-trace");
    pdm::PDMLogger::getInstance().setLogger(logger.get(), "Bootstrapper");
  }
  const std::string mode = argv[2];
  if (mode == "extract" && argc == 6)
    return RunExtract(argv[3], std::atoi(argv[4]), argv[5]);
  if (mode == "image-extract" && argc == 5)
    return RunImageExtract(argv[3], argv[4]);
  if (mode == "operation" && argc == 7)
    return RunOperation(argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);
  std::fprintf(stderr, "bad child arguments\n");
  return 2;
}

struct Sample {
  double seconds = 0;
  double cpu = 0;
  double load = 0;
};

// Runs this program with `args` and waits; false when it fails.
bool Spawn(const std::vector<std::string>& args, Sample& sample, std::string& output) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0)
    return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  sample.load = LoadAverage();
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  output.clear();
  char buffer[4096];
  ssize_t got = 0;
  while (spawned == 0 && (got = read(pipeFds[0], buffer, sizeof buffer)) > 0)
    output.append(buffer, static_cast<size_t>(got));
  close(pipeFds[0]);
  if (spawned != 0)
    return false;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid)
    return false;
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  sample.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  size_t at = output.find("seconds=");
  if (at == std::string::npos)
    return false;
  sample.seconds = std::strtod(output.c_str() + at + 8, nullptr);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- the driver -------------------------------------------------------------

struct Options {
  int runs = 3;
  double scale = 1;
  uint64_t rate = 10000000;
  std::vector<std::string> profiles = {"small", "large", "lzma", "image"};
  std::string work;
};

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const char* value = argv[i + 1];
    if (arg == "--runs") {
      options.runs = std::max(1, std::atoi(value));
    } else if (arg == "--scale") {
      options.scale = std::strtod(value, nullptr);
    } else if (arg == "--rate") {
      options.rate = std::strtoull(value, nullptr, 10);
    } else if (arg == "--work") {
      options.work = value;
    } else if (arg == "--profiles") {
      options.profiles.clear();
      std::stringstream list(value);
      for (std::string name; std::getline(list, name, ',');)
        options.profiles.push_back(name);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && options.scale > 0 && options.rate > 0;
}

// One measured cell of the table: a mode of a profile over one server.
struct Cell {
  Cell(const char* mode, bool capped = false) : mode(mode), capped(capped) {}
  std::string mode;  // download, extract, overlap
  bool capped;
  std::vector<Sample> samples;

  double median(double Sample::*field) const {
    std::vector<double> values;
    for (const Sample& sample : samples)
      values.push_back(sample.*field);
    return Median(values);
  }
  std::string shown() const {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f (%.2f)", median(&Sample::seconds), median(&Sample::cpu));
    return text;
  }
};

struct Bench {
  std::string work, root;
  Nginx nginx;
  uint64_t rate = 0;

  std::string base(const Profile& profile, bool capped) const {
    return "http://127.0.0.1:" + std::to_string(capped ? nginx.cappedPort : nginx.rawPort) + "/" +
           profile.folder;
  }
  // Manifests: zip packages are passed as text (a file here), the disk image's
  // are served, with and without the extract action.
  std::string manifest(const Profile& profile, bool capped, bool withAction) const {
    const std::string name = std::string(capped ? "capped" : "raw") + (withAction ? "-x" : "");
    if (profile.diskImage)
      return base(profile, capped) + "/manifest-" + name + ".xml";
    return work + "/" + profile.name + "-" + name + ".manifest.xml";
  }
  bool writeManifests(const Profile& profile) const {
    for (bool capped : {false, true}) {
      for (bool withAction : {false, true}) {
        const std::string text = Manifest(profile, base(profile, capped), withAction);
        const std::string name = std::string(capped ? "capped" : "raw") + (withAction ? "-x" : "");
        const std::string path = profile.diskImage
                                     ? root + "/" + profile.folder + "/manifest-" + name + ".xml"
                                     : manifest(profile, capped, withAction);
        if (!WriteText(path, text))
          return false;
      }
    }
    return true;
  }

  std::vector<std::string> arguments(const Profile& profile, const Cell& cell,
                                     const std::string& out) const {
    const std::string served = root + "/" + profile.folder;
    if (cell.mode == "extract") {
      if (profile.diskImage)
        return {"pdm_overlap", "--child", "image-extract", served + "/" + profile.asset, out};
      return {"pdm_overlap",
              "--child",
              "extract",
              served + "/" + profile.asset,
              std::to_string(profile.entryCoding),
              out};
    }
    const bool overlap = cell.mode == "overlap";
    int32_t kind = overlap ? pdm::kWorkflowPackageOverlapped : pdm::kWorkflowPackageFromManifestXml;
    if (profile.diskImage)
      kind = pdm::kWorkflowPackageFromManifestUrl;
    return {"pdm_overlap",
            "--child",
            "operation",
            manifest(profile, cell.capped, profile.diskImage && overlap),
            std::to_string(kind),
            std::to_string(profile.entryCoding),
            out};
  }

  // What a run left must be the package: the unpacked tree, or for a download
  // the asset itself (under its final or its partial name).
  bool check(const Profile& profile, const Cell& cell, const std::string& out,
             std::string& problem) const {
    if (cell.mode != "download")
      return CheckTree(out + "/tree", profile.tree, problem);
    if (profile.diskImage)
      return true;  // downloaded into the operation's own folder, gone with it
    std::string asset, served;
    if (!ReadText(out + "/operation/" + profile.asset, asset) &&
        !ReadText(out + "/operation/" + profile.asset + ".kozdownload", asset)) {
      problem = "no downloaded asset";
      return false;
    }
    ReadText(root + "/" + profile.folder + "/" + profile.asset, served);
    if (asset != served)
      problem = "the downloaded asset differs from the served one";
    return asset == served;
  }
};

void PrintTable(const std::vector<Profile>& profiles, const std::vector<std::vector<Cell>>& cells,
                const Options& options) {
  std::printf(
      "\nmedians of %d runs: seconds (CPU seconds); ratio = overlapped / max(download, "
      "extraction); capped: %.1f MB/s per connection\n",
      options.runs, options.rate / 1e6);
  std::printf("%-26s %-7s %-14s %-14s %-14s %-6s %s\n", "package", "server", "download",
              "extraction", "overlapped", "ratio", "load median (min-max)");
  for (size_t p = 0; p < profiles.size(); ++p) {
    const Cell& extract = cells[p][0];
    for (bool capped : {false, true}) {
      const Cell& download = cells[p][capped ? 3 : 1];
      const Cell& overlap = cells[p][capped ? 4 : 2];
      const double slower =
          std::max(download.median(&Sample::seconds), extract.median(&Sample::seconds));
      std::vector<double> loads;
      for (const Cell* cell : {&download, &overlap, &extract})
        for (const Sample& sample : cell->samples)
          loads.push_back(sample.load);
      std::printf("%-26s %-7s %-14s %-14s %-14s %-6.2f %.1f (%.1f-%.1f)\n",
                  profiles[p].label.c_str(), capped ? "capped" : "raw", download.shown().c_str(),
                  extract.shown().c_str(), overlap.shown().c_str(),
                  overlap.median(&Sample::seconds) / slower, Median(loads),
                  *std::min_element(loads.begin(), loads.end()),
                  *std::max_element(loads.begin(), loads.end()));
    }
  }
}

int Driver(const Options& options) {
  const std::map<std::string, std::string> labels = {
      {"small", "zip, many small entries"},
      {"large", "zip, a few large entries"},
      {"lzma", "zip, LZMA2 entries"},
      {"image", "disk image (no overlap)"},
  };
  std::vector<Profile> profiles;
  for (const std::string& name : options.profiles) {
    auto found = labels.find(name);
    if (found == labels.end()) {
      std::fprintf(stderr, "unknown profile %s\n", name.c_str());
      return 2;
    }
    Profile profile;
    profile.name = profile.folder = name;
    profile.label = found->second;
    profile.diskImage = name == "image";
    profile.entryCoding = name == "lzma" ? 1 : -1;
    profile.asset = profile.diskImage ? "pkg.img" : "pkg.zip";
    profiles.push_back(profile);
  }
  Bench bench;
  bench.work = options.work.empty() ? "/tmp/pdm_overlap." + std::to_string(getpid()) : options.work;
  bench.root = bench.work + "/www";
  // The runs' logs (the package manager's and the engine's) stay in the work folder.
  if (!bench::UseOwnHome(bench.work + "/home")) {
    std::fprintf(stderr, "cannot make a home in %s\n", bench.work.c_str());
    return 1;
  }
  std::printf("packages in %s (load %.1f)\n", bench.work.c_str(), LoadAverage());
  for (Profile& profile : profiles) {
    Clock::time_point start = Clock::now();
    if (!MakePackage(profile, bench.root, bench.work, options.scale)) {
      std::fprintf(stderr, "could not make the %s package\n", profile.name.c_str());
      return 1;
    }
    std::printf("  %-26s %6.1f MiB, %4zu files, %6.1f MiB unpacked (%.1f s)\n",
                profile.label.c_str(), profile.size / 1048576.0, profile.tree.size(),
                profile.unpacked / 1048576.0, SecondsSince(start));
  }
  if (!bench.nginx.Start(bench.work, bench.root, options.rate)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  for (const Profile& profile : profiles) {
    if (!bench.writeManifests(profile))
      return 1;
  }
  // The extraction does not depend on the server: measured once per profile.
  std::vector<std::vector<Cell>> cells(profiles.size());
  for (auto& row : cells)
    row = {{"extract"}, {"download"}, {"overlap"}, {"download", true}, {"overlap", true}};
  const std::string out = bench.work + "/out";
  for (int round = 0; round <= options.runs; ++round) {
    for (size_t p = 0; p < profiles.size(); ++p) {
      for (Cell& cell : cells[p]) {
        RemoveTree(out);
        Sample sample;
        std::string output, problem;
        if (!Spawn(bench.arguments(profiles[p], cell, out), sample, output) ||
            !bench.check(profiles[p], cell, out, problem)) {
          std::fprintf(stderr, "%s, %s (%s) failed: %s%s\n", profiles[p].label.c_str(),
                       cell.mode.c_str(), cell.capped ? "capped" : "raw", output.c_str(),
                       problem.c_str());
          return 1;
        }
        if (round > 0)
          cell.samples.push_back(sample);
      }
    }
    std::printf("%s %d of %d done (load %.1f)\n", round == 0 ? "warm-up" : "round", round,
                options.runs, LoadAverage());
    std::fflush(stdout);
  }
  RemoveTree(out);
  PrintTable(profiles, cells, options);
  if (options.work.empty())
    RemoveTree(bench.work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0)
    return Child(argc, argv);
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--runs N] [--scale F] [--rate BYTES_PER_SECOND] "
                 "[--profiles small,large,lzma,image] [--work DIR]\n",
                 argv[0]);
    return 2;
  }
  return Driver(options);
}
