/*
 * Extracts zip archives into a folder through minizip, which reads the archive through the
 * pread-based stream functions defined here. openZip sets up the reader, a second descriptor for
 * direct directory reads and, unless one is shared, the inflation budget. extractAll walks the
 * entries through extractCurrentFile, which writes files and folders but only queues links; those
 * are made last. File data passes through copyStandard or decodeLzma2 into a temporary file, then
 * is renamed into place or unpacked as AppleDouble metadata. made_ records what was created so a
 * failed run can be undone, while aborted_ marks a stop by the callback, which keeps it.
 */
#include "pdm/unzip_handler.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"
#include "nelvoutils/string_utils.h"
#include "pdm/archive_paths.h"
#include "pdm/lzma2_entry_decoder.h"
#include "pdm/zip_directory.h"
#include "platform/apple_double.h"
#include "platform/machine_names.h"
#include "platform/safe_path.h"
#include "platform/timing.h"
#include "platform/unique_fd.h"

namespace talvo {
namespace PackageDownloadManager {
namespace {

using platform::UniqueFd;

// Tries for making a folder or opening an output file. The loops pause between tries but not after
// the last, so 20 tries mean at most 19 pauses of kAttemptPause.
constexpr int kAttempts = 20;
constexpr platform::Timing::Nominal kAttemptPause{100};
constexpr size_t kReadBufferSize = 0x10000;
constexpr size_t kLzma2Slack = 0x10000;
// readLink stops collecting once the target is longer than this and then refuses it, so a link
// entry with a huge body is not read to its end.
constexpr size_t kMaxLinkTarget = 4096;
// The file type sits in the top four bits of the 16-bit Unix mode: 0120777, a link, is 0xA1FF and
// masks to 0xA000, while 0100644, a regular file, is 0x81A4 and masks to 0x8000.
constexpr uint64_t kModeTypeMask = 0xF000;
constexpr uint64_t kModeLink = 0xA000;
const std::string kAppleDoubleFolder = "__MACOSX/";

// Process-wide cap on the size an LZMA2 entry may declare, 1 GiB at the start. decodeLzma2 holds
// the whole decoded entry in memory, so this bounds a single allocation.
std::atomic<uint64_t> g_maxLzma2EntrySize{uint64_t{1} << 30};

// Guards g_defaultLimits, a struct of several fields, so a reader gets one consistent set and not
// a mix of old and new values.
std::mutex g_limitsLock;
ExtractionLimits g_defaultLimits;

// a * b, or the largest value when that does not fit.
uint64_t SaturatingProduct(uint64_t a, uint64_t b) {
  // A wrapped product would turn a huge allowance into a tiny one: 2^40 * 2^30 does not fit 64
  // bits, so the result saturates and the std::min in the budget then picks the fixed cap.
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? ~uint64_t{0} : product;
}

unzFile Archive(void* handle) {
  return static_cast<unzFile>(handle);
}

// The zip reader's own file functions go through stdio, which made each of its 16 KiB reads a
// seek and two reads. These read where it asks: a large read in one call, and the small ones of
// its headers from one block, kept as stdio keeps its buffer (until a large read or a read
// outside it), so an archive still being written is seen no later than before.
constexpr size_t kArchiveBlock = 4096;

// State of one open archive behind minizip's opaque stream pointer. position is the logical read
// place, moved by reads and seeks; the descriptor's own offset is not used. The block holds the
// file's bytes from blockStart up to blockStart + blockLength, and a blockLength of 0 means it
// holds nothing.
struct ArchiveStream {
  UniqueFd fd;
  uint64_t position = 0;
  // Set by ReadAt on a read error and not cleared again, so ArchiveStreamError still reports it
  // when minizip asks later.
  bool failed = false;
  uint64_t blockStart = 0;
  size_t blockLength = 0;
  char block[kArchiveBlock];
};

ArchiveStream* Stream(voidpf stream) {
  return static_cast<ArchiveStream*>(stream);
}

// Refuses modes other than plain reading. The ignored first argument is minizip's opaque pointer;
// the state lives in the returned stream instead. Returning null, also when the allocation fails,
// makes unzOpen2_64 fail.
voidpf OpenArchiveStream(voidpf, const void* name, int mode) {
  if (name == nullptr || (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ)
    return nullptr;
  UniqueFd fd(open(static_cast<const char*>(name), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return nullptr;
  auto* stream = new (std::nothrow) ArchiveStream;
  if (stream != nullptr)
    stream->fd = std::move(fd);
  return stream;
}

// pread until `size` bytes, the end of the file or an error (remembered for the error function).
size_t ReadAt(ArchiveStream& stream, char* buffer, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    // pread may deliver less than asked, so the loop continues behind what it already has. A call
    // interrupted by a signal is repeated and does not count as an error.
    ssize_t got =
        pread(stream.fd.get(), buffer + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      stream.failed = true;
    if (got <= 0)
      break;
    done += static_cast<size_t>(got);
  }
  return done;
}

uLong ReadArchiveStream(voidpf, voidpf opened, void* buffer, uLong size) {
  ArchiveStream& stream = *Stream(opened);
  char* out = static_cast<char*>(buffer);
  // A large read goes straight into the caller's buffer. The held block is dropped as well, so the
  // next small read fetches its bytes from the file again.
  if (size >= kArchiveBlock) {
    stream.blockLength = 0;
    size_t got = ReadAt(stream, out, size, stream.position);
    stream.position += got;
    return static_cast<uLong>(got);
  }
  uLong done = 0;
  while (done < size) {
    // The position lies outside the held block, so the aligned block around it is loaded. For
    // example, 4000 bytes wanted at position 5000 load the block at 4096, copy 3192 bytes from
    // offset 904, then load the block at 8192 and copy the remaining 808.
    if (stream.position < stream.blockStart ||
        stream.position >= stream.blockStart + stream.blockLength) {
      stream.blockStart = stream.position - stream.position % kArchiveBlock;
      stream.blockLength = ReadAt(stream, stream.block, kArchiveBlock, stream.blockStart);
      // Still outside after loading means the file ended or the read failed. Leaving here returns
      // a short count and keeps the subtraction of offset from blockLength below from wrapping.
      if (stream.position >= stream.blockStart + stream.blockLength)
        break;
    }
    size_t offset = static_cast<size_t>(stream.position - stream.blockStart);
    size_t part = std::min<size_t>(size - done, stream.blockLength - offset);
    std::memcpy(out + done, stream.block + offset, part);
    done += static_cast<uLong>(part);
    stream.position += part;
  }
  return done;
}

// Fills the write slot of the function table. Streams are opened for reading alone, so it reports
// that nothing was written.
uLong WriteArchiveStream(voidpf, voidpf, const void*, uLong) {
  return 0;
}

ZPOS64_T TellArchiveStream(voidpf, voidpf opened) {
  return Stream(opened)->position;
}

// As fseeko: the offset is signed, and a target before the start is refused.
long SeekArchiveStream(voidpf, voidpf opened, ZPOS64_T offset, int origin) {
  ArchiveStream& stream = *Stream(opened);
  int64_t base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
    base = static_cast<int64_t>(stream.position);
  } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
    // The size is asked for at every seek from the end, so a file that has grown since it was
    // opened gives its current end.
    struct stat facts {};
    if (fstat(stream.fd.get(), &facts) != 0)
      return -1;
    base = facts.st_size;
  } else if (origin != ZLIB_FILEFUNC_SEEK_SET) {
    return -1;
  }
  // minizip passes the offset unsigned, and the cast gives a negative one its sign back. From the
  // end of a 1000-byte file, -22 lands on 978 and -1001 is refused. A target past the end is
  // accepted; a read there returns 0 bytes. The held block can stay, since small reads check it
  // against position.
  int64_t target = 0;
  if (__builtin_add_overflow(base, static_cast<int64_t>(offset), &target) || target < 0)
    return -1;
  stream.position = static_cast<uint64_t>(target);
  return 0;
}

int CloseArchiveStream(voidpf, voidpf opened) {
  delete Stream(opened);
  return 0;
}

int ArchiveStreamError(voidpf, voidpf opened) {
  return Stream(opened)->failed ? 1 : 0;
}

unzFile OpenArchive(const std::string& path) {
  // minizip copies this table into its own state, so a local is enough. Value initialisation
  // leaves the opaque pointer null.
  zlib_filefunc64_def functions{};
  functions.zopen64_file = OpenArchiveStream;
  functions.zread_file = ReadArchiveStream;
  functions.zwrite_file = WriteArchiveStream;
  functions.ztell64_file = TellArchiveStream;
  functions.zseek64_file = SeekArchiveStream;
  functions.zclose_file = CloseArchiveStream;
  functions.zerror_file = ArchiveStreamError;
  return unzOpen2_64(path.c_str(), &functions);
}

bool WriteAll(int fd, const uint8_t* data, size_t length) {
  // write may take part of the data, so the loop advances by what was taken. A result of 0 counts
  // as failure, because repeating it might not end; a length of 0 succeeds without a call.
  while (length > 0) {
    ssize_t wrote = write(fd, data, length);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0)
      return false;
    data += wrote;
    length -= static_cast<size_t>(wrote);
  }
  return true;
}

// The declared size of an LZMA2 entry: decimal digits up to the first NUL or
// the end of the field, nothing else.
bool ParseDeclaredSize(const std::string& field, uint64_t& size) {
  std::string text = field.substr(0, field.find('\0'));
  // Nineteen digits are at most 9,999,999,999,999,999,999, which is below 2^64, so the
  // multiplication below cannot overflow. A field of "1048576" followed by NULs gives 1048576,
  // while "12a" or an empty field is refused.
  if (text.empty() || text.size() > 19)
    return false;
  size = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      size = 0;
      return false;
    }
    size = size * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

std::string ErrorText() {
  return StringUtils::GetErrorString(-1);
}

}  // namespace

// One entry on its way to disk.
struct UnzipHandler::Entry {
  ZipEntryInfo info;
  std::string relative;    // its path inside the destination
  std::string outputPath;  // destination + "/" + relative, for messages and callbacks
  // Kept with the entry because a link is made later, when the handler may already be working on
  // another destination.
  std::string destination;
  // Unix mode to apply, taken from the archive or from the caller's override.
  uint64_t mode = 0;
  bool appleDouble = false;
  std::string appleDoubleTarget;  // relative path of the file it describes
};

// The default callback answers 0, so progress can call callback_ without a null check. The central
// buffer may be null after a failed allocation: extractCurrentFile refuses to use it then, and
// decodeLzma2 falls back to a buffer of its own.
UnzipHandler::UnzipHandler()
    : callback_([](UnzipProgressInfo*) -> int32_t { return 0; }),
      centralBuffer_(new (std::nothrow) uint8_t[kCentralBufferSize]) {}

// The result of openZip is not passed on. A failed open shows in the later calls, which return
// false while archive_ is null.
UnzipHandler::UnzipHandler(const std::string& archivePath) : UnzipHandler() {
  openZip(archivePath);
}

UnzipHandler::~UnzipHandler() {
  closeZip();
}

// The total is archiveBytes * maxRatio, raised to at least ratioAllowance and cut to
// maxTotalBytes. With a ratio of 100, an allowance of 1 MB and a cap of 1 GB, a 1 KB archive may
// make 1 MB and a 50 MB archive 1 GB, not 5 GB. An archiveBytes of 0 stands for an unknown size
// and leaves the cap alone to decide.
ExtractionBudget::ExtractionBudget(const ExtractionLimits& limits, uint64_t archiveBytes)
    : limits_(limits),
      totalLimit_(archiveBytes == 0
                      ? limits.maxTotalBytes
                      : std::min(limits.maxTotalBytes,
                                 std::max(limits.ratioAllowance,
                                          SaturatingProduct(archiveBytes, limits.maxRatio)))) {}

// Applies the ratio rule to one entry by its compressed size. The allowance keeps small entries
// that compress very well from being refused for their ratio.
uint64_t ExtractionBudget::entryLimit(uint64_t compressedBytes) const {
  return std::min(
      limits_.maxEntryBytes,
      std::max(limits_.ratioAllowance, SaturatingProduct(compressedBytes, limits_.maxRatio)));
}

// Claims bytes from the total without a lock, so handlers on several threads can share one budget.
// A successful claim keeps taken_ at or below totalLimit_, which is why the subtraction cannot
// wrap. When another thread gets in between, compare_exchange_weak reloads before and the check
// runs again. A refused claim changes nothing.
bool ExtractionBudget::take(uint64_t bytes) {
  uint64_t before = taken_.load();
  do {
    if (bytes > totalLimit_ - before)
      return false;
  } while (!taken_.compare_exchange_weak(before, before + bytes));
  return true;
}

// Takes effect for archives opened afterwards: openZip reads the defaults when it makes its own
// budget.
void UnzipHandler::SetDefaultLimits(const ExtractionLimits& limits) {
  std::lock_guard lock(g_limitsLock);
  g_defaultLimits = limits;
}

ExtractionLimits UnzipHandler::DefaultLimits() {
  std::lock_guard lock(g_limitsLock);
  return g_defaultLimits;
}

// A budget set here survives openZip, so several archives can draw on one total. Null hands the
// matter back to openZip, which makes a new budget per archive. Until that call there is none, so
// call this before opening.
void UnzipHandler::setBudget(std::shared_ptr<ExtractionBudget> budget) {
  budget_ = std::move(budget);
  sharedBudget_ = budget_ != nullptr;
}

// Asks whether an entry that already made entryBytes may make bytes more, and charges them to the
// archive's total if so. The entry's limit is tested first, so an entry refused by it costs the
// total nothing. The test subtracts rather than adds to avoid overflow: with a limit of 1000 and
// 900 made, 100 more pass and 101 do not.
bool UnzipHandler::withinLimits(const Entry& entry, uint64_t entryBytes, uint64_t bytes) {
  const uint64_t entryLimit = budget_->entryLimit(entry.info.compressedSize);
  if (entryBytes > entryLimit || bytes > entryLimit - entryBytes) {
    log(nelvo::kLogError,
        "Refusing the entry %s: it inflates past %llu bytes, the most an entry of %llu "
        "compressed bytes may make",
        entry.info.name.c_str(), static_cast<unsigned long long>(entryLimit),
        static_cast<unsigned long long>(entry.info.compressedSize));
    limitExceeded_ = true;
    return false;
  }
  if (!budget_->take(bytes)) {
    log(nelvo::kLogError,
        "Refusing the archive %s at the entry %s: its entries inflate past %llu bytes, the most "
        "the archive may make",
        archivePath_.c_str(), entry.info.name.c_str(),
        static_cast<unsigned long long>(budget_->totalLimit()));
    limitExceeded_ = true;
    return false;
  }
  return true;
}

void UnzipHandler::SetMaxLzma2EntrySize(uint64_t bytes) {
  g_maxLzma2EntrySize.store(bytes);
}

uint64_t UnzipHandler::MaxLzma2EntrySize() {
  return g_maxLzma2EntrySize.load();
}

void UnzipHandler::log(int level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  nelvo::UtilityLogV(logger_, level, "UnzipHandler", format, args);
  va_end(args);
}

// Fills the one progress_ struct the handler reuses and calls back synchronously. The two strings
// are borrowed from the caller and cleared afterwards, so a callback that needs them later must
// copy them. userData is left as setProgressCallback put it.
int32_t UnzipHandler::progress(int32_t kind, uint64_t bytes, const char* entryName,
                               const char* path, bool isDirectory) {
  progress_.kind = kind;
  progress_.bytes = bytes;
  progress_.entryName = entryName;
  progress_.destinationPath = path;
  progress_.isDirectory = isDirectory ? 1 : 0;
  int32_t answer = callback_(&progress_);
  progress_.entryName = nullptr;
  progress_.destinationPath = nullptr;
  return answer;
}

// Closes a previously open archive first and resets the state of the last extraction, including
// the cached destination. A failed open leaves the handler closed.
bool UnzipHandler::openZip(const std::string& archivePath) {
  closeZip();
  archive_ = OpenArchive(archivePath);
  if (archive_ == nullptr)
    return false;
  archivePath_ = archivePath;
  // A second descriptor, apart from minizip's stream, for reading directory records directly and
  // for the archive's size. Opening goes on without it: the size then counts as unknown, local
  // header offsets stay unset and getCentralDirectoryOffset returns 0.
  archiveFd_.reset(open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  limitExceeded_ = false;
  made_.clear();
  destinationFd_.reset();
  if (!sharedBudget_) {
    struct stat facts {};
    const uint64_t size = archiveFd_.valid() && fstat(archiveFd_.get(), &facts) == 0
                              ? static_cast<uint64_t>(facts.st_size)
                              : 0;
    budget_ = std::make_shared<ExtractionBudget>(DefaultLimits(), size);
  }
  // The default destination is the archive's path without its extension: "/data/pkg.zip" gives
  // "/data/pkg".
  size_t dot = archivePath.rfind('.');
  defaultDestination_ = dot == std::string::npos ? archivePath : archivePath.substr(0, dot);
  return true;
}

// Returns false when nothing was open. made_ is kept, so discardExtracted still works after the
// archive is closed and until the next one is opened.
bool UnzipHandler::closeZip() {
  if (archive_ == nullptr)
    return false;
  unzCloseCurrentFile(Archive(archive_));
  bool closed = unzClose(Archive(archive_)) == UNZ_OK;
  archive_ = nullptr;
  archivePath_.clear();
  archiveFd_.reset();
  return closed;
}

// A null callback keeps the one already set, but userData is replaced either way.
void UnzipHandler::setProgressCallback(UnzipProgressCallback callback, void* userData) {
  if (callback != nullptr)
    callback_ = callback;
  progress_.userData = userData;
}

// Makes the missing parents first by recursion, then the folder itself. lstat does not follow
// links, so an existing link at the path counts as something other than a folder and gives false.
bool UnzipHandler::createDirectory(const std::string& path) {
  if (path.empty())
    return false;
  struct stat facts {};
  if (lstat(path.c_str(), &facts) == 0)
    return S_ISDIR(facts.st_mode);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return true;
  if (!createDirectory(path.substr(0, slash)))
    return false;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (mkdir(path.c_str(), 0775) == 0)
      return true;
    // Another process or thread may have made the folder since the lstat above; that is as good as
    // making it here.
    if (errno == EEXIST && lstat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode))
      return true;
    // Leaving before the log call and the pause keeps errno as the last try left it, for the
    // warning below.
    if (attempt == kAttempts)
      break;
    log(nelvo::kLogTrace, "Failed to create directory: %s with code %s", path.c_str(),
        ErrorText().c_str());
    platform::Timing::Sleep(kAttemptPause);
  }
  log(nelvo::kLogWarn, "Failed to create directory after %d retry attempts: %s with code %s",
      kAttempts, path.c_str(), ErrorText().c_str());
  return false;
}

bool UnzipHandler::CreateFilePath(const std::string& filePath) {
  size_t slash = filePath.rfind('/');
  if (slash == std::string::npos)
    return false;
  return createDirectory(filePath.substr(0, slash));
}

void UnzipHandler::setFileMode(const std::string& path, uint64_t mode) {
  // A mode of 0 means none was recorded, and all ones is what -1 becomes as an unsigned value. A
  // link's mode is skipped since it says nothing about a file's permissions.
  if (mode == 0 || mode == ~uint64_t{0} || (mode & kModeTypeMask) == kModeLink)
    return;
  struct stat facts {};
  if (lstat(path.c_str(), &facts) != 0 || S_ISLNK(facts.st_mode))
    return;
  fchmodat(AT_FDCWD, path.c_str(), SafePermissionBits(mode, groupWriteAllowed_),
           AT_SYMLINK_NOFOLLOW);
}

bool UnzipHandler::extractZip(const std::string& archivePath, const std::string& destination,
                              bool junkPaths, int64_t modeOverride) {
  if (!openZip(archivePath))
    return false;
  // defaultDestination_ is set by openZip, so it can be chosen only after the open succeeded.
  bool extracted =
      extractAll(destination.empty() ? defaultDestination_ : destination, junkPaths, modeOverride);
  closeZip();
  return extracted;
}

bool UnzipHandler::extractAll(const std::string& destination, bool junkPaths,
                              int64_t modeOverride) {
  if (archive_ == nullptr)
    return false;
  const std::string& folder = destination.empty() ? defaultDestination_ : destination;
  struct stat facts {};
  // Must be found out before createDirectory: it decides whether a failure removes the whole
  // folder or just the items recorded in made_.
  const bool folderMade = lstat(folder.c_str(), &facts) != 0;
  if (!createDirectory(folder)) {
    log(nelvo::kLogError, "Folder creation failed: %s", folder.c_str());
    return false;
  }
  made_.clear();
  aborted_ = false;
  if (extractEntries(folder, junkPaths, modeOverride))
    return true;
  // A refused archive (a name or link leaving the destination, damaged data,
  // a size it does not keep to, a limit passed) leaves nothing half made. An
  // extraction the caller's callback stopped keeps what it made.
  if (!aborted_)
    removeMade(folder, folderMade);
  return false;
}

bool UnzipHandler::extractEntries(const std::string& folder, bool junkPaths, int64_t modeOverride) {
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(Archive(archive_), &global) != UNZ_OK || global.number_entry == 0) {
    log(nelvo::kLogError, "Failed to get file count.");
    return false;
  }
  // Refused before anything is made when the directory says so (a count it
  // understates is caught entry by entry).
  if (global.number_entry > budget_->maxEntries()) {
    log(nelvo::kLogError,
        "Refusing the archive %s: it has %llu entries, more than the %llu an "
        "archive may have",
        archivePath_.c_str(), static_cast<unsigned long long>(global.number_entry),
        static_cast<unsigned long long>(budget_->maxEntries()));
    limitExceeded_ = true;
    return false;
  }
  if (unzGoToFirstFile(Archive(archive_)) != UNZ_OK) {
    log(nelvo::kLogError, "Failed to go to First File.");
    return false;
  }
  // Drops links left over from entries extracted singly before, which would otherwise be made as
  // part of this run.
  pendingLinks_.clear();
  int moved = UNZ_OK;
  while (moved == UNZ_OK) {
    if (!extractCurrentFile(folder, junkPaths, modeOverride, false))
      return false;
    moved = unzGoToNextFile(Archive(archive_));
  }
  // Only the end of the list ends the walk cleanly: a directory that cannot be
  // read on must not pass for a complete extraction.
  if (moved != UNZ_END_OF_LIST_OF_FILE) {
    log(nelvo::kLogError, "Failed to go to the next entry (error %d).", moved);
    return false;
  }
  // Links are made after all files and folders are written, so no entry of this walk can be
  // written through a link the same archive brought.
  bool allMade = true;
  for (const auto& [path, link] : pendingLinks_) {
    // A link's own mode is not applied: Linux links have none of their own.
    if (!makeLink(path, link)) {
      allMade = false;
      break;
    }
    if (progress(kUnzipEntryDone, 0, link.entryName.c_str(), path.c_str(), false) ==
        kUnzipAbortEntry)
      break;
  }
  pendingLinks_.clear();
  return allMade;
}

