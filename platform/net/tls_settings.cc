#include "platform/net/tls_settings.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/net/curl_global.h"

namespace platform::net {

namespace {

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
  const char* env = std::getenv("VANDRY_EXTRA_CA_FILE");
  return env ? std::string(env) : std::string();
}

void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace platform::net
