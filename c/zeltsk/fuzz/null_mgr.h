// For the fuzz targets that run the dispatcher: one manager per process whose
// datagram I/O goes nowhere, with the library's log off and a small
// retransmission table so that every input runs fast (a far block number
// fills the table).
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "mgr.h"
#include "oxplatform/oxlog.h"
#include "sock.h"

namespace zsk::fuzz {

inline int null_wait(void *, pollfd *, unsigned, int) {
  return 0;
}
inline int null_recv(void *, int, mmsghdr *, unsigned) {
  errno = EAGAIN;
  return -1;
}
inline int null_send(void *, int, mmsghdr *, unsigned n) {
  return static_cast<int>(n);
}

inline zeltsk_mgr_t *manager() {
  static zeltsk_mgr_t *m = [] {
    ox_log_set_level(-1);
    zeltsk_mgr_t *mm = zeltsk_mgr_create();
    mm->io = zsk_dgram_io_t{null_wait, null_recv, null_send, nullptr};
    opts_conf(&mm->tmpl)->rex_table_sz = 4096;
    return mm;
  }();
  return m;
}

// Sockets the manager still holds.
inline uint32_t held(zeltsk_mgr_t *m) {
  ox_mutex_acquire(&m->list_mutex);
  const uint32_t n = m->inactive.count + m->active.count + m->dispose.count;
  ox_mutex_release(&m->list_mutex);
  return n;
}

}  // namespace zsk::fuzz
