/* Socket addresses: text forms, resolution, comparison and classification.
 * Addresses are the system's own records (sockaddr_in, sockaddr_in6,
 * sockaddr_un); family 0 marks an address that was never set. Ports are taken
 * and given in host order. Results are 0 or an error value unless a call says
 * otherwise; none of these calls logs. */
#ifndef OXPLATFORM_OXSOCKADDR_H
#define OXPLATFORM_OXSOCKADDR_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Parts of the text written by ox_sockaddr_str_to. */
#define OX_SOCKADDR_FAMILY 1 /* "inet", "inet6", "unix" or "unspec" */
#define OX_SOCKADDR_ADDR 2   /* the address or the Unix-domain path */
#define OX_SOCKADDR_PORT 4   /* the port (IPv4 and IPv6) */
#define OX_SOCKADDR_SCOPE 8  /* the IPv6 scope identifier */
#define OX_SOCKADDR_QUOTE 64 /* brackets around IPv6, quotes around paths */

/* Appends the text of addr to buf (capacity cap) at *off (0 when off is null),
 * advancing *off; flags 0 means address and port. Results: 0; EINVAL for a null
 * address; ENOBUFS for a null buffer, cap 0 or *off >= cap; EAFNOSUPPORT for another family
 * (nothing written in these cases); ENOSPC when an IP address does not fit; OX_EBUFFER
 * when another piece does not fit (what fitted stays); ERANGE when nothing applied
 * to this address. */
int ox_sockaddr_str_to(const struct sockaddr *addr, char *buf, size_t cap, uint64_t *off,
                       int flags);

/* The address of an IPv4 or IPv6 address as text, without port. 22 for another
 * family, 34 when size is below 16 (IPv4) or 46 (IPv6). */
int ox_sock_get_ipaddrstr(const struct sockaddr *addr, char *buf, size_t size);
/* ox_sock_get_ipaddrstr, then *is_ipv6 (optional) is 1 for IPv6, 0 for IPv4. */
int ox_sock_copy_ipaddrstr(const struct sockaddr *addr, char *buf, size_t size, int *is_ipv6);

/* Resolves "host", "host:port" or "[host]:port" (a bare IPv6 text is a host)
 * into *out from the first result of the resolver. ECONNREFUSED for a missing or empty
 * host; resolver failures as ox_sockaddr_ietferror2errno. */
int ox_sock_resolve_addr(const char *text, struct sockaddr_storage *out);
/* Looks host and service (null: none) up for datagram sockets of the given family
 * (0: any) and copies the first answer into *out, cleared first. Lookup failures as
 * ox_sockaddr_ietferror2errno, with the resolver's own code in *eai (optional; 0
 * otherwise); EINVAL when the first answer is neither IPv4 nor IPv6, whose family
 * is then all that *out holds. Callers that split their own host texts resolve here. */
int ox_sock_resolve_first(const char *host, const char *service, int family,
                          struct sockaddr_storage *out, int *eai);
/* Parses a numeric IPv4 or IPv6 text (an IPv6 "%scope" suffix is ignored) and
 * sets the family and address of *out; the port is kept, the IPv6 flow label
 * and scope are cleared. *is_ipv6 is optional. 22 for text that is no address. */
int ox_sock_store_ipaddr(const char *text, struct sockaddr_storage *out, int *is_ipv6);
/* *is_ipv6 := 1 when text is a numeric IPv6 address, 0 for IPv4; 22 for
 * neither. */
int ox_sock_ip6_or_ip4(const char *text, int *is_ipv6);
/* Sets the scope identifier from "name", "%name", "N" or "%N" (N of one to ten
 * digits, else taken as a name). EINVAL for a missing or empty text or an unknown
 * interface, 34 for a number above 4,294,967,295. */
int ox_sockaddr_set_scope_id(struct sockaddr_in6 *addr, const char *text);
/* The errno value for a getaddrinfo failure code. */
int ox_sockaddr_ietferror2errno(int eai);
/* inet_ntop and inet_pton, unchanged. */
const char *ox_inet_ntop(int af, const void *src, char *dst, socklen_t size);
int ox_inet_pton(int af, const char *src, void *dst);

/* The comparisons store 1 or 0 in *answer and return 0 (EINVAL for a null
 * argument). */
/* Same family (IPv4 or IPv6) and same address; ports are not compared. */
int ox_sock_ipaddr_is_equal(const struct sockaddr *a, const struct sockaddr *b, int *answer);
/* Same family (IPv4 or IPv6), same port and same address. */
int ox_sock_addr_is_equal(const struct sockaddr *a, const struct sockaddr *b, int *answer);
/* Copies a whole sockaddr_in or sockaddr_in6; *is_ipv6 is optional. 22 for
 * another family. */
int ox_sock_copy_addr(struct sockaddr_storage *dst, const struct sockaddr *src, int *is_ipv6);
/* Stores the port (host order in); 22 for a family other than IPv4 or IPv6. */
int ox_sock_set_port(struct sockaddr *addr, uint16_t port);
/* Returned directly: 1 for family 0, 0.0.0.0 and ::, else 0. */
int ox_sock_is_null_ipaddr(const struct sockaddr *addr);
/* Returned directly: 1 for 127.0.0.0/8 and ::1, else 0. */
int ox_sock_is_loopback_ipaddr(const struct sockaddr *addr);
/* Returned directly: 1 for 224.0.0.0/4 and ff00::/8, else 0. */
int ox_sock_is_valid_mcast_addr(const struct sockaddr *addr);
/* IPv4 10/8, 172.16/12 or 192.168/16; other families answer 0. */
int ox_sock_is_private_network(const struct sockaddr *addr, int *answer);
/* 1 when an interface of this host has the address; loopback addresses answer
 * 0 without looking. The errno of getifaddrs when the list cannot be read. */
int ox_sock_is_local_interface_address(const struct sockaddr *addr, int *answer);
/* 1 for a null or loopback address, else ox_sock_is_local_interface_address. */
int ox_sock_is_local_address(const struct sockaddr *addr, int *answer);
/* 1 for exactly "localhost", "127.0.0.1" or "::1"; otherwise host is resolved
 * (its error returned) and tested with ox_sock_is_local_interface_address. */
int ox_sock_is_localhost(const char *host, int *answer);

/* The name of the first interface that is up and has the IPv4 address text
 * (compared as text); *name is a new allocation the caller frees. OX_ENOTPRESENT when
 * none matches, ENOMEM without memory, or the errno of getifaddrs. */
int ox_sock_if_addrtoname(const char *ipv4, char **name);
/* The index of that interface (0 when the system does not know its name). */
int ox_sock_if_addrtoindex(const char *ipv4, unsigned int *index);
/* Both; name and index are optional. */
int ox_sock_if_addrtonamidx(const char *ipv4, char **name, unsigned int *index);

#ifdef __cplusplus
}
#endif

#endif
