// The part of a transport socket record that the option calls touch: its
// mutex, its error record and its option store. The socket object embeds
// these; the option calls take the mutex, since the receive thread writes the
// proposal and the offer during the handshake.
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "opts.h"
#include "oxplatform/oxsynchron.h"
#include "oxrptr/zelt_errno.h"

namespace zsk {

struct zsk_opt_sock_t {
  // mutex is the socket mutex.
  ox_mutex_t mutex;
  // err is the socket's error record.
  zelt_error_t err;
  // opts is the socket's option store.
  zeltsk_opts_t opts;
};

// Sets a transport option (level 6) under the socket mutex; opts_set's
// results.
int opt_sock_setopt(zsk_opt_sock_t *s, int opt, const void *value, size_t len);
// Reads a transport option under the socket mutex. Options 20 and 21 write
// the proposal or the offer (built now when absent; the offer with local, the
// bound local address) in the store's negotiation encoding: *len is the
// capacity in and the bytes written out; 28677 when too small, 22 when the
// offer cannot be built. Other options: opts_get's results.
int opt_sock_getopt(zsk_opt_sock_t *s, int opt, void *value, size_t *len, const sockaddr *local);

}  // namespace zsk