void UnzipHandler::removeMade(const std::string& destination, bool destinationMade) {
  std::error_code ignored;
  if (destinationMade) {
    // Everything below a folder this extraction made is its own (links are
    // removed, never followed).
    std::filesystem::remove_all(destination, ignored);
    return;
  }
  // The folder was there before, so only recorded items go, each removed relative to this
  // descriptor.
  UniqueFd root(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid())
    return;
  // Latest first, so a folder is reached after what the archive put in it;
  // folders on the way go too once empty. Nothing is removed through a link.
  for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
    std::string relative = *made;
    // Folder entries are recorded with their trailing slash. "docs/img/" becomes "docs/img", so
    // the search for the parent below finds "docs" and not the item itself.
    while (!relative.empty() && relative.back() == '/')
      relative.pop_back();
    if (relative.empty())
      continue;
    platform::RemoveBeneath(root.get(), relative);
    // For "a/b/c.txt" this tries "a/b" and then "a". The test for slash > 0 ends the loop before
    // slash - 1 could wrap.
    for (size_t slash = relative.rfind('/'); slash != std::string::npos && slash > 0;
         slash = relative.rfind('/', slash - 1))
      platform::RemoveBeneath(root.get(), relative.substr(0, slash));  // only once empty
  }
  made_.clear();
}

