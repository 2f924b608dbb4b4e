/*
 * Recovers the product details that travel inside the installer's own disk image. Control runs in
 * one chain: find the mounted volume that holds the running bundle, take the image behind it,
 * locate the property list through the trailer, cut out the base64 text and decode it. A stage
 * that fails returns false and the later ones do not run. Nothing is kept between calls; results
 * pass through the output parameters, and the image and volume paths may already be set when a
 * later stage fails.
 */
#include "core/embedded_product_data.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "installer_log/installer_log.h"
#include "nelvoutils/base64.h"
#include "nelvoutils/file_tree.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "platform/disk_images.h"
#include "platform/unique_fd.h"
#include "platform/volumes.h"

namespace {

constexpr const char* kClass = "ApplicationContext";
constexpr NelvoUtils::KnownFolderId kRunningBundle = NelvoUtils::KnownFolder::kRunningBundle;

// Offsets of the fields read, from the start of the trailer.
constexpr size_t kPropertyListOffsetField = 216;
// The two fields are eight bytes each and adjacent, 216 to 223 and 224 to 231, well inside the 512
// bytes read.
constexpr size_t kPropertyListLengthField = 224;

// Puts the most significant byte first whatever the host's byte order: six zero bytes followed by
// 11 22 (hex) give 0x1122.
uint64_t BigEndian64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i)
    value = (value << 8) | bytes[i];
  return value;
}

// Reads exactly `length` bytes at `offset`.
bool ReadAt(int fd, uint64_t offset, size_t length, char* out) {
  size_t done = 0;
  while (done < length) {
    // One pread may deliver less than asked, so the loop continues from where it stopped. The file
    // position is neither used nor moved, so reads can come in any order.
    ssize_t got = pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR)
      continue;
    // Zero means the file ended before `length` bytes were read; treating it as failure also keeps
    // the loop from spinning.
    if (got <= 0)
      return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Whether the volume mounted at the entry can hold the installer: the system
// volume and file systems mounted whole from a block device. Virtual file
// systems and bind mounts of folders are the hidden ones.
bool IsCandidateVolume(const platform::MountEntry& entry) {
  return entry.mountPoint == "/" || platform::IsWholeBlockDeviceMount(entry);
}

}  // namespace

std::optional<UdifTrailer> readUdifTrailer(int fd, uint64_t fileSize) {
  // Besides refusing short files, this keeps the subtraction below from wrapping around.
  if (fileSize < kUdifTrailerSize)
    return std::nullopt;
  unsigned char bytes[kUdifTrailerSize];
  if (!ReadAt(fd, fileSize - kUdifTrailerSize, sizeof bytes, reinterpret_cast<char*>(bytes)))
    return std::nullopt;
  UdifTrailer trailer;
  // A missing signature is reported in the result and does not make it empty; the decision is left
  // to the caller.
  trailer.hasSignature = std::memcmp(bytes, "koly", 4) == 0;
  trailer.propertyListOffset = BigEndian64(bytes + kPropertyListOffsetField);
  trailer.propertyListLength = BigEndian64(bytes + kPropertyListLengthField);
  return trailer;
}

bool getSelfDmgPath(const std::string& sourcePath, std::string& dmgPath, std::string& volumePath) {
  // Cleared before the first possible failure, so that a path left by the caller does not survive
  // a false result.
  dmgPath.clear();
  std::string appPath;
  if (!NelvoUtils::GetKnownFolderPath(kRunningBundle, appPath))
    return false;
  std::string appName;
  NelvoUtils::FileUtils::GetLastPathComponent(appPath, appName);
  // The item's name still comes from the running bundle; only its folder is replaced. With
  // sourcePath "/media/V" and a bundle called "A.app" the comparison uses "/media/V/A.app".
  if (!sourcePath.empty()) {
    appPath = sourcePath;
    NelvoUtils::FileUtils::AppendPathComponent(appPath, appName);
  }
  InstallerLog(nelvo::kLogTrace, kClass, "getSelfDmgPath sourcePathValue: %s appPath: %s ",
               sourcePath.c_str(), appPath.c_str());
  if (appName.empty())
    return false;

  std::optional<std::vector<platform::MountEntry>> table = platform::ReadMountTable();
  if (!table)
    return false;
  for (const platform::MountEntry& entry : *table) {
    if (!IsCandidateVolume(entry))
      continue;
    std::string candidate = entry.mountPoint;
    NelvoUtils::FileUtils::AppendPathComponent(candidate, appName);
    // Comparing contents instead of locations lets a bundle that was copied off the volume still
    // find it.
    if (!NelvoUtils::FileTree::ContentsEqual(candidate, appPath))
      continue;
    // The first volume that matches decides. If it is not removable the search ends here, even
    // when a later volume would match too.
    if (!platform::IsRemovableVolume(entry.mountPoint))
      return false;
    volumePath = entry.mountPoint;
    std::optional<std::string> image = platform::DiskImageOfVolume(entry.mountPoint);
    if (!image)
      return false;
    dmgPath = *image;
    return true;
  }
  return false;
}

