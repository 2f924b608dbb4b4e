/*
 * Hands out download segments by index and recycles the memory behind them. A SegmentPool owns the
 * segments in its slots; a segment gets its buffer from the shared SegmentBufferPool, and the
 * buffer's deleter carries it back there when the segment is released or destroyed. Idle buffers
 * thus outlive the segments and serve later ones without new mappings. Each pool has its own
 * mutex, and destroying a segment under the SegmentPool's lock takes the buffer pool's lock inside
 * it, so the two must never be taken the other way round.
 */
#include "download/segment_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "download/engine_log.h"

namespace dle {
namespace {

constexpr uint64_t kHugePage = 2 << 20;

// Buffers of whole huge pages are aligned to them and offered to the kernel as
// such: a buffer's first use then costs one fault instead of 512, and copies
// through it fewer address translations.
uint8_t* MapBuffer(uint64_t size) {
  const bool huge = size >= kHugePage && size % kHugePage == 0;
  // One huge page extra guarantees an aligned stretch of `size` bytes wherever the mapping lands.
  // For 4 MiB, 6 MiB are mapped: from a start at 0x123000 the aligned start is 0x200000, 0xDD000
  // bytes are cut in front and 0x123000 behind. What remains is exactly `size` long, so callers
  // can unmap it with the address and size they know.
  const uint64_t mapped = huge ? size + kHugePage : size;
  void* bytes = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bytes == MAP_FAILED)
    return nullptr;
  if (!huge)
    return static_cast<uint8_t*>(bytes);
  const uintptr_t start = reinterpret_cast<uintptr_t>(bytes);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start)
    munmap(bytes, aligned - start);
  const uintptr_t tail = aligned + size;
  if (start + mapped > tail)
    munmap(reinterpret_cast<void*>(tail), start + mapped - tail);
  // Only a hint: if the kernel declines it, the buffer works the same with ordinary pages, so the
  // result is not checked.
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<uint8_t*>(aligned);
}

}  // namespace

// ---- SegmentBufferPool ----

void SegmentBufferPool::configure(uint64_t buffers, uint64_t bytes) {
  // Collected under the lock and unmapped after it, so that threads taking or giving buffers do
  // not wait for munmap.
  std::vector<Idle> surplus;
  {
    std::lock_guard hold(mutex_);
    limit_ = buffers;
    bufferBytes_ = bytes;
    // Buffers of another size serve no segment of this download.
    auto unfit = std::stable_partition(idle_.begin(), idle_.end(),
                                       [&](const Idle& idle) { return idle.mapped >= bytes; });
    surplus.assign(unfit, idle_.end());
    idle_.erase(unfit, idle_.end());
    // Of the buffers that still fit, those beyond the new limit go, the most recently returned
    // first. A limit of 0 keeps none.
    while (idle_.size() > limit_) {
      surplus.push_back(idle_.back());
      idle_.pop_back();
    }
  }
  for (const Idle& idle : surplus)
    munmap(idle.bytes, idle.mapped);
}

uint8_t* SegmentBufferPool::take(uint64_t size, uint64_t& mapped) {
  uint64_t wanted = 0;
  {
    std::lock_guard hold(mutex_);
    // Searched from the most recently returned buffer, whose pages are the likeliest to be still
    // in the CPU cache. The first one large enough is taken, not the closest fit.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->mapped >= size) {
        const Idle found = *it;
        // A reverse iterator's base() lies one element further on, so it is advanced once to make
        // erase hit the element just found.
        idle_.erase(std::next(it).base());
        ++reusedCount_;
        mapped = found.mapped;
        return found.bytes;
      }
    }
    // At least the configured size, so that a short segment's buffer can serve a full one later: a
    // request for 300 with 1000 configured maps 1000, which give() will keep. The 1 is there
    // because mmap refuses a length of 0.
    wanted = std::max<uint64_t>({size, bufferBytes_, 1});
  }
  uint8_t* bytes = MapBuffer(wanted);
  if (!bytes)
    return nullptr;
  std::lock_guard hold(mutex_);
  ++mappedCount_;
  // The caller must keep this and pass it to give(); it may be larger than the size asked for.
  mapped = wanted;
  return bytes;
}

void SegmentBufferPool::give(uint8_t* bytes, uint64_t mapped) {
  {
    std::lock_guard hold(mutex_);
    // Checked against the current settings, so a buffer taken before configure() raised the size
    // is unmapped here instead of kept.
    if (idle_.size() < limit_ && mapped >= bufferBytes_) {
      idle_.push_back({bytes, mapped});
      return;
    }
  }
  munmap(bytes, mapped);
}

void SegmentBufferPool::releaseAll() {
  std::vector<Idle> idle;
  {
    std::lock_guard hold(mutex_);
    // Only idle buffers are affected. Those still held by segments stay valid and come back
    // through give() later.
    idle.swap(idle_);
  }
  for (const Idle& buffer : idle)
    munmap(buffer.bytes, buffer.mapped);
}

uint64_t SegmentBufferPool::mappedCount() const {
  std::lock_guard hold(mutex_);
  return mappedCount_;
}

uint64_t SegmentBufferPool::reusedCount() const {
  std::lock_guard hold(mutex_);
  return reusedCount_;
}

uint64_t SegmentBufferPool::idleCount() const {
  std::lock_guard hold(mutex_);
  return idle_.size();
}