// Lets a caller undo an extraction that succeeded. Passing false limits the removal to recorded
// items, even if the extraction made the folder itself.
void UnzipHandler::discardExtracted(const std::string& destination) {
  removeMade(destination, false);
}

// For callers that walk the entries themselves: extractCurrentFile merely queues links, so this
// has to follow the last entry. Unlike extractEntries it tries the remaining links after one
// fails.
bool UnzipHandler::createSymbolicLinks() {
  bool allMade = true;
  for (const auto& [path, link] : pendingLinks_)
    allMade &= makeLink(path, link);
  return allMade;
}

bool UnzipHandler::makeLink(const std::string& path, const SymbolicLinkInfo& link) {
  // The destination is opened anew from the link's own record, because the cached destinationFd_
  // may belong to another folder by now. The link is recorded for removal only once it exists.
  UniqueFd root(open(link.destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.valid() && CreateLinkBeneath(root.get(), link.relativePath, link.target)) {
    made_.push_back(link.relativePath);
    return true;
  }
  log(nelvo::kLogError, "Failed to create the link %s: %s", path.c_str(), ErrorText().c_str());
  return false;
}

// Steps to the first or next entry and goes on until the extension matches. The extension is given
// without its dot and compared without regard to case: "txt" finds "docs/README.TXT". An empty
// extension matches whatever entry comes next. False covers both the end of the list and an error.
bool UnzipHandler::moveTo(bool first, const std::string& extension) {
  if (archive_ == nullptr)
    return false;
  int result = first ? unzGoToFirstFile(Archive(archive_)) : unzGoToNextFile(Archive(archive_));
  while (result == UNZ_OK) {
    if (extension.empty())
      return true;
    ZipEntryInfo info;
    if (!getCurrentFileInfo(info))
      return false;
    size_t dot = info.name.rfind('.');
    if (dot != std::string::npos &&
        StringUtils::ToLower(info.name.substr(dot + 1)) == StringUtils::ToLower(extension))
      return true;
    result = unzGoToNextFile(Archive(archive_));
  }
  return false;
}

bool UnzipHandler::goToFirstFile(const std::string& extension) {
  return moveTo(true, extension);
}

bool UnzipHandler::goToNextFile(const std::string& extension) {
  return moveTo(false, extension);
}

bool UnzipHandler::getCurrentFileInfo(ZipEntryInfo& info) {
  if (archive_ == nullptr)
    return false;
  unz_file_info64 raw{};
  // Asks for the sizes first and for the strings in a second call, once buffers of the right
  // length exist. The extra byte in each leaves room for the terminator minizip adds.
  if (unzGetCurrentFileInfo64(Archive(archive_), &raw, nullptr, 0, nullptr, 0, nullptr, 0) !=
      UNZ_OK)
    return false;
  std::vector<char> name(raw.size_filename + 1, '\0');
  std::vector<char> comment(raw.size_file_comment + 1, '\0');
  if (unzGetCurrentFileInfo64(Archive(archive_), &raw, name.data(), name.size(), nullptr, 0,
                              comment.data(), comment.size()) != UNZ_OK)
    return false;
  // Filled apart from the caller's object and moved over at the end, so a failure leaves info as
  // it was.
  ZipEntryInfo filled;
  filled.name = NormalizeEntryName(std::string(name.data(), raw.size_filename));
  filled.comment.assign(comment.data(), raw.size_file_comment);
  filled.versionMadeBy = raw.version;
  filled.versionNeeded = raw.version_needed;
  filled.flag = raw.flag;
  filled.compressionMethod = raw.compression_method;
  filled.dosDate = raw.dosDate;
  filled.crc = raw.crc;
  filled.compressedSize = raw.compressed_size;
  filled.uncompressedSize = raw.uncompressed_size;
  filled.internalAttributes = raw.internal_fa;
  // Archives made on Unix keep the mode in the upper 16 bits of the external attributes:
  // 0x81A40000 gives 0x81A4, which is 0100644.
  filled.unixMode = raw.external_fa >> 16;
  filled.isDirectory = !filled.name.empty() && filled.name.back() == '/';
  uint64_t local = 0;
  if (archiveFd_.valid() &&
      ReadLocalHeaderOffset(archiveFd_.get(), unzGetOffset64(Archive(archive_)), local))
    filled.localHeaderOffset = local;
  info = std::move(filled);
  return true;
}

// The two values belong together and to this archive; goToFilePosition needs both to return to the
// same entry without walking the list.
bool UnzipHandler::getFilePosition(uint64_t& position, uint64_t& fileNumber) {
  if (archive_ == nullptr)
    return false;
  unz64_file_pos where{};
  if (unzGetFilePos64(Archive(archive_), &where) != UNZ_OK)
    return false;
  position = where.pos_in_zip_directory;
  fileNumber = where.num_of_file;
  return true;
}

bool UnzipHandler::goToFilePosition(uint64_t position, uint64_t fileNumber) {
  if (archive_ == nullptr)
    return false;
  unz64_file_pos where{position, fileNumber};
  return unzGoToFilePos64(Archive(archive_), &where) == UNZ_OK;
}

uint64_t UnzipHandler::getCentralDirectoryOffset() {
  uint64_t offset = 0;
  if (archive_ == nullptr || !archiveFd_.valid() ||
      !ReadCentralDirectoryOffset(archiveFd_.get(), offset))
    return 0;
  return offset;
}

// Returns a descriptor the handler keeps owning, so callers must not close it. It lasts until
// another destination is asked for or another archive is opened. -1 means failure.
int UnzipHandler::openDestination(const std::string& destination) {
  if (destinationFd_.valid() && destinationPath_ == destination)
    return destinationFd_.get();
  destinationFd_.reset();
  if (!makeDestination(destination))
    return -1;
  // Once per destination, and beneath its parent's descriptor without following
  // a link at it: every entry then goes into the folder that was opened.
  std::string parent = destination;
  // Splits the path into a parent to open and a name beneath it: "/data/out/" gives "/data" and
  // "out", "/out" gives "/" and "out", and a bare "out" gives "." and "out".
  while (parent.size() > 1 && parent.back() == '/')
    parent.pop_back();
  const size_t slash = parent.rfind('/');
  const std::string name = slash == std::string::npos ? parent : parent.substr(slash + 1);
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  UniqueFd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parentFd.valid())
    destinationFd_ = platform::OpenFolderBeneath(parentFd.get(), name, false);
  if (!destinationFd_.valid()) {
    log(nelvo::kLogError, "Failed to create destinationFolder '%s'.  %s", destination.c_str(),
        ErrorText().c_str());
    return -1;
  }
  destinationPath_ = destination;
  struct stat facts {};
  // Group write permission is allowed only in a destination not owned by root. If the owner cannot
  // be read, it is not allowed.
  groupWriteAllowed_ = fstat(destinationFd_.get(), &facts) == 0 && facts.st_uid != 0;
  return destinationFd_.get();
}

