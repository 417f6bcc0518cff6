#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace zelt_io::s2s {

// A process-wide cache of zero-filled session buffers.
//
// Every session holds two buffers of its bridge's `session_buffer_size`, all
// zeros when the session is built. Mapping and unmapping megabytes per
// connection costs page-table work and cross-thread TLB shootdowns that
// dominate short connections, so released buffers are cleaned (only the bytes a
// session wrote) and kept for the next session of the same size: while a
// burst's sessions end, as many as are still in use, so that their unmapping
// waits for the burst's end (ReleaseIdleMemory) instead of stalling every
// thread of the process while the rest of the burst still sets up.
class BufferPool {
 public:
  // Buffers from this size on are anonymous mappings of their own: zero pages
  // the kernel commits only when data first lands in them.
  static constexpr std::size_t kMapThreshold = 64 * 1024;
  // A released buffer whose written part is larger than this gives its pages
  // back (they read as zeros again) instead of being cleared byte by byte.
  static constexpr std::size_t kClearLimit = 64 * 1024;
  // How many free buffers of one size are kept at least. Beyond it a released
  // buffer is kept only while fewer are free than in use, so the free ones
  // are at most half of those a burst had at once. Each holds at most
  // kClearLimit bytes of committed memory (more is given back on release):
  // 8 MiB a size, or 64 KiB for each session of the burst's peak.
  static constexpr std::size_t kKeepPerSize = 128;

  static BufferPool &Instance();

  // A zero-filled buffer of `size` bytes; throws std::bad_alloc.
  std::byte *Acquire(std::size_t size);
  // Takes back a buffer of which the first `used` bytes may have been written.
  void Release(std::byte *data, std::size_t size, std::size_t used) noexcept;
  // Gives the free buffers, and the heap's free memory, back to the system.
  // For the end of a burst of sessions, not for every session.
  void ReleaseIdleMemory() noexcept;
  // The free buffers of `size` kept.
  std::size_t Idle(std::size_t size);

 private:
  // The buffers of one size: those kept free, and how many are in use.
  struct Shelf {
    std::vector<std::byte *> free;
    std::size_t in_use = 0;
  };

  static std::byte *Allocate(std::size_t size);
  static void Free(std::byte *data, std::size_t size) noexcept;

  std::mutex mutex_;
  std::map<std::size_t, Shelf> shelves_;
};

// One direction's buffer of a session: zero-filled when built, sized once.
// Whatever it held is cleaned before the pool hands it out again.
class SessionBuffer {
 public:
  explicit SessionBuffer(std::size_t size)
      : data_(BufferPool::Instance().Acquire(size)), size_(size) {}
  ~SessionBuffer() { BufferPool::Instance().Release(data_, size_, read_pending_ ? size_ : used_); }
  SessionBuffer(const SessionBuffer &) = delete;
  SessionBuffer &operator=(const SessionBuffer &) = delete;

  std::byte *data() const { return data_; }
  std::size_t size() const { return size_; }
  // The whole buffer, for a read. Until its completion is recorded with
  // MarkUsed, the read may have written anywhere in it: a buffer released
  // meanwhile (the event loop discarded the completion) is cleaned whole.
  boost::asio::mutable_buffer ForRead() {
    read_pending_ = true;
    return boost::asio::buffer(data_, size_);
  }
  // Records that the first `n` bytes were written, and that no read is pending.
  void MarkUsed(std::size_t n) {
    read_pending_ = false;
    if (n > used_) used_ = n;
  }

 private:
  std::byte *data_;
  std::size_t size_;
  std::size_t used_ = 0;
  bool read_pending_ = false;
};

}  // namespace zelt_io::s2s
