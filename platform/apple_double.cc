/*
 * Reads an AppleDouble blob whole into memory, walks its entry table and turns the Finder
 * information entry, with the attribute list that may follow it, into extended attributes on the
 * target. Every range is tested with `Reader::fits` before its bytes are used, since the accessors
 * check nothing themselves. Attributes are set as they are met, so those set before a failure stay
 * on the target.
 */
#include "platform/apple_double.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/file_io.h"

namespace platform {
namespace {

constexpr uint32_t kMagic = 0x00051607;
constexpr uint32_t kFinderInfoEntry = 9;
constexpr size_t kFinderInfoSize = 32;
constexpr uint32_t kAttributesMagic = 0x41545452;  // "ATTR"
// The attribute header starts after the Finder information and two bytes of
// padding, and is 36 bytes long.
constexpr size_t kAttributesHeaderOffset = kFinderInfoSize + 2;
constexpr size_t kAttributesHeaderSize = 36;
// Value offset (4 bytes), value length (4), two bytes not read here, and the name length (1); the
// name follows.
constexpr size_t kAttributeEntryFixedSize = 11;
constexpr size_t kMaxSize = 16 * 1024 * 1024;

// Big-endian fields, each read only after its bounds are checked.
class Reader {
 public:
  explicit Reader(const std::string& data) : data_(data) {}
  // Subtracting instead of adding keeps huge offsets from wrapping. In 100 bytes of data, offset
  // 90 with length 20 fails because 20 is more than the 10 left.
  bool fits(uint64_t offset, uint64_t length) const {
    return offset <= data_.size() && length <= data_.size() - offset;
  }
  uint32_t u32(size_t offset) const { return (u16(offset) << 16) | u16(offset + 2); }
  uint32_t u16(size_t offset) const { return (u8(offset) << 8) | u8(offset + 1); }
  // The cast comes first because `char` may be signed: a byte of 0x80 or more would otherwise
  // widen to a number with its high bits set.
  uint32_t u8(size_t offset) const { return static_cast<uint8_t>(data_[offset]); }
  const char* at(size_t offset) const { return data_.data() + offset; }

 private:
  // A reference, so the string must outlive the reader.
  const std::string& data_;
};

// The resource fork is matched by its whole name, access-control lists by prefix, so
// "com.apple.acl.text" is dropped too.
bool DroppedName(const std::string& name) {
  return name == "com.apple.ResourceFork" || name.rfind("com.apple.acl", 0) == 0;
}

// 0 set, else the errno of the failure.
int SetAttribute(int fd, const std::string& name, const char* value, size_t size) {
  std::string linuxName = "user." + name;
  return fsetxattr(fd, linuxName.c_str(), value, size, 0) == 0 ? 0 : errno;
}

AppleDoubleResult Failed(std::string& error, const std::string& why) {
  error = why;
  return AppleDoubleResult::kFailed;
}

}  // namespace

AppleDoubleResult UnpackAppleDouble(int sourceFd, int targetFd, std::string& error) {
  std::string data;
  // The descriptor may have been read before, so it is put back to the start.
  if (lseek(sourceFd, 0, SEEK_SET) != 0 || !ReadAll(sourceFd, data, kMaxSize))
    return Failed(error, "the AppleDouble data cannot be read");
  Reader in(data);
  // The fixed header is 26 bytes long and ends with the two-byte entry count at offset 24.
  if (!in.fits(0, 26) || in.u32(0) != kMagic)
    return Failed(error, "not AppleDouble data");
  uint32_t entries = in.u16(24);
  if (!in.fits(26, uint64_t{entries} * 12))
    return Failed(error, "the AppleDouble entry table is cut short");

  for (uint32_t i = 0; i < entries; ++i) {
    // Twelve bytes for each entry (id, offset, length), so entry 1 is at 26 + 12 = 38.
    size_t record = 26 + size_t{i} * 12;
    if (in.u32(record) != kFinderInfoEntry)
      continue;  // resource forks and anything else are dropped
    uint64_t start = in.u32(record + 4);
    uint64_t length = in.u32(record + 8);
    if (!in.fits(start, length) || length < kFinderInfoSize)
      return Failed(error, "the Finder information lies outside the data");

    bool finderInfoSet = false;
    // All zeros means there is no Finder information to set; the attribute list behind it is still
    // read.
    for (size_t b = 0; b < kFinderInfoSize; ++b)
      finderInfoSet |= in.u8(start + b) != 0;
    if (finderInfoSet) {
      int failure = SetAttribute(targetFd, "com.apple.FinderInfo", in.at(start), kFinderInfoSize);
      if (failure == ENOTSUP)
        return AppleDoubleResult::kUnsupported;
      if (failure != 0)
        return Failed(error, std::string("setting the Finder information: ") + strerror(failure));
    }
    // Needs 34 + 36 = 70 bytes. As the entry was found to lie inside the data, this also covers
    // the read of the count below.
    if (length < kAttributesHeaderOffset + kAttributesHeaderSize ||
        in.u32(start + kAttributesHeaderOffset) != kAttributesMagic)
      continue;  // Finder information alone
    uint64_t header = start + kAttributesHeaderOffset;
    uint32_t count = in.u16(header + 34);
    uint64_t entry = header + kAttributesHeaderSize;
    for (uint32_t a = 0; a < count; ++a) {
      if (!in.fits(entry, kAttributeEntryFixedSize))
        return Failed(error, "an attribute entry lies outside the data");
      // Value offsets count from the start of the whole data, not from the attribute header, so
      // they are used as they are.
      uint64_t valueOffset = in.u32(entry);
      uint64_t valueLength = in.u32(entry + 4);
      uint32_t nameLength = in.u8(entry + 10);
      if (!in.fits(entry + kAttributeEntryFixedSize, nameLength) || nameLength == 0 ||
          !in.fits(valueOffset, valueLength))
        return Failed(error, "an attribute's name or value lies outside the data");
      // The stored name carries its terminating NUL.
      std::string name(in.at(entry + kAttributeEntryFixedSize), nameLength);
      // Cuts the name at its first NUL; a name of nothing but NULs becomes empty and is refused.
      name.resize(strnlen(name.c_str(), name.size()));
      if (name.empty())
        return Failed(error, "an attribute without a name");
      if (!DroppedName(name)) {
        int failure = SetAttribute(targetFd, name, in.at(valueOffset), valueLength);
        if (failure == ENOTSUP)
          return AppleDoubleResult::kUnsupported;
        if (failure != 0)
          return Failed(error, "setting " + name + ": " + strerror(failure));
      }
      // Entries are padded to a multiple of four: a name length of 20 gives 11 + 20 = 31, rounded
      // up to 32. Dropped attributes must advance too, or the next entry would be misread.
      entry += (kAttributeEntryFixedSize + nameLength + 3) & ~uint64_t{3};
    }
  }
  return AppleDoubleResult::kApplied;
}

}  // namespace platform