bool UnzipHandler::makeDestination(const std::string& destination) {
  if (createDirectory(destination))
    return true;
  log(nelvo::kLogError, "Failed to create destinationFolder '%s'.  %s", destination.c_str(),
      ErrorText().c_str());
  return false;
}

// Extracts the entry the reader stands on and leaves the reader there. True also covers entries
// that were skipped and links that were merely queued, so a walk can go on.
bool UnzipHandler::extractCurrentFile(const std::string& destination, bool junkPaths,
                                      int64_t modeOverride, bool useCentralBuffer) {
  if (archive_ == nullptr)
    return false;
  if (useCentralBuffer && !centralBuffer_) {
    log(nelvo::kLogError, "Central buffer has not been allocated.");
    return false;
  }
  Entry entry;
  if (!getCurrentFileInfo(entry.info)) {
    log(nelvo::kLogError, "Failed to read the current entry of %s", archivePath_.c_str());
    return false;
  }
  const std::string& name = entry.info.name;
  // Checked before anything is made for the entry: an archive must not reach
  // outside its destination.
  if (!IsSafeEntryName(name)) {
    log(nelvo::kLogError, "Refusing the entry %s: its path leaves the destination", name.c_str());
    return false;
  }
  // Counts each entry as it arrives, including those the callback later skips, so the limit holds
  // even when the directory states too small a count.
  if (!budget_->takeEntry()) {
    log(nelvo::kLogError,
        "Refusing the archive %s at the entry %s: it has more than %llu entries, the most an "
        "archive may have",
        archivePath_.c_str(), name.c_str(), static_cast<unsigned long long>(budget_->maxEntries()));
    limitExceeded_ = true;
    return false;
  }
  entry.relative = name;
  // "docs/a.txt" becomes "a.txt". A folder entry such as "docs/" becomes empty, and the folder
  // branch below then makes nothing for it.
  if (junkPaths && name.find('/') != std::string::npos)
    entry.relative = name.substr(name.rfind('/') + 1);
  entry.destination = destination.empty() ? defaultDestination_ : destination;
  const int root = openDestination(entry.destination);
  if (root < 0)
    return false;
  entry.outputPath = entry.destination;
  if (entry.outputPath.back() != '/')
    entry.outputPath += "/";
  entry.outputPath += entry.relative;
  entry.mode = modeOverride == -1 ? entry.info.unixMode : static_cast<uint64_t>(modeOverride);

  // Looks at the mode in the archive and not at entry.mode, so a mode override cannot turn a link
  // into a regular file holding its target.
  if ((entry.info.unixMode & kModeTypeMask) == kModeLink)
    return readLink(entry, root);

  // Finds the file a metadata entry describes: "__MACOSX/docs/._a.txt" splits into "docs" and
  // "._a.txt" and gives "docs/a.txt". The length test refuses a bare "._", which names nothing.
  // These entries go to writeFileEntry without a kUnzipEntryStarting call.
  if (name.rfind(kAppleDoubleFolder, 0) == 0 && !entry.info.isDirectory) {
    std::string rest = name.substr(kAppleDoubleFolder.size());
    size_t slash = rest.rfind('/');
    std::string folder = slash == std::string::npos ? "" : rest.substr(0, slash);
    std::string base = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (base.size() < 3 || base.compare(0, 2, "._") != 0) {
      // Metadata of the archiving tool that describes no file: nothing to make.
      log(nelvo::kLogTrace, "Skipping %s", name.c_str());
      return true;
    }
    entry.appleDouble = true;
    entry.appleDoubleTarget = (folder.empty() ? "" : folder + "/") + base.substr(2);
    return writeFileEntry(entry, root, useCentralBuffer);
  }

  bool isDirectory = entry.info.isDirectory != 0;
  if (isDirectory) {
    UniqueFd folder;
    if (!entry.relative.empty()) {
      // Tested before the call that creates, since afterwards a new folder looks like an old one.
      // Only a new folder is recorded, so cleaning up does not start from one that was already
      // there.
      const bool existed = platform::OpenFolderBeneath(root, entry.relative, false).valid();
      folder = platform::OpenFolderBeneath(root, entry.relative, true);
      if (!folder.valid()) {
        log(nelvo::kLogError, "Failed to CreateFilePath: %s. %s", entry.outputPath.c_str(),
            ErrorText().c_str());
        return false;
      }
      if (!existed)
        made_.push_back(entry.relative);
      if (entry.mode != 0 && entry.mode != ~uint64_t{0})
        fchmod(folder.get(), SafePermissionBits(entry.mode, groupWriteAllowed_));
    }
  } else {
    // The parent folder is opened before the callback hears of the file, so kUnzipEntryStarting is
    // reported only when that folder could be had.
    std::string fileName;
    if (!platform::OpenParentBeneath(root, entry.relative, fileName).valid()) {
      log(nelvo::kLogError, "Failed to CreateFilePath: %s. %s", entry.outputPath.c_str(),
          ErrorText().c_str());
      return false;
    }
  }
  // A folder is finished at this point and gets its one report here. A file is announced now, and
  // writeFileEntry reports its end.
  int32_t answer = progress(isDirectory ? kUnzipEntryDone : kUnzipEntryStarting, 0, name.c_str(),
                            entry.outputPath.c_str(), isDirectory);
  if (answer == kUnzipAbortEntry) {
    aborted_ = true;
    return false;
  }
  if (answer == kUnzipSkipEntry || isDirectory)
    return true;
  return writeFileEntry(entry, root, useCentralBuffer);
}

