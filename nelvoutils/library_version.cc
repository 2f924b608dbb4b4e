/*
 * Reads a dynamic library's bundle version straight from the file's bytes, without loading the
 * library. The file is mapped read-only, and its first four bytes choose the reader: a thin 64-bit
 * Mach-O image, an ELF file, or a universal file whose first slice is walked as Mach-O. Both
 * walkers look for a section named "__info_plist" and pass its range to one shared step, which
 * parses the property list and extracts CFBundleVersion. Offsets and sizes come from the file
 * itself, so they are compared with the mapped size before the bytes behind them are used.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "nelvoutils/file_utils.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"
#include "nelvoutils/string_utils.h"
#include "platform/property_list.h"
#include "platform/unique_fd.h"

namespace NelvoUtils::FileUtils {
namespace {

constexpr const char* kGroup = "FileUtils";
constexpr uint32_t kMachO64Magic = 0xFEEDFACF;
constexpr uint32_t kUniversalMagic = 0xCAFEBABE;
// Magics are read little-endian, so a universal file, which starts with the bytes CA FE BA BE,
// shows up as this value.
constexpr uint32_t kUniversalMagicSwapped = 0xBEBAFECA;
constexpr uint32_t kSegment64 = 0x19;
constexpr size_t kSegment64Size = 72;
// Section headers follow the 72-byte segment command directly, so header s starts at command + 72
// + 80 * s.
constexpr size_t kSection64Size = 80;
constexpr const char* kInfoSection = "__info_plist";
// A library's property list is a few hundred bytes; anything far larger is not one.
constexpr uint64_t kMaxPropertyListSize = 1 << 20;

// The file's bytes; every read is checked against its size first.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t size() const { return size_; }

  // Subtracting avoids the wrap that offset + length could have. With 100 bytes, offset 90 and
  // length 2^64 - 1, the sum would wrap to 89 and pass, while length <= 10 fails. The offset test
  // must come first, or size_ - offset could itself wrap.
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  std::optional<uint64_t> Read(uint64_t offset, int width, bool bigEndian) const {
    if (!Has(offset, static_cast<uint64_t>(width)))
      return std::nullopt;
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
      // The most significant byte is taken first: the first byte in big-endian order, the last in
      // little-endian. The bytes 19 00 00 00 read little-endian give 0x19. A width above 8 would
      // shift the top bytes out.
      const uint8_t byte = data_[offset + static_cast<uint64_t>(bigEndian ? i : width - 1 - i)];
      value = value << 8 | byte;
    }
    return value;
  }
  std::optional<uint32_t> U32(uint64_t offset, bool bigEndian = false) const {
    auto value = Read(offset, 4, bigEndian);
    return value ? std::optional<uint32_t>(static_cast<uint32_t>(*value)) : std::nullopt;
  }
  // A name of at most `width` bytes, cut at its first NUL.
  std::string Name(uint64_t offset, size_t width) const {
    if (!Has(offset, width))
      return "";
    const char* start = reinterpret_cast<const char*>(data_ + offset);
    // A 16-byte name may fill its field with no NUL, so the scan is bounded by the width.
    return std::string(start, strnlen(start, width));
  }
  // Checks nothing itself: the caller establishes the range with Has first. The view points into
  // the mapping and must not outlive it.
  std::string_view View(uint64_t offset, uint64_t length) const {
    return {reinterpret_cast<const char*>(data_ + offset), static_cast<size_t>(length)};
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// The file mapped read-only, released on every path.
class Mapping {
 public:
  // A failure logs its own cause and leaves address_ null, which is what ok() reports.
  Mapping(const std::string& path, nelvo::Logger* logger) {
    fd_.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_.valid()) {
      nelvo::UtilityLog(logger, nelvo::kLogError, kGroup,
                        "Error Failed open the dylib %s while getting its version", path.c_str());
      return;
    }
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0) {
      nelvo::UtilityLog(logger, nelvo::kLogError, kGroup,
                        "Error Failed to fstat file '%s' while getting its version", path.c_str());
      return;
    }
    void* address = MAP_FAILED;
    // An empty file cannot be mapped, and a directory or device is not wanted. Both keep
    // MAP_FAILED and share the error below.
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      address =
          mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd_.get(), 0);
    }
    if (address == MAP_FAILED) {
      nelvo::UtilityLog(logger, nelvo::kLogError, kGroup,
                        "Error Failed map the dylib %s while getting its version", path.c_str());
      return;
    }
    // Stored only after success, because MAP_FAILED is not null and the destructor would otherwise
    // try to unmap it.
    address_ = address;
    size_ = static_cast<size_t>(st.st_size);
  }
  ~Mapping() {
    if (address_)
      munmap(address_, size_);
  }
  // A copy would unmap the same region a second time.
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  bool ok() const { return address_ != nullptr; }
  Bytes bytes() const { return Bytes(static_cast<const uint8_t*>(address_), size_); }

 private:
  platform::UniqueFd fd_;
  void* address_ = nullptr;
  size_t size_ = 0;
};

// The CFBundleVersion of the property list in bytes [offset, offset + size).
bool VersionFromSection(const Bytes& bytes, uint64_t offset, uint64_t size,
                        std::array<int64_t, 5>& version) {
  // The range test has to precede View, and the size cap keeps a huge section away from the
  // parser.
  if (size == 0 || size > kMaxPropertyListSize || !bytes.Has(offset, size))
    return false;
  std::optional<platform::PropertyListValue> list =
      platform::ParsePropertyList(bytes.View(offset, size));
  std::optional<std::string> text = list ? list->StringFor("CFBundleVersion") : std::nullopt;
  // An unparsable list and a list without the key end alike: false, with `version` untouched.
  if (!text)
    return false;
  StringUtils::ParseVersion(*text, version);
  return true;
}

// Walks the load commands of the 64-bit image at `slice` (ending at `end`).
bool MachOVersion(const Bytes& bytes, uint64_t slice, uint64_t end, bool verbose,
                  nelvo::Logger* logger, std::array<int64_t, 5>& version) {
  std::optional<uint32_t> count = bytes.U32(slice + 16);
  if (!count || *count == 0)
    return false;
  uint64_t at = slice + 32;
  // The count comes from the file and may be as large as 2^32 - 1, but a step advances at least 8
  // bytes and must stay inside the image, so the file's size bounds the walk.
  for (uint32_t i = 0; i < *count; ++i) {
    std::optional<uint32_t> type = bytes.U32(at);
    std::optional<uint32_t> size = bytes.U32(at + 4);
    if (!type || !size || at + 8 > end)
      break;
    if (verbose)
      nelvo::UtilityLog(logger, nelvo::kLogInfo, kGroup, "Type of load command 0x%x", *type);
    // A command smaller than its own prefix, or reaching past the image, ends the walk.
    if (*size < 8 || !bytes.Has(at, *size) || at + *size > end)
      break;
    // The minimum size, together with the range check above, guarantees that the section count at
    // at + 64 can be read, so it is dereferenced without a test.
    if (*type == kSegment64 && *size >= kSegment64Size) {
      const std::string segment = bytes.Name(at + 8, 16);
      const uint32_t sections = *bytes.U32(at + 64);
      if (verbose) {
        nelvo::UtilityLog(logger, nelvo::kLogInfo, kGroup,
                          "Segment loaded: %s and it contains sections: %d", segment.c_str(),
                          static_cast<int>(sections));
      }
      if (segment == "__TEXT") {
        for (uint64_t s = 0; s < sections; ++s) {
          const uint64_t header = at + kSegment64Size + s * kSection64Size;
          // Trusts the command's size over its section count. It also keeps the two dereferenced
          // reads below, at header + 40 and header + 48, within the checked range.
          if (header + kSection64Size > at + *size)
            break;
          if (bytes.Name(header, 16) != kInfoSection)
            continue;
          const uint64_t length = *bytes.Read(header + 40, 8, false);
          // Section offsets count from the start of the image, not of the file: in a slice at 256,
          // offset 288 means file position 544.
          const uint64_t offset = slice + *bytes.U32(header + 48);
          if (offset <= end && length <= end - offset &&
              VersionFromSection(bytes, offset, length, version)) {
            return true;
          }
          // Leaves only the section loop; the walk goes on with the next load command.
          break;
        }
      }
    }
    at += *size;
  }
  return false;
}

// The "__info_plist" section of an ELF file, 32- or 64-bit, either byte order.
bool ElfVersion(const Bytes& bytes, std::array<int64_t, 5>& version) {
  const auto elfClass = bytes.Read(4, 1, false);
  const auto order = bytes.Read(5, 1, false);
  // Later field positions and widths depend on these two bytes, so other values are refused.
  if (!elfClass || !order || (*elfClass != 1 && *elfClass != 2) || (*order != 1 && *order != 2))
    return false;
  const bool wide = *elfClass == 2;
  const bool big = *order == 2;
  auto field = [&](uint64_t offset, int width) { return bytes.Read(offset, width, big); };
  const int word = wide ? 8 : 4;
  auto tableOffset = field(wide ? 0x28 : 0x20, word);
  auto entrySize = field(wide ? 0x3A : 0x2E, 2);
  auto entryCount = field(wide ? 0x3C : 0x30, 2);
  auto namesIndex = field(wide ? 0x3E : 0x32, 2);
  // Larger entries are accepted, since the stride is the file's own entry size. Smaller ones could
  // not hold the fields read below.
  const uint64_t minimumEntry = wide ? 64 : 40;
  if (!tableOffset || !entrySize || !entryCount || !namesIndex || *tableOffset == 0 ||
      *entrySize < minimumEntry) {
    return false;
  }
  auto header = [&](uint64_t index) { return *tableOffset + index * *entrySize; };
  auto sectionOffset = [&](uint64_t index) {
    return field(header(index) + (wide ? 0x18 : 0x10), word);
  };
  auto sectionSize = [&](uint64_t index) {
    return field(header(index) + (wide ? 0x20 : 0x14), word);
  };
  uint64_t count = *entryCount;
  uint64_t names = *namesIndex;
  // Many sections: the real count and names index are kept in section 0.
  if (count == 0 || names == 0xFFFF) {
    // Section 0 is read before the whole table has been checked, so its own range is tested here.
    if (!bytes.Has(*tableOffset, *entrySize))
      return false;
    if (count == 0)
      count = sectionSize(0).value_or(0);
    if (names == 0xFFFF)
      names = field(header(0) + (wide ? 0x28 : 0x18), 4).value_or(0);
  }
  // Dividing first keeps count * entry size from overflowing: 1000 bytes hold at most 15 entries
  // of 64 bytes.
  if (count == 0 || count > bytes.size() / *entrySize ||
      !bytes.Has(*tableOffset, count * *entrySize) || names >= count) {
    return false;
  }
  const auto namesOffset = sectionOffset(names);
  const auto namesSize = sectionSize(names);
  if (!namesOffset || !namesSize || !bytes.Has(*namesOffset, *namesSize))
    return false;
  constexpr uint32_t kNoBits = 8;
  for (uint64_t index = 0; index < count; ++index) {
    const auto nameAt = field(header(index), 4);
    const auto type = field(header(index) + 4, 4);
    // A name offset past the names section would make the subtraction below wrap. A no-bits
    // section occupies no file space, so its offset and size describe no bytes to read.
    if (!nameAt || !type || *nameAt >= *namesSize || *type == kNoBits)
      continue;
    const std::string name = bytes.Name(*namesOffset + *nameAt, *namesSize - *nameAt);
    if (name != kInfoSection)
      continue;
    const auto offset = sectionOffset(index);
    const auto size = sectionSize(index);
    // The first section with the name decides; if its list is unusable, later sections are not
    // tried.
    return offset && size && VersionFromSection(bytes, *offset, *size, version);
  }
  return false;
}

// Hands `found` back, so a caller can log the outcome and return it in one statement.
bool Report(bool found, const std::string& path, nelvo::Logger* logger) {
  if (found) {
    nelvo::UtilityLog(logger, nelvo::kLogInfo, kGroup,
                      "Version for the dylib %s successfully obtained", path.c_str());
  } else {
    nelvo::UtilityLog(logger, nelvo::kLogError, kGroup, "Error Failed to get the dylib %s  version",
                      path.c_str());
  }
  return found;
}

}  // namespace

bool GetDynamicLibraryVersion(const std::string& path, std::array<int64_t, 5>& version,
                              nelvo::Logger* logger) {
  bool found = false;
  {
    Mapping mapping(path, logger);
    if (!mapping.ok())
      return false;
    const Bytes bytes = mapping.bytes();
    const std::optional<uint32_t> magic = bytes.U32(0);
    // A file shorter than four bytes gives an empty optional, which equals none of the magics and
    // ends in the last branch.
    if (magic == kUniversalMagic || magic == kUniversalMagicSwapped) {
      nelvo::UtilityLog(logger, nelvo::kLogInfo, kGroup,
                        "Dynamic library is universal so calling the "
                        "GetUniversalDynamicLibraryVersion method");
    } else if (magic == kMachO64Magic) {
      found = MachOVersion(bytes, 0, bytes.size(), false, logger, version);
      return Report(found, path, logger);
    } else if (bytes.Has(0, 4) && std::memcmp(bytes.View(0, 4).data(),
                                              "\x7f"
                                              "ELF",
                                              4) == 0) {
      found = ElfVersion(bytes, version);
      return Report(found, path, logger);
    } else {
      return Report(false, path, logger);
    }
  }
  // The mapping is released before the universal reader maps the file again.
  return GetUniversalDynamicLibraryVersion(path, version, logger);
}

// The first architecture record follows the 8-byte header. Its offset and size fields lie 8 and 12
// bytes into it, at 16 and 20, and are big-endian whatever the slice's own byte order.
bool GetUniversalDynamicLibraryVersion(const std::string& path, std::array<int64_t, 5>& version,
                                       nelvo::Logger* logger) {
  Mapping mapping(path, logger);
  if (!mapping.ok())
    return false;
  const Bytes bytes = mapping.bytes();
  // Only the first architecture record counts.
  const std::optional<uint32_t> offset = bytes.U32(16, true);
  const std::optional<uint32_t> size = bytes.U32(20, true);
  if (!offset || !size)
    return Report(false, path, logger);
  // Widening to 64 bits first keeps offset + size from wrapping; a slice claiming more than the
  // file holds is cut at the file's end.
  const uint64_t end = std::min<uint64_t>(bytes.size(), uint64_t{*offset} + *size);
  // An offset outside the file reads as 0 and so fails the magic test like any other mismatch.
  const uint32_t magic = bytes.U32(*offset).value_or(0);
  if (magic != kMachO64Magic) {
    nelvo::UtilityLog(logger, nelvo::kLogError, kGroup, "magic value of dylib not matched %x",
                      magic);
    return Report(false, path, logger);
  }
  return Report(MachOVersion(bytes, *offset, end, true, logger, version), path, logger);
}

}  // namespace NelvoUtils::FileUtils
