#pragma once

#include <cstdint>
#include <map>
#include <mutex>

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
// The meta file's own writes are unchanged. Used by the writer thread, and
// flushed by whoever closes the session once the writer has stopped.
class MetaSlotWriter {
 public:
  // At most this many finished segments wait for one sync, however busy the
  // writer is; an idle writer syncs what waits once this long (nominal) has
  // passed since the last sync. A sync costs the writer its wait for the
  // device, so it is spread out; what waits is only fetched again after a
  // kill, and a stop or a completion loses nothing.
  static constexpr uint32_t kSegmentsPerSync = 8;
  static constexpr int64_t kIdleSyncAfterMs = 1000;

  MetaSlotWriter(DLEFileHandler& partialFile, KOZDFileManager& metaFile)
      : partialFile_(partialFile), metaFile_(metaFile), lastSyncMs_(platform::Timing::NowMs()) {}
  MetaSlotWriter(const MetaSlotWriter&) = delete;
  MetaSlotWriter& operator=(const MetaSlotWriter&) = delete;

  // Slot `index` is to count `bytes`; `segmentFinished` when they are the
  // whole segment. False when a slot written at once failed.
  bool record(uint64_t index, uint64_t bytes, bool segmentFinished);
  // Whether a sync is due: kSegmentsPerSync finished segments wait, or one
  // does, the writer has nothing else queued and kIdleSyncAfterMs have passed.
  bool due(bool writerIdle);
  // Syncs the partial file's data, then writes every waiting slot; nothing
  // when none waits or the meta file is no longer open (the download ended).
  // False when the sync or a slot write failed: the slots not written keep
  // waiting, and lastError() says why.
  bool flush();
  // Forgets the waiting slots (a new run plans afresh).
  void clear();
  DLEErrorReport lastError();

 private:
  DLEFileHandler& partialFile_;
  KOZDFileManager& metaFile_;
  std::mutex lock_;
  std::map<uint64_t, uint64_t> waiting_;
  uint32_t finished_ = 0;
  int64_t lastSyncMs_;
  DLEErrorReport lastError_;
};

}  // namespace dle