bool UnzipHandler::readLink(Entry& entry, int rootFd) {
  // The target of a link is stored as the entry's data, so it is read like a file's content. The
  // link itself is not made here but queued in pendingLinks_.
  if (unzOpenCurrentFilePassword(Archive(archive_), password_) != UNZ_OK) {
    log(nelvo::kLogError, "Failed to unzOpenCurrentFilePassword: %s", entry.outputPath.c_str());
    return false;
  }
  std::string target;
  char chunk[0xFFFF];
  int got = 0;
  // The size is tested after each chunk, so the loop may overshoot kMaxLinkTarget by up to one
  // chunk; the check below refuses such a target.
  while ((got = unzReadCurrentFile(Archive(archive_), chunk, sizeof chunk)) > 0 &&
         target.size() <= kMaxLinkTarget)
    target.append(chunk, static_cast<size_t>(got));
  int closed = unzCloseCurrentFile(Archive(archive_));
  if (got < 0 || closed != UNZ_OK || target.size() > kMaxLinkTarget) {
    log(nelvo::kLogError, "Failed to read the link %s", entry.outputPath.c_str());
    return false;
  }
  // The target is judged before the link's folders are made.
  if (!IsSafeLinkTarget(entry.relative, target)) {
    log(nelvo::kLogError, "Refusing the link %s: its target %s leaves the destination",
        entry.outputPath.c_str(), target.c_str());
    return false;
  }
  std::string linkName;
  if (!platform::OpenParentBeneath(rootFd, entry.relative, linkName).valid()) {
    log(nelvo::kLogError, "Failed to CreateFilePath: %s", entry.outputPath.c_str());
    return false;
  }
  // Keyed by the output path, so a later link entry for the same path replaces the earlier one.
  pendingLinks_[entry.outputPath] =
      SymbolicLinkInfo{target, entry.info.name, entry.mode, entry.destination, entry.relative};
  return true;
}

