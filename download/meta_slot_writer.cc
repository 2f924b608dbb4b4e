#include "download/meta_slot_writer.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "download/engine_log.h"
#include "platform/thread_name.h"

namespace dle {

bool MetaSlotWriter::start(std::function<void(const DLEErrorReport&)> failed) {
  stop();
  std::lock_guard hold(lock_);
  stopping_ = false;
  failed_ = std::move(failed);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    logError("failed to start the meta file's sync thread: %d", error.code().value());
    return false;
  }
  return true;
}

void MetaSlotWriter::stop() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

bool MetaSlotWriter::record(uint64_t index, uint64_t bytes, bool segmentFinished) {
  std::unique_lock hold(lock_);
  if (bytes == 0) {
    waiting_.erase(index);
    if (metaFile_.writeSegmentBytes(index, 0))
      return true;
    lastError_ = metaFile_.lastError();
    return false;
  }
  waiting_[index] = {bytes, ++changes_};
  if (segmentFinished)
    ++finished_;
  const bool due = finished_ >= kSegmentsPerSync;
  hold.unlock();
  if (due)
    wake_.notify_all();
  return true;
}

bool MetaSlotWriter::dueLocked() const {
  return finished_ >= kSegmentsPerSync ||
         (finished_ > 0 && platform::Timing::NowMs() - lastSyncMs_ >= kIdleSyncAfterMs);
}

void MetaSlotWriter::run() {
  platform::SetCurrentThreadName("DLE meta sync");
  std::unique_lock hold(lock_);
  while (!stopping_) {
    if (!dueLocked()) {
      const int64_t idle =
          finished_ > 0
              ? std::max<int64_t>(1, kIdleSyncAfterMs - (platform::Timing::NowMs() - lastSyncMs_))
              : kIdleSyncAfterMs;
      wake_.wait_for(hold, platform::Timing::Real(platform::Timing::Nominal(idle)));
      continue;
    }
    hold.unlock();
    const bool synced = flush();
    hold.lock();
    if (!synced) {
      // Tried again after the idle wait, not at once: the manager decides
      // meanwhile whether the run goes on.
      lastSyncMs_ = platform::Timing::NowMs();
      const DLEErrorReport error = lastError_;
      hold.unlock();
      logError("failed to make the written segments durable; their slots wait");
      if (failed_)
        failed_(error);
      hold.lock();
    }
  }
}

bool MetaSlotWriter::flush() {
  std::lock_guard one(syncLock_);
  std::vector<std::pair<uint64_t, Waiting>> covered;
  uint32_t finished = 0;
  {
    std::lock_guard hold(lock_);
    if (waiting_.empty() || !metaFile_.isOpen()) {
      waiting_.clear();
      finished_ = 0;
      return true;
    }
    covered.assign(waiting_.begin(), waiting_.end());
    finished = std::exchange(finished_, 0);
  }
  // Every slot taken above counts bytes whose write had returned: the sync
  // covers them, whatever the writer does meanwhile.
  const bool synced = partialFile_.syncData();
  std::lock_guard hold(lock_);
  if (!synced) {
    lastError_ = partialFile_.lastError();
    finished_ += finished;
    return false;
  }
  lastSyncMs_ = platform::Timing::NowMs();
  for (const auto& [index, slot] : covered) {
    auto now = waiting_.find(index);
    // Dropped to 0 or grown meanwhile: the newer value is written (at once or after the
    // next sync) instead.
    if (now == waiting_.end() || now->second.change != slot.change)
      continue;
    if (!metaFile_.writeSegmentBytes(index, slot.bytes)) {
      lastError_ = metaFile_.lastError();
      return false;
    }
    waiting_.erase(now);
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
