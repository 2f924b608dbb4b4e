#pragma once

#include <string>

#include "pdm/asset_base.h"

namespace talvo {
namespace PackageDownloadManager {

// A disk-image asset: `extract` attaches the downloaded image read-only at a
// fresh mount point ("/tmp/" + the machine-wide name of a new UUID), copies its
// content to the extraction folder and leaves it attached until the asset
// goes, when it is detached and its emptied mount point removed. A copy that
// still fails, or an image found attached elsewhere (the requested mount point
// then holds nothing of it), fails the step instead of reporting a missing
// payload as done.
class DMGAsset : public CompressedAssetBase {
 public:
  DMGAsset() : CompressedAssetBase(kAssetDMG) {}
  ~DMGAsset() override;

  // kActionDone once the image's content is in the extraction folder;
  // kActionFailed when the image cannot be attached or its content not copied.
  int32_t extract() override;

  bool isAttached() const { return attached_; }
  const std::string& mountPath() const { return mountPath_; }

 private:
  bool attached_ = false;
  // Set when the attach made a mount of its own; an image found attached
  // elsewhere belongs to someone else and is never detached here.
  bool attachedByThisAsset_ = true;
  std::string mountPath_;
  std::string mountPoint_;
};

// Copies the folder's contents to `destination`, links kept as links. An
// existing empty destination is replaced; with `keepExisting` any existing
// destination refuses the copy. Up to four attempts, 100 ms apart; false when
// the source is no folder or every attempt failed.
bool copyFolderContents(const std::string& source, const std::string& destination,
                        bool keepExisting);

}  // namespace PackageDownloadManager
}  // namespace talvo
