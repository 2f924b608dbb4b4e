#pragma once

#include <json/json.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testbed/support/build_paths.h"
#include "testbed/support/test_support.h"

namespace talvo::kvl::internal::testing {

// The utility helper's double (testbed/doubles/kvlu_helper_main.cc) installed
// under a test root where the library looks for it first, root-owned folders
// only root may write, as an installer lays it out; its scenario beside it;
// and a private temporary folder for the request files (XDG_RUNTIME_DIR), for
// the lifetime of the object.
class ScopedKvluHelper {
 public:
  struct Scenario {
    std::string fault{};       // see the double
    bool keepRequest = false;  // the double leaves the request file
    int status = 7;            // what "no_separator" prints
  };

  ScopedKvluHelper(const std::string& root, const std::string& work)
      : root_(root), work_(work), requests_(work + "/run") {
    if (const char* saved = std::getenv("XDG_RUNTIME_DIR"))
      savedRuntime_ = saved;
    mkdir(requests_.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", requests_.c_str(), 1);
    Install();
  }
  ~ScopedKvluHelper() {
    if (savedRuntime_)
      setenv("XDG_RUNTIME_DIR", savedRuntime_->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }
  ScopedKvluHelper(const ScopedKvluHelper&) = delete;
  ScopedKvluHelper& operator=(const ScopedKvluHelper&) = delete;

  // Where the library finds the helper first.
  std::string Path() const {
    return root_ +
           "/var/lib/Talvo/Talvo Desktop Common/YTF/talvo_licensing_helper.app/Contents/MacOS/"
           "talvo_licensing_helper";
  }
  std::string Folder() const { return std::filesystem::path(Path()).parent_path(); }
  // The private temporary folder the request files go to.
  const std::string& RequestFolder() const { return requests_; }
  std::string FlagFile() const { return work_ + "/flag"; }

  void Install() {
    std::filesystem::create_directories(Folder());
    std::filesystem::copy_file(build_paths::kKvluHelperDouble, Path(),
                               std::filesystem::copy_options::overwrite_existing);
    chmod(Path().c_str(), 0755);
    // Whatever the umask: writable by root alone, up to the root.
    for (std::filesystem::path folder = Folder(); folder.string().size() >= root_.size();
         folder = folder.parent_path())
      chmod(folder.c_str(), 0755);
    SetScenario({});
  }
  void Uninstall() { std::filesystem::remove_all(root_ + "/var/lib/Talvo"); }

  void SetScenario(const Scenario& scenario) {
    Json::Value value(Json::objectValue);
    value["record"] = Record();
    value["store"] = work_ + "/store.json";
    value["flag_file"] = FlagFile();
    value["keep_request"] = scenario.keepRequest;
    value["fault"] = scenario.fault;
    value["status"] = scenario.status;
    testsupport::WriteFile(Folder() + "/helper-scenario.json", value.toStyledString());
  }

  // One entry per run: "argv", "request_file", "request_text", "request".
  std::vector<Json::Value> Records() const {
    std::vector<Json::Value> records;
    std::istringstream lines(ReadIfAny(Record()));
    for (std::string line; std::getline(lines, line);) {
      Json::Value entry;
      std::istringstream in(line);
      Json::CharReaderBuilder builder;
      std::string errors;
      if (Json::parseFromStream(builder, in, &entry, &errors))
        records.push_back(entry);
    }
    return records;
  }
  // A hand-over does not wait for the helper: polls for its record (10 s).
  std::vector<Json::Value> WaitForRecords(size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<Json::Value> records = Records();
    while (records.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      records = Records();
    }
    return records;
  }
  // The double's keychain: resource name -> key -> data.
  Json::Value Store() const {
    Json::Value value;
    std::istringstream in(ReadIfAny(work_ + "/store.json"));
    Json::CharReaderBuilder builder;
    std::string errors;
    Json::parseFromStream(builder, in, &value, &errors);
    return value;
  }
  // The files now in the request folder.
  std::vector<std::string> RequestFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(requests_))
      names.push_back(entry.path().filename());
    return names;
  }

 private:
  std::string Record() const { return work_ + "/record.jsonl"; }
  static std::string ReadIfAny(const std::string& path) {
    return std::filesystem::exists(path) ? testsupport::ReadFile(path) : std::string();
  }

  std::string root_;
  std::string work_;
  std::string requests_;
  std::optional<std::string> savedRuntime_;
};

}  // namespace talvo::kvl::internal::testing
