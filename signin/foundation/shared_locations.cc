/*
 * Finds the files that the library shares with its helper and with other sign-in code, and writes
 * request files. The names come from one process-wide settings object behind a mutex; the lookups
 * take a copy of it and do their file work after the lock is released.
 */
#include "signin/foundation/shared_locations.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "signin/foundation/kvl_constants.h"
#include "signin/foundation/signin_file_utils.h"
#include "signin/foundation/signin_os_utils.h"

namespace talvo::kvl::internal {
namespace {

constexpr char kHelperExecutable[] =
    "talvo_licensing_helper.app/Contents/MacOS/talvo_licensing_helper";
constexpr char kRoutingMarker[] = "KeychainRouteToKVLU.CONFIG";

std::mutex g_settingsMutex;
// Callers hold g_settingsMutex for as long as they use the reference.
SharedLocationSettings& Settings() {
  static SharedLocationSettings settings;
  return settings;
}

}  // namespace

SharedLocationSettings GetSharedLocationSettings() {
  std::lock_guard lock(g_settingsMutex);
  return Settings();
}

void SetSharedLocationSettings(SharedLocationSettings settings) {
  std::lock_guard lock(g_settingsMutex);
  Settings() = std::move(settings);
}

int32_t WriteStringToFile(const std::string& text, const std::string& path) {
  // The request files carry keychain data: only their owner may read them.
  platform::UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid())
    return 1;
  if (!platform::WriteAll(fd.get(), text.data(), text.size()))
    return 1;
  // A write error can surface as late as the close, so its result counts. Releasing the descriptor
  // first keeps the UniqueFd from closing it a second time.
  return close(fd.release()) == 0 ? 0 : 1;
}

int32_t GetKvluHelperPath(std::string& path) {
  std::string shared;
  if (OSUtils::GetMakerSharedFolder(shared) != 0) {
    path.clear();
    return 1;
  }
  for (const char* place : {"Talvo Desktop Common/YTF/", "Nelvo/Delvapp/Jw6/"}) {
    // The parts are joined without a separator, so the shared folder's text has to end in "/".
    const std::string candidate = shared + place + kHelperExecutable;
    if (!OSUtils::IsMissingFile(candidate)) {
      path = candidate;
      return 0;
    }
  }
  path.clear();
  return 1;
}

int32_t GetSSOWatchPaths(std::vector<std::string>& paths) {
  std::string folder;
  if (OSUtils::GetUserApplicationSupportFolder(folder) != 0)
    return 1;
  folder += std::string("/") + kTalvo;
  if (OSUtils::MakeUserFolder(folder) != 0)
    return 1;
  // Both ways to fail lie above this line, which is why a result of 1 leaves the list as it was.
  // The flag file itself need not exist yet.
  paths.push_back(folder + "/" + GetSharedLocationSettings().sharedFlagFileName);
  std::string sandboxed;
  // Having no sandboxed path is no failure: the list then gains just the shared one.
  if (OSUtils::GetSandboxedFlagFilePath(sandboxed) == 0)
    paths.push_back(sandboxed);
  return 0;
}

bool IsKeychainRoutedToKvlu() {
  std::string folder = GetSharedLocationSettings().configurationFolder;
  if (folder.empty()) {
    if (OSUtils::GetMakerSharedFolder(folder) != 0)
      return false;
    // As with the helper's path, the shared folder brings its own "/".
    folder += kKvl;
  }
  return IsFile(folder + "/" + kRoutingMarker);
}

}  // namespace talvo::kvl::internal
