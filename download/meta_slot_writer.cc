#include "download/meta_slot_writer.h"

#include "download/engine_log.h"

namespace dle {

MetaSlotWriter::~MetaSlotWriter() {
  stopThread();
}

void MetaSlotWriter::start() {
  stopThread();
  std::lock_guard threads(threadLock_);
  {
    std::lock_guard hold(lock_);
    stop_ = false;
    abandoned_ = false;
    failed_ = false;
    running_ = true;
  }
  thread_ = std::thread(&MetaSlotWriter::run, this);
}

void MetaSlotWriter::stopThread() {
  std::lock_guard threads(threadLock_);
  {
    std::lock_guard hold(lock_);
    stop_ = true;
    running_ = false;
  }
  changed_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

bool MetaSlotWriter::record(uint64_t index, uint64_t bytes, bool segmentFinished) {
  std::lock_guard hold(lock_);
  bool recorded = true;
  bool wake = false;
  if (bytes == 0) {
    waiting_.erase(index);
    syncing_.erase(index);
    if (!metaFile_.writeSegmentBytes(index, 0)) {
      lastError_ = metaFile_.lastError();
      recorded = false;
    }
  } else {
    waiting_[index] = bytes;
    if (segmentFinished) {
      ++finished_;
      // The first finished segment starts the idle clock; a full batch is due.
      wake = finished_ == 1 || finished_ == kSegmentsPerSync;
    }
  }
  if (failed_) {
    failed_ = false;
    recorded = false;
  }
  if (running_ && wake)
    changed_.notify_one();
  return recorded;
}

void MetaSlotWriter::abandon() {
  {
    std::lock_guard hold(lock_);
    abandoned_ = true;
    running_ = false;
    waiting_.clear();
    syncing_.clear();
    finished_ = 0;
  }
  changed_.notify_all();
}

bool MetaSlotWriter::syncDue() const {
  return finished_ >= kSegmentsPerSync ||
         (finished_ > 0 && platform::Timing::NowMs() - lastSyncMs_ >= kIdleSyncAfterMs);
}

void MetaSlotWriter::run() {
  std::unique_lock hold(lock_);
  while (!stop_ && !abandoned_) {
    if (!syncDue()) {
      // Asleep until a sync is due: the writer wakes it for the segment that
      // completes a batch, the clock for the first one's idle time.
      if (finished_ == 0) {
        changed_.wait(hold);
      } else {
        const int64_t left = lastSyncMs_ + kIdleSyncAfterMs - platform::Timing::NowMs();
        changed_.wait_until(hold, platform::Timing::Deadline(std::chrono::milliseconds(left)));
      }
      continue;
    }
    // Every slot waiting now counts bytes written before the sync starts.
    syncing_ = std::move(waiting_);
    waiting_.clear();
    finished_ = 0;
    hold.unlock();
    const bool synced = partialFile_.syncData();
    hold.lock();
    lastSyncMs_ = platform::Timing::NowMs();
    if (abandoned_ || !metaFile_.isOpen()) {
      syncing_.clear();
    } else if (!synced) {
      lastError_ = partialFile_.lastError();
      failed_ = true;
      logError("failed to make the written segments durable; their slots wait");
      putBack(syncing_);
    } else if (!writeSlots(syncing_)) {
      failed_ = true;
    }
  }
}

bool MetaSlotWriter::writeSlots(std::map<uint64_t, uint64_t>& slots) {
  while (!slots.empty()) {
    auto first = slots.begin();
    if (!metaFile_.writeSegmentBytes(first->first, first->second)) {
      lastError_ = metaFile_.lastError();
      putBack(slots);
      return false;
    }
    slots.erase(first);
  }
  return true;
}

void MetaSlotWriter::putBack(std::map<uint64_t, uint64_t>& slots) {
  // A newer value waiting for the same slot counts more bytes: it stays.
  waiting_.merge(slots);
  slots.clear();
  // Tried again once the idle time has passed, or with the next segments.
  if (!waiting_.empty() && finished_ == 0)
    finished_ = 1;
}

bool MetaSlotWriter::flush() {
  {
    std::lock_guard hold(lock_);
    // The end of a completed download waits for no device.
    if (abandoned_)
      return true;
  }
  stopThread();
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
  std::map<uint64_t, uint64_t> slots = std::move(waiting_);
  waiting_.clear();
  return writeSlots(slots);
}

void MetaSlotWriter::clear() {
  std::lock_guard hold(lock_);
  waiting_.clear();
  syncing_.clear();
  finished_ = 0;
}

DLEErrorReport MetaSlotWriter::lastError() {
  std::lock_guard hold(lock_);
  return lastError_;
}

}  // namespace dle
