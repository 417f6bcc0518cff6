// Socket address helpers. Thin wrappers over the resolver, the interface list
// and the address conversions, plus the bounded text form used in every log
// line and option set that names an address.
#include "oxplatform/oxsockaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "oxplatform/oxassert.h"
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxstring.h"

namespace {

// Reports a bad argument through ox_assert_arg and hands back EINVAL, so the caller still fails in
// an orderly way when asserts are switched off. Functions that answer yes or no drop the code and
// return 0.
int arg_error() {
  ox_assert_arg(0);
  return EINVAL;
}

// Only a change of view, with no check: the caller must have tested sa_family first. The same
// holds for in6.
const sockaddr_in *in4(const sockaddr *a) {
  return reinterpret_cast<const sockaddr_in *>(a);
}
const sockaddr_in6 *in6(const sockaddr *a) {
  return reinterpret_cast<const sockaddr_in6 *>(a);
}

// ox_sockaddr_str_to rejects other families before calling this, so the default there stands for
// AF_UNSPEC alone.
const char *family_word(int family) {
  switch (family) {
    // clang-format off
    case AF_INET: return "inet";
    case AF_INET6: return "inet6";
    case AF_UNIX: return "unix";
    default: return "unspec";
  }
  // clang-format on
}

// inet_ntop straight into the caller's buffer at *off.
int put_ip(const sockaddr *a, char *buf, size_t cap, uint64_t *off) {
  // Anything but AF_INET is read as IPv6, so callers must have narrowed the family to these two.
  const void *src = a->sa_family == AF_INET ? static_cast<const void *>(&in4(a)->sin_addr)
                                            : static_cast<const void *>(&in6(a)->sin6_addr);
  // Needs *off below cap, or the subtraction wraps to a huge size.
  const size_t room = cap - *off;
  if (!inet_ntop(a->sa_family, src, buf + *off, static_cast<socklen_t>(room))) return errno;
  *off += std::strlen(buf + *off);
  return 0;
}

bool only_digits(const char *s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

extern "C" {

int ox_sockaddr_str_to(const struct sockaddr *addr, char *buf, size_t cap, uint64_t *off,
                       int flags) {
  uint64_t local = 0;
  if (!off) off = &local;
  if (flags == 0) flags = OX_SOCKADDR_ADDR | OX_SOCKADDR_PORT;
  if (!addr) return EINVAL;
  // The offset check also protects the room calculation in put_ip.
  if (!buf || cap == 0 || *off >= cap) return ENOBUFS;
  const int fam = addr->sa_family;
  if (fam != AF_UNSPEC && fam != AF_UNIX && fam != AF_INET && fam != AF_INET6) return EAFNOSUPPORT;
  const bool ip = fam == AF_INET || fam == AF_INET6;
  const uint64_t start = *off;
  int rc = 0;

  if (flags & OX_SOCKADDR_FAMILY) {
    if ((rc = ox_str_printf_to(buf, cap, off, "%s", family_word(fam)))) return rc;
    // The dash is written only if an address follows, so family and port without address give
    // "inet:80", and an unset address gives plain "unspec".
    if ((flags & OX_SOCKADDR_ADDR) && fam != AF_UNSPEC &&
        (rc = ox_str_printf_to(buf, cap, off, "-")))
      return rc;
  }
  if (flags & OX_SOCKADDR_ADDR) {
    if (fam == AF_INET) {
      if ((rc = put_ip(addr, buf, cap, off))) return rc;
    } else if (fam == AF_INET6) {
      // Brackets keep the colons of an IPv6 address apart from a following port. An address asked
      // for on its own stays bare, as in "2001:db8::1".
      const bool bracket =
          flags & (OX_SOCKADDR_QUOTE | OX_SOCKADDR_FAMILY | OX_SOCKADDR_PORT | OX_SOCKADDR_SCOPE);
      if (bracket) ox_str_to(buf, "[", cap, off);
      if ((rc = put_ip(addr, buf, cap, off))) return rc;
      if (bracket) ox_str_to(buf, "]", cap, off);
    } else if (fam == AF_UNIX) {
      const bool quote = flags & (OX_SOCKADDR_QUOTE | OX_SOCKADDR_FAMILY);
      const auto *un = reinterpret_cast<const sockaddr_un *>(addr);
      if (quote) ox_str_to(buf, "\"", cap, off);
      // The size of sun_path is passed as a bound because a path may fill the array without a
      // terminator. A path that does not fit the buffer is cut and its error returned, without the
      // closing quote.
      if ((rc = ox_str_nto(buf, un->sun_path, sizeof un->sun_path, cap, off))) return rc;
      if (quote) ox_str_to(buf, "\"", cap, off);
    }
  }
  // Unix and unset addresses have no port, so the flag is ignored for them.
  if ((flags & OX_SOCKADDR_PORT) && ip) {
    if ((flags & (OX_SOCKADDR_FAMILY | OX_SOCKADDR_ADDR)) &&
        (rc = ox_str_printf_to(buf, cap, off, ":")))
      return rc;
    const uint16_t port = fam == AF_INET ? in4(addr)->sin_port : in6(addr)->sin6_port;
    if ((rc = ox_str_printf_to(buf, cap, off, "%u", ntohs(port)))) return rc;
  }
  if ((flags & OX_SOCKADDR_SCOPE) && fam == AF_INET6) {
    // The percent sign separates the scope from earlier text. With address and port the result is
    // "[2001:db8::1]:80%3", while the scope alone is just "3".
    const bool alone = !(flags & (OX_SOCKADDR_FAMILY | OX_SOCKADDR_ADDR | OX_SOCKADDR_PORT));
    if (!alone && (rc = ox_str_printf_to(buf, cap, off, "%%"))) return rc;
    if ((rc = ox_str_printf_to(buf, cap, off, "%u", in6(addr)->sin6_scope_id))) return rc;
  }
  // Flags that produce no text for this family, such as only the port of a unix path, are reported
  // rather than passed off as success.
  return *off == start ? ERANGE : 0;
}

int ox_sock_get_ipaddrstr(const struct sockaddr *addr, char *buf, size_t size) {
  if (!addr || !buf) return arg_error();
  const int fam = addr->sa_family;
  if (fam != AF_INET && fam != AF_INET6) return EINVAL;
  if (size < (fam == AF_INET ? INET_ADDRSTRLEN : INET6_ADDRSTRLEN)) return ERANGE;
  uint64_t off = 0;
  return put_ip(addr, buf, size, &off);
}

int ox_sock_copy_ipaddrstr(const struct sockaddr *addr, char *buf, size_t size, int *is_ipv6) {
  const int rc = ox_sock_get_ipaddrstr(addr, buf, size);
  if (rc == 0 && is_ipv6) *is_ipv6 = addr->sa_family == AF_INET6 ? 1 : 0;
  return rc;
}

// Turns a getaddrinfo code into an errno value. Unknown names and unknown services both become
// ECONNREFUSED.
int ox_sockaddr_ietferror2errno(int eai) {
  switch (eai) {
    case EAI_BADFLAGS:
      return EINVAL;
    case EAI_NONAME:
    case EAI_NODATA:
    // clang-format off
    case EAI_SERVICE: return ECONNREFUSED;
    case EAI_AGAIN: return EAGAIN;
    case EAI_FAIL: return EHOSTUNREACH;
    case EAI_FAMILY: return EPROTONOSUPPORT;
    case EAI_SOCKTYPE: return ESOCKTNOSUPPORT;
    case EAI_ADDRFAMILY: return EAFNOSUPPORT;
    // clang-format on
    case EAI_MEMORY:
    case EAI_OVERFLOW:
      return ENOMEM;
    default:
      // EAI_SYSTEM ends up here, with the real reason in errno. An errno of 0 must not be
      // returned, since callers read 0 as success.
      return errno ? errno : OX_EINTERNAL1;
  }
}

int ox_sock_resolve_addr(const char *text, struct sockaddr_storage *out) {
  if (!text) return ECONNREFUSED;
  if (!out) return arg_error();
  constexpr size_t kMaxHost = 254;
  std::string host = text, service;
  bool has_service = false;
  const char *close = std::strstr(text, "]:");
  // Searches only the bytes before "]:", so a bracket later in the text cannot match.
  const char *open =
      close ? static_cast<const char *>(std::memchr(text, '[', close - text)) : nullptr;
  const char *colon = std::strchr(text, ':');
  if (open) {
    const size_t n = close - open - 1;
    if (n <= kMaxHost) host.assign(open + 1, n);
    service = close + 2;
    has_service = true;
  } else if (colon && !std::strchr(colon + 1, ':')) {
    const size_t n = colon - text;
    if (n <= kMaxHost) host.assign(text, n);
    service = colon + 1;
    has_service = true;
  }
  // ":80" and "[]:80" end here, before the resolver is called.
  if (host.empty()) return ECONNREFUSED;
  return ox_sock_resolve_first(host.c_str(), has_service ? service.c_str() : nullptr, AF_UNSPEC,
                               out, nullptr);
}

// Stores the first address the resolver returns. A null service leaves the port 0. The raw
// resolver code goes to *eai, which stays 0 when the failure lies elsewhere, and *out is not
// touched if the lookup fails.
int ox_sock_resolve_first(const char *host, const char *service, int family,
                          struct sockaddr_storage *out, int *eai) {
  if (eai) *eai = 0;
  if (!out) return arg_error();
  addrinfo hints{};
  hints.ai_family = family;
  // Naming one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *res = nullptr;
  // A code the mapping does not know falls back on errno, so a stale value
  // from an earlier call must not stand in for it.
  errno = 0;
  const int code = getaddrinfo(host, service, &hints, &res);
  if (code != 0) {
    if (eai) *eai = code;
    return ox_sockaddr_ietferror2errno(code);
  }
  // The whole record is cleared first, so no byte of an earlier (perhaps
  // longer) address stays behind in the caller's storage.
  std::memset(out, 0, sizeof *out);
  int rc = 0;
  if ((res->ai_family == AF_INET || res->ai_family == AF_INET6) && res->ai_addrlen <= sizeof *out) {
    std::memcpy(out, res->ai_addr, res->ai_addrlen);
  } else {
    // For any other family only the family number is kept, and EINVAL tells the caller that no
    // address was stored.
    out->ss_family = static_cast<sa_family_t>(res->ai_family);
    rc = EINVAL;
  }
  freeaddrinfo(res);
  return rc;
}

// Parses numeric text only, without a name lookup: first as IPv4, then as IPv6, then as IPv6 with
// the scope suffix cut off. On failure neither *out nor *is_ipv6 is written.
int ox_sock_store_ipaddr(const char *text, struct sockaddr_storage *out, int *is_ipv6) {
  if (!text || !out) return arg_error();
  in_addr a4;
  in6_addr a6;
  int v6 = 0;
  int rc = inet_pton(AF_INET, text, &a4);
  if (rc == 0) {
    v6 = 1;
    rc = inet_pton(AF_INET6, text, &a6);
    if (rc == 0) {
      // The same text with its "%scope" suffix removed.
      const char *pct = std::strchr(text, '%');
      char copy[INET6_ADDRSTRLEN];
      if (!pct || static_cast<size_t>(pct - text) >= sizeof copy) return EINVAL;
      std::memcpy(copy, text, pct - text);
      copy[pct - text] = '\0';
      rc = inet_pton(AF_INET6, copy, &a6);
    }
  }
  if (rc == 0) return EINVAL;
  if (rc < 0) return errno;
  // The fields are set one by one instead of clearing the record, because the port already in the
  // caller's storage must survive.
  if (v6) {
    auto *o = reinterpret_cast<sockaddr_in6 *>(out);
    o->sin6_family = AF_INET6;
    o->sin6_addr = a6;
    o->sin6_flowinfo = 0;
    o->sin6_scope_id = 0;
  } else {
    auto *o = reinterpret_cast<sockaddr_in *>(out);
    o->sin_family = AF_INET;
    o->sin_addr = a4;
    std::memset(o->sin_zero, 0, sizeof o->sin_zero);
  }
  if (is_ipv6) *is_ipv6 = v6;
  return 0;
}

int ox_sock_ip6_or_ip4(const char *text, int *is_ipv6) {
  if (!is_ipv6) return arg_error();
  sockaddr_storage scratch{};
  return ox_sock_store_ipaddr(text, &scratch, is_ipv6);
}

// Accepts a bare scope such as "7" or "lo", or an address with a suffix such as "fe80::1%lo". The
// field is written only on success.
int ox_sockaddr_set_scope_id(struct sockaddr_in6 *addr, const char *text) {
  if (!addr || !text) return arg_error();
  const char *pct = std::strchr(text, '%');
  const char *s = pct ? pct + 1 : text;
  const size_t n = std::strlen(s);
  if (n == 0) return EINVAL;
  // Ten digits cannot overflow the 64-bit parse, so the range test below is exact: 4294967295
  // passes and 4294967296 gives ERANGE. Longer digit strings are looked up as interface names.
  if (n <= 10 && only_digits(s, n)) {
    const unsigned long long v = std::strtoull(s, nullptr, 10);
    if (v > 0xFFFFFFFFull) return ERANGE;
    addr->sin6_scope_id = static_cast<uint32_t>(v);
    return 0;
  }
  struct if_nameindex *list = if_nameindex();
  if (!list) return errno ? errno : EINVAL;
  int rc = EINVAL;
  for (const struct if_nameindex *i = list; i->if_index != 0 || i->if_name; ++i) {
    if (i->if_name && std::strcmp(i->if_name, s) == 0) {
      addr->sin6_scope_id = i->if_index;
      rc = 0;
      // Leaves the loop rather than the function, so that the list is freed below.
      break;
    }
  }
  if_freenameindex(list);
  return rc;
}

const char *ox_inet_ntop(int af, const void *src, char *dst, socklen_t size) {
  return inet_ntop(af, src, dst, size);
}

int ox_inet_pton(int af, const char *src, void *dst) {
  return inet_pton(af, src, dst);
}

// Compares the IP address alone, ignoring port and scope. Different families give 0, even for an
// IPv4 address and its IPv6-mapped form, and so do two addresses of a family other than IPv4 or
// IPv6.
int ox_sock_ipaddr_is_equal(const struct sockaddr *a, const struct sockaddr *b, int *answer) {
  if (!a || !b || !answer) return arg_error();
  if (a->sa_family != b->sa_family)
    *answer = 0;
  else if (a->sa_family == AF_INET)
    *answer = in4(a)->sin_addr.s_addr == in4(b)->sin_addr.s_addr;
  else if (a->sa_family == AF_INET6)
    *answer = std::memcmp(&in6(a)->sin6_addr, &in6(b)->sin6_addr, sizeof(in6_addr)) == 0;
  else
    *answer = 0;
  return 0;
}

int ox_sock_addr_is_equal(const struct sockaddr *a, const struct sockaddr *b, int *answer) {
  const int rc = ox_sock_ipaddr_is_equal(a, b, answer);
  // A non-zero answer means both sides share one IP family, so testing a alone picks the right
  // layout for both. Ports can be compared in network order, as only equality matters.
  if (rc == 0 && *answer) {
    *answer = a->sa_family == AF_INET ? in4(a)->sin_port == in4(b)->sin_port
                                      : in6(a)->sin6_port == in6(b)->sin6_port;
  }
  return rc;
}

// Copies only as many bytes as the family's own structure has; the rest of *dst keeps its old
// content.
int ox_sock_copy_addr(struct sockaddr_storage *dst, const struct sockaddr *src, int *is_ipv6) {
  if (!dst || !src) return arg_error();
  if (src->sa_family == AF_INET) {
    std::memcpy(dst, src, sizeof(sockaddr_in));
  } else if (src->sa_family == AF_INET6) {
    std::memcpy(dst, src, sizeof(sockaddr_in6));
  } else {
    return arg_error();
  }
  if (is_ipv6) *is_ipv6 = src->sa_family == AF_INET6;
  return 0;
}

int ox_sock_set_port(struct sockaddr *addr, uint16_t port) {
  if (!addr) return arg_error();
  if (addr->sa_family == AF_INET)
    reinterpret_cast<sockaddr_in *>(addr)->sin_port = htons(port);
  else if (addr->sa_family == AF_INET6)
    reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = htons(port);
  else
    return EINVAL;
  return 0;
}

int ox_sock_is_null_ipaddr(const struct sockaddr *addr) {
  if (!addr) return arg_error(), 0;
  if (addr->sa_family == AF_UNSPEC) return 1;
  if (addr->sa_family == AF_INET) return in4(addr)->sin_addr.s_addr == htonl(INADDR_ANY);
  if (addr->sa_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&in6(addr)->sin6_addr);
  return 0;
}

int ox_sock_is_loopback_ipaddr(const struct sockaddr *addr) {
  if (!addr) return arg_error(), 0;
  if (addr->sa_family == AF_INET)
    return reinterpret_cast<const uint8_t *>(&in4(addr)->sin_addr)[0] == 127;
  if (addr->sa_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&in6(addr)->sin6_addr);
  return 0;
}

int ox_sock_is_valid_mcast_addr(const struct sockaddr *addr) {
  if (!addr) return arg_error(), 0;
  if (addr->sa_family == AF_INET) {
    const uint8_t b0 = reinterpret_cast<const uint8_t *>(&in4(addr)->sin_addr)[0];
    return b0 >= 224 && b0 <= 239;
  }
  if (addr->sa_family == AF_INET6) return in6(addr)->sin6_addr.s6_addr[0] == 0xff;
  return 0;
}

int ox_sock_is_private_network(const struct sockaddr *addr, int *answer) {
  if (!addr || !answer) return arg_error();
  *answer = 0;
  if (addr->sa_family == AF_INET) {
    // Masking the second octet with 0xF0 accepts 16 to 31: 31 & 0xF0 is 16, while 32 stays 32.
    // IPv6 addresses keep the answer 0.
    const auto *b = reinterpret_cast<const uint8_t *>(&in4(addr)->sin_addr);
    *answer = b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return 0;
}

// Loopback addresses get the answer 0 before the interfaces are scanned, although an interface
// carries them. ox_sock_is_local_address is the variant that accepts them.
int ox_sock_is_local_interface_address(const struct sockaddr *addr, int *answer) {
  if (!addr || !answer) return arg_error();
  *answer = 0;
  if (ox_sock_is_loopback_ipaddr(addr)) return 0;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return errno;
  for (const ifaddrs *i = list; i; i = i->ifa_next) {
    // getifaddrs can list an interface that has no address.
    if (!i->ifa_addr) continue;
    const int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    int eq = 0;
    ox_sock_ipaddr_is_equal(addr, i->ifa_addr, &eq);
    if (eq) {
      *answer = 1;
      break;
    }
  }
  freeifaddrs(list);
  return 0;
}

// Also answers 1 for the wildcard address and for an unset family, through ox_sock_is_null_ipaddr.
int ox_sock_is_local_address(const struct sockaddr *addr, int *answer) {
  if (!addr || !answer) return arg_error();
  if (ox_sock_is_null_ipaddr(addr) || ox_sock_is_loopback_ipaddr(addr)) {
    *answer = 1;
    return 0;
  }
  return ox_sock_is_local_interface_address(addr, answer);
}

// The three usual spellings are answered without the resolver. Any other host is resolved, which
// can block, and its first address must belong to a non-loopback interface.
int ox_sock_is_localhost(const char *host, int *answer) {
  if (!host || !answer) return arg_error();
  if (!std::strcmp(host, "localhost") || !std::strcmp(host, "127.0.0.1") ||
      !std::strcmp(host, "::1")) {
    *answer = 1;
    return 0;
  }
  sockaddr_storage ss{};
  if (int rc = ox_sock_resolve_addr(host, &ss)) return rc;
  return ox_sock_is_local_interface_address(reinterpret_cast<const sockaddr *>(&ss), answer);
}

int ox_sock_if_addrtoname(const char *ipv4, char **name) {
  if (!ipv4 || !name) return arg_error();
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return errno;
  int rc = OX_ENOTPRESENT;
  for (const ifaddrs *i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &in4(i->ifa_addr)->sin_addr, text, sizeof text)) {
      rc = errno;
      // The search goes on after a failed conversion, and a later match replaces the error code.
      continue;
    }
    if (std::strcmp(text, ipv4) != 0) continue;
    char *copy = strdup(i->ifa_name);
    if (!copy) {
      rc = ENOMEM;
    } else {
      *name = copy;
      rc = 0;
    }
    break;
  }
  freeifaddrs(list);
  return rc;
}

// Either output may be null; the name is freed here if the caller does not take it.
int ox_sock_if_addrtonamidx(const char *ipv4, char **name, unsigned int *index) {
  char *found = nullptr;
  const int rc = ox_sock_if_addrtoname(ipv4, &found);
  if (rc) return rc;
  // Gives 0 if the interface has vanished since the scan.
  if (index) *index = if_nametoindex(found);
  if (name)
    *name = found;
  else
    std::free(found);
  return 0;
}

int ox_sock_if_addrtoindex(const char *ipv4, unsigned int *index) {
  // Must be checked here, because ox_sock_if_addrtonamidx accepts a null index and would report
  // success.
  if (!index) return arg_error();
  return ox_sock_if_addrtonamidx(ipv4, nullptr, index);
}

}  // extern "C"
