#include "download/segment_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "download/engine_log.h"

namespace dle {

void DownloadSegment::set(uint64_t newStart, uint64_t newLength, uint64_t newIndex) {
  start = newStart;
  length = newLength;
  index = newIndex;
  end = newLength == 0 ? 0 : newStart + newLength - 1;
}

bool DownloadSegment::allocateBuffer(uint64_t size) {
  if (buffer)
    return true;
  const uint64_t wanted = size == 0 ? length : size;
  const uint64_t mapped = std::max<uint64_t>(wanted, 1);
  void* bytes = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bytes == MAP_FAILED) {
    logError("failed to allocate memory for segment buffer of size - %d", static_cast<int>(wanted));
    return false;
  }
  buffer = std::unique_ptr<uint8_t[], MappedBufferRelease>(static_cast<uint8_t*>(bytes),
                                                           MappedBufferRelease{mapped});
  bufferSize = wanted;
  return true;
}

void MappedBufferRelease::operator()(uint8_t* bytes) const {
  if (bytes)
    munmap(bytes, size);
}

void DownloadSegment::release() {
  clearProgress();
  buffer.reset();
  bufferSize = 0;
}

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
  releaseAllLocked();
  if (capacity == 0)
    return true;
  slots_.reset(new (std::nothrow) std::unique_ptr<DownloadSegment>[capacity]);
  if (!slots_) {
    logWarn("failed to allocate memory of size (%d) in the segment Pool",
            static_cast<int>(capacity));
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
  slots_[index].reset(new (std::nothrow) DownloadSegment);
  *segment = slots_[index].get();
  return *segment != nullptr;
}

bool SegmentPool::createNextSegmentInPool(uint64_t index, DownloadSegment** segment) {
  std::lock_guard hold(lock_);
  if (index >= capacity_) {
    const uint64_t grown = capacity_ * 2;
    if (index >= grown) {
      logWarn("too big index for a basic pool");
      return false;
    }
    std::unique_ptr<std::unique_ptr<DownloadSegment>[]> slots(
        new (std::nothrow) std::unique_ptr<DownloadSegment>[grown]);
    if (!slots)
      return false;
    for (uint64_t i = 0; i < capacity_; ++i)
      slots[i] = std::move(slots_[i]);
    slots_ = std::move(slots);
    capacity_ = grown;
  }
  if (!segment) {
    logWarn("createNextSegmentInPool: null param");
    return false;
  }
  slots_[index].reset(new (std::nothrow) DownloadSegment);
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
  slots_[index].reset();
  return true;
}

}  // namespace dle