void SegmentBufferRelease::operator()(uint8_t* bytes) const {
  if (!bytes)
    return;
  // A buffer from a pool needs that pool to be alive still when it is released; one without a pool
  // is simply unmapped.
  if (pool)
    pool->give(bytes, mapped);
  else
    munmap(bytes, mapped);
}

// ---- DownloadSegment ----

void DownloadSegment::set(uint64_t newStart, uint64_t newLength, uint64_t newIndex) {
  start = newStart;
  length = newLength;
  index = newIndex;
  // The end is inclusive: start 100 and length 50 give 149. For an empty segment it is 0, as the
  // subtraction would wrap with start 0.
  end = newLength == 0 ? 0 : newStart + newLength - 1;
}

bool DownloadSegment::allocateBuffer(uint64_t size) {
  // A buffer already held is kept whatever `size` asks for; release() has to come first to get
  // another one.
  if (buffer)
    return true;
  const uint64_t wanted = size == 0 ? length : size;
  uint64_t mapped = 0;
  uint8_t* bytes = nullptr;
  if (buffers_) {
    bytes = buffers_->take(wanted, mapped);
  } else {
    mapped = std::max<uint64_t>(wanted, 1);
    bytes = MapBuffer(mapped);
  }
  if (!bytes) {
    logError("failed to allocate memory for segment buffer of size - %d", static_cast<int>(wanted));
    return false;
  }
  buffer = std::unique_ptr<uint8_t[], SegmentBufferRelease>(bytes,
                                                            SegmentBufferRelease{buffers_, mapped});
  // The size asked for, not the mapped one, which only the deleter needs.
  bufferSize = wanted;
  return true;
}

void DownloadSegment::release() {
  clearProgress();
  buffer.reset();
  bufferSize = 0;
}

// ---- SegmentPool ----

SegmentPool::~SegmentPool() {
  std::lock_guard hold(lock_);
  releaseAllLocked();
}

void SegmentPool::releaseAllLocked() {
  slots_.reset();
  capacity_ = 0;
}

uint64_t SegmentPool::capacity() {
  std::lock_guard hold(lock_);
  return capacity_;
}

bool SegmentPool::reset(uint64_t capacity) {
  std::lock_guard hold(lock_);
  // Destroys the segments, so pointers handed out earlier dangle from here on. Their buffers go
  // back to the buffer pool first, which lets the capacity 0 branch unmap those too. With another
  // capacity they stay idle for the next segments.
  releaseAllLocked();
  if (capacity == 0) {
    buffers_.releaseAll();
    return true;
  }
  slots_.reset(new (std::nothrow) std::unique_ptr<DownloadSegment>[capacity]);
  if (!slots_) {
    logWarn("failed to allocate memory of size (%d) in the segment Pool",
            static_cast<int>(capacity));
    // The capacity is still 0 at this point, so later calls refuse every index instead of reaching
    // the missing array.
    return false;
  }
  capacity_ = capacity;
  return true;
}

bool SegmentPool::createAndGetSegmentFromPool(uint64_t index, DownloadSegment** segment) {
  std::lock_guard hold(lock_);
  if (index >= capacity_) {
    logWarn("createAndGetSegmentFromPool : index (%d) out of bound (%d)", static_cast<int>(index),
            static_cast<int>(capacity_));
    return false;
  }
  if (!segment) {
    logWarn("createAndGetSegmentFromPool: null param");
    return false;
  }
  // A segment already in this slot is destroyed, and pointers to it become invalid.
  slots_[index].reset(new (std::nothrow) DownloadSegment(&buffers_));
  *segment = slots_[index].get();
  return *segment != nullptr;
}

bool SegmentPool::createNextSegmentInPool(uint64_t index, DownloadSegment** segment) {
  std::lock_guard hold(lock_);
  if (index >= capacity_) {
    // Grows by one doubling at most: with capacity 4 the indexes 4 to 7 lead to 8 slots, while
    // index 8 is refused. A pool of capacity 0 cannot grow this way and needs reset() first.
    const uint64_t grown = capacity_ * 2;
    if (index >= grown) {
      logWarn("too big index for a basic pool");
      return false;
    }
    std::unique_ptr<std::unique_ptr<DownloadSegment>[]> slots(
        new (std::nothrow) std::unique_ptr<DownloadSegment>[grown]);
    if (!slots)
      return false;
    // Only the owning pointers move; the segments keep their addresses, so pointers handed out
    // before stay usable. If the allocation above failed, the old array is still whole.
    for (uint64_t i = 0; i < capacity_; ++i)
      slots[i] = std::move(slots_[i]);
    slots_ = std::move(slots);
    capacity_ = grown;
  }
  if (!segment) {
    logWarn("createNextSegmentInPool: null param");
    return false;
  }
  slots_[index].reset(new (std::nothrow) DownloadSegment(&buffers_));
  *segment = slots_[index].get();
  return *segment != nullptr;
}

bool SegmentPool::freeSegmentInPool(uint64_t index) {
  std::lock_guard hold(lock_);
  if (index >= capacity_) {
    logWarn("freeSegmentInPool : index (%d) out of bound (%d)", static_cast<int>(index),
            static_cast<int>(capacity_));
    return false;
  }
  // Freeing an empty slot succeeds too. The slot stays part of the pool and can be filled again by
  // either create method.
  slots_[index].reset();
  return true;
}

}  // namespace dle
