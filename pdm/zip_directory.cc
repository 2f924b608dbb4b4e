/*
 * Finds where a zip archive's central directory starts, and where one entry's local header starts,
 * without unpacking anything. The directory lookup scans the file's tail for the end record and
 * goes on to the ZIP64 records when the plain fields are saturated. Reads are positioned, so the
 * descriptor's own file offset is neither used nor moved. The output offset is written only on
 * success.
 */
#include "pdm/zip_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/unique_fd.h"

namespace talvo {
namespace PackageDownloadManager {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint64_t kEndSize = 22;
constexpr uint64_t kZip64EndSize = 56;
constexpr uint64_t kZip64LocatorSize = 20;
// The comment length is a two-byte field, so an end record starts at most 22 + 65535 bytes before
// the end of its comment.
constexpr uint64_t kMaxComment = 0xffff;

// Starts at the last byte, the most significant one: 50 4b 05 06 becomes 0x06, 0x0605, 0x06054b
// and then 0x06054b50. `size` may be at most 8.
uint64_t Little(const uint8_t* bytes, int size) {
  uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = (value << 8) | bytes[i];
  return value;
}

bool ReadAt(int fd, uint64_t offset, uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t got = pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    // pread may return less than was asked, hence the loop. Zero means the end of the file, so a
    // range that runs past it fails.
    if (got <= 0)
      return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// The central directory that the ZIP64 end record names, when a locator stands
// right before the plain end record at `endAt`.
bool Zip64Offset(int fd, uint64_t endAt, uint64_t& offset) {
  // Keeps the unsigned subtraction below from wrapping.
  if (endAt < kZip64LocatorSize)
    return false;
  uint8_t locator[kZip64LocatorSize];
  if (!ReadAt(fd, endAt - kZip64LocatorSize, locator, sizeof locator) ||
      Little(locator, 4) != kZip64LocatorSignature)
    return false;
  uint64_t recordAt = Little(locator + 8, 8);
  // The first test keeps the subtraction in the second from wrapping. Together they demand that
  // the whole 56-byte record ends at or before the locator.
  if (recordAt > endAt - kZip64LocatorSize || endAt - kZip64LocatorSize - recordAt < kZip64EndSize)
    return false;
  uint8_t record[kZip64EndSize];
  if (!ReadAt(fd, recordAt, record, sizeof record) || Little(record, 4) != kZip64EndSignature)
    return false;
  uint64_t size = Little(record + 40, 8);
  uint64_t start = Little(record + 48, 8);
  // The directory must end at or before its end record. Comparing with the difference avoids a sum
  // of two 64-bit file values that could overflow.
  if (start > recordAt || size > recordAt - start)
    return false;
  offset = start;
  return true;
}

}  // namespace

bool ReadCentralDirectoryOffset(const std::string& path, uint64_t& offset) {
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() && ReadCentralDirectoryOffset(fd.get(), offset);
}

bool ReadCentralDirectoryOffset(int fd, uint64_t& offset) {
  struct stat facts {};
  if (fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode))
    return false;
  uint64_t fileSize = static_cast<uint64_t>(facts.st_size);
  if (fileSize < kEndSize)
    return false;
  uint64_t tailSize = std::min<uint64_t>(fileSize, kEndSize + kMaxComment);
  uint64_t tailAt = fileSize - tailSize;
  std::vector<uint8_t> tail(tailSize);
  if (!ReadAt(fd, tailAt, tail.data(), tail.size()))
    return false;
  // The last end record whose comment fits in the file.
  for (uint64_t at = tailSize - kEndSize + 1; at-- > 0;) {
    const uint8_t* end = tail.data() + at;
    // A candidate at the last possible place has no room for a comment, so only length 0 passes
    // there; one placed 10 bytes earlier may declare up to 10.
    if (Little(end, 4) != kEndSignature || Little(end + 20, 2) > tailSize - at - kEndSize)
      continue;
    uint64_t endAt = tailAt + at;
    uint64_t size = Little(end + 12, 4);
    uint64_t start = Little(end + 16, 4);
    // Saturated fields mean the real values are in the ZIP64 record. The answer is final either
    // way: no earlier end record is tried after this one.
    if (start == 0xffffffff || size == 0xffffffff || Little(end + 10, 2) == 0xffff)
      return Zip64Offset(fd, endAt, offset);
    if (start > endAt || size > endAt - start)
      return false;
    offset = start;
    return true;
  }
  return false;
}

bool ReadLocalHeaderOffset(int fd, uint64_t recordAt, uint64_t& offset) {
  constexpr uint32_t kCentralSignature = 0x02014b50;
  constexpr size_t kCentralSize = 46;
  uint8_t record[kCentralSize];
  if (!ReadAt(fd, recordAt, record, sizeof record) || Little(record, 4) != kCentralSignature)
    return false;
  uint64_t local = Little(record + 42, 4);
  if (local == 0xffffffff) {
    // The ZIP64 extra field holds, in order, whichever of uncompressed size,
    // compressed size and local offset did not fit.
    uint64_t nameLength = Little(record + 28, 2);
    uint64_t extraLength = Little(record + 30, 2);
    // With no extra field this is empty, the read of nothing succeeds, and the loop leaves `found`
    // false.
    std::vector<uint8_t> extra(extraLength);
    if (!ReadAt(fd, recordAt + kCentralSize + nameLength, extra.data(), extra.size()))
      return false;
    bool found = false;
    for (size_t at = 0; at + 4 <= extra.size();) {
      uint64_t id = Little(&extra[at], 2);
      uint64_t size = Little(&extra[at + 2], 2);
      // The loop condition guarantees the four header bytes, so this subtraction cannot wrap.
      if (size > extra.size() - at - 4)
        return false;
      if (id == 1) {
        // Only saturated sizes take up eight bytes here. With both saturated the local offset is
        // at 16 and the field must hold at least 24 bytes; with neither it is at 0.
        size_t field = (Little(record + 24, 4) == 0xffffffff ? 8 : 0) +
                       (Little(record + 20, 4) == 0xffffffff ? 8 : 0);
        if (field + 8 > size)
          return false;
        local = Little(&extra[at + 4 + field], 8);
        found = true;
        break;
      }
      at += 4 + size;
    }
    if (!found)
      return false;
  }
  // An entry's local header comes before the central directory, so an offset at or past this
  // record is rejected.
  if (local >= recordAt)
    return false;
  offset = local;
  return true;
}

}  // namespace PackageDownloadManager
}  // namespace talvo
