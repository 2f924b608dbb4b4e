#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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
// the writer: the writer hands over each range it wrote, and the sync thread
// writes those ranges out to the device, then syncs the file's data when
// kSegmentsPerSync finished segments wait (or one has waited
// kIdleSyncAfterMs) and only then writes their slots. A data sync waits for
// every dirty byte of the file, so it is made at once only when the ranges
// handed over since the last step are few (kSyncBacklogBytes). Otherwise the
// link outruns the disk: the sync thread stops writing ranges out (that would
// only contend with the writer for the file system) and the slots wait until
// the oldest has waited kMaxSlotWaitMs, for one sync of everything. The slots
// then fall behind instead of holding the download back (after a kill or a
// power loss more is fetched again; nothing recorded is ever lost).
//
// A stop makes everything durable and recorded (flush). At completion the
// meta file goes, so abandon() drops what waits and the end does not wait for
// the device.
class MetaSlotWriter {
 public:
  static constexpr uint32_t kSegmentsPerSync = 8;
  static constexpr int64_t kIdleSyncAfterMs = 1000;
  static constexpr uint64_t kSyncBacklogBytes = 8 << 20;
  static constexpr int64_t kMaxSlotWaitMs = 5000;

  MetaSlotWriter(DLEFileHandler& partialFile, KOZDFileManager& metaFile)
      : partialFile_(partialFile), metaFile_(metaFile), lastSyncMs_(platform::Timing::NowMs()) {}
  ~MetaSlotWriter();
  MetaSlotWriter(const MetaSlotWriter&) = delete;
  MetaSlotWriter& operator=(const MetaSlotWriter&) = delete;

  // Starts the sync thread for a run (the previous one, if any, is joined).
  void start();
  // The writer wrote `length` bytes at `fileOffset`, after which slot `index`
  // is to count `bytes`; `segmentFinished` when they are the whole segment.
  // False when a slot written at once failed, or once after the sync thread
  // failed to sync or write a slot (lastError() says why; what it could not
  // record keeps waiting).
  bool record(uint64_t index, uint64_t bytes, bool segmentFinished, uint64_t fileOffset,
              uint64_t length);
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
  struct Range {
    uint64_t offset;
    uint64_t length;
  };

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
  std::atomic<bool> leaving_{false};
  std::map<uint64_t, uint64_t> waiting_;
  // Slots whose sync runs now: written when it returns, unless a drop to 0
  // came meanwhile.
  std::map<uint64_t, uint64_t> syncing_;
  std::vector<Range> ranges_;
  uint64_t rangeBytes_ = 0;
  uint32_t finished_ = 0;
  int64_t lastSyncMs_;
  int64_t firstWaitingMs_ = 0;  // when the oldest waiting slot came
  bool failed_ = false;
  DLEErrorReport lastError_;
};

}  // namespace dle
