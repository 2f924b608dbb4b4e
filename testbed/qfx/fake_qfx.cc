// A stand-in for the maker's package-install library. It exports the seven
// functions of the library's interface and plays a scripted install.
//
// The script is the file named by VANDRY_FAKE_QFX_SCRIPT, one instruction a line:
//   installed VERSION                 the desktop client version it reports installed
//   record KIND PERCENT STATUS RETRY  a progress record handed to the callback
//   prompt KIND PERCENT STATUS        a failure the user may retry: the record (retry
//                                     allowed) is handed again every 50 ms while the
//                                     answer is to hold (a dialog is up), as the library
//                                     waits for the user; at most 10 minutes
//   hold PATH                         the install waits until the file PATH exists (the
//                                     rest of the line), at most 10 minutes, so a test
//                                     sees the install running for as long as it needs
//   final STATUS                      the install's final status (default 0)
//   bundle VERSION PATH               the desktop-client bundle it lays down on success
//                                     (the path is the rest of the line), its folders
//                                     made as needed; the executable is named as the
//                                     bundle without ".app"
//   client PROGRAM                    that executable is a copy of PROGRAM (and of
//                                     "PROGRAM.scenario" beside it, if any), else empty
// As the library does, an install that cannot write the bundle (a full disk,
// a folder it cannot write) ends with the library's status for that (23 when
// the disk is full, else 44) and leaves nothing it had written.
// Loading appends "loaded" to the file named by VANDRY_FAKE_QFX_LOADS, if set,
// so tests can tell whether a refused library was ever loaded.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/qfx_interface.h"

#ifndef VANDRY_FAKE_QFX_VERSION
#define VANDRY_FAKE_QFX_VERSION "5.2.0.13"
#endif

// The library's version, where the installer reads it.
__attribute__((used, section("__info_plist"))) static const char kInfoPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.talvo.qfx</string>"
    "<key>CFBundleVersion</key><string>" VANDRY_FAKE_QFX_VERSION
    "</string>"
    "</dict></plist>\n";

namespace {

struct Script {
  std::string installed;
  struct Record {
    int32_t kind, status;
    float percent;
    bool retry;
    bool prompt;
    std::string hold;  // a hold in place of a record
  };
  std::vector<Record> records;
  int32_t final = 0;
  std::string bundlePath, bundleVersion, client;
};

struct Handle {
  std::string root;
};

std::mutex g_mutex;
std::string g_lastStatus;
bool g_hasStatus = false;

Script ReadScript() {
  Script script;
  const char* path = std::getenv("VANDRY_FAKE_QFX_SCRIPT");
  std::ifstream in(path ? path : "");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "installed") {
      words >> script.installed;
    } else if (verb == "record") {
      Script::Record record{};
      int retry = 0;
      words >> record.kind >> record.percent >> record.status >> retry;
      record.retry = retry != 0;
      script.records.push_back(record);
    } else if (verb == "prompt") {
      Script::Record record{};
      words >> record.kind >> record.percent >> record.status;
      record.retry = true;
      record.prompt = true;
      script.records.push_back(record);
    } else if (verb == "hold") {
      Script::Record record{};
      words >> std::ws;
      std::getline(words, record.hold);
      script.records.push_back(record);
    } else if (verb == "final") {
      words >> script.final;
    } else if (verb == "bundle") {
      words >> script.bundleVersion >> std::ws;
      std::getline(words, script.bundlePath);
    } else if (verb == "client") {
      words >> std::ws;
      std::getline(words, script.client);
    }
  }
  return script;
}

char* Copy(const std::string& text) {
  return strdup(text.c_str());
}

// The statuses the library ends an install with when it cannot write the
// desktop client: the disk is full, or a file or folder cannot be made.
constexpr int32_t kStatusLowDiskSpace = 23;
constexpr int32_t kStatusFileCreate = 44;

int32_t WriteFailure(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG ? kStatusLowDiskSpace
                                                              : kStatusFileCreate;
}

// Writes `bytes` as a new file at `path` with `mode`: 0, or the status of
// the write that failed (the partial file removed).
int32_t WriteNewFile(const std::string& path, const std::string& bytes, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0)
    return WriteFailure(errno);
  size_t done = 0;
  int error = 0;
  while (done < bytes.size() && error == 0) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote > 0)
      done += static_cast<size_t>(wrote);
    else if (wrote < 0 && errno != EINTR)
      error = errno;
  }
  if (error == 0 && (fsync(fd) != 0 || fchmod(fd, mode) != 0))
    error = errno;
  if (close(fd) != 0 && error == 0)
    error = errno;
  if (error != 0) {
    unlink(path.c_str());
    return WriteFailure(error);
  }
  return 0;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Lays the desktop-client bundle down as the library installs it: each file