bool readProductDetailsFromImage(const std::string& imagePath, std::string& payload) {
  // Non-blocking, so that a FIFO put in the image's place cannot stall the open.
  platform::UniqueFd fd(open(imagePath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  // The type is checked on the open descriptor, so the file checked is the very one that is read
  // afterwards.
  if (fd.valid() && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    // A successful fstat leaves no error code, so one is set for the warning below: EISDIR for a
    // directory, EINVAL for a FIFO or another special file.
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    fd.reset();
  }
  if (!fd.valid()) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Unable to read DMG file from path: %s with errorCode [%d]", imagePath.c_str(),
                 errno);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::optional<UdifTrailer> trailer = readUdifTrailer(fd.get(), size);
  // The offset is checked first so that size minus offset cannot wrap. Adding the two fields
  // instead could overflow: offset 2^64 - 9 plus length 64 gives 55, which would look like a place
  // inside the file.
  if (!trailer || trailer->propertyListOffset > size ||
      trailer->propertyListLength > size - trailer->propertyListOffset ||
      trailer->propertyListLength > kMaxImagePropertyListBytes) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "The DMG file %s has no property list within the file and the size limit",
                 imagePath.c_str());
    return false;
  }
  // Allocated only after the checks above, so a trailer can ask for 16 MiB at most.
  std::string list(static_cast<size_t>(trailer->propertyListLength), '\0');
  if (!ReadAt(fd.get(), trailer->propertyListOffset, list.size(), list.data()))
    return false;
  fd.reset();

  std::string_view text(list);
  // The list is searched as text and not parsed, so bytes before the key do no harm. Including the
  // tags keeps a mere mention of the name in some value from matching.
  size_t key = text.find("<key>ProductDetails</key>");
  if (key == std::string_view::npos)
    return false;
  const std::string_view open = "<string>";
  size_t start = text.find(open, key);
  if (start == std::string_view::npos)
    return false;
  start += open.size();
  size_t end = text.find("</string>", start);
  if (end == std::string_view::npos)
    return false;
  // Assigned only once key and both string tags were found; on each earlier return the caller's
  // text is unchanged.
  payload.assign(text.substr(start, end - start));
  return true;
}

bool readProductDetailsFromDmg(const std::string& sourcePath, std::string& dmgPath,
                               std::string& volumePath, std::string& payload) {
  if (!getSelfDmgPath(sourcePath, dmgPath, volumePath)) {
    InstallerLog(nelvo::kLogWarn, kClass, "Unable to fetch mounted DMG path");
    return false;
  }
  InstallerLog(nelvo::kLogInfo, kClass, "Mounted DMG path : %s", dmgPath.c_str());
  return readProductDetailsFromImage(dmgPath, payload);
}

bool getEmbeddedJsonData(const std::string& sourcePath, std::string& dmgPath,
                         std::string& volumePath, std::string& json) {
  std::string payload;
  if (!readProductDetailsFromDmg(sourcePath, dmgPath, volumePath, payload))
    return false;
  std::unique_ptr<uint8_t[]> bytes;
  size_t length = 0;
  if (!StringUtils::utilDecodeBase64Data(payload.c_str(), payload.size(), bytes, length))
    return false;
  // Decoding to nothing is a success, and the buffer's pointer is then not used.
  json.assign(length > 0 ? reinterpret_cast<const char*>(bytes.get()) : "", length);
  return true;
}