// Writes one entry's data to a temporary file and puts it to use only if everything succeeded. An
// ordinary file gets a part file beside its final name; AppleDouble data goes to a file in /tmp
// and from there onto the file it describes.
bool UnzipHandler::writeFileEntry(Entry& entry, int rootFd, bool useCentralBuffer) {
  UniqueFd file;
  UniqueFd target;
  std::string tempPath;
  UniqueFd parent;
  std::string fileName;
  std::string partName;
  if (entry.appleDouble) {
    // The described file may not exist yet, as its own entry can come later in the archive. It is
    // then created and recorded for removal.
    const bool existed = platform::OpenItemBeneath(rootFd, entry.appleDoubleTarget, false).valid();
    target = platform::OpenItemBeneath(rootFd, entry.appleDoubleTarget, true);
    if (target.valid() && !existed)
      made_.push_back(entry.appleDoubleTarget);
    if (!target.valid()) {
      log(nelvo::kLogError, "Failed to open %s for its metadata: %s",
          entry.appleDoubleTarget.c_str(), ErrorText().c_str());
      return false;
    }
    std::string temp = platform::MachineWideName("/tmp/tlvzip.temp.XXXXXX");
    // mkstemp writes the chosen name into its argument, so it needs a writable, terminated copy.
    std::vector<char> templ(temp.begin(), temp.end());
    templ.push_back('\0');
    file.reset(mkstemp(templ.data()));
    if (!file.valid()) {
      log(nelvo::kLogError, "Failed to create temp file: %s", ErrorText().c_str());
      return false;
    }
    // The data goes through the descriptor mkstemp made, never a reopened path.
    tempPath = templ.data();
    // From here on messages and the final callback name the temporary file for AppleDouble
    // entries.
    entry.outputPath = tempPath;
  } else {
    // Written under a name of its own beside the final one and renamed over it
    // only once every check passed: the final name never shows part of an
    // entry, nor one that fails.
    parent = platform::OpenParentBeneath(rootFd, entry.relative, fileName);
    static std::atomic<unsigned> counter{0};
    // The process id separates processes and the counter separates threads and entries: "a.txt"
    // may become ".a.txt.part-812-3". A name over 180 bytes is left out so that the result stays
    // below the usual limit of 255 bytes.
    partName = "." + (fileName.size() > 180 ? std::string() : fileName) + ".part-" +
               std::to_string(getpid()) + "-" + std::to_string(counter++);
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      struct stat there {};
      if (!parent.valid()) {
        // errno says why the folder could not be had
      } else if (fstatat(parent.get(), fileName.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(there.st_mode)) {
        errno = EISDIR;  // nothing may replace a folder; it may yet go away
      } else {
        file = platform::CreateNewFile(parent.get(), partName);
        if (file.valid())
          break;
      }
      if (attempt == kAttempts) {
        log(nelvo::kLogWarn, "Cannot open file '%s' after all retries for writing: %s",
            entry.outputPath.c_str(), ErrorText().c_str());
        return false;
      }
      log(nelvo::kLogTrace, "Failed to open file : %s with code %s", entry.outputPath.c_str(),
          ErrorText().c_str());
      platform::Timing::Sleep(kAttemptPause);
    }
  }
  // Removes the temporary file on every return from here on. It is declared after parent, so it
  // runs before that descriptor, which it merely borrows, is closed.
  struct TempRemover {
    std::string path;
    int folder;
    std::string name;
    ~TempRemover() {
      if (!path.empty())
        unlink(path.c_str());
      if (folder >= 0 && !name.empty())
        platform::RemoveBeneath(folder, name);
    }
  } remover{tempPath, parent.get(), partName};

  if (unzOpenCurrentFilePassword(Archive(archive_), password_) != UNZ_OK) {
    log(nelvo::kLogError, "Failed to unzOpenCurrentFilePassword: %s", entry.outputPath.c_str());
    return false;
  }
  using Outcome = DataOutcome;
  Outcome outcome = Outcome::kWritten;
  if (entryCoding_ == kEntryCodingStandard || entryCoding_ == kEntryCodingStandardDefault) {
    outcome =
        copyStandard(entry, file.get(), useCentralBuffer) ? Outcome::kWritten : Outcome::kFailed;
  } else if (entryCoding_ == kEntryCodingLzma2) {
    outcome = decodeLzma2(entry, file.get());
  }
  // minizip reports a checksum mismatch when the entry is closed, so data already written can
  // still turn out bad. The entry is closed after failures too, before the reader moves on.
  int closed = unzCloseCurrentFile(Archive(archive_));
  if (outcome == Outcome::kWritten && closed == UNZ_CRCERROR) {
    log(nelvo::kLogError, "The data of %s does not match its checksum", entry.info.name.c_str());
    outcome = Outcome::kFailed;
  }
  // Nothing was decoded in this case, so the function returns without the final callback; a
  // failure while the data was being copied or decoded still gets it.
  if (outcome == Outcome::kSetUpFailed)
    return false;
  bool written = outcome == Outcome::kWritten;
  // A mode of 0 means the archive recorded none: the file keeps the mode it was
  // made with, as folders and links do.
  if (written && !entry.appleDouble && entry.mode != 0)
    fchmod(file.get(), SafePermissionBits(entry.mode, groupWriteAllowed_));
  if (written && entry.appleDouble)
    written = unpackAppleDouble(entry, file.get(), target.get());
  // The descriptor is closed after the mode was set through it and before the rename, so the file
  // appears under its final name complete and with its permissions.
  file.reset();
  if (written && !entry.appleDouble) {
    // A link or file at the final name is replaced, never written through.
    if (renameat(parent.get(), partName.c_str(), parent.get(), fileName.c_str()) == 0) {
      // The part file now has its final name, so the remover has nothing left to do.
      remover.name.clear();
      made_.push_back(entry.relative);
    } else {
      log(nelvo::kLogError, "Failed to move %s into place: %s", entry.outputPath.c_str(),
          ErrorText().c_str());
      written = false;
    }
  }
  // Reported for failures during the data as well as for success; the answer is not used.
  progress(kUnzipEntryDone, 0, entry.info.name.c_str(), entry.outputPath.c_str(), false);
  return written;
}

