/*
 * Keeps the resume record of a partial download: a marker, one fixed-size text slot per segment
 * and a block of header pairs. create() writes marker and headers to a temporary file, renames it
 * over the target and reopens it through file_, which the slot and header methods then use.
 * SlotOffset is the one place where slot positions are computed, for creation as well as for slot
 * reads and writes. Failed file operations are left in lastError_, and path_ outlives close() so
 * that the file can still be deleted or recreated.
 */
#include "download/kozd_file_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "download/engine_log.h"
#include "download/local_file_utils.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace dle {
namespace {

// Where the header block lies when q is 0: 18 + 21 = 39.
constexpr uint64_t kHeaderBlockStart =
    KOZDFileManager::kMarkerLength + KOZDFileManager::kSlotLength;

// Where slot i starts; false when the place does not fit in a file offset.
bool SlotOffset(uint64_t i, uint64_t& offset) {
  constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  // Dividing instead of multiplying keeps the test itself from overflowing. Since 39 is set aside
  // rather than 18, the end of slot i, where the header block may start, fits as well.
  if (i > (kLargest - kHeaderBlockStart) / KOZDFileManager::kSlotLength)
    return false;
  offset = KOZDFileManager::kMarkerLength + KOZDFileManager::kSlotLength * i;
  return true;
}

}  // namespace

// The map yields its keys in order, so equal headers give equal bytes. Nothing is escaped: a key
// must not contain "{|}", and neither key nor value may contain "@END@" or "</headers>", or
// readHeaders would split them wrongly.
std::string KOZDFileManager::headerBlock(const std::map<std::string, std::string>& headers) {
  std::string block = "<headers>";
  for (const auto& [key, value] : headers)
    block += "@START@" + key + "{|}" + value + "@END@";
  return block + "</headers>";
}

// An open manager keeps its current file even if `path` names another one, which is why create()
// closes first.
bool KOZDFileManager::open(const std::string& path) {
  if (isOpen_)
    return true;
  if (!file_.open(path)) {
    lastError_ = file_.lastError();
    logError("Failed to initialize the kozd file");
    return false;
  }
  isOpen_ = true;
  path_ = path;
  return true;
}

void KOZDFileManager::close() {
  if (!isOpen_)
    return;
  file_.close();
  isOpen_ = false;
}

bool KOZDFileManager::create(const std::string& path,
                             const std::map<std::string, std::string>& headers, uint64_t q) {
  close();
  path_ = path;
  uint64_t slotQ = 0;  // where slot q would lie: q must fit a file offset
  // Takes the error as a value because the unlink calls below may change errno before it is
  // reported.
  auto fail = [&](int error, const char* message) {
    lastError_.errorClass = kClassFileSystem;
    lastError_.extendedCode = engineErrorNumber(error);
    lastError_.message = message;
    logError("%s (%s): %s", message, path.c_str(), strerror(error));
    return false;
  };
  if (path.empty() || !SlotOffset(q, slotQ))
    return fail(EINVAL, "Failed to create the meta file.");

  // Process id and counter keep creations at the same path apart. The name only extends `path`, so
  // both lie in one folder and the rename can replace the old file in a single step.
  static std::atomic<unsigned> counter{0};
  const std::string aside =
      path + ".new-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  {
    platform::UniqueFd fd(
        ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
      return fail(errno, "Failed to create the meta file.");
    // The data is synced before the rename; otherwise a crash could leave the final name on a file
    // whose content never reached the disk.
    const bool written = writeKOZDMetaInfoString(fd.get()) &&
                         writeKOZDMetaInfoString(fd.get(), headers, q) && fsync(fd.get()) == 0;
    if (!written) {
      const int error = errno;
      unlink(aside.c_str());
      return fail(error, "Failed to write the meta information in the kozd file");
    }
  }
  if (rename(aside.c_str(), path.c_str()) != 0) {
    const int error = errno;
    unlink(aside.c_str());
    return fail(error, "Failed to create the meta file.");
  }
  // The descriptor used for writing is closed by now; slots are read and written through file_.
  return open(path);
}

bool KOZDFileManager::writeKOZDMetaInfoString(int fd) {
  const std::string marker = std::string(kMarker) + "\n";
  return platform::WriteAllAt(fd, marker.data(), marker.size(), 0);
}

bool KOZDFileManager::writeKOZDMetaInfoString(int fd,
                                              const std::map<std::string, std::string>& headers,
                                              uint64_t q) {
  uint64_t blockAt = 0;
  if (!SlotOffset(q, blockAt)) {
    errno = EINVAL;
    return false;
  }
  // For q = 2, slot 2 starts at 18 + 42 = 60, so the block goes to 81. The gap before it is never
  // written and reads as zero bytes.
  blockAt += kSlotLength;  // right behind the place of slot q
  const std::string block = headerBlock(headers);
  return platform::WriteAllAt(fd, block.data(), block.size(), blockAt);
}

