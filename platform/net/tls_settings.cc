#include "platform/net/tls_settings.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>

#include "platform/executable_path.h"
#include "platform/net/curl_global.h"
#include "platform/test_hooks.h"

namespace platform::net {

namespace {

constexpr char kBundleFileName[] = "extra_ca.pem";

// `name` in the running bundle's resources folder when a file stands there.
std::string BundleResource(const char* name) {
  const std::string folder = BundleResourcesFolder();
  if (folder.empty())
    return {};
  std::string path = folder + "/" + name;
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : std::string();
}

std::mutex& SettingsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string>& ExtraCaSetting() {
  static std::optional<std::string> setting;
  return setting;
}

}  // namespace

void TlsSettings::SetExtraCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  ExtraCaSetting() = path;
}

std::string TlsSettings::ExtraCaFile() {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  if (ExtraCaSetting())
    return *ExtraCaSetting();
  if (const char* named = TestHookVariable("VANDRY_EXTRA_CA_FILE"))
    return named;
  return BundleResource(kBundleFileName);
}

void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace platform::net