// Copies the entry as minizip inflates it, charging each piece to the limits before it is written.
// The central buffer is used only on request; otherwise the call allocates its own.
bool UnzipHandler::copyStandard(Entry& entry, int fd, bool useCentralBuffer) {
  std::vector<uint8_t> local;
  uint8_t* buffer = centralBuffer_.get();
  size_t size = kCentralBufferSize;
  if (!useCentralBuffer) {
    local.resize(kReadBufferSize);
    buffer = local.data();
    size = local.size();
  }
  uint64_t written = 0;
  while (true) {
    int got = unzReadCurrentFile(Archive(archive_), buffer, static_cast<unsigned>(size));
    if (got < 0) {
      log(nelvo::kLogError, "Failed to read %s (error %d)", entry.info.name.c_str(), got);
      return false;
    }
    if (got == 0) {
      // The reader checks the checksum only once the declared size is read, so
      // a stream that ends early (or runs on) is caught by its length.
      if (written == entry.info.uncompressedSize)
        return true;
      log(nelvo::kLogError, "The data of %s is %llu bytes, not the %llu bytes it declares",
          entry.info.name.c_str(), static_cast<unsigned long long>(written),
          static_cast<unsigned long long>(entry.info.uncompressedSize));
      return false;
    }
    if (!withinLimits(entry, written, static_cast<uint64_t>(got)))
      return false;
    written += static_cast<uint64_t>(got);
    if (!WriteAll(fd, buffer, static_cast<size_t>(got))) {
      log(nelvo::kLogError, "Failed to write %s: %s", entry.outputPath.c_str(),
          ErrorText().c_str());
      return false;
    }
    // Here any answer other than 0 stops the extraction, and aborted_ keeps extractAll from
    // removing what was made. The byte count is that of this piece, not a running total.
    if (progress(kUnzipBytesWritten, static_cast<uint64_t>(got), nullptr, nullptr, false) != 0) {
      aborted_ = true;
      return false;
    }
  }
}

