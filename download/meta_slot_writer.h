#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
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
// cache). One sync covers every segment finished since the previous one; a
// slot that drops to 0 is written at once, that direction being always safe.
// The meta file's own writes are unchanged.
//
// The syncs run on a thread of their own (start() to stop()), so the file
// writer hands a slot over and goes on writing while the device catches up: a
// sync covers the slots waiting when it began, and a slot that changed while
// it ran waits for the next one.
class MetaSlotWriter {
 public:
  // A sync starts once this many finished segments wait, or once one waits
  // and this long (nominal) has passed since the last sync. What waits is
  // only fetched again after a power loss or a kill; a stop or a completion
  // loses nothing.
  static constexpr uint32_t kSegmentsPerSync = 8;
  static constexpr int64_t kIdleSyncAfterMs = 1000;

  MetaSlotWriter(DLEFileHandler& partialFile, KOZDFileManager& metaFile)
      : partialFile_(partialFile), metaFile_(metaFile), lastSyncMs_(platform::Timing::NowMs()) {}
  ~MetaSlotWriter() { stop(); }
  MetaSlotWriter(const MetaSlotWriter&) = delete;
  MetaSlotWriter& operator=(const MetaSlotWriter&) = delete;

  // Starts the sync thread for a run that records slots (once the partial
  // and meta files are open); a sync that fails is handed to `failed`.
  // False when the thread cannot be made: syncs then wait for flush().
  bool start(std::function<void(const DLEErrorReport&)> failed);
  // Ends and joins the sync thread; the slots still waiting stay for flush().
  // Called before the partial or the meta file is closed or removed.
  void stop();

  // Slot `index` is to count `bytes`; `segmentFinished` when they are the
  // whole segment. False when a slot written at once failed.
  bool record(uint64_t index, uint64_t bytes, bool segmentFinished);
  // Syncs the partial file's data, then writes every slot waiting when the
  // sync began; nothing when none waits or the meta file is no longer open
  // (the download ended). False when the sync or a slot write failed: the
  // slots not written keep waiting, and lastError() says why.
  bool flush();
  // Forgets the waiting slots (a new run plans afresh).
  void clear();
  DLEErrorReport lastError();

 private:
  struct Waiting {
    uint64_t bytes = 0;
    uint64_t change = 0;  // when it was recorded, so a sync writes only what it covered
  };

  bool dueLocked() const;
  void run();

  DLEFileHandler& partialFile_;
  KOZDFileManager& metaFile_;
  std::mutex syncLock_;  // one sync and its slot writes at a time
  std::mutex lock_;      // everything below; slot writes are made holding it
  std::condition_variable wake_;
  std::map<uint64_t, Waiting> waiting_;
  uint64_t changes_ = 0;
  uint32_t finished_ = 0;
  int64_t lastSyncMs_;
  DLEErrorReport lastError_;
  bool stopping_ = false;
  std::function<void(const DLEErrorReport&)> failed_;
  std::thread thread_;
};

}  // namespace dle
