#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace zelt_io::s2s {

// Allocates zero-filled storage with calloc and leaves value-initialisation to
// it, so a large session buffer reads as zeros without its pages being written
// (and committed) before data arrives.
template <typename T>
struct ZeroedAllocator {
  using value_type = T;
  ZeroedAllocator() = default;
  template <typename U>
  ZeroedAllocator(const ZeroedAllocator<U> &) noexcept {}

  T *allocate(std::size_t n) {
    if (void *p = std::calloc(n, sizeof(T))) return static_cast<T *>(p);
    throw std::bad_alloc();
  }
  void deallocate(T *p, std::size_t) noexcept { std::free(p); }
  // Value-initialisation is a no-op: calloc already zeroed the bytes.
  template <typename U>
  void construct(U *) noexcept {}
  template <typename U, typename... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const ZeroedAllocator &, const ZeroedAllocator &) { return true; }
};

// One direction's buffer of a session.
using ZeroedBuffer = std::vector<std::byte, ZeroedAllocator<std::byte>>;

}  // namespace zelt_io::s2s
