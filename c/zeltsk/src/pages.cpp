#include "pages.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define ZSK_PAGES_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZSK_PAGES_FROM_HEAP 1
#endif
#endif

namespace zsk {

void *zsk_pages_alloc(size_t bytes) {
  if (bytes == 0) bytes = 1;
#ifdef ZSK_PAGES_FROM_HEAP
  return calloc(1, bytes);
#else
  // A private anonymous mapping reads as zeros and takes no memory until a
  // page is first written. calloc would give the same only while the heap
  // still maps blocks of this size on their own, which glibc stops doing for
  // a size once a block of it has been freed.
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    errno = ENOMEM;
    return nullptr;
  }
  // A huge page would make two megabytes resident at the first write into a
  // table that is meant to be touched a page at a time.
  madvise(p, bytes, MADV_NOHUGEPAGE);
  return p;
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

}  // namespace zsk
