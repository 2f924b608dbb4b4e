#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "download/dle_errors.h"
#include "download/dle_file_handler.h"
#include "download/kozd_file_manager.h"
#include "platform/timing.h"

namespace dle {

// Writes the meta file's segment slots only once the bytes they count are on
// disk: a slot that grows waits until a data sync of the partial file has
// covered its bytes, so a power loss never leaves a slot counting bytes the
// disk lost (a kill loses nothing either way: written bytes are in the page
// cache). A slot that drops to 0 is written at once, that direction being
// always safe. The meta file's own writes are unchanged.
//
// The waiting for the device happens on a sync thread of its own, never on
// the writer. The sync thread sleeps until a sync is due: kSegmentsPerSync
// finished segments wait, or one has waited kIdleSyncAfterMs since the last
// sync. It then syncs the file's data and writes the slots that sync covered.
// Nothing else wakes it, and it writes nothing out between syncs (the
// kernel's own writeback does).
//
// A stop makes everything durable and recorded (flush). At completion the
// meta file goes, so abandon() drops what waits and the end does not wait for
// the device.
class MetaSlotWriter {
 public:
  static constexpr uint32_t kSegmentsPerSync = 8;
  static constexpr int64_t kIdleSyncAfterMs = 1000;

  MetaSlotWriter(DLEFileHandler& partialFile, KOZDFileManager& metaFile)
      : partialFile_(partialFile), metaFile_(metaFile), lastSyncMs_(platform::Timing::NowMs()) {}
  ~MetaSlotWriter();
  MetaSlotWriter(const MetaSlotWriter&) = delete;
  MetaSlotWriter& operator=(const MetaSlotWriter&) = delete;

  // Starts the sync thread for a run (the previous one, if any, is joined).
  void start();
  // The writer wrote bytes after which slot `index` is to count `bytes`;
  // `segmentFinished` when they are the whole segment. False when a slot
  // written at once failed, or once after the sync thread failed to sync or
  // write a slot (lastError() says why; what it could not record keeps
  // waiting).
  bool record(uint64_t index, uint64_t bytes, bool segmentFinished);
  // The download completed: what waits is dropped, and no slot is written
  // after this returns. The sync thread ends without being waited for here.
  void abandon();
  // Stops the sync thread, then syncs the partial file's data and writes
  // every waiting slot; nothing when none waits, the run was abandoned or the
  // meta file is no longer open. False when the sync or a slot write failed.
  // Called once the writer has stopped.
  bool flush();
  // Forgets the waiting slots (a new run plans afresh).
  void clear();
  DLEErrorReport lastError();

 private:
  void run();
  // Under lock_.
  bool syncDue() const;
  void stopThread();
  // Writes the slots in `slots` (under lock_); false and the rest put back
  // to wait when one fails.
  bool writeSlots(std::map<uint64_t, uint64_t>& slots);
  // Puts slots whose sync failed back to wait, behind any newer value.
  void putBack(std::map<uint64_t, uint64_t>& slots);

  DLEFileHandler& partialFile_;
  KOZDFileManager& metaFile_;
  // Starting and joining the sync thread.
  std::mutex threadLock_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  // The run ends (stop) or completed (abandoned): the sync thread leaves.
  bool stop_ = false;
  bool abandoned_ = false;
  bool running_ = false;
  std::map<uint64_t, uint64_t> waiting_;
  // Slots whose sync runs now: written when it returns, unless a drop to 0
  // came meanwhile.
  std::map<uint64_t, uint64_t> syncing_;
  uint32_t finished_ = 0;
  int64_t lastSyncMs_;
  bool failed_ = false;
  DLEErrorReport lastError_;
};

}  // namespace dle
