#include "pdm/dmg_asset.h"

#include "nelvoutils/file_tree.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"
#include "pdm/pdm_logger.h"
#include "platform/machine_names.h"
#include "platform/timing.h"

namespace talvo {
namespace PackageDownloadManager {

namespace fu = NelvoUtils::FileUtils;

DMGAsset::~DMGAsset() {
  if (!attached_ || !attachedByThisAsset_)
    return;
  fu::UnmountDiskImage(mountPath_, PDMLogger::getInstance().getLogger());
  // The mount point was made for this asset alone; once detached it is an
  // empty folder (a non-empty one is left as it is).
  fu::DeleteFile(mountPoint_);
}

int32_t DMGAsset::extract() {
  std::string mountPoint;
  std::string uuid;
  if (!NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kTemporary, mountPoint) ||
      !StringUtils::GenerateUUID(uuid))
    return kActionFailed;
  mountPoint = platform::MachineWideName(mountPoint);
  if (!fu::AppendPathComponent(mountPoint, uuid))
    return kActionFailed;
  uint8_t newlyMounted = 0;
  std::string mountPath;
  bool mounted = fu::MountDiskImage(downloadedFilePath_, mountPoint, mountPath, newlyMounted,
                                    PDMLogger::getInstance().getLogger());
  if (!mounted || newlyMounted != 1) {
    // A failed attach may leave the (empty) mount point behind.
    fu::DeleteFile(mountPoint);
  }
  if (!mounted)
    return kActionFailed;
  attached_ = true;
  attachedByThisAsset_ = newlyMounted == 1;
  mountPath_ = mountPath;
  mountPoint_ = mountPoint;
  // The copy reads the requested mount point, which holds the image only when
  // this asset attached it there: an image found attached elsewhere fails the
  // step instead of passing an empty folder off as its content.
  if (!attachedByThisAsset_)
    return kActionFailed;
  return copyFolderContents(mountPoint, extractionPath_, false) ? kActionDone : kActionFailed;
}

bool copyFolderContents(const std::string& source, const std::string& destination,
                        bool keepExisting) {
  bool isFolder = false;
  if (!fu::PathExistsIsDirectory(source, isFolder) || !isFolder)
    return false;
  std::string parent = destination;
  if (fu::RemoveLastPathComponent(parent))
    fu::CreateDirectoryRecursive(parent, nullptr, false);
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0)
      platform::Timing::Sleep(std::chrono::milliseconds(100));
    if (fu::PathExistsIsDirectory(destination, isFolder) && isFolder) {
      if (keepExisting)
        return false;
      // Only an empty folder goes: content already there is never removed.
      fu::DeleteDirectory(destination, false, nullptr, false, false);
    }
    std::string error;
    if (NelvoUtils::FileTree::Copy(source, destination, NelvoUtils::FileTree::CopyMode::kFresh,
                                   false, error))
      return true;
    PdmLog(nelvo::kLogError, "Action", "Failed to copy assests from:%s to:%s with error:%s",
           source.c_str(), destination.c_str(), error.c_str());
  }
  return false;
}

}  // namespace PackageDownloadManager
}  // namespace talvo
