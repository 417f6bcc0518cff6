/* Chunk mode: a transport socket whose data comes from, and goes to, a
 * provider of fixed-size chunks instead of zeltsk_write and zeltsk_read.
 *
 * The value of transport option 31 (level ZELTSK_LEVEL, exactly 16 bytes) is
 * two provider pointers, the transmit provider then the receive provider:
 *
 *   cnk_provider_t *pair[2] = {&tx, &rx};
 *   zeltsk_setopt(s, ZELTSK_LEVEL, ZELTSK_OPT_CHUNK, pair, sizeof pair);
 *
 * set before listen or connect (a listener's connections inherit the pair and
 * so share its providers). Chunks are numbered from 0 per direction;
 * the transport cuts each into blocks of the connection's block size, sends
 * or fills them, and gives every chunk back through put_chunk once it is
 * wholly acknowledged (sending) or wholly received in order (receiving), each
 * exactly once. Every chunk except a direction's last holds chunk_size bytes,
 * and both ends use the same chunk size. The providers and their buffers are
 * borrowed until the socket has been freed.
 *
 * The callbacks run on the transport's threads with the socket locked: they
 * must not call zeltsk_ functions on the same socket. */
#ifndef ZELTSK_ZELTSK_CHUNK_H
#define ZELTSK_ZELTSK_CHUNK_H

#include <errno.h>
#include <stdint.h>

#include "oxplatform/oxerrno.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The transport option that selects chunk mode. */
#define ZELTSK_OPT_CHUNK 31
/* get_chunk on the transmit side: the chunk handed out is the last one (it
 * may be shorter than chunk_size, or empty). */
#define CNK_EEND OX_EEND
/* get_chunk: no chunk can be handed out yet; the transport asks again. */
#define CNK_EAGAIN EAGAIN

/* The bytes of one chunk. */
typedef struct cnk_buf_s {
  /* data is the chunk's first byte. */
  void *data;
  /* len is the number of bytes at data: to send, or room to receive into. On
   * the receiving side the transport sets it to the bytes received before it
   * gives the chunk back (0 when the connection ended first). */
  uint64_t len;
} cnk_buf_t;

/* A chunk descriptor. */
typedef struct cnk_chunk_s {
  /* buf is the chunk's bytes, or null for an empty chunk. */
  cnk_buf_t *buf;
  /* user1 is the provider's own. */
  uint64_t user1;
  /* chunk_no is the chunk's number, counted from 0. */
  uint64_t chunk_no;
  /* user2 is the provider's own. */
  uint64_t user2;
} cnk_chunk_t;

typedef struct cnk_provider_s cnk_provider_t;

/* A provider: one per direction, supplied by the user. */
struct cnk_provider_s {
  /* user is the provider's own; the transport does not use it. */
  void *user;
  /* chunk_size is the bytes per chunk. When 0, the transmit side stores its
   * own choice here (one block per chunk) before it first asks for a chunk. */
  uint32_t chunk_size;
  /* get_chunk fills *chunk (zeroed, chunk_no set) with chunk chunk_no:
   * 0; CNK_EEND (transmit side: this is the last chunk); CNK_EAGAIN or EBUSY (not
   * yet); any other value fails the connection. */
  int (*get_chunk)(cnk_provider_t *p, cnk_chunk_t *chunk);
  /* put_chunk gives a chunk back (a copy of what get_chunk filled in), or
   * null once every chunk of the receiving direction has been given back. */
  int (*put_chunk)(cnk_provider_t *p, const cnk_chunk_t *chunk);
};

#ifdef __cplusplus
}
#endif

#endif
