#include "s2s/buffer_pool.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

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
  {
    std::lock_guard lock(mutex_);
    auto it = free_.find(size);
    if (it != free_.end() && !it->second.empty()) {
      std::byte *data = it->second.back();
      it->second.pop_back();
      return data;
    }
  }
  return Allocate(size);
}

void BufferPool::Release(std::byte *data, std::size_t size, std::size_t used) noexcept {
  if (data == nullptr) return;
  if (used > size) used = size;
  // Clean outside the lock: only what the session wrote.
  if (used > kClearLimit && size >= kMapThreshold) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t span = (used + page - 1) / page * page;
    if (::madvise(data, span < size ? span : size, MADV_DONTNEED) != 0) {
      Free(data, size);
      return;
    }
  } else {
    std::memset(data, 0, used);
  }
  try {
    std::lock_guard lock(mutex_);
    auto &list = free_[size];
    if (list.size() < kKeepPerSize) {
      list.push_back(data);
      return;
    }
  } catch (...) {
    // No room to keep it: give it back below.
  }
  Free(data, size);
}

void BufferPool::ReleaseIdleMemory() noexcept {
  std::map<std::size_t, std::vector<std::byte *>> kept;
  {
    std::lock_guard lock(mutex_);
    kept.swap(free_);
  }
  for (auto &[size, list] : kept) {
    for (std::byte *data : list) Free(data, size);
  }
  // glibc keeps freed heap memory mapped, and the connections of a burst
  // (TLS objects and rings, event-loop operations) leave it scattered between
  // live blocks; this returns every whole free page of every arena.
  ::malloc_trim(0);
}

}  // namespace zelt_io::s2s
