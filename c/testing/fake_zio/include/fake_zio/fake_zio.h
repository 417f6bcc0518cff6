#pragma once

// A fake of the flat zio_ interface for tests of the code above it, linked in
// place of the transport library. Connections are in-memory byte queues; each
// fake transport socket has a real readiness pair (a Unix stream socket pair)
// whose user end behaves like the transport's signal descriptor: readable
// while data, end of stream, a failure or an established child waits, writable
// while a send can progress. A connect to the address of a fake listener
// queues a child on it at once. In non-blocking mode (zio_ioctl FIONBIO) a
// connect answers EINPROGRESS and its outcome is read through SO_ERROR once
// the signal descriptor is writable: at once, or when a held connect is
// finished. A close ends the sending direction, or, after
// SO_LINGER on with a zero time-out, fails the peer's reads with ECONNRESET.
// Failures are scripted per socket.
//
// The zio_ calls and these controls may be used from any thread; one lock
// serialises them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zelt.io/zio.h"

namespace fake_zio {

// Forgets every socket (closing what is still open), script and counter, and
// uninstalls the log sink.
void reset();

// Calls of the library-wide functions since the last reset.
struct lib_calls {
  int init = 0;      // lib_calls::init counts zio_lib_init.
  int fini = 0;      // lib_calls::fini counts zio_lib_fini.
  int set_sink = 0;  // lib_calls::set_sink counts zio_set_log_sink.
  int closes = 0;    // lib_calls::closes counts zio_close.
  int misuses = 0;   // lib_calls::misuses counts calls with a null, closed or freed handle,
                     // and signal descriptors found closed by someone else.
};
lib_calls calls();

// The installed sink (null when none) and the threshold as the library holds it.
zio_log_sink_t installed_sink();
zio_log_level_t stored_log_level();
// Hands one message to the installed sink, as the library's logger does with
// an admitted line; nothing when no sink is installed.
void emit(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Where the next zio_socket fails with `error` (0: succeeds again).
void fail_next_socket(int error);
// The next socket created hands out -1 as its signal descriptor.
void break_next_signal_fd();

// The outcome of zio_connect to `port`: -1 with `connect_error` when it is not
// 0, else success with `pending_error` read back later through SO_ERROR. A
// port without a script connects to the fake listener bound to it, or fails
// with ECONNREFUSED when there is none. A `held` non-blocking connect stays
// under way (its signal descriptor not writable) until finish_connect.
void script_connect(uint16_t port, int connect_error, int pending_error = 0, bool held = false);
// Ends the held connect of `s` with `pending_error` (0: success): the signal
// descriptor becomes writable.
void finish_connect(zio_socket_t s, int pending_error);
// Port, address length and mode of every zio_connect, in order.
struct connect_call {
  uint16_t port;      // connect_call::port is the port asked for.
  socklen_t addrlen;  // connect_call::addrlen is the length passed.
  bool nonblocking;   // connect_call::nonblocking: the socket was in non-blocking mode.
};
std::vector<connect_call> connects();

enum class op { recv, send };
// The next `n` calls of `o` on `s` answer EAGAIN although the socket's
// readiness stays as it is.
void eagain(zio_socket_t s, op o, int n);
// Every later call of `o` on `s` fails with `error` once queued data is
// delivered (the library repeats a failure); the socket becomes ready for it.
void fail(zio_socket_t s, op o, int error);
// The bytes the peer of `s` may hold unread before sends on `s` answer EAGAIN
// (default 1 MiB). A send into an empty peer always fits.
void set_window(zio_socket_t s, std::size_t bytes);
// Makes the listener's signal descriptor readable with nothing to accept.
void signal_readable(zio_socket_t listener);

// The length argument of every zio_recv / zio_send on `s`, in order.
std::vector<int> lengths(zio_socket_t s, op o);
// The `how` of every zio_shutdown on `s`, in order.
std::vector<int> shutdowns(zio_socket_t s);
// True once `s` went through zio_close.
bool closed(zio_socket_t s);
// The peer of a connected socket (the child of a connect, or the client of a
// child), else ZIO_INVALID_SOCKET.
zio_socket_t peer(zio_socket_t s);
// The signal descriptor of `s` as the fake created it (-1 once closed).
int signal_fd(zio_socket_t s);

}  // namespace fake_zio
