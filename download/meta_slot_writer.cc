#include "download/meta_slot_writer.h"

#include "download/engine_log.h"

namespace dle {

bool MetaSlotWriter::record(uint64_t index, uint64_t bytes, bool segmentFinished) {
  std::lock_guard hold(lock_);
  if (bytes == 0) {
    waiting_.erase(index);
    if (metaFile_.writeSegmentBytes(index, 0))
      return true;
    lastError_ = metaFile_.lastError();
    return false;
  }
  waiting_[index] = bytes;
  if (segmentFinished)
    ++finished_;
  return true;
}

bool MetaSlotWriter::due(bool writerIdle) {
  std::lock_guard hold(lock_);
  return finished_ >= kSegmentsPerSync ||
         (finished_ > 0 && writerIdle &&
          platform::Timing::NowMs() - lastSyncMs_ >= kIdleSyncAfterMs);
}

bool MetaSlotWriter::flush() {
  std::lock_guard hold(lock_);
  if (waiting_.empty() || !metaFile_.isOpen()) {
    waiting_.clear();
    finished_ = 0;
    return true;
  }
  if (!partialFile_.syncData()) {
    lastError_ = partialFile_.lastError();
    logError("failed to make the written segments durable; their slots wait");
    return false;
  }
  finished_ = 0;
  lastSyncMs_ = platform::Timing::NowMs();
  while (!waiting_.empty()) {
    auto first = waiting_.begin();
    if (!metaFile_.writeSegmentBytes(first->first, first->second)) {
      lastError_ = metaFile_.lastError();
      return false;
    }
    waiting_.erase(first);
  }
  return true;
}

void MetaSlotWriter::clear() {
  std::lock_guard hold(lock_);
  waiting_.clear();
  finished_ = 0;
}

DLEErrorReport MetaSlotWriter::lastError() {
  std::lock_guard hold(lock_);
  return lastError_;
}

}  // namespace dle
