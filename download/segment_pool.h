#pragma once

#include <cstdint>
#include <memory>

#include "download/dle_mutex.h"

namespace dle {

// Segment buffers are pages mapped for them alone: a written segment's memory
// goes back to the system at once instead of staying in a thread's malloc
// arena, which keeps a fast download's peak memory near what is in flight.
struct MappedBufferRelease {
  uint64_t size = 0;
  void operator()(uint8_t* bytes) const;
};

// One contiguous byte range of the remote file, with the buffer that holds it
// until it is written.
class DownloadSegment {
 public:
  // Rewrites the range; the buffer stays. A length of 0 runs to the end of
  // the response (end is then 0).
  void set(uint64_t start, uint64_t length, uint64_t index);
  // Allocates `size` bytes (the length when 0) unless a buffer exists; false
  // (logged) when memory is short.
  bool allocateBuffer(uint64_t size = 0);
  void clearProgress() { prefilled = 0; }
  void release();

  uint64_t length = 0;
  uint64_t index = 0;
  std::unique_ptr<uint8_t[], MappedBufferRelease> buffer;
  uint64_t bufferSize = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t prefilled = 0;  // bytes loaded from the partial file on resume
};

// Slots of segments by index. Every operation holds the pool's lock for its
// whole run.
class SegmentPool {
 public:
  SegmentPool() = default;
  ~SegmentPool();
  SegmentPool(const SegmentPool&) = delete;
  SegmentPool& operator=(const SegmentPool&) = delete;

  // Releases every segment and makes `capacity` free slots; false (capacity 0)
  // when memory is short.
  bool reset(uint64_t capacity);
  // A new segment in the slot, replacing what was there.
  bool createAndGetSegmentFromPool(uint64_t index, DownloadSegment** segment);
  // As above, but an index up to twice the capacity first doubles the pool.
  bool createNextSegmentInPool(uint64_t index, DownloadSegment** segment);
  // Frees the slot (a free one is fine).
  bool freeSegmentInPool(uint64_t index);

  uint64_t capacity();

 private:
  void releaseAllLocked();

  DLEMutex lock_;
  uint64_t capacity_ = 0;
  std::unique_ptr<std::unique_ptr<DownloadSegment>[]> slots_;
};

}  // namespace dle
