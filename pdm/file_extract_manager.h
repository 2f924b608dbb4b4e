#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "download/dle_records.h"
#include "nelvoutils/named_lock.h"
#include "nelvoutils/posix_thread.h"
#include "pdm/unzip_handler.h"

namespace talvo {
namespace PackageDownloadManager {

// What the extractor reads of the operation that owns it, and tells it.
class ExtractionOwner {
 public:
  // The archive's size from the manifest.
  virtual int64_t extractionAssetSize() const = 0;
  // The download's segment size (the asset validator's); 0 for the engine's default.
  virtual uint64_t extractionSegmentSize() const = 0;
  virtual std::string extractionFolder() const = 0;
  virtual int32_t extractionEntryCoding() const = 0;
  // The extraction thread is ending: the state is final (completed, failed)
  // or a stop was seen. Called on that thread.
  virtual void extractionEnded() {}

 protected:
  ~ExtractionOwner() = default;
};

// One file entry of the archive waiting to be extracted.
struct LocalFileInfo {
  uint64_t position = 0;
  uint64_t fileNumber = 0;
  int64_t endSegment = 0;
  uint8_t extracted = 0;
  uint8_t queued = 0;
};

// A first-in first-out queue with its own lock; a null element ends it.
class ObjectQueue {
 public:
  void push(LocalFileInfo* item);
  bool pop(LocalFileInfo*& item);
  // As pop, but an empty queue is waited on for at most `wait`; a push ends
  // the wait at once.
  bool pop(LocalFileInfo*& item, std::chrono::nanoseconds wait);

 private:
  NamedLock lock_;
  std::condition_variable_any pushed_;
  std::deque<LocalFileInfo*> items_;
};

// Unpacks a zip archive while it downloads: once the archive's end is on disk
// the entries are listed, and each file entry goes to one of three helper
// threads as soon as every segment under it has arrived. Entries are read
// straight out of the partial download file. Segment indexes are the
// download's (its segment size is the asset validator's). Each file entry is
// bounded by whatever follows it in the file (the next local header in offset
// order, or the central directory), which covers its extra field and any data
// descriptor, so no entry is read from an incomplete segment. The archive is
// opened once, under the partial name or (the download having completed and
// renamed it) the final one, and read through that descriptor, so a rename
// while it is read changes nothing. Every name, folders made while listing
// included, passes the archive checks (archive_paths.h); each helper thread
// has its own UnzipHandler.
// The first open comes as soon as the segments holding its end record are in
// (the last one alone unless it is shorter than that record's reach). The waits
// keep their periods as upper bounds but end when a segment arrives, a stop is
// asked for or an entry is queued, so the extraction follows the download
// without polling delays.
class FileExtractManager final {
 public:
  enum State : int32_t {
    kIdle = 0,
    kStopRequested = 1,
    kRunning = 2,
    kCompleted = 3,
    kFailed = 4,
  };
  static constexpr int32_t kDefaultSegmentSize = 0x200000;

  FileExtractManager();
  ~FileExtractManager();
  FileExtractManager(const FileExtractManager&) = delete;
  FileExtractManager& operator=(const FileExtractManager&) = delete;

  void setOwner(ExtractionOwner* owner) { owner_ = owner; }
  // Stops and joins a running extraction, then forgets everything.
  void reset();
  void setDownloadInput(const std::string& serverPath, const std::string& targetFolder,
                        const std::string& targetFileName);
  bool startOverlappedExtraction() { return start(); }
  virtual bool start();
  // Asks a waiting or running extraction to stop; a finished one keeps its result.
  void stopExtraction();
  // A segment (0-based) of the partial file is complete on disk.
  void segmentDownloaded(int32_t segment);

  int32_t getState() const { return state_.load(); }
  uint64_t getExtractedBytes();
  int32_t getSegmentSize() const { return segmentSize_; }

 private:
  struct Bucket {
    bool queued = false;
    std::vector<LocalFileInfo*> entries;
  };

  static void threadMain(void* self);
  static int32_t addExtractedBytes(UnzipProgressInfo* info);
  void extractionThread();
  void unzipHelperThread(const std::string& archivePath, const std::string& destination,
                         ObjectQueue* queue);
  bool areSegmentsDownloaded(int64_t first, int64_t last);
  // How many segment reports and stop requests there have been: a wait for
  // the next one starts from the count taken before the look it follows.
  uint64_t segmentEvents();
  // Waits until the count moves on from `seen`, or for the nominal period.
  void waitForSegments(uint64_t seen, std::chrono::milliseconds period);
  void wakeWaiters();
  // A helper's failure: the whole extraction fails.
  void fail();
  bool populateFileList(const std::string& destination);
  void clearEntries();
  void stopAndJoin();
  bool setStateUnlessFinal(int32_t state);

  bool fileListDownloaded_ = false;
  bool centralDirectoryMarkerDownloaded_ = false;
  bool fileListPopulated_ = false;
  std::atomic<int32_t> state_{kIdle};
  int32_t segmentSize_ = kDefaultSegmentSize;
  uint64_t extractedBytes_ = 0;
  NamedLock extractedBytesLock_;
  std::set<int32_t> downloadedSegments_;
  NamedLock segmentsLock_;
  // Under segmentsLock_: the extraction thread's waits end on a new segment
  // or a stop rather than at the end of their period.
  std::condition_variable_any segmentArrived_;
  uint64_t segmentEvents_ = 0;
  std::map<int32_t, Bucket> entriesByStartSegment_;
  std::vector<std::unique_ptr<LocalFileInfo>> entries_;
  dle::DLEInputStructure downloadInput_;
  ExtractionOwner* owner_ = nullptr;
  PosixThread thread_;
  bool threadRunning_ = false;
  UnzipHandler reader_;
  // What the archive may make, shared by the reader and the helpers (set before they start).
  std::shared_ptr<ExtractionBudget> budget_;
};

}  // namespace PackageDownloadManager
}  // namespace talvo
