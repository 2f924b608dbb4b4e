#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace nelvo {
class Logger;
}

namespace talvo {
namespace PackageDownloadManager {

// Kinds of progress calls.
enum UnzipProgressKind : int32_t {
  kUnzipEntryStarting = 1,  // a file entry is about to be written
  kUnzipBytesWritten = 2,   // a chunk was written (or decoded, for LZMA2 entries)
  kUnzipEntryDone = 3,      // a folder was made, a file finished, or a link made
};

// What a progress callback may answer for an entry's first call.
enum UnzipProgressAnswer : int32_t {
  kUnzipGoOn = 0,
  kUnzipAbortEntry = 1,  // the entry fails (after a link: no further links)
  kUnzipSkipEntry = 2,   // the entry ends as a success, nothing written
};

struct UnzipProgressInfo {
  int32_t kind = 0;
  uint64_t bytes = 0;
  void* userData = nullptr;
  // Set for kinds 1 and 3 only, null otherwise.
  const char* entryName = nullptr;
  const char* destinationPath = nullptr;
  uint8_t isDirectory = 0;
};

using UnzipProgressCallback = int32_t (*)(UnzipProgressInfo* info);

// How an archive's entries are coded.
enum ZipEntryCoding : int32_t {
  kEntryCodingStandardDefault = -1,
  kEntryCodingStandard = 0,  // stored or deflated, decoded by the zip reader
  // The entry's data is one LZMA2 dictionary-property byte and a raw LZMA2
  // stream; its whole local extra field is the decoded size in decimal.
  kEntryCodingLzma2 = 1,
};

struct ZipEntryInfo {
  std::string name;  // every backslash turned into "/"
  std::string comment;
  uint64_t versionMadeBy = 0;
  uint64_t versionNeeded = 0;
  uint64_t flag = 0;
  uint64_t compressionMethod = 0;
  uint64_t dosDate = 0;
  uint64_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t internalAttributes = 0;
  uint64_t unixMode = 0;  // the external attributes' high 16 bits
  uint64_t localHeaderOffset = 0;
  uint64_t isDirectory = 0;  // the name ends with "/"
};

// What one archive may make: settings, with defaults no real package comes
// near. Output is counted while it is inflated or decoded, never taken from the
// sizes the archive declares.
struct ExtractionLimits {
  uint64_t maxEntryBytes = uint64_t{8} << 30;   // one entry's output
  uint64_t maxTotalBytes = uint64_t{32} << 30;  // every entry's output together
  // Output per compressed byte: an entry's against its compressed size, the
  // archive's against the archive's size. Outputs up to `ratioAllowance` are
  // never held to it (small files of one repeated byte are common).
  uint64_t maxRatio = 200;
  uint64_t ratioAllowance = uint64_t{1} << 20;
  // Entries one archive may have: empty ones make no output, but a file or
  // folder each all the same.
  uint64_t maxEntries = 100000;
};

// The output one archive may still make, shared by every handler extracting
// it (the overlapped extraction's helpers) so they count against one total.
// Thread-safe.
class ExtractionBudget {
 public:
  // `archiveBytes`: the archive's size (the declared one where the package
  // gives it, else the file's); 0 when not known, and then only the absolute
  // ceilings hold for the archive.
  ExtractionBudget(const ExtractionLimits& limits, uint64_t archiveBytes);

  // What an entry of `compressedBytes` may make.
  uint64_t entryLimit(uint64_t compressedBytes) const;
  uint64_t totalLimit() const { return totalLimit_; }
  // Counts `bytes` of output; false, nothing counted, when that would pass
  // the total.
  bool take(uint64_t bytes);
  uint64_t taken() const { return taken_.load(); }
  // Counts one entry; false when the archive already had its most.
  bool takeEntry() { return entries_.fetch_add(1) < limits_.maxEntries; }
  uint64_t maxEntries() const { return limits_.maxEntries; }

 private:
  ExtractionLimits limits_;
  uint64_t totalLimit_;
  std::atomic<uint64_t> taken_{0};
  std::atomic<uint64_t> entries_{0};
};

// A link seen during extraction, made once every entry is written.
struct SymbolicLinkInfo {
  std::string target;
  std::string entryName;
  uint64_t mode = 0;
  std::string destination;   // the extraction folder it is made beneath
  std::string relativePath;  // its path inside that folder
};

// Unzips archives over the zip reader: links are made after every entry is
// written, AppleDouble entries under "__MACOSX/" become extended attributes of
// their files, and the archive's permission bits are applied (see
// SafePermissionBits). Every entry name is checked before anything is made for
// it, nothing is written through a link, and no entry or archive makes more
// than its budget allows. When `extractAll` fails for anything but the
// callback's stop, it removes what the archive made (the destination too when
// it made that). Belongs to one thread.
class UnzipHandler {
 public:
  static constexpr size_t kCentralBufferSize = 0x40000;

  UnzipHandler();
  explicit UnzipHandler(const std::string& archivePath);
  virtual ~UnzipHandler();
  UnzipHandler(const UnzipHandler&) = delete;
  UnzipHandler& operator=(const UnzipHandler&) = delete;

