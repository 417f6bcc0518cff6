// Zero-filled memory taken straight from the system's page allocator, for the
// large per-connection records and tables (the socket record with its
// received-block map, the sender's retransmission tree, the receiver's timer
// wheel). Such memory costs nothing until it is touched, whatever the heap
// allocator's thresholds have become, so a gateway holding thousands of idle
// or small connections keeps only the pages each one uses.
#pragma once

#include <cstddef>

namespace zsk {

// Bytes of zeroed memory, never touched by the allocation itself; null (errno
// ENOMEM) when none is left. Builds with AddressSanitizer take it from the
// heap instead, so that overflows and leaks of these blocks are still caught.
void *zsk_pages_alloc(size_t bytes);
// Gives back a block of zsk_pages_alloc with the size it was asked for; null
// does nothing.
void zsk_pages_free(void *p, size_t bytes);

}  // namespace zsk
