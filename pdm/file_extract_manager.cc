#include "pdm/file_extract_manager.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "nelvoutils/file_utils.h"
#include "nelvoutils/log_levels.h"
#include "pdm/archive_paths.h"
#include "pdm/pdm_logger.h"
#include "platform/timing.h"

namespace talvo {
namespace PackageDownloadManager {

namespace {

constexpr const char* kComponent = "FileExtractManager";
constexpr int kHelperCount = 3;
// The fixed part of a zip local file header.
constexpr uint64_t kLocalHeaderSize = 30;

void Pause(int milliseconds) {
  platform::Timing::Sleep(std::chrono::milliseconds(milliseconds));
}

// The end-of-central-directory record and the ZIP64 locator before it lie in
// this many last bytes of an archive (the record, its longest comment, the
// locator): once they are on disk the archive opens.
constexpr uint64_t kEndWindow = 22 + 0xffff + 20;

int64_t SegmentOf(uint64_t offset, uint64_t segmentSize) {
  return static_cast<int64_t>(
      std::floor(static_cast<double>(offset) / static_cast<double>(segmentSize)));
}

}  // namespace

void ObjectQueue::push(LocalFileInfo* item) {
  ScopedLock hold(&lock_);
  items_.push_back(item);
  pushed_.notify_one();
}

bool ObjectQueue::pop(LocalFileInfo*& item) {
  return pop(item, std::chrono::nanoseconds(0));
}

bool ObjectQueue::pop(LocalFileInfo*& item, std::chrono::nanoseconds wait) {
  ScopedLock hold(&lock_);
  if (items_.empty() && wait.count() > 0)
    pushed_.wait_for(lock_, wait, [this] { return !items_.empty(); });
  if (items_.empty())
    return false;
  item = items_.front();
  items_.pop_front();
  return true;
}

FileExtractManager::FileExtractManager() {
  reset();
}

FileExtractManager::~FileExtractManager() {
  stopAndJoin();
  clearEntries();
}

void FileExtractManager::stopAndJoin() {
  if (!threadRunning_)
    return;
  setStateUnlessFinal(kStopRequested);
  wakeWaiters();
  thread_.join();
  threadRunning_ = false;
}

void FileExtractManager::clearEntries() {
  {
    ScopedLock hold(&segmentsLock_);
    downloadedSegments_.clear();
  }
  entriesByStartSegment_.clear();
  entries_.clear();
}

void FileExtractManager::reset() {
  stopAndJoin();
  fileListDownloaded_ = false;
  centralDirectoryMarkerDownloaded_ = false;
  fileListPopulated_ = false;
  state_ = kIdle;
  segmentSize_ = kDefaultSegmentSize;
  {
    ScopedLock hold(&extractedBytesLock_);
    extractedBytes_ = 0;
  }
  clearEntries();
}

void FileExtractManager::setDownloadInput(const std::string& serverPath,
                                          const std::string& targetFolder,
                                          const std::string& targetFileName) {
  reset();
  downloadInput_.serverfullpath = serverPath;
  downloadInput_.targetFolder = targetFolder;
  downloadInput_.targetFileName = targetFileName;
}

bool FileExtractManager::start() {
  stopAndJoin();
  if (owner_ == nullptr) {
    state_ = kFailed;
    return false;
  }
  // Entries are bounded by the download's own segments, so both must use the
  // same size.
  uint64_t segmentSize = owner_->extractionSegmentSize();
  if (segmentSize > 0 && segmentSize <= 0x7fffffff)
    segmentSize_ = static_cast<int32_t>(segmentSize);
  threadRunning_ = thread_.create(&FileExtractManager::threadMain, this);
  // Without a thread nothing would ever end the wait for the extraction.
  if (!threadRunning_)
    state_ = kFailed;
  return threadRunning_;
}

bool FileExtractManager::setStateUnlessFinal(int32_t state) {
  int32_t current = state_.load();
  while (current != kCompleted && current != kFailed) {
    if (state_.compare_exchange_weak(current, state))
      return true;
  }
  return false;
}

void FileExtractManager::stopExtraction() {
  setStateUnlessFinal(kStopRequested);
  wakeWaiters();
}

void FileExtractManager::segmentDownloaded(int32_t segment) {
  ScopedLock hold(&segmentsLock_);
  downloadedSegments_.insert(segment);
  ++segmentEvents_;
  segmentArrived_.notify_all();
}

void FileExtractManager::wakeWaiters() {
  ScopedLock hold(&segmentsLock_);
  ++segmentEvents_;
  segmentArrived_.notify_all();
}

void FileExtractManager::fail() {
  state_ = kFailed;
  // The hand-out stops at once rather than at the end of its wait.
  wakeWaiters();
}

uint64_t FileExtractManager::segmentEvents() {
  ScopedLock hold(&segmentsLock_);
  return segmentEvents_;
}

void FileExtractManager::waitForSegments(uint64_t seen, std::chrono::milliseconds period) {
  ScopedLock hold(&segmentsLock_);
  segmentArrived_.wait_for(segmentsLock_, platform::Timing::Real(period),
                           [&] { return segmentEvents_ != seen; });
}

uint64_t FileExtractManager::getExtractedBytes() {
  ScopedLock hold(&extractedBytesLock_);
  return extractedBytes_;
}

int32_t FileExtractManager::addExtractedBytes(UnzipProgressInfo* info) {
  if (info == nullptr || info->userData == nullptr || info->kind != kUnzipBytesWritten)
    return kUnzipGoOn;
  auto* self = static_cast<FileExtractManager*>(info->userData);
  ScopedLock hold(&self->extractedBytesLock_);
  self->extractedBytes_ += info->bytes;
  return kUnzipGoOn;
}

bool FileExtractManager::areSegmentsDownloaded(int64_t first, int64_t last) {
  if (last < first)
    return true;
  for (int64_t index = first; index <= last; ++index) {
    ScopedLock hold(&segmentsLock_);
    if (downloadedSegments_.count(static_cast<int32_t>(index)) == 0)
      return false;
  }
  return true;
}

void FileExtractManager::threadMain(void* self) {
  static_cast<FileExtractManager*>(self)->extractionThread();
}

bool FileExtractManager::populateFileList(const std::string& destination) {
  const uint64_t z = static_cast<uint64_t>(segmentSize_);
  const uint64_t centralOffset = reader_.getCentralDirectoryOffset();
  struct Listed {
    LocalFileInfo* info;
    uint64_t offset;
    uint64_t minimumEnd;
  };
  std::vector<Listed> files;
  std::vector<uint64_t> offsets;
  bool more = reader_.goToFirstFile();
  if (!more) {
    // As the extraction after the download refuses it: no entries, nothing made.
    PdmLog(nelvo::kLogError, kComponent, "The archive lists no entries");
    return false;
  }
  while (more) {
    ZipEntryInfo entry;
    if (!reader_.getCurrentFileInfo(entry))
      return false;
    offsets.push_back(entry.localHeaderOffset);
    if (entry.isDirectory) {
      // Folders are complete once listed: made here, through the same checks
      // as every other entry.
      if (!reader_.extractCurrentFile(destination, false, -1, false))
        return false;
    } else {
      if (!IsSafeEntryName(entry.name)) {
        PdmLog(nelvo::kLogError, kComponent,
               "Refusing the entry %s: its path leaves the destination", entry.name.c_str());
        return false;
      }
      auto info = std::make_unique<LocalFileInfo>();
      if (!reader_.getFilePosition(info->position, info->fileNumber))
        return false;
      files.push_back(
          {info.get(), entry.localHeaderOffset,
           entry.localHeaderOffset + kLocalHeaderSize + entry.name.size() + entry.compressedSize});
      entries_.push_back(std::move(info));
    }
    more = reader_.goToNextFile();
  }
  // An entry's local extra field and data descriptor follow its data, so it
  // is bounded by whatever comes next in the file: the next local header, or
  // the central directory after the last one.
  std::sort(offsets.begin(), offsets.end());
  for (const Listed& file : files) {
    auto next = std::upper_bound(offsets.begin(), offsets.end(), file.offset);
    uint64_t bound = next != offsets.end() ? *next : centralOffset;
    uint64_t end = std::max(file.minimumEnd, bound > file.offset ? bound - 1 : file.offset);
    file.info->endSegment = SegmentOf(end, z);
    entriesByStartSegment_[static_cast<int32_t>(SegmentOf(file.offset, z))].entries.push_back(
        file.info);
  }
  fileListPopulated_ = true;
  return true;
}

void FileExtractManager::extractionThread() {
  PdmLog(nelvo::kLogDebug, "", "Starting the overlapped extraction.");
  int32_t idle = kIdle;
  if (!state_.compare_exchange_strong(idle, kRunning))
    return;
  std::string archivePath = downloadInput_.targetFolder;
  NelvoUtils::FileUtils::AppendPathComponent(archivePath,
                                             downloadInput_.targetFileName + ".kozdownload");
  std::string completedPath = downloadInput_.targetFolder;
  NelvoUtils::FileUtils::AppendPathComponent(completedPath, downloadInput_.targetFileName);
  // The download renames its partial file once it completes, which may be
  // before the archive is first opened here (then it is read under its final
  // name) or while it is read (the descriptor held from the first open keeps
  // it, whatever its name is by then; the reader and the helpers open that).
  platform::UniqueFd held;
  std::string heldPath;
  auto holdArchive = [&] {
    if (!held.valid()) {
      held.reset(open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
      if (!held.valid())
        held.reset(open(completedPath.c_str(), O_RDONLY | O_CLOEXEC));
      if (held.valid())
        heldPath = "/proc/self/fd/" + std::to_string(held.get());
    }
    return held.valid();
  };
  const std::string destination = owner_->extractionFolder();
  reader_.setEntryCoding(owner_->extractionEntryCoding());
  const int64_t size = owner_->extractionAssetSize();
  // The file is still growing: what the archive may make follows from its declared size, one
  // total for the reader and every helper.
  budget_ = std::make_shared<ExtractionBudget>(UnzipHandler::DefaultLimits(),
                                               static_cast<uint64_t>(std::max<int64_t>(size, 0)));
  reader_.setBudget(budget_);
  const int64_t z = segmentSize_;
  const int64_t last = size > 0 ? (size + z - 1) / z - 1 : 0;

  // The segments that hold the archive's end record: the last one alone when
  // it is long enough, as it is for most archives.
  const int64_t endFirst = std::min(
      last,
      SegmentOf(static_cast<uint64_t>(size) - std::min(static_cast<uint64_t>(size), kEndWindow),
                static_cast<uint64_t>(z)));

  auto running = [this] {
    int32_t s = state_.load();
    return s != kStopRequested && s != kCompleted && s != kFailed;
  };
  // Each wait below lasts its period at most and ends early when a segment
  // arrives or a stop is asked for: what the next look depends on.
  uint64_t seen = segmentEvents();
  auto waitFor = [&](int milliseconds) {
    waitForSegments(seen, std::chrono::milliseconds(milliseconds));
    seen = segmentEvents();
  };
  while (running()) {
    if (!areSegmentsDownloaded(endFirst, last)) {
      waitFor(100);
      continue;
    }
    if (!centralDirectoryMarkerDownloaded_ && holdArchive()) {
      if (!reader_.openZip(heldPath)) {
        // Every byte an end record may lie in is on disk: no later segment
        // can make it readable, so waiting would be for ever.
        PdmLog(nelvo::kLogError, kComponent,
               "The end record of %s cannot be read or places its central directory outside "
               "the archive",
               archivePath.c_str());
        state_ = kFailed;
        break;
      }
      PdmLog(nelvo::kLogDebug, "", "zip central directory marker is downloaded.");
      centralDirectoryMarkerDownloaded_ = true;
    }
    if (centralDirectoryMarkerDownloaded_ && !fileListDownloaded_ &&
        areSegmentsDownloaded(SegmentOf(reader_.getCentralDirectoryOffset(), z), last)) {
      PdmLog(nelvo::kLogDebug, "", "zip central directory and filelist are downloaded ");
      fileListDownloaded_ = true;
    }
    if (!fileListDownloaded_) {
      waitFor(10);
      continue;
    }
    if (!fileListPopulated_) {
      if (!populateFileList(destination)) {
        PdmLog(nelvo::kLogError, kComponent, "Failed to list the entries of %s",
               archivePath.c_str());
        state_ = kFailed;
        break;
      }
      PdmLog(nelvo::kLogDebug, "", "zip file list is populated");
    }

    ObjectQueue queues[kHelperCount];
    std::vector<std::thread> helpers;
    for (int i = 0; i < kHelperCount; ++i)
      helpers.emplace_back(&FileExtractManager::unzipHelperThread, this, heldPath, destination,
                           &queues[i]);
    // A walk hands out every entry whose segments are all in; the hand-out
    // ends with the walk that leaves none waiting.
    auto handingOut = [this] {
      int32_t s = state_.load();
      return s != kFailed && s != kStopRequested;
    };
    bool waiting = true;
    while (waiting && handingOut()) {
      waiting = false;
      for (auto& [startSegment, bucket] : entriesByStartSegment_) {
        if (bucket.queued)
          continue;
        bucket.queued = true;
        for (LocalFileInfo* entry : bucket.entries) {
          if (entry->queued)
            continue;
          if (areSegmentsDownloaded(startSegment, entry->endSegment)) {
            queues[entry->fileNumber % kHelperCount].push(entry);
            entry->queued = 1;
          } else {
            bucket.queued = false;
            waiting = true;
          }
        }
      }
      if (waiting && handingOut())
        waitFor(10);
    }
    PdmLog(nelvo::kLogDebug, "", "All are added and waiting for helper threads to complete");
    for (int i = 0; i < kHelperCount; ++i) {
      queues[i].push(nullptr);
      helpers[i].join();
    }
    PdmLog(nelvo::kLogDebug, "", "All helper threads have completed");
    int32_t runningState = kRunning;
    state_.compare_exchange_strong(runningState, kCompleted);
    break;
  }
  // A refused package leaves nothing half made: the helpers have removed the
  // entries they wrote, the folders made while listing go now.
  if (state_.load() == kFailed)
    reader_.discardExtracted(destination);
  reader_.closeZip();
  owner_->extractionEnded();
}

void FileExtractManager::unzipHelperThread(const std::string& archivePath,
                                           const std::string& destination, ObjectQueue* queue) {
  PdmLog(nelvo::kLogDebug, "", "Starting helper thread function for unzipping %s at %s",
         archivePath.c_str(), destination.c_str());
  UnzipHandler handler;
  handler.setLogger(PDMLogger::getInstance().getLogger());
  handler.setEntryCoding(owner_->extractionEntryCoding());
  handler.setBudget(budget_);
  if (!handler.openZip(archivePath)) {
    fail();
    PdmLog(nelvo::kLogError, kComponent, "failed to open zip file %s in seperate thread",
           archivePath.c_str());
    return;
  }
  handler.setProgressCallback(&FileExtractManager::addExtractedBytes, this);
  auto extract = [&](LocalFileInfo* entry) {
    entry->extracted = handler.goToFilePosition(entry->position, entry->fileNumber) &&
                       handler.extractCurrentFile(destination, false, -1, true);
    return entry->extracted != 0;
  };
  while (state_.load() != kStopRequested && state_.load() != kFailed) {
    LocalFileInfo* entry = nullptr;
    if (!queue->pop(entry, platform::Timing::Real(std::chrono::milliseconds(10))))
      continue;
    // A stop or a failure that came while this helper waited ends it before
    // it takes the entry.
    if (entry == nullptr || state_.load() == kStopRequested || state_.load() == kFailed)
      break;
    if (extract(entry))
      continue;
    Pause(100);
    PdmLog(nelvo::kLogWarn, kComponent,
           "Error in extracting file position %lu numfile %lu with end segment %lu (retrying)",
           static_cast<unsigned long>(entry->position),
           static_cast<unsigned long>(entry->fileNumber),
           static_cast<unsigned long>(entry->endSegment));
    if (extract(entry))
      continue;
    PdmLog(nelvo::kLogError, kComponent,
           "Error in extracting file position %lu numfile %lu with end segment %lu",
           static_cast<unsigned long>(entry->position),
           static_cast<unsigned long>(entry->fileNumber),
           static_cast<unsigned long>(entry->endSegment));
    fail();
    break;
  }
  // A link that cannot be made is a missing part of the package.
  if (state_.load() != kFailed && !handler.createSymbolicLinks())
    fail();
  if (state_.load() == kFailed)
    handler.discardExtracted(destination);
  handler.closeZip();
  PdmLog(nelvo::kLogDebug, "", "Ending helper thread function for unzipping");
}

}  // namespace PackageDownloadManager
}  // namespace talvo
