#include "s2s/buffer_pool.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zelt_io::s2s {

BufferPool &BufferPool::Instance() {
  // Never destroyed: sessions may still release buffers while the process ends.
  static BufferPool *pool = new BufferPool;
  return *pool;
}

std::byte *BufferPool::Allocate(std::size_t size) {
  if (size >= kMapThreshold) {
    void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<std::byte *>(p);
  }
  if (void *p = std::calloc(size == 0 ? 1 : size, 1)) return static_cast<std::byte *>(p);
  throw std::bad_alloc();
}

void BufferPool::Free(std::byte *data, std::size_t size) noexcept {
  if (size >= kMapThreshold) {
    ::munmap(data, size);
  } else {
    std::free(data);
  }
}

std::byte *BufferPool::Acquire(std::size_t size) {
  std::unique_lock lock(mutex_);
  Shelf &shelf = shelves_[size];
  if (!shelf.free.empty()) {
    std::byte *data = shelf.free.back();
    shelf.free.pop_back();
    ++shelf.in_use;
    return data;
  }
  lock.unlock();
  std::byte *data = Allocate(size);
  lock.lock();
  // Shelves are never taken away: the reference still holds.
  ++shelf.in_use;
  return data;
}

void BufferPool::Release(std::byte *data, std::size_t size, std::size_t used) noexcept {
  if (data == nullptr) return;
  if (used > size) used = size;
  // Clean outside the lock: only what the session wrote.
  bool clean = true;
  if (used > kClearLimit && size >= kMapThreshold) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t span = (used + page - 1) / page * page;
    clean = ::madvise(data, span < size ? span : size, MADV_DONTNEED) == 0;
  } else {
    std::memset(data, 0, used);
  }
  {
    std::lock_guard lock(mutex_);
    // Acquire made the shelf.
    auto it = shelves_.find(size);
    Shelf *shelf = it == shelves_.end() ? nullptr : &it->second;
    if (shelf != nullptr && shelf->in_use > 0) --shelf->in_use;
    if (clean && shelf != nullptr && shelf->free.size() < std::max(kKeepPerSize, shelf->in_use)) {
      try {
        shelf->free.push_back(data);
        return;
      } catch (...) {
        // No room to keep it: give it back below.
      }
    }
  }
  Free(data, size);
}

std::size_t BufferPool::Idle(std::size_t size) {
  std::lock_guard lock(mutex_);
  auto it = shelves_.find(size);
  return it == shelves_.end() ? 0 : it->second.free.size();
}

void BufferPool::ReleaseIdleMemory() noexcept {
  // A shelf at a time, each unmapped outside the lock.
  for (;;) {
    std::vector<std::byte *> kept;
    std::size_t size = 0;
    {
      std::lock_guard lock(mutex_);
      for (auto &[s, shelf] : shelves_) {
        if (shelf.free.empty()) continue;
        kept.swap(shelf.free);
        size = s;
        break;
      }
    }
    if (kept.empty()) break;
    for (std::byte *data : kept) Free(data, size);
  }
  // glibc keeps freed heap memory mapped, and the connections of a burst
  // (TLS objects and rings, event-loop operations) leave it scattered between
  // live blocks; this returns every whole free page of every arena.
  ::malloc_trim(0);
}

}  // namespace zelt_io::s2s
