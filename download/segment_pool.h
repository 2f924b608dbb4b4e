#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "download/dle_mutex.h"

namespace dle {

// The buffers of one download's segments, recycled. A buffer is pages mapped
// for it alone (never a thread's malloc arena); a written segment gives it
// back and the next segment takes it as it is, so a fast download touches a
// page for the first time once per buffer, not once per segment, and maps
// and unmaps nothing while it runs. At most `limit` buffers are kept idle
// (the manager sets threads + the unwritten-segment limit, the number of
// segments the memory rule lets a download hold at once); a buffer given back
// beyond that is unmapped at once. releaseAll() (the end of a download)
// unmaps every idle buffer.
class SegmentBufferPool {
 public:
  SegmentBufferPool() = default;
  ~SegmentBufferPool() { releaseAll(); }
  SegmentBufferPool(const SegmentBufferPool&) = delete;
  SegmentBufferPool& operator=(const SegmentBufferPool&) = delete;

  // `buffers`: how many idle buffers are kept; `bytes`: the size of a new
  // buffer (a segment's size), so every buffer serves every segment.
  void configure(uint64_t buffers, uint64_t bytes);
  // A buffer of at least `size` bytes (`mapped` receives its real size), or
  // null when memory is short.
  uint8_t* take(uint64_t size, uint64_t& mapped);
  void give(uint8_t* bytes, uint64_t mapped);
  void releaseAll();

  // Buffers mapped so far and buffers handed out again (tests and benchmarks).
  uint64_t mappedCount() const;
  uint64_t reusedCount() const;
  uint64_t idleCount() const;

 private:
  struct Idle {
    uint8_t* bytes;
    uint64_t mapped;
  };

  mutable std::mutex mutex_;
  std::vector<Idle> idle_;
  uint64_t limit_ = 0;
  uint64_t bufferBytes_ = 0;
  uint64_t mappedCount_ = 0;
  uint64_t reusedCount_ = 0;
};

// Gives a segment's buffer back to its pool (or unmaps it without one).
struct SegmentBufferRelease {
  SegmentBufferPool* pool = nullptr;
  uint64_t mapped = 0;
  void operator()(uint8_t* bytes) const;
};

// One contiguous byte range of the remote file, with the buffer that holds it
// until it is written.
class DownloadSegment {
 public:
  explicit DownloadSegment(SegmentBufferPool* buffers = nullptr) : buffers_(buffers) {}

  // Rewrites the range; the buffer stays. A length of 0 runs to the end of
  // the response (end is then 0).
  void set(uint64_t start, uint64_t length, uint64_t index);
  // Takes a buffer of `size` bytes (the length when 0) unless one is held;
  // false (logged) when memory is short. A recycled buffer holds what an
  // earlier segment left in it.
  bool allocateBuffer(uint64_t size = 0);
  void clearProgress() { prefilled = 0; }
  void release();

  uint64_t length = 0;
  uint64_t index = 0;
  std::unique_ptr<uint8_t[], SegmentBufferRelease> buffer;
  uint64_t bufferSize = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t prefilled = 0;  // bytes loaded from the partial file on resume

 private:
  SegmentBufferPool* buffers_;
};

// Slots of segments by index. Every operation holds the pool's lock for its
// whole run. Its segments take their buffers from its buffer pool.
class SegmentPool {
 public:
  SegmentPool() = default;
  ~SegmentPool();
  SegmentPool(const SegmentPool&) = delete;
  SegmentPool& operator=(const SegmentPool&) = delete;

  // Releases every segment and makes `capacity` free slots; false (capacity 0)
  // when memory is short. A capacity of 0 also releases the idle buffers.
  bool reset(uint64_t capacity);
  // A new segment in the slot, replacing what was there.
  bool createAndGetSegmentFromPool(uint64_t index, DownloadSegment** segment);
  // As above, but an index up to twice the capacity first doubles the pool.
  bool createNextSegmentInPool(uint64_t index, DownloadSegment** segment);
  // Frees the slot (a free one is fine).
  bool freeSegmentInPool(uint64_t index);

  uint64_t capacity();
  SegmentBufferPool& buffers() { return buffers_; }

 private:
  void releaseAllLocked();

  DLEMutex lock_;
  // Declared before the slots: segments give their buffers back as they go.
  SegmentBufferPool buffers_;
  uint64_t capacity_ = 0;
  std::unique_ptr<std::unique_ptr<DownloadSegment>[]> slots_;
};

}  // namespace dle
