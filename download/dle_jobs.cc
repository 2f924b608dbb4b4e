/*
 * Moves a file's bytes from the network to the disk with two kinds of job that meet in the
 * session. A download job reads into a segment's buffer and queues serializer jobs for what has
 * arrived; a serializer job writes its bytes, records the progress and, on the slice marked for
 * validation, has the client check the segment. A segment that passes is freed, one that fails is
 * queued for download again. Once the marked slice is queued the segment belongs to the writer, so
 * the download code must not touch it after that.
 */
#include "download/dle_jobs.h"

#include <algorithm>
#include <atomic>

#include "download/download_global_data.h"
#include "download/engine_log.h"
#include "platform/timing.h"

namespace dle {
namespace {

using namespace std::chrono_literals;
using platform::Timing;

// Looked at only when a read step returns, and a step may wait 10 s, so a silent stream can last
// nearly 70 s before it is given up.
constexpr int64_t kSingleStreamSilenceSeconds = 60;
// The longest a read step waits for what it asks (a cancel ends it at once).
constexpr Timing::Nominal kReadStepWait = 10s;
// The span over which a single stream's least rate is measured.
constexpr int64_t kRateSpanMs = 60 * 1000;
constexpr const char* kBeforeStartAddress =
    "segment's (start Download Address) is greater than file part download preference's (start "
    "Download Address that mean data will be written at wrong location.";

// Whole seconds, rounded down, so a difference can be almost a second off: from 10.9 s to 70.0 s
// counts as 60.
int64_t NowSeconds() {
  return Timing::NowMs() / 1000;
}

DLEErrorReport SegmentInvalid(uint64_t index) {
  DLEErrorReport report;
  report.errorClass = ERROR_SEGMENT_VALIDATION_FAILURE;
  report.extendedCode = kSegmentInvalidCode;
  report.segmentIndex = index;
  return report;
}

// The single stream's failures, each reported to the session.
void ReportSilentStream(DownloadGlobalData& session) {
  logError("Inside downloadAllPendingBytesForWholeFile. Single stream call timed-out.");
  session.addError({.errorClass = http_timeout_error,
                    .extendedCode = kJobTimeoutCode,
                    .message = "Either the server is not responding or the network bandwidth is "
                               "too low. Try after some time."});
}

void ReportStreamTooLarge(DownloadGlobalData& session, uint64_t most) {
  logError("The single stream passed the %llu bytes its file may have: the download fails.",
           static_cast<unsigned long long>(most));
  session.addError({.errorClass = kClassFatalHttp,
                    .extendedCode = kAnswerTooLargeCode,
                    .message = "The server sent more than the " + std::to_string(most) +
                               " bytes this file may have."});
}

void ReportStreamTooSlow(DownloadGlobalData& session, uint64_t spanBytes, uint64_t leastPerSpan) {
  logError(
      "The single stream brought %llu bytes in a minute, fewer than the %llu its file "
      "needs: the download stops.",
      static_cast<unsigned long long>(spanBytes), static_cast<unsigned long long>(leastPerSpan));
  session.addError({.errorClass = kClassHungConnection,
                    .extendedCode = kJobTimeoutCode,
                    .message = "The server sends this file too slowly (" +
                               std::to_string(spanBytes) +
                               " bytes in a minute). Try after some time."});
}

}  // namespace

// ---- DownloadJob ----

bool DownloadJob::initialize(DownloadGlobalData* session, DownloadSegment* segment,
                             uint64_t offset) {
  if (!session || !segment) {
    logError("DownloadJob::initialize : invalid parameters");
    return false;
  }
  session_ = session;
  segment_ = segment;
  offset_ = offset;
  // Bytes before the offset count as already handed to the writer: with an offset of 0x40000
  // nothing is pending and the next slice starts at 0x40000.
  pending_ = 0;
  serializedFrom_ = offset;
  terminateFlag_ = false;
  return true;
}

bool DownloadJob::forceTerminate() {
  const int32_t seen = state();
  // A job that has ended has no request to cancel; a finished one is only marked stopped.
  if (seen == STOPPED_STATE || seen == FINISHED_STATE) {
    setState(STOPPED_STATE);
    return true;
  }
  logTrace("forcing to terminate the download job (%d)", jobId());
  // Set before the cancel: the read that the cancel breaks off comes back as a failure, and this
  // flag keeps the read loops from reporting it as an error.
  terminateFlag_ = true;
  communicator_.cancel();
  setState(STOP_REQUESTED_STATE);
  // A job asleep in waitForWriter is not reading, so the cancel alone would not reach it; this
  // makes it look at the flag and state again.
  if (session_)
    session_->wakeWriterWaiters();
  return true;
}

bool DownloadJob::reset() {
  offset_ = 0;
  serializedFrom_ = 0;
  pending_ = 0;
  if (segment_)
    segment_->clearProgress();
  terminateFlag_ = false;
  return true;
}

bool DownloadJob::stopping() const {
  const int32_t seen = state();
  return seen == STOP_REQUESTED_STATE || seen == STOPPED_STATE;
}

void DownloadJob::reportCommunicatorError() {
  session_->addError(communicator_.lastError());
}

// Finishes a segment whose bytes are all in the buffer, or else downloads, and then turns the
// state left behind by a pause, stop or failure into the answer for the worker.
int32_t DownloadJob::run(int32_t threadIndex) {
  // A pause or stop asked between the worker's hand-over and this call holds.
  startRunning();
  terminateFlag_ = false;
  threadIndex_ = threadIndex;
  if (!communicator_.init(&session_->httpSession(), &session_->preferences()))
    reportCommunicatorError();
  // The worker's connection, kept from its last segment, carries this one's request.
  communicator_.setConnectionPool(session_->connectionsOf(threadIndex));

  // The end address is inclusive, and 0 means that it is not known. With start 0 and end 99, an
  // offset of 100 is complete, while at 99 one byte is still to come.
  if (segment_->end != 0 && segment_->start + offset_ > segment_->end) {
    logTrace("segment (%d)is already downloaded. marking it complete",
             static_cast<int>(segment_->index));
    setState(STOPPED_STATE);
    // Its bytes are committed only once the client's check has passed them.
    if (!validateSegment(segment_)) {
      offset_ = 0;
      communicator_.cancel();
      return kJobFailed;
    }
    if (segment_->start >= session_->startAddress()) {
      // The whole segment is queued from its byte 0, whatever slices were queued before, and
      // marked for the check that lets the writer free it. A segment at address 5000 in a file
      // part that starts at 4000 goes to file offset 1000.
      if (session_->createAndAddSerializationJob(segment_, jobId(), 0, segment_->length,
                                                 segment_->start - session_->startAddress(), true))
        return kJobDone;
      logError("failed to create a serialization job");
    } else {
      logTrace("%s", kBeforeStartAddress);
      logTrace("failed to create a serialization job");
    }
    // The bytes could not be handed on, so the progress is dropped and another run of this job
    // starts at the segment's first byte.
    offset_ = 0;
    segment_->clearProgress();
    communicator_.cancel();
    return kJobFailed;
  }

  const bool wholeFile = segment_->end == 0 || session_->preferences().isSingleStreamFileDownload;
  bool completed = false;
  // A single stream does not wait here, as it waits after each full chunk instead. If the wait
  // ends on a pause or stop, completed stays false and the state decides below.
  if (wholeFile || waitForWriter()) {
    session_->markJobStarted(threadIndex);
    completed =
        wholeFile ? downloadAllPendingBytesForWholeFile() : downloadAllPendingBytesForOneSegment();
    session_->markJobEnded(threadIndex);
  }

  if (completed) {
    setState(FINISHED_STATE);
    return kJobDone;
  }
  // Read once, so that the pause and stop tests judge the same value even if another thread
  // changes the state in between.
  const int32_t seen = state();
  if (seen == PAUSE_REQUESTED_STATE) {
    logTrace("the download job (%d) is PAUSED", jobId());
    // A paused run ends as stopped, and only the return code tells the two apart. offset_ is left
    // alone, so it still says how much of the segment has arrived.
    setState(STOPPED_STATE);
    communicator_.cancel();
    return kJobPaused;
  }
  if (seen == STOP_REQUESTED_STATE) {
    setState(STOPPED_STATE);
    logInfo("the download job (%d) is cancelled", jobId());
    communicator_.cancel();
    return kJobCancelled;
  }
  setState(STOPPED_STATE);
  const DLEErrorReport error = communicator_.lastError();
  if (error.extendedCode == kNameNotResolvedCode || error.extendedCode == kCannotConnectCode)
    logTrace("the download job (%d) failed to execute. The job state is STOPPED_STATE ", jobId());
  else
    logError("the download job (%d) failed to execute. The job state is STOPPED_STATE ", jobId());
  // A fatal class ends in ERROR_STATE, and a server's request to back off in PAUSED_STATE with the
  // answer for a pause. Other failures keep the STOPPED_STATE set above and answer as failed.
  if (RetryAccounting::isFatalHttpClass(error.errorClass)) {
    setState(ERROR_STATE);
    logError("the download job (%d) failed to execute. The job state is ERROR_STATE ", jobId());
  } else if (error.errorClass == http_backoff_error) {
    setState(PAUSED_STATE);
    logError("the download job (%d) failed to execute. The job state is PAUSED_STATE ", jobId());
    communicator_.cancel();
    return kJobPaused;
  }
  communicator_.cancel();
  return kJobFailed;
}

// Reads pending_ and serializedFrom_ but does not move them; the caller does so after success.
// `failure` is a format string that takes the job's id as its one %d.
bool DownloadJob::queueSlice(bool validate, const char* failure) {
  const uint64_t startAddress = session_->startAddress();
  // The addresses are unsigned, so for a segment before the file part the subtraction below would
  // wrap to a huge file offset.
  if (segment_->start < startAddress) {
    logError("%s", kBeforeStartAddress);
    logError(failure, jobId());
    return false;
  }
  // For a segment at 0x400000 in a part starting at 0x200000, the slice from 0x40000 goes to file
  // offset 0x240000.
  if (!session_->createAndAddSerializationJob(segment_, jobId(), serializedFrom_, pending_,
                                              serializedFrom_ + segment_->start - startAddress,
                                              validate)) {
    logError(failure, jobId());
    return false;
  }
  return true;
}

bool DownloadJob::waitForWriter() {
  // A disk slower than the network would otherwise have finished segments pile
  // up in memory without bound; the writer drains them whatever the jobs do.
  const uint64_t limit = kUnwrittenSegmentLimit * session_->preferences().segmentSize;
  // The limit is in bytes: with 2 MiB segments it is 16 MiB. The condition lets a pause, stop or
  // forced end cut the wait short.
  session_->waitForUnwrittenAtMost(
      limit, [this] { return state() != RUNNING_STATE || terminateFlag_.load(); });
  // The wait ends either because the writer caught up or because the job must end, so the state is
  // looked at again to tell which.
  return state() == RUNNING_STATE && !terminateFlag_;
}

// Reaches both places where a job can sleep, the socket read and the wait for the writer. It
// changes no state itself, so the new state has to be set first for the job to act on it.
void DownloadJob::wake() {
  communicator_.interruptRead();
  if (session_)
    session_->wakeWriterWaiters();
}

bool DownloadJob::downloadAllPendingBytesForOneSegment() {
  // Only the part not yet in the buffer is requested: with start 2097152 and offset 262144 the
  // range begins at 2359296.
  if (!communicator_.initHttpDownload(segment_->start + offset_, segment_->end,
                                      session_->remoteSize())) {
    if (!terminateFlag_)
      reportCommunicatorError();
    logTrace("downloadAllPendingBytesForOneSegment: failed to init the http downloader for job(%d)",
             jobId());
    return false;
  }
  if (!segment_->allocateBuffer(segment_->length))
    return false;
  if (stopping())
    return false;

  DLESessionPreferences& preferences = session_->preferences();
  uint64_t remaining = segment_->length - offset_;
  bool completed = false;
  bool error = false;
  // Depends on the order of the state values, since a state below RUNNING_STATE ends the loop.
  while (state() >= RUNNING_STATE && !completed && !error) {
    // Asked again at each step, so a change of mode takes effect with the next read, even in the
    // middle of a segment.
    const bool accelerated = preferences.marrowduneInForce();
    // Outside accelerated mode a step takes at most what completes the current
    // slice: bytes a job holds that the writer was not handed stay below one
    // slice at every moment, all that a kill can cost it beyond the writer's
    // backlog. The step sleeps until the socket holds all it asks (or the
    // segment's rest), so a fast link costs one wake-up a slice and a slow one
    // no more, and the next segment's request leaves as soon as the rest is in.
    const uint64_t room =
        pending_ < kSerializationSlice ? kSerializationSlice - pending_ : kSerializationSlice;
    // With 0x30000 bytes pending the step asks for 0x10000. Accelerated steps can leave a full
    // slice or more pending; the subtraction would then wrap, so a whole slice is asked for
    // instead.
    const uint64_t ask = accelerated ? remaining : std::min(remaining, room);
    uint64_t n = 0;
    const int result = communicator_.downloadRemainingData(
        reinterpret_cast<char*>(segment_->buffer.get() + offset_), ask, n, kReadStepWait);
    ++readSteps_;
    // Bytes count as received even when the step failed, but offset_ moves only on the good
    // results below, so a run that goes on from offset_ requests them again.
    if (n > 0) {
      session_->markDataReceived(threadIndex_);
      session_->bytesReceived() += n;
    }
    if (result == HTTP_READ_FAILED) {
      // When the job was told to end or pause, the failed read is the result of that request and
      // not an error to report.
      if (!terminateFlag_ && state() != PAUSE_REQUESTED_STATE) {
        logTrace("error in downloading by job (%d)", jobId());
        reportCommunicatorError();
      }
      break;
    }
    if (result == HTTP_MORE_DATA_AVAILABLE && n > 0) {
      offset_ += n;
      pending_ += n;
      remaining -= n;
      if (!accelerated && pending_ >= kSerializationSlice) {
        if (!queueSlice(false,
                        "failed to create a partial serialization job for download job(%d)")) {
          error = true;
          break;
        }
        session_->addSerializedBytes(threadIndex_, pending_);
        // Moved only after the slice is queued, because queueSlice takes its range from these two
        // fields.
        serializedFrom_ += pending_;
        pending_ = 0;
      }
    } else if (result == HTTP_READ_COMPLETE) {
      offset_ += n;
      pending_ += n;
      // The check needs the complete buffer, so it runs only now, when earlier slices may already
      // be in the file. If it fails, the last slice is not queued and the segment is never marked
      // as finished.
      if (!validateSegment(segment_)) {
        error = true;
        break;
      }
      // The segment goes out as one slice from byte 0. That also covers a switch of mode half-way:
      // slices queued before it are simply written again with the same bytes.
      if (accelerated) {
        serializedFrom_ = 0;
        pending_ = segment_->length;
      }
      const uint64_t handed = pending_;
      // The writer may free the segment as soon as the last slice is queued.
      if (!queueSlice(true,
                      "failed to create the last chunk serialization job for download job(%d)")) {
        error = true;
        break;
      }
      completed = true;
      session_->addSerializedBytes(threadIndex_, handed);
    }
  }
  return completed;
}

bool DownloadJob::downloadAllPendingBytesForWholeFile() {
  logTrace("Inside downloadAllPendingBytesForWholeFile API");
  // The stream is never resumed, it starts again at the file's first byte. From here on
  // serializedFrom_ is the chunk's position in the file, while offset_ and pending_ count within
  // the current chunk.
  reset();
  if (!communicator_.startFullRequest()) {
    reportCommunicatorError();
    logTrace("failed to init the http downloader for download job(%d)", jobId());
    return false;
  }
  session_->markDataReceived(threadIndex_);
  const uint64_t chunk = session_->preferences().segmentSize;
  uint64_t index = 0;
  if (!getNewSegment(serializedFrom_, index, chunk))
    return false;

  uint64_t remaining = chunk;
  int64_t lastData = NowSeconds();
  bool completed = false;
  bool error = false;
  // What the client bounds: the file's most bytes, and its least bytes a minute.
  const uint64_t most = session_->preferences().maxSingleStreamBytes;
  const uint64_t leastPerSpan = session_->preferences().minSingleStreamBytesPerMinute;
  int64_t spanStart = Timing::NowMs();
  uint64_t spanBytes = 0;
  // Queues the current chunk from its buffer's start. Each chunk is a segment of its own, so each
  // is marked for the check and is freed by the writer.
  auto queueChunk = [&](const char* failure) {
    // Counted before the writer can see (and finish) it, so the count never
    // touches zero while the stream goes on.
    ++session_->outstandingSegments();
    if (!session_->createAndAddSerializationJob(segment_, jobId(), 0, pending_, serializedFrom_,
                                                true)) {
      // Takes back the count made above, as no serializer job will do it for this chunk.
      session_->segmentDone();
      logError("%s", failure);
      return false;
    }
    return true;
  };
  while (!stopping() && state() >= RUNNING_STATE && !completed && !error) {
    // Each step sleeps until the chunk's rest is in (or the answer ends, or
    // the step's wait passes), not for a fixed pause.
    uint64_t n = 0;
    const int result = communicator_.downloadRemainingData(
        reinterpret_cast<char*>(segment_->buffer.get() + offset_), remaining, n, kReadStepWait);
    session_->markDataReceived(threadIndex_);
    if (n > 0) {
      lastData = NowSeconds();
      session_->bytesReceived() += n;
      spanBytes += n;
    } else if (result != HTTP_READ_FAILED &&
               NowSeconds() - lastData >= kSingleStreamSilenceSeconds) {
      ReportSilentStream(*session_);
      error = true;
      break;
    }
    // Bytes past the most are never queued for the file.
    if (most != 0 && serializedFrom_ + pending_ + n > most) {
      ReportStreamTooLarge(*session_, most);
      error = true;
      break;
    }
    // A trickle is no silence, but it need not be waited out either.
    if (leastPerSpan != 0 && result == HTTP_MORE_DATA_AVAILABLE &&
        Timing::NowMs() - spanStart >= kRateSpanMs) {
      // Looked at only while more data is to come, so an answer that is complete is never failed
      // for its rate. The span can run some seconds past the minute without scaling: 600000 bytes
      // in 65 s satisfy a least of 500000.
      if (spanBytes < leastPerSpan) {
        ReportStreamTooSlow(*session_, spanBytes, leastPerSpan);
        error = true;
        break;
      }
      spanStart = Timing::NowMs();
      spanBytes = 0;
    }
    if (result == HTTP_READ_FAILED) {
      if (!terminateFlag_ && state() != PAUSE_REQUESTED_STATE) {
        reportCommunicatorError();
        logTrace("fatal error in downloading by job (%d)", jobId());
      }
      error = true;
      break;
    }
    if (result == HTTP_MORE_DATA_AVAILABLE && n > 0) {
      pending_ += n;
      offset_ += n;
      // Taken before `remaining` drops, since afterwards a full chunk would leave 0 to compare
      // with. A chunk that is not full goes round for more.
      const bool full = n == remaining;
      remaining -= n;
      if (!full)
        continue;
      if (!validateSegment(segment_)) {
        error = true;
        break;
      }
      if (!queueChunk("failed to create a partial serialization job")) {
        error = true;
        break;
      }
      session_->addSerializedBytes(threadIndex_, pending_);
      // The next chunk's file position, so it must move before getNewSegment uses it: with 2 MiB
      // chunks, index 2 starts at 4194304.
      serializedFrom_ += pending_;
      pending_ = 0;
      offset_ = 0;
      // As a segment job would, the stream waits while the writer is behind
      // (its socket holds the server back meanwhile); that wait is no silence
      // of the server's.
      if (!waitForWriter())
        break;
      lastData = NowSeconds();
      // The rate span starts afresh as well, or the time spent waiting for the disk would be
      // charged to the server's rate.
      spanStart = Timing::NowMs();
      spanBytes = 0;
      ++index;
      if (!getNewSegment(serializedFrom_, index, chunk)) {
        error = true;
        break;
      }
      remaining = chunk;
    } else if (result == HTTP_READ_COMPLETE) {
      offset_ += n;
      pending_ += n;
      // The last chunk is cut to what arrived before it is checked, written and counted: 5000000
      // bytes in 2 MiB chunks leave 805696. If the stream ends just after a full chunk, this one
      // has length 0 and takes the same steps.
      segment_->length = pending_;
      if (!validateSegment(segment_)) {
        error = true;
        break;
      }
      std::string etag;
      std::string encoding;
      communicator_.getResponseHeader("ETag", etag);
      communicator_.getResponseHeader("Content-Encoding", encoding);
      if (!etag.empty())
        logTrace("ETAG header found in the single stream download.");
      if (!encoding.empty())
        logTrace("Encoding found in the single stream download response header.");
      // Stored before the last chunk is queued, so the headers are in place before the count of
      // outstanding segments can reach zero.
      session_->setResponseHeader("ETag", etag);
      session_->setResponseHeader("Content-Encoding", encoding);
      if (!queueChunk("failed to create the last chunk serialization job")) {
        error = true;
        break;
      }
      completed = true;
    }
  }
  // Given up only on success and after every chunk has been counted, so the count reaches zero
  // only when the writer is through with them all.
  if (completed)
    session_->segmentDone();  // the plan's placeholder
  return completed;
}

// Any answer but 0 rejects the segment. The record points into the segment's own buffer without a
// copy.
bool DownloadJob::validateSegment(DownloadSegment* segment) {
  DLESegmentRecord record{static_cast<int64_t>(segment->length),
                          static_cast<int64_t>(segment->index), segment->buffer.get()};
  if (session_->notifyIntercepts(VALIDATE_SEGMENT, &record, sizeof record) == 0)
    return true;
  session_->addError(SegmentInvalid(segment->index));
  logError("download job: failed to validate the segment (%d)", static_cast<int>(segment->index));
  segment->clearProgress();
  return false;
}

bool DownloadJob::getNewSegment(uint64_t start, uint64_t index, uint64_t length) {
  DownloadSegment* segment = nullptr;
  if (!session_->segmentPool().createNextSegmentInPool(index, &segment) || !segment) {
    logTrace("DownloadJob::getNewSegment : failed to create a new segment");
    return false;
  }
  segment->set(start, length, index);
  if (!segment->allocateBuffer(length))
    return false;
  // Replaced only once the new buffer exists. The chunk held before was queued and is the writer's
  // to free.
  segment_ = segment;
  return true;
}

// ---- FileSerializerJob ----

bool FileSerializerJob::initialize(DownloadGlobalData* session, DownloadSegment* segment,
                                   uint64_t fileOffset, uint32_t byteCount,
                                   uint32_t offsetInSegment, bool validate) {
  if (!session || !segment) {
    logError("DownloadJob::initialize : invalid parameters");
    // A job object that was set up earlier must not run again with its former segment, and run
    // refuses while this is false.
    initialised_ = false;
    return false;
  }
  session_ = session;
  segment_ = segment;
  fileOffset_ = fileOffset;
  byteCount_ = byteCount;
  offsetInSegment_ = offsetInSegment;
  validate_ = validate;
  initialised_ = true;
  return true;
}

// `bytes` counts from the segment's start, not the slice alone. The slices of a 2 MiB segment
// record 262144, 524288 and so on, and 2097152 marks it complete. Single streams and downloads
// without resume keep no such record.
void FileSerializerJob::recordInMetaFile(uint64_t bytes) {
  const DLESessionPreferences& preferences = session_->preferences();
  if (!preferences.resumeDownload || preferences.isSingleStreamFileDownload || !segment_)
    return;
  MetaSlotWriter& slots = session_->slotWriter();
  if (slots.record(segment_->index, bytes, bytes == segment_->length))
    return;
  session_->addError(slots.lastError());
  logError("the fileS job (%d) could not record its segment", jobId());
}

int32_t FileSerializerJob::run(int32_t) {
  if (!initialised_)
    return kJobFailed;
  setState(RUNNING_STATE);
  if (!session_->partialFile().writeAt(fileOffset_, segment_->buffer.get() + offsetInSegment_,
                                       byteCount_)) {
    error_ = session_->partialFile().lastError();
    session_->addError(error_);
    logError("the fileS job (%d) failed to execute ", jobId());
    return kJobFailed;
  }
  // Recorded after the write, never before, or the record could count bytes that the file lacks.
  // The sum also takes all earlier bytes as written, so a segment's slices have to run in order.
  recordInMetaFile(static_cast<uint64_t>(offsetInSegment_) + byteCount_);
  if (validate_) {
    session_->segmentWritten(segment_->length);
    DLESegmentRecord record{static_cast<int64_t>(segment_->length),
                            static_cast<int64_t>(segment_->index), segment_->buffer.get()};
    if (session_->notifyIntercepts(SEGMENT_WRITTEN, &record, sizeof record) == 0) {
      // Adds the whole segment at once and only after the check, so slices in progress and
      // rejected segments do not count. The atomic_ref makes the addition atomic on a plain field.
      std::atomic_ref<uint64_t>(session_->status().bytesDownloaded) += segment_->length;
      // Back in the pool before it is counted as done, so this segment is no longer held when the
      // count reaches zero. The index is read first, as the segment may not be used afterwards.
      session_->segmentPool().freeSegmentInPool(segment_->index);
      session_->segmentDone();
      segment_ = nullptr;
    } else {
      session_->addError(SegmentInvalid(segment_->index));
      logError("failed to validate the segment (%d)", static_cast<int>(segment_->index));
      segment_->release();
      // Fetched again from offset 0 under the segment's index as job id. segmentDone is not
      // called, so the download stays open until the new copy passes.
      if (!session_->createAndAddDownloadingJob(segment_, static_cast<int32_t>(segment_->index), 0,
                                                true))
        logError("failed to create a new downloading job. Fatal Error");
      // The slot was recorded as complete above; 0 takes that back, so a later resume does not
      // trust the rejected bytes.
      recordInMetaFile(0);
    }
  }
  // Also the result for a rejected segment: this job's writing is done, and the new fetch is
  // another job's work.
  setState(FINISHED_STATE);
  return kJobDone;
}

}  // namespace dle