  bool openZip(const std::string& archivePath);
  bool closeZip();
  // A null callback keeps the current one; the user data is always replaced.
  void setProgressCallback(UnzipProgressCallback callback, void* userData);
  void setLogger(nelvo::Logger* logger) { logger_ = logger; }
  void setEntryCoding(int32_t coding) { entryCoding_ = coding; }
  // The archive path without its last extension, set when an archive opens.
  const std::string& defaultDestination() const { return defaultDestination_; }

  bool createDirectory(const std::string& path);
  // Makes the folder part of a file path (before its last "/").
  bool CreateFilePath(const std::string& filePath);
  // Applies the permission bits (set-id and sticky masked off) unless the mode
  // is 0 or all ones. A link's mode is not applied: links carry no mode here.
  void setFileMode(const std::string& path, uint64_t mode);

  // `destination` empty: the default destination. `modeOverride` -1: each
  // entry's own mode.
  bool extractAll(const std::string& destination, bool junkPaths, int64_t modeOverride);
  bool extractZip(const std::string& archivePath, const std::string& destination, bool junkPaths,
                  int64_t modeOverride);
  // With an extension, moves to the first or next entry whose last "."-suffix
  // equals it, ignoring case.
  bool goToFirstFile(const std::string& extension = "");
  bool goToNextFile(const std::string& extension = "");
  bool extractCurrentFile(const std::string& destination, bool junkPaths, int64_t modeOverride,
                          bool useCentralBuffer);
  // Makes every pending link; the pending list is kept. False when one could
  // not be made.
  bool createSymbolicLinks();
  // Removes what this handler made beneath `destination` since the archive was
  // opened (files, folders, links; never what was there before), for a package
  // refused after some of its entries were written.
  void discardExtracted(const std::string& destination);
  const std::map<std::string, SymbolicLinkInfo>& pendingLinks() const { return pendingLinks_; }

  bool getCurrentFileInfo(ZipEntryInfo& info);
  bool getFilePosition(uint64_t& position, uint64_t& fileNumber);
  bool goToFilePosition(uint64_t position, uint64_t fileNumber);
  // 0 without an archive or when the end record is unreadable.
  uint64_t getCentralDirectoryOffset();

  // LZMA2 entries are decoded whole in memory: a declared size above this
  // fails the entry. 1 GiB unless set.
  static void SetMaxLzma2EntrySize(uint64_t bytes);
  static uint64_t MaxLzma2EntrySize();

  // The limits of a handler given no budget (the defaults unless set).
  static void SetDefaultLimits(const ExtractionLimits& limits);
  static ExtractionLimits DefaultLimits();
  // Shares a budget (kept across openZip); without one, each opened archive
  // gets its own from the default limits and the file's size.
  void setBudget(std::shared_ptr<ExtractionBudget> budget);
  // Whether the last failure was an entry or the archive passing its budget
  // (no retry makes that succeed).
  bool limitExceeded() const { return limitExceeded_; }

 private:
  struct Entry;
  enum class DataOutcome { kSetUpFailed, kFailed, kWritten };

  void log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  int32_t progress(int32_t kind, uint64_t bytes, const char* entryName, const char* path,
                   bool isDirectory);
  bool makeDestination(const std::string& destination);
  // The destination's descriptor (made when missing), kept for later entries; -1 on failure.
  int openDestination(const std::string& destination);
  bool readLink(Entry& entry, int rootFd);
  bool makeLink(const std::string& path, const SymbolicLinkInfo& link);
  bool writeFileEntry(Entry& entry, int rootFd, bool useCentralBuffer);
  bool copyStandard(Entry& entry, int fd, bool useCentralBuffer);
  DataOutcome decodeLzma2(Entry& entry, int fd);
  bool unpackAppleDouble(Entry& entry, int dataFd, int targetFd);
  bool moveTo(bool first, const std::string& extension);
  // Counts `bytes` more of the entry's output against its and the archive's
  // limits; false (logged) when one is passed.
  bool withinLimits(const Entry& entry, uint64_t entryBytes, uint64_t bytes);
  bool extractEntries(const std::string& folder, bool junkPaths, int64_t modeOverride);
  void removeMade(const std::string& destination, bool destinationMade);

  void* archive_ = nullptr;
  std::string archivePath_;
  platform::UniqueFd archiveFd_;  // for the records the zip reader does not hand out
  UnzipProgressInfo progress_;
  UnzipProgressCallback callback_;
  std::string defaultDestination_;
  const char* password_ = nullptr;
  std::unique_ptr<uint8_t[]> centralBuffer_;
  nelvo::Logger* logger_ = nullptr;
  int32_t entryCoding_ = kEntryCodingStandard;
  std::map<std::string, SymbolicLinkInfo> pendingLinks_;
  std::shared_ptr<ExtractionBudget> budget_;
  bool sharedBudget_ = false;
  bool limitExceeded_ = false;
  bool groupWriteAllowed_ = false;  // the destination belongs to a user, not root
  std::vector<std::string> made_;   // relative paths extractAll made, in order
  bool aborted_ = false;            // the progress callback stopped the extraction
  platform::UniqueFd destinationFd_;
  std::string destinationPath_;
};

}  // namespace PackageDownloadManager
}  // namespace talvo
