#pragma once

#include <atomic>
#include <cstdint>

#include "download/dle_errors.h"
#include "download/http_communicator.h"
#include "download/job_pool.h"
#include "download/segment_pool.h"

namespace dle {

class DownloadGlobalData;

// Bytes a download job gathers before it hands them to the file writer.
constexpr uint64_t kSerializationSlice = 0x40000;
// How many finished segments may wait for the writer before new segments wait
// in turn: buffers then stay within (threads + 8) segments however slow the
// disk (40 MiB with 12 threads on 2 MiB segments).
constexpr uint64_t kUnwrittenSegmentLimit = 8;

// Fetches one segment (or, in single-stream mode, the whole response as a
// chain of segments) over its own communicator into the segment's buffer and
// hands the bytes to the file writer in slices.
class DownloadJob : public BaseJob {
 public:
  explicit DownloadJob(int32_t jobId) : BaseJob(jobId) {}

  // `offset`: bytes of the segment already in its buffer.
  bool initialize(DownloadGlobalData* session, DownloadSegment* segment, uint64_t offset);

  int32_t run(int32_t threadIndex) override;
  bool forceTerminate() override;
  bool reset() override;
  void wake() override;

  uint64_t offset() const { return offset_; }
  // Read steps taken by all download jobs of the process (tests look at their rate).
  static uint64_t readStepsForTesting() { return readSteps_.load(); }

 private:
  // Waits while the writer lags too far behind; false when the job must end
  // (pause, stop or forced end) instead of starting its segment.
  bool waitForWriter();
  bool downloadAllPendingBytesForOneSegment();
  bool downloadAllPendingBytesForWholeFile();
  bool validateSegment(DownloadSegment* segment);
  bool getNewSegment(uint64_t start, uint64_t index, uint64_t length);
  // Queues `pending_` bytes from `serializedFrom_`; false (logged) when the
  // segment lies before the file part or the job cannot be queued.
  bool queueSlice(bool validate, const char* failure);
  void reportCommunicatorError();
  // The state says the run must end (stop asked or stopped).
  bool stopping() const;

  static inline std::atomic<uint64_t> readSteps_{0};

  std::atomic<bool> terminateFlag_{false};
  int32_t threadIndex_ = 0;
  DownloadGlobalData* session_ = nullptr;
  DownloadSegment* segment_ = nullptr;
  uint64_t offset_ = 0;
  HttpCommunicator communicator_;
  uint64_t pending_ = 0;
  uint64_t serializedFrom_ = 0;
};

// Writes bytes of a segment's buffer into the partial file, records them in
// the meta file and, for a segment's last slice, has the segment checked.
class FileSerializerJob : public BaseJob {
 public:
  explicit FileSerializerJob(int32_t jobId) : BaseJob(jobId) {}

  bool initialize(DownloadGlobalData* session, DownloadSegment* segment, uint64_t fileOffset,
                  uint32_t byteCount, uint32_t offsetInSegment, bool validate);

  int32_t run(int32_t threadIndex) override;
  bool forceTerminate() override { return true; }
  bool reset() override { return true; }

 private:
  // The segment's slot is to count `bytes` once the bytes just written are
  // durable (the session's MetaSlotWriter sees to it).
  void recordInMetaFile(uint64_t bytes);

  bool initialised_ = false;
  DownloadGlobalData* session_ = nullptr;
  DownloadSegment* segment_ = nullptr;
  uint32_t offsetInSegment_ = 0;
  uint32_t byteCount_ = 0;
  uint64_t fileOffset_ = 0;
  bool validate_ = true;
  DLEErrorReport error_;
};

}  // namespace dle
