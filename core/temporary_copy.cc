/*
 * Marking writes the folder's own name into a file inside it, and the check compares the two, so a
 * marker carried into another folder doesn't match. The check tests the path's form first, then
 * opens the folder once and looks up bundle and marker from that descriptor.
 */
#include "core/temporary_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/string_utils.h"
#include "platform/file_io.h"
#include "platform/machine_names.h"
#include "platform/safe_path.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char* kMarkerName = ".vandry-temporary-copy";

std::string TemporaryFolder() {
  std::string folder;
  NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kTemporary, folder);
  return platform::MachineWideName(folder);
}

bool OwnedRealFolder(int dirFd) {
  struct stat st {};
  return fstat(dirFd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace

bool markTemporaryCopyFolder(const std::string& folder) {
  const std::string name = std::filesystem::path(folder).filename().string();
  return NelvoUtils::CreateFileWithContentAtPath(folder + "/" + kMarkerName, name, false);
}

bool isMarkedTemporaryCopyFolder(const std::string& folder, const std::string& bundleName) {
  const std::filesystem::path path(folder);
  const std::string name = path.filename().string();
  // The parent is compared as text, so another spelling of the temporary folder is refused. A
  // trailing slash leaves the name empty.
  if (path.parent_path().string() != TemporaryFolder() || !StringUtils::IsUUID(name) ||
      bundleName.empty())
    return false;
  platform::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() || !OwnedRealFolder(dir.get()))
    return false;

  struct stat bundle {};
  if (fstatat(dir.get(), bundleName.c_str(), &bundle, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(bundle.st_mode)) {
    return false;
  }
  platform::UniqueFd marker = platform::OpenItemBeneath(dir.get(), kMarkerName, false);
  struct stat st {};
  // A link count of one refuses a marker that is a hard link to some other file.
  if (!marker.valid() || fstat(marker.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_nlink != 1 || st.st_uid != geteuid()) {
    return false;
  }
  std::string contents;
  // Reading up to one byte beyond the name, 37 for a 36-character name, keeps a longer marker from
  // passing as its prefix.
  return platform::ReadAll(marker.get(), contents, name.size() + 1) && contents == name;
}
