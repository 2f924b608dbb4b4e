/*
 * Checks whether a folder can take an installation and runs the folder chooser that asks for one.
 * The file-local helpers answer single questions about a path or a mount, and isInstallableFile
 * runs them in a fixed order, where the first failure decides the number. browseCall stores a
 * successful default outcome, lets the chooser filter out packages through the shared delegate,
 * then overwrites the outcome only when a folder was chosen. The order of the checks is part of
 * the result, because one folder can fail several of them.
 */
#include "ui/browse_object.h"

#include <sys/stat.h>

#include <optional>

#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "platform/disk_images.h"
#include "platform/volumes.h"
#include "platform/web_view/folder_chooser.h"

namespace {

constexpr const char* kClass = "BrowseObject";

// File systems served over a network.
bool IsNetworkType(const std::string& type) {
  for (const char* network :
       {"cifs", "smb3", "smbfs", "nfs", "nfs4", "ncpfs", "afs", "9p", "fuse.sshfs"}) {
    if (type == network)
      return true;
  }
  return false;
}

// A source naming a remote host ("host:/export", "user@host:"). Local file
// systems' sources are device paths or plain names ("tmpfs", "overlay", a
// dataset "pool/data"), none of which holds a colon before a slash.
bool IsRemoteSource(const std::string& source) {
  if (source.empty() || source[0] == '/')
    return false;
  const size_t colon = source.find(':');
  // With no slash at all, find gives npos, which is greater than any colon position, so
  // "user@host:" counts as remote. In "host:/export" the colon is at 4 and the slash at 5. A
  // leading colon names no host.
  return colon != std::string::npos && colon > 0 && source.find('/') > colon;
}

bool IsInsideFolder(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.compare(0, folder.size(), folder) != 0)
    return false;
  // The prefix must end at a component boundary: for folder "/home", "/home/a" has '/' at index 5
  // and is inside, while "/home2" has '2' there and is not. The comparison is purely textual, so
  // links are not resolved.
  return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

bool IsBundle(const std::string& path) {
  std::string name = path;
  // Trailing slashes would hide the suffix: "/a/X.app/" is tested as "/a/X.app".
  while (name.size() > 1 && name.back() == '/')
    name.pop_back();
  if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".app") != 0)
    return false;
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         stat((name + "/Contents/Info.plist").c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool Fail(std::string& errorNumStr, const char* number) {
  errorNumStr = number;
  return false;
}

}  // namespace

VDMOpenPanelDelegate& VDMOpenPanelDelegate::sharedDelegate() {
  static VDMOpenPanelDelegate* shared = new VDMOpenPanelDelegate();
  return *shared;
}

bool VDMOpenPanelDelegate::restrictFileOrPackage(const std::string& path) const {
  return !path.empty() && !IsBundle(path);
}

bool VDMOpenPanelDelegate::isInstallableFile(const std::string& path,
                                             std::string& errorNumStr) const {
  bool isFolder = false;
  if (path.empty() || !NelvoUtils::FileUtils::PathExistsIsDirectory(path, isFolder) || !isFolder)
    return Fail(errorNumStr, "7");
  struct stat attributes {};
  if (stat(path.c_str(), &attributes) != 0)
    return Fail(errorNumStr, "7");
  // Read here but judged only with the read-only check below, so that "4" and "3" come first. An
  // unknown answer counts as not immutable.
  const bool immutable = platform::IsImmutable(path).value_or(false);
  if (IsBundle(path))
    return Fail(errorNumStr, "7");

  const std::optional<platform::MountEntry> volume = platform::MountHolding(path);
  if (volume && (IsNetworkType(volume->fsType) || IsRemoteSource(volume->source)))
    return Fail(errorNumStr, "4");

  // A folder on the writable, fixed root file system may lie anywhere; on any other volume it must
  // be in the home. A read-only root therefore gives "3" outside the home and "6" only inside it.
  const bool fixedWritableRoot = volume && !platform::IsRemovableVolume(path) &&
                                 !volume->readOnly && volume->mountPoint == "/";
  if (!fixedWritableRoot) {
    std::string home;
    if (!NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kHome, home) ||
        !IsInsideFolder(path, home)) {
      return Fail(errorNumStr, "3");
    }
  }

  // Only a folder inside the home gets here without a known volume; elsewhere the home check has
  // already answered "3". It also guards the dereferences below.
  if (!volume)
    return Fail(errorNumStr, "7");
  if (volume->readOnly || immutable)
    return Fail(errorNumStr, "6");

  const std::optional<bool> caseSensitive = platform::IsVolumeCaseSensitive(path);
  if (!caseSensitive)
    return Fail(errorNumStr, "7");
  if (*caseSensitive && !platform::CaseSensitiveVolumesAccepted())
    return Fail(errorNumStr, "5");

  if (NelvoUtils::FileUtils::IsVolumeRoot(path))
    return Fail(errorNumStr, "1");
  return true;
}

void BrowseObject::browseCall(const std::string& path) {
  // Set before the chooser runs, since a cancel returns an empty list and leaves these values as
  // the outcome.
  succeeded_ = true;
  outErrNumStr_ = "0";
  outInstallPath_ = outDisplayPath_ = path;

  platform::web::FolderChooserRequest request;
  request.title = request.acceptLabel = "";
  bool isFolder = false;
  if (NelvoUtils::FileUtils::PathExistsIsDirectory(path, isFolder) && isFolder) {
    request.startFolder = path;
  } else {
    NelvoUtils::GetKnownFolderPath(0, request.startFolder);
  }
  const VDMOpenPanelDelegate& delegate = VDMOpenPanelDelegate::sharedDelegate();
  request.allowed = [&delegate](const std::string& item) {
    return delegate.panelShouldShowFilename(item) && delegate.panelIsValidFilename(item);
  };

  const std::vector<std::string> chosen = platform::web::RunFolderChooser(request);
  if (!chosen.empty()) {
    outInstallPath_ = chosen.back();
    outDisplayPath_ = platform::web::PrecomposedText(outInstallPath_);
    // A passing check leaves the number at "0". A refused folder stays in the output paths, with
    // its number beside it.
    if (!outInstallPath_.empty() && !delegate.isInstallableFile(outInstallPath_, outErrNumStr_))
      succeeded_ = false;
    InstallerLog(nelvo::kLogInfo, kClass, "Chosen folder %s, error %s", outInstallPath_.c_str(),
                 outErrNumStr_.c_str());
  }
  VDMOpenPanelDelegate::finalize();
}
