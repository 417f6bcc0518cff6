// The readiness pair: a connected pair of local stream sockets whose user end
// (the signal descriptor) the transport makes readable and writable, so that an
// event loop can wait on a transport socket like on any other descriptor.
#pragma once

namespace zsk {

// Size of every message moved through a pair.
constexpr int FDEV_MSG_LEN = 1024;
// Socket buffer size of both ends.
constexpr int FDEV_BUF_LEN = 4096;

// A readiness pair, embedded in every transport socket.
struct fdev_t {
  /* read-only */
  // user is the signal descriptor handed to the event loop; -1 when closed.
  int user;
  // internal is the library's end; -1 when closed.
  int internal;
  /* private */
  // writable is 1 while the user end is made writable.
  int writable;
  // readable is 1 while a message waits on the user end.
  int readable;
};

// Both ends := -1.
void fdev_init(fdev_t *fd);
// Creates the pair, neither readable nor writable; 0 or the error of the
// socket-pair call (the ends are then left as they were).
int fdev_open(fdev_t *fd);
// Closes both ends (without lingering) unless both are -1.
void fdev_fini(fdev_t *fd);
// Makes the user end readable; 0, or -1 when the message could not be queued
// whole. Callers hold the lock of the state the readiness expresses.
int fdev_set_r(fdev_t *fd);
// Makes the user end unreadable; 0, or -1 when the message could not be
// taken back (the flag then follows what the descriptor reports).
int fdev_clr_r(fdev_t *fd);
// Makes the user end writable; 0 or -1.
int fdev_set_w(fdev_t *fd);
// Makes the user end unwritable; 0 or -1.
int fdev_clr_w(fdev_t *fd);

}  // namespace zsk
