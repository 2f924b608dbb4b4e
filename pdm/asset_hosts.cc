/*
 * Holds the process-wide host settings behind a mutex and uses them to move matching plain-http
 * addresses to https. Each rewrite works on its own copy of the settings, so the lock is not held
 * while strings are compared.
 */
#include "pdm/asset_hosts.h"

#include <mutex>

#include "nelvoutils/string_utils.h"

namespace talvo {
namespace PackageDownloadManager {
namespace {

std::mutex g_mutex;
AssetHostSettings g_settings;

}  // namespace

AssetHostSettings GetAssetHostSettings() {
  std::lock_guard guard(g_mutex);
  return g_settings;
}

void SetAssetHostSettings(const AssetHostSettings& settings) {
  std::lock_guard guard(g_mutex);
  g_settings = settings;
}

std::string RewriteAssetUrl(const std::string& url) {
  static const std::string kPlainScheme = "http://";
  // The scheme is matched in any case, but the search for "https" is case-sensitive and covers the
  // whole address, path included.
  if (url.find("https") != std::string::npos ||
      StringUtils::ToLower(url.substr(0, kPlainScheme.size())) != kPlainScheme)
    return url;
  size_t hostStart = kPlainScheme.size();
  size_t hostEnd = url.find_first_of(":/?#", hostStart);
  if (hostEnd == std::string::npos)
    hostEnd = url.size();
  std::string host = StringUtils::ToLower(url.substr(hostStart, hostEnd - hostStart));
  AssetHostSettings settings = GetAssetHostSettings();
  std::string rest = url.substr(hostEnd);
  if (!settings.plainDownloadHost.empty() &&
      host == StringUtils::ToLower(settings.plainDownloadHost))
    return "https://" + settings.secureDownloadHost + rest;
  if (!settings.stagingFileHost.empty() && host == StringUtils::ToLower(settings.stagingFileHost))
    return "https://" + url.substr(hostStart);
  return url;
}

}  // namespace PackageDownloadManager
}  // namespace talvo
