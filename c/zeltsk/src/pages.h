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
// heap instead, so that overflows, uses after the free and leaks of these
// records are still caught.
void *zsk_pages_alloc(size_t bytes);
// Gives back a block of zsk_pages_alloc with the size it was asked for; null
// does nothing.
void zsk_pages_free(void *p, size_t bytes);

// The same for a table that is never the only hold on a heap block (the
// retransmission table and its wheel, a tree's node pool). Builds with
// AddressSanitizer take it from the system too, where the heap would poison
// the shadow of all of it (megabytes a connection) at each allocation and
// free: the table ends at an inaccessible page and starts after one, and its
// addresses stay inaccessible for a while after it is freed, so that an
// overflow or a late use still stops the process with its stack. The leak
// checker does not look into it.
void *zsk_table_alloc(size_t bytes);
// Gives back a block of zsk_table_alloc with the size it was asked for; null
// does nothing.
void zsk_table_free(void *p, size_t bytes);

}  // namespace zsk