// Decodes an entry whose data is an LZMA2 stream and whose decoded size stands as text in the
// local extra field. The output is collected in memory and written only after the stream ended
// properly and its length matched. kSetUpFailed covers failures up to the start of decoding,
// kFailed those after it.
UnzipHandler::DataOutcome UnzipHandler::decodeLzma2(Entry& entry, int fd) {
  const char* name = entry.info.name.c_str();
  // With a null buffer the call returns the length of the field, which the second call must then
  // deliver in full.
  int fieldSize = unzGetLocalExtrafield(Archive(archive_), nullptr, 0);
  if (fieldSize < 1) {
    log(nelvo::kLogError, "Failed to get extra local size for file %s", name);
    return DataOutcome::kSetUpFailed;
  }
  std::string field(static_cast<size_t>(fieldSize), '\0');
  if (unzGetLocalExtrafield(Archive(archive_), field.data(), static_cast<unsigned>(fieldSize)) !=
      fieldSize) {
    log(nelvo::kLogError, "Failed to get extra local size for file %s", name);
    return DataOutcome::kSetUpFailed;
  }
  // The size comes from the archive: it is checked before anything is
  // allocated for it, and a size that cannot be held fails like an allocation.
  uint64_t declared = 0;
  bool sizeUsable = ParseDeclaredSize(field, declared) && declared <= MaxLzma2EntrySize();
  // withinLimits is called for its message and for setting limitExceeded_. As declared is already
  // past the entry's limit, it refuses before charging the archive's total.
  if (sizeUsable && declared > budget_->entryLimit(entry.info.compressedSize)) {
    // Refused before the buffer is had: what it would decode to passes the entry's limit.
    withinLimits(entry, 0, declared);
    return DataOutcome::kSetUpFailed;
  }
  std::unique_ptr<uint8_t[]> output;
  // The slack lets the decoder go somewhat past the declared size, so that an overlong stream
  // shows up in the comparison below: 1,000,000 declared bytes get a buffer of 1,065,536.
  size_t outputSize = sizeUsable ? static_cast<size_t>(declared) + kLzma2Slack : 0;
  if (sizeUsable)
    output.reset(new (std::nothrow) uint8_t[outputSize]);
  if (!output) {
    log(nelvo::kLogError, "Failed to allocate buffer for file %s of size %lu", name,
        static_cast<unsigned long>(declared));
    return DataOutcome::kSetUpFailed;
  }
  std::vector<uint8_t> local;
  // The central buffer is used whenever it exists, whatever the caller asked for. The reads below
  // request kReadBufferSize bytes from either buffer, so kCentralBufferSize must not be smaller.
  uint8_t* buffer = centralBuffer_.get();
  if (buffer == nullptr) {
    local.resize(kReadBufferSize);
    buffer = local.data();
  }
  Lzma2EntryDecoder decoder;
  // The entry's first byte configures the decoder and is not part of the stream given to
  // decodeChunk.
  if (unzReadCurrentFile(Archive(archive_), buffer, 1) != 1 ||
      !decoder.initDecoder(buffer[0], output.get(), outputSize)) {
    log(nelvo::kLogError, "Failed to start decoding file %s", name);
    return DataOutcome::kSetUpFailed;
  }
  bool failed = false;
  while (!failed) {
    int got = unzReadCurrentFile(Archive(archive_), buffer, kReadBufferSize);
    if (got == 0)
      break;
    // The callback is told how many bytes this chunk decoded to, not how many compressed bytes
    // were read.
    size_t before = decoder.decodedCount();
    failed = got < 0 || !decoder.decodeChunk(buffer, static_cast<size_t>(got));
    if (!failed &&
        progress(kUnzipBytesWritten, decoder.decodedCount() - before, nullptr, nullptr, false) != 0)
      failed = aborted_ = true;
  }
  // A stream that stops before its end mark is cut short, not complete.
  if (failed || !decoder.finished()) {
    log(nelvo::kLogError, "some error for file %s", name);
    return DataOutcome::kFailed;
  }
  if (decoder.decodedCount() != declared) {
    log(nelvo::kLogError, "The data of %s decodes to %llu bytes, not the %llu bytes it declares",
        name, static_cast<unsigned long long>(decoder.decodedCount()),
        static_cast<unsigned long long>(declared));
    return DataOutcome::kFailed;
  }
  // Charged once for the whole entry and before the write, so an entry that would pass the
  // archive's total leaves no data on disk.
  if (!withinLimits(entry, 0, decoder.decodedCount()))
    return DataOutcome::kFailed;
  if (!WriteAll(fd, output.get(), decoder.decodedCount())) {
    log(nelvo::kLogError, "Failed to write %s: %s", entry.outputPath.c_str(), ErrorText().c_str());
    return DataOutcome::kFailed;
  }
  return DataOutcome::kWritten;
}

bool UnzipHandler::unpackAppleDouble(Entry& entry, int dataFd, int targetFd) {
  std::string error;
  switch (platform::UnpackAppleDouble(dataFd, targetFd, error)) {
    case platform::AppleDoubleResult::kApplied:
      return true;
    // A file system without extended attributes is no reason to fail the archive: the metadata is
    // dropped with a warning and the entry counts as written.
    case platform::AppleDoubleResult::kUnsupported:
      log(nelvo::kLogWarn, "Extended attributes of %s dropped: its file system keeps none",
          entry.appleDoubleTarget.c_str());
      return true;
    case platform::AppleDoubleResult::kFailed:
      break;
  }
  log(nelvo::kLogError, "Failed to unpack %s onto %s: %s", entry.info.name.c_str(),
      entry.appleDoubleTarget.c_str(), error.c_str());
  return false;
}

}  // namespace PackageDownloadManager
}  // namespace talvo
