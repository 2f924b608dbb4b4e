#include "elevation/elevation_manager.h"

#include <cstdint>
#include <vector>

#include "elevation/install_helper_interface.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/comm_bridge.h"
#include "nelvoutils/crypt_utils.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/process_utils.h"
#include "nelvoutils/string_utils.h"
#include "platform/program_placement.h"

namespace {

constexpr const char* kClass = "ElevationManager";

// The helper's path below a known folder (or below its parent); empty when
// the folder cannot be had.
std::string HelperPath(NelvoUtils::KnownFolderId folder, bool parent) {
  std::string path;
  if (!NelvoUtils::GetKnownFolderPath(folder, path))
    return "";
  if (parent)
    NelvoUtils::FileUtils::RemoveLastPathComponent(path);
  NelvoUtils::FileUtils::AppendPathComponent(path, ElevationManager::kInstallHelperFolder);
  NelvoUtils::FileUtils::AppendPathComponent(path, ElevationManager::kInstallHelperName);
  return path;
}

// Whether this process may start the helper at `path`: nobody but root can
// have placed or replaced it (the file and every folder up to the system
// root), so the file checked is the file started, and it carries the maker's
// signature. A helper beside the installer's folder may lie in a folder any
// user can write; one there that is not trusted is passed over with its
// reason.
bool Trusted(const std::string& path) {
  std::string reason = platform::UntrustedProgramReason(path);
  std::string chain;
  if (reason.empty() && CryptUtils::GetCANameChain(path, chain))
    reason = "its signature does not verify";
  else if (reason.empty() && !CryptUtils::IsMakerPublisher(chain))
    reason = "it is not signed by the maker: " + chain;
  if (reason.empty())
    return true;
  InstallerLog(nelvo::kLogWarn, kClass, "Passed over the Install Helper at '%s': %s", path.c_str(),
               reason.c_str());
  return false;
}

}  // namespace

bool ElevationManager::launchInstallHelper(CommBridge* bridge, const std::string& targetPipeName) {
  std::string path = HelperPath(NelvoUtils::KnownFolder::kRunningBundleFolder, true);
  if (path.empty() || !NelvoUtils::FileUtils::PathExists(path) || !Trusted(path)) {
    path = HelperPath(NelvoUtils::KnownFolder::kDesktopCommonFolder, false);
    if (path.empty() || !NelvoUtils::FileUtils::PathExists(path) || !Trusted(path)) {
      InstallerLog(nelvo::kLogWarn, kClass, "Install Helper does not exists at path '%s'",
                   path.c_str());
      return false;
    }
  }
  InstallerLog(nelvo::kLogInfo, kClass, "Install Helper Path is %s", path.c_str());

  std::string pipeName;
  StringUtils::GenerateUUID(pipeName);
  int64_t errorCode = 0, exitStatus = 0;
  if (!ProcessUtils::LaunchProcess(path, {"--pipename=" + pipeName}, errorCode, false, exitStatus,
                                   false, nullptr)) {
    InstallerLog(nelvo::kLogWarn, kClass, "Failed to execute the Install Helper process!");
    return false;
  }
  if (!InstallHelperInterface::handshake(bridge, pipeName)) {
    InstallerLog(nelvo::kLogWarn, kClass, "Handshake with KOZHelper failed");
    return false;
  }
  // The helper serves the parent's pipe from now on; this one has done its job.
  InstallHelperInterface::sendReinit(bridge, targetPipeName);
  bridge->closeBridge();
  return true;
}
