#include "pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define ZSK_PAGES_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZSK_PAGES_FROM_HEAP 1
#endif
#endif

#ifdef ZSK_PAGES_FROM_HEAP
#include <sanitizer/asan_interface.h>

#include <deque>
#include <mutex>
#include <utility>
#endif

namespace zsk {
namespace {

#ifndef ZSK_PAGES_FROM_HEAP
// A private anonymous mapping reads as zeros and takes no memory until a
// page is first written. calloc would give the same only while the heap
// still maps blocks of this size on their own, which glibc stops doing for
// a size once a block of it has been freed.
void *map_zeroed(size_t bytes) {
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    errno = ENOMEM;
    return nullptr;
  }
  // A huge page would make two megabytes resident at the first write into a
  // table that is meant to be touched a page at a time.
  madvise(p, bytes, MADV_NOHUGEPAGE);
  return p;
}
#else
// A table's place under AddressSanitizer: an inaccessible page, the pages
// that hold it, another inaccessible page. The table ends where the second
// one starts, give or take the rounding that keeps it 16-byte aligned; the
// bytes of its pages outside it are poisoned.
struct Place {
  uint8_t *base;  // the first inaccessible page
  size_t span;    // the table's own pages
  size_t total;   // both inaccessible pages too
};

size_t page_size() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t round_up(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

Place place_of(size_t bytes) {
  const size_t page = page_size();
  const size_t span = round_up(bytes, page);
  return Place{nullptr, span, span + 2 * page};
}

uint8_t *table_start(const Place &at, size_t bytes) {
  return at.base + page_size() + at.span - round_up(bytes, 16);
}

// The address ranges of freed tables, inaccessible and kept from reuse, so
// that a late use faults instead of reaching a newer table, until they hold
// this much address space (no memory) or this many ranges.
constexpr size_t kRetiredBytes = size_t{4} << 30;
constexpr size_t kRetiredRanges = 1024;

struct Retired {
  std::mutex mutex;
  std::deque<std::pair<void *, size_t> > ranges;
  size_t bytes = 0;
};

Retired &retired() {
  static Retired *r = new Retired;  // frees may come from threads still running at exit
  return *r;
}

void retire(void *base, size_t total) {
  Retired &r = retired();
  std::lock_guard<std::mutex> lock(r.mutex);
  try {
    r.ranges.emplace_back(base, total);
    r.bytes += total;
  } catch (...) {
    munmap(base, total);
    return;
  }
  while (r.bytes > kRetiredBytes || r.ranges.size() > kRetiredRanges) {
    munmap(r.ranges.front().first, r.ranges.front().second);
    r.bytes -= r.ranges.front().second;
    r.ranges.pop_front();
  }
}
#endif

}  // namespace

void *zsk_pages_alloc(size_t bytes) {
  if (bytes == 0) bytes = 1;
#ifdef ZSK_PAGES_FROM_HEAP
  return calloc(1, bytes);
#else
  return map_zeroed(bytes);
#endif
}

void zsk_pages_free(void *p, size_t bytes) {
  if (p == nullptr) return;
#ifdef ZSK_PAGES_FROM_HEAP
  (void)bytes;
  free(p);
#else
  munmap(p, bytes == 0 ? 1 : bytes);
#endif
}

void *zsk_table_alloc(size_t bytes) {
  if (bytes == 0) bytes = 1;
#ifdef ZSK_PAGES_FROM_HEAP
  Place at = place_of(bytes);
  void *base =
      mmap(nullptr, at.total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    errno = ENOMEM;
    return nullptr;
  }
  at.base = static_cast<uint8_t *>(base);
  uint8_t *pages = at.base + page_size();
  if (mprotect(pages, at.span, PROT_READ | PROT_WRITE) != 0) {
    munmap(base, at.total);
    errno = ENOMEM;
    return nullptr;
  }
  madvise(pages, at.span, MADV_NOHUGEPAGE);
  uint8_t *start = table_start(at, bytes);
  ASAN_POISON_MEMORY_REGION(pages, static_cast<size_t>(start - pages));
  ASAN_POISON_MEMORY_REGION(start + bytes, static_cast<size_t>(pages + at.span - (start + bytes)));
  return start;
#else
  return map_zeroed(bytes);
#endif
}

void zsk_table_free(void *p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes == 0) bytes = 1;
#ifdef ZSK_PAGES_FROM_HEAP
  Place at = place_of(bytes);
  at.base = static_cast<uint8_t *>(p) + round_up(bytes, 16) - at.span - page_size();
  // The shadow outlives the mapping: what was poisoned here would otherwise
  // be found poisoned in whatever the system maps here next.
  ASAN_UNPOISON_MEMORY_REGION(at.base + page_size(), at.span);
  // The pages go back to the system, and the range stays reserved, inaccessible.
  void *kept = mmap(at.base, at.total, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (kept == MAP_FAILED) {
    munmap(at.base, at.total);
    return;
  }
  retire(at.base, at.total);
#else
  munmap(p, bytes);
#endif
}

}  // namespace zsk
