/*
 * Loads the package-install library from a sealed copy, so the bytes that were checked are the
 * bytes that run. load copies the file, reads the copy's chain, tests the publisher and only then
 * calls the loader. The loader knows the copy by its descriptor's path, so that descriptor must
 * stay open while the object is resident, which release sees to. getInstalledApplicationVersion
 * drives a short-lived QFXLibrary to ask the machine copy for the installed version.
 */
#include "core/qfx_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "installer_log/installer_log.h"
#include "nelvoutils/crypt_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/xml_parser.h"

namespace {

// Far beyond any build of the library; bounds the sealed copy.
constexpr size_t kMaxLibraryBytes = size_t{512} << 20;
constexpr const char* kVersionQuery =
    "/package_installation_info/installed_package_element[name='TVDC']/version";

// Whether the loader still has an object of that name: it matches later
// loads by name, so the name must stay unique while the object lives.
bool LoaderHolds(const std::string& path) {
  // RTLD_NOLOAD loads nothing but still adds a reference when the object is resident, so the
  // dlclose below must balance it.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle)
    return false;
  dlclose(handle);
  return true;
}

}  // namespace

const char* const QFXLibrary::kFileName = "TalvoQFX.dylib";

QFXLibrary::~QFXLibrary() {
  // Unloading comes first; otherwise release would find the object resident and keep the copy for
  // the rest of the process.
  unload();
  release();
}

QFXLibrary::LoadResult QFXLibrary::load(const std::string& path, std::string& chain) {
  // Cleared before the loaded check, so a repeated call returns kLoaded with an empty chain.
  chain.clear();
  if (library_.isLoaded())
    return LoadResult::kLoaded;
  std::string error;
  std::optional<platform::SealedFile> copy =
      platform::SealedFile::Copy(path, kMaxLibraryBytes, &error);
  if (!copy) {
    InstallerLog(nelvo::kLogError, "QFXLibrary", "Cannot read %s: %s", path.c_str(), error.c_str());
    return LoadResult::kNoChain;
  }
  // A true result means failure here.
  if (CryptUtils::GetCANameChain(*copy, chain))
    return LoadResult::kNoChain;
  if (!CryptUtils::IsMakerPublisher(chain))
    return LoadResult::kNotMaker;
  // The copy's descriptor names it; a stale object under that name would be
  // loaded instead of the copy.
  if (LoaderHolds(copy->Path()) || !library_.load(copy->Path()))
    return LoadResult::kLoadFailed;
  // A copy left from before an unload stays open up to this point, so the new copy has a different
  // descriptor and name.
  release();
  copy_ = std::move(copy);
  return LoadResult::kLoaded;
}

bool QFXLibrary::unload() {
  // copy_ stays behind until the next successful load or the destructor releases it.
  return library_.unload();
}

void QFXLibrary::release() {
  if (!copy_)
    return;
  // While the loader keeps the object (another reference, or one it never
  // unloads), the descriptor, and so the name, stays taken.
  if (LoaderHolds(copy_->Path())) {
    // Shared by all QFXLibrary objects, hence the lock; entries are not removed, so their
    // descriptors stay open.
    static std::mutex mutex;
    static std::vector<platform::SealedFile> kept;
    std::lock_guard lock(mutex);
    kept.push_back(std::move(*copy_));
  }
  copy_.reset();
}

std::string MachineQFXLibraryPath() {
  std::string folder;
  if (!NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kDesktopCommonFolder, folder))
    return {};
  return folder + "/Core/" + QFXLibrary::kFileName;
}

std::string InstalledClientExecutablePath() {
  std::string folder;
  if (!NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kFamilyUtilitiesFolder, folder))
    return {};
  return folder + "/TVD/Vandry.app/Contents/MacOS/Vandry";
}

bool IsInstalledClientThere() {
  const std::string path = InstalledClientExecutablePath();
  struct stat facts {};
  // stat follows links, so a link to an executable file counts too.
  return !path.empty() && stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) &&
         (facts.st_mode & S_IXUSR) != 0;
}

bool getInstalledApplicationVersion(std::string& version) {
  const std::string path = MachineQFXLibraryPath();
  QFXLibrary qfx;
  std::string chain;
  if (path.empty() || qfx.load(path, chain) != QFXLibrary::LoadResult::kLoaded) {
    InstallerLog(nelvo::kLogWarn, "QFXLibrary",
                 "getInstalledApplicationVersion: Failed to load QFX library at path: %s",
                 path.c_str());
    return false;
  }
  auto create = qfx.function<QFXCreateLibraryRef>("qfx_createLibraryRef");
  auto packages = qfx.function<QFXGetInstalledPackagesInfo>("qfx_getInstalledPackagesInfo");
  auto release = qfx.function<QFXFreeLibraryRef>("qfx_freeLibraryRef");
  if (!create || !packages || !release) {
    InstallerLog(nelvo::kLogWarn, "QFXLibrary",
                 "getInstalledApplicationVersion: Invalid QFX library at path: %s", path.c_str());
    return false;
  }
  auto freeString = qfx.function<QFXFreeString>("qfx_freeString");
  std::string root;
  NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kFamilyUtilitiesFolder, root);
  void* handle = nullptr;
  if (create(&handle, root.c_str()) != 0 || !handle)
    return false;
  char* xml = nullptr;
  const bool read = packages(handle, &xml) == 0 && xml;
  // The text is copied before the library frees its own buffer.
  std::string text = read ? xml : "";
  if (xml && freeString)
    freeString(&xml);
  // Done before any result is judged, so a failed read gives the handle back too.
  release(&handle);
  std::string found;
  NelvoUtils::XMLParser parser;
  if (!read || !parser.initWithXMLString(text) ||
      !parser.stringValueForXQuery(kVersionQuery, found) || found.empty()) {
    return false;
  }
  // Assigned only on success; a failure leaves the caller's value alone.
  version = std::move(found);
  return true;
}