bool KOZDFileManager::isValid() {
  if (!isOpen_) {
    logWarn("KOZDFileManager: unintialized. Invalid params");
    return false;
  }
  // The extra zero byte ends the string for strcspn, and a file shorter than the marker leaves
  // zeros behind its last byte.
  char marker[kMarkerLength + 1] = {};
  if (!file_.readAt(0, marker, kMarkerLength)) {
    lastError_ = file_.lastError();
    return false;
  }
  // The first word of the 18 bytes must be the marker itself.
  const char* word = marker;
  while (*word == ' ' || *word == '\t' || *word == '\n' || *word == '\r')
    ++word;
  size_t length = strcspn(word, " \t\r\n");
  // A leading blank uses up one of the 18 bytes, so the word is then at most 17 long and is
  // refused.
  return length == kMarkerLength && strncmp(word, kMarker, kMarkerLength) == 0;
}

bool KOZDFileManager::readHeaders(std::map<std::string, std::string>& headers) {
  std::string data;
  if (!file_.readToEnd(0, data)) {
    lastError_ = file_.lastError();
    return false;
  }
  std::string text;
  // Slots hold just digits, blanks and line feeds, or zeros, so the first '<' opens the header
  // block.
  size_t open = data.find('<');
  if (open != std::string::npos) {
    size_t zero = data.find('\0', open);
    text = data.substr(open, zero == std::string::npos ? std::string::npos : zero - open);
  }
  const std::string begin = "<headers>";
  const std::string end = "</headers>";
  size_t from = text.find(begin);
  size_t to = text.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from) {
    logWarn("header xml is malformed.");
    return false;
  }
  std::string rest = text.substr(from + begin.size(), to - from - begin.size());
  const std::string start = "@START@";
  const std::string stop = "@END@";
  const std::string separator = "{|}";
  // Both live across entries; if the very first entry has no separator, an empty key with an empty
  // value is stored.
  std::string key;
  std::string value;
  for (;;) {
    size_t s = rest.find(start);
    size_t e = rest.find(stop);
    // A stray "@END@" ahead of the next "@START@" ends the parsing without an error, and the pairs
    // read so far stay.
    if (s == std::string::npos || e == std::string::npos || e < s)
      break;
    std::string entry = rest.substr(s + start.size(), e - s - start.size());
    size_t split = entry.find(separator);
    // An entry without a separator stores the previous pair again.
    if (split != std::string::npos) {
      key = entry.substr(0, split);
      value = entry.substr(split + separator.size());
    }
    headers[key] = value;
    rest = rest.substr(e + stop.size());
  }
  return true;
}

// The manager does not remember q, so the caller must keep `i` at or below it: slot q + 1 is where
// the header block starts.
bool KOZDFileManager::writeSegmentBytes(uint64_t i, uint64_t bytes) {
  uint64_t offset = 0;
  if (!isOpen_ || !SlotOffset(i, offset)) {
    logInfo("KOZDFileManager: unintialized. Invalid params");
    return false;
  }
  // Room for 20 digits, enough for the largest 64-bit value, a line feed and snprintf's final
  // zero, which is not written to the file.
  char slot[kSlotLength + 1];
  snprintf(slot, sizeof slot, "%20" PRIu64 "\n", bytes);
  if (!file_.writeAt(offset, slot, kSlotLength)) {
    lastError_ = file_.lastError();
    return false;
  }
  return true;
}

bool KOZDFileManager::readSegmentBytes(uint64_t i, uint64_t& bytes) {
  uint64_t offset = 0;
  if (!isOpen_ || !SlotOffset(i, offset)) {
    logWarn("kozd file manager is not initialized. Hence invalid parameters");
    return false;
  }
  char slot[kSlotLength + 1] = {};
  if (!file_.readAt(offset, slot, kSlotLength)) {
    lastError_ = file_.lastError();
    return false;
  }
  bytes = 0;
  if (slot[0] == '\0')
    return true;
  const char* at = slot;
  while (*at == ' ')
    ++at;
  // At most 20 digits; a value beyond 64 bits is clamped.
  for (int digits = 0; digits < 20 && *at >= '0' && *at <= '9'; ++digits, ++at) {
    const uint64_t digit = static_cast<uint64_t>(*at - '0');
    // Tested before multiplying. For 18446744073709551615 the last step compares
    // 1844674407370955161 with the same number and passes, so the maximum is read exactly.
    if (bytes > (UINT64_MAX - digit) / 10) {
      bytes = UINT64_MAX;
      break;
    }
    bytes = bytes * 10 + digit;
  }
  return true;
}

bool KOZDFileManager::deleteMetaFile() {
  close();
  // No file was ever opened or created through this manager.
  if (path_.empty())
    return true;
  uint64_t code = 0;
  if (deleteFile(path_, code))
    return true;
  lastError_.errorClass = kClassFileSystem;
  lastError_.extendedCode = static_cast<int64_t>(code);
  lastError_.message = "Failed to delete the file meta file.";
  return false;
}

bool KOZDFileManager::recreate(const std::map<std::string, std::string>& headers, uint64_t q) {
  if (!deleteMetaFile())
    return false;
  // path_ is still set after the deletion. The old file is already gone here, so a failed creation
  // leaves none.
  return create(path_, headers, q);
}

}  // namespace dle
