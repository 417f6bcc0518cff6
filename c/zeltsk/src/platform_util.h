// General utilities of the transport's platform layer: ports, single sends,
// error classification, address texts, a choice-argument check, whole-file
// reading, hex dumps, a small thread pool and memory duplication.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "oxplatform/oxsocket.h"

namespace zsk {

// The local / peer port of s in host order and its family (both outputs
// optional); port 0 for families other than AF_INET and AF_INET6.
int ox_sock_port(const ox_sock_t *s, uint16_t *port, int *family);
int ox_sock_peer_port(const ox_sock_t *s, uint16_t *port, int *family);
// sendto with the family's address length (no address: the connected peer);
// the byte count through sent (optional).
int ox_sock_sendto(const ox_sock_t *s, const void *buf, size_t len, int flags, const sockaddr *addr,
                   size_t *sent);
// 0 for the errors a UDP socket lives through (EINTR, EAGAIN, EMSGSIZE,
// ECONNRESET, ENOBUFS, ENOTCONN), 1 for every other.
int udp_err_is_irrecoverable(int err);
// Splits "host", "host:port" or "[v6]:port" into host and port (null when
// none); a bare IPv6 address is all host. A host part that needs copying goes
// into scratch (256 bytes); one of 256 characters or more is left as the
// whole text.
void _split_host_port(const char *text, const char **host, const char **port, char *scratch);
// Resolves a host text with an optional port into *addr, whose family (0, 2
// or 10) chooses; AF_UNIX takes the text as the path. 0 or an errno, with a
// message in msg (msg_size bytes). The last two arguments are not used.
int ox_sockaddr_resolve(char *msg, size_t msg_size, sockaddr_storage *addr, const char *text,
                        void *unused1, void *unused2);
// Parses an address without port into *addr by its family ("0" is the IPv4
// wildcard; an unset family takes IPv4, then IPv6). 0, EINVAL, ENOMEM or an errno.
int ox_sockaddr_set_addr(sockaddr_storage *addr, const char *text);
// Parses "address:port" (or "[v6]:port") into *addr; families other than
// AF_INET, AF_INET6 and unset take the whole text as the address. 0 or 22.
int ox_sockaddr_from_str(sockaddr_storage *addr, const char *text);
// The index of the one choice (a null-terminated list) that arg is a
// case-insensitive prefix of; else -1 with "bad" or "ambiguous argument to
// --opt; need {a|b|...}" in msg (512 bytes).
int ox_getopt_check_arg(char *msg, const char *opt, const char *arg, const char *const *choices);
// Reads the whole file at path into buf (*len bytes); *len becomes the
// number read. 0, OX_EBUFFER when the buffer fills before the end, or an errno.
int ox_file_contents(const char *path, void *buf, uint64_t *len);
// Appends a canonical hex dump of len bytes to buf (size bytes) at *off; 0,
// or OX_EBUFFER with " ..." appended when it does not fit.
int ox_str_hex_canonical_to(char *buf, size_t size, uint64_t *off, const void *bytes, size_t len);
// A copy of n bytes of p in a new allocation (free with free); null for a
// null p, n 0 or no memory.
void *ox_dup(const void *p, size_t n);

// A fixed-size pool of worker threads running submitted jobs in order.
struct ox_thrpool_t;
typedef void (*ox_thrpool_fn_t)(void *arg);
// Creates a pool of n workers into *out; 0 or 12.
int ox_thrpool_create(ox_thrpool_t **out, int n);
// Queues fn(arg); 0, ENOMEM when the pool is stopping or no memory is left.
int ox_thrpool_submit(ox_thrpool_t *pool, ox_thrpool_fn_t fn, void *arg);
// Waits until the queue is empty; 0.
int ox_thrpool_flush(ox_thrpool_t *pool);
// Stops the workers (jobs not started are dropped), joins them, frees the
// pool and nulls *pool.
void ox_thrpool_dispose(ox_thrpool_t **pool);
// The worker loop (the pool is its argument).
void *_tp_spin(void *pool);

}  // namespace zsk
