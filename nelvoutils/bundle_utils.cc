/*
 * Finds an application by bundle identifier and reads a bundle's executable and short version from
 * its Info.plist. Both plist readers share one helper that gives nothing when the file is absent,
 * and each function writes its output only on success.
 */
#include <sys/stat.h>

#include "nelvoutils/file_utils.h"
#include "platform/application_registry.h"
#include "platform/property_list.h"

namespace NelvoUtils::FileUtils {
namespace {

// Takes the path by value because AppendPathComponent extends it in place.
std::optional<platform::PropertyListValue> BundleInfo(std::string bundlePath) {
  if (!AppendPathComponent(bundlePath, "/Contents/Info.plist") || !PathExists(bundlePath))
    return std::nullopt;
  return platform::ReadPropertyListFile(bundlePath);
}

// Trash folders: the platform's own, and the desktop's (H/.local/share/Trash,
// .Trash-UID at a volume's root).
bool InTrash(const std::string& path) {
  // Matches anywhere in the path. "/.Trash-" has no closing slash, so that any user id may follow,
  // as in "/.Trash-1000/".
  for (const char* marker : {"/.Trash/", "/.Trashes/", "/.local/share/Trash/", "/.Trash-"}) {
    if (path.find(marker) != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

bool GetApplicationPathForBundleId(const std::string& bundleId, std::string& path) {
  if (bundleId.empty())
    return false;
  std::optional<std::string> found = platform::ApplicationPathForBundleId(bundleId);
  // A hit in a trash folder counts as not found; no other copy is looked for.
  if (!found || InTrash(*found))
    return false;
  path = std::move(*found);
  return true;
}

bool GetBundleExecutablePath(const std::string& bundlePath, std::string& path) {
  std::optional<platform::PropertyListValue> info = BundleInfo(bundlePath);
  std::optional<std::string> name = info ? info->StringFor("CFBundleExecutable") : std::nullopt;
  // The name is one file in Contents/MacOS, never a way out of the bundle.
  if (!name || name->empty() || *name == "." || *name == ".." ||
      name->find('/') != std::string::npos) {
    return false;
  }
  std::string executable = bundlePath;
  AppendPathComponent(executable, "Contents/MacOS");
  AppendPathComponent(executable, *name);
  struct stat st {};
  // A missing item or a directory of that name fails here, before `path` is touched.
  if (stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  path = std::move(executable);
  return true;
}

bool GetBundleShortVersion(std::string bundlePath, std::string& version) {
  std::optional<platform::PropertyListValue> info = BundleInfo(std::move(bundlePath));
  std::optional<std::string> text =
      info ? info->StringFor("CFBundleShortVersionString") : std::nullopt;
  // Only a missing value fails; an empty version text is passed on.
  if (!text)
    return false;
  version = std::move(*text);
  return true;
}

}  // namespace NelvoUtils::FileUtils