// written beside its name and renamed once whole, so a failed install leaves
// no truncated file in the bundle and a bundle it made goes again. 0, or the
// status of the failure.
int32_t LayDownBundle(const Script& script) {
  if (script.bundlePath.empty())
    return 0;
  namespace fs = std::filesystem;
  const fs::path bundle(script.bundlePath);
  const fs::path contents = bundle / "Contents";
  const std::string name = bundle.stem().string();
  std::error_code error;
  const bool existed = fs::exists(bundle, error);
  std::vector<std::pair<fs::path, std::string>> files;
  files.emplace_back(contents / "Info.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>CFBundleIdentifier</key><string>com.talvo.tvdc</string>"
                     "<key>CFBundleName</key><string>Talvo Vandry</string>"
                     "<key>CFBundleExecutable</key><string>" +
                         name +
                         "</string>"
                         "<key>CFBundleShortVersionString</key><string>" +
                         script.bundleVersion + "</string></dict></plist>\n");
  const fs::path executable = contents / "MacOS" / name;
  files.emplace_back(executable, script.client.empty() ? "" : ReadWholeFile(script.client));
  const fs::path scenario = script.client + ".scenario";
  if (!script.client.empty() && fs::exists(scenario, error))
    files.emplace_back(executable.string() + ".scenario", ReadWholeFile(scenario));

  int32_t status = 0;
  if (!fs::create_directories(contents / "MacOS", error) && error)
    status = WriteFailure(error.value());
  for (const auto& [path, bytes] : files) {
    if (status != 0)
      break;
    const std::string partial = path.string() + ".partial";
    status = WriteNewFile(partial, bytes, path == executable ? 0755 : 0644);
    if (status == 0 && rename(partial.c_str(), path.c_str()) != 0) {
      status = WriteFailure(errno);
      unlink(partial.c_str());
    }
  }
  if (status != 0 && !existed)
    fs::remove_all(bundle, error);
  return status;
}

int32_t Run(const QFXInstallRequest* request, const char* data, int32_t* word) {
  if (!request || !request->callback)
    return 1;
  if (word)
    *word = 1;
  const Script script = ReadScript();
  std::string answers;
  std::string proxyUser;
  int32_t final = script.final;
  for (const Script::Record& scripted : script.records) {
    if (!scripted.hold.empty()) {
      std::error_code error;
      for (int waited = 0; !std::filesystem::exists(scripted.hold, error) && waited < 12000;
           ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    QFXProgressRecord record{};
    record.overallPercent = scripted.percent;
    record.kind = scripted.kind;
    record.downloadPercent = scripted.percent;
    record.status = scripted.status;
    record.retryAllowed = scripted.retry ? 1 : 0;
    record.downloadRate = 1.5f;
    record.detail = "fake";
    int32_t answer = request->callback(&record);
    for (int waited = 0; scripted.prompt && answer == kQFXAnswerHold && waited < 12000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      answer = request->callback(&record);
    }
    answers += (answers.empty() ? "" : ",") + std::to_string(answer);
    if (answer == kQFXAnswerRetry && record.status == kQFXStatusProxyAuthentication &&
        record.proxyUserName) {
      proxyUser = record.proxyUserName;
    }
    if (answer == kQFXAnswerStop) {
      final = kQFXStatusCancelled;
      break;
    }
  }
  if (final == kQFXStatusInstalled)
    final = LayDownBundle(script);
  std::ostringstream status;
  status << "<install_result><status>" << final << "</status><qev_params>"
         << "<param name=\"answers\">" << answers << "</param>"
         << "<param name=\"source\">" << request->installSource << "</param>"
         << "<param name=\"applicationNode\">"
         << (request->applicationNode && *request->applicationNode ? "given" : "none") << "</param>"
         << "<param name=\"proxyUser\">" << proxyUser << "</param>"
         << "<param name=\"data\">" << (data ? "given" : "none") << "</param>"
         << "</qev_params></install_result>";
  std::lock_guard lock(g_mutex);
  g_lastStatus = status.str();
  g_hasStatus = true;
  return final;
}

__attribute__((constructor)) void Loaded() {
  if (const char* log = std::getenv("VANDRY_FAKE_QFX_LOADS")) {
    if (FILE* out = std::fopen(log, "a")) {
      std::fputs("loaded\n", out);
      std::fclose(out);
    }
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t qfx_createLibraryRef(void** handle,
                                                                    const char* root) {
  if (!handle || !root)
    return 1;
  *handle = new Handle{root};
  return 0;
}

__attribute__((visibility("default"))) int32_t qfx_getInstalledPackagesInfo(void* handle,
                                                                            char** xml) {
  if (!handle || !xml)
    return 1;
  const Script script = ReadScript();
  std::string text = "<package_installation_info>";
  if (!script.installed.empty()) {
    text += "<installed_package_element><name>TVDC</name><version>" + script.installed +
            "</version></installed_package_element>";
  }
  text += "</package_installation_info>";
  *xml = Copy(text);
  return 0;
}

__attribute__((visibility("default"))) int32_t qfx_freeLibraryRef(void** handle) {
  if (!handle || !*handle)
    return 1;
  delete static_cast<Handle*>(*handle);
  *handle = nullptr;
  return 0;
}

__attribute__((visibility("default"))) int32_t qfx_startWorkflow(const QFXInstallRequest* request,
                                                                 int32_t* word) {
  return Run(request, nullptr, word);
}

__attribute__((visibility("default"))) int32_t qfx_startWorkflowWithData(
    const QFXInstallRequest* request, const char* dataXml, int32_t* word) {
  return Run(request, dataXml, word);
}

__attribute__((visibility("default"))) int32_t qfx_getInstallStatus(char** xml) {
  if (!xml)
    return 1;
  std::lock_guard lock(g_mutex);
  *xml = g_hasStatus ? Copy(g_lastStatus) : nullptr;
  return g_hasStatus ? 0 : 1;
}

__attribute__((visibility("default"))) void qfx_freeString(char** text) {
  if (text) {
    free(*text);
    *text = nullptr;
  }
}

}  // extern "C"
