/*
 * Checks the address helpers of oxsockaddr.h, mostly through tables of inputs with expected return
 * codes and texts. v4, v6 and unix_path build the input records, and sa gives the generic pointer
 * that the functions take. Output buffers are often filled with a marker first, so the tests also
 * show which bytes a call leaves alone. Expected errors are partly plain Linux errno numbers. The
 * interface tests depend on the host: they need a loopback interface named "lo" that is up and
 * carries 127.0.0.1.
 */
#include "oxplatform/oxsockaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "oxplatform/oxassert.h"
#include "oxplatform/oxerrno.h"

namespace {

// ip must be a valid literal, since the result of inet_pton is not looked at. The remaining bytes
// are zero.
sockaddr_storage v4(const char *ip, uint16_t port) {
  sockaddr_storage ss{};
  auto *a = reinterpret_cast<sockaddr_in *>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  inet_pton(AF_INET, ip, &a->sin_addr);
  return ss;
}

sockaddr_storage v6(const char *ip, uint16_t port, uint32_t scope = 0) {
  sockaddr_storage ss{};
  auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  // The scope id is kept in host order, unlike the port.
  a->sin6_scope_id = scope;
  inet_pton(AF_INET6, ip, &a->sin6_addr);
  return ss;
}

// strcpy has no bound, so path must be shorter than sun_path.
sockaddr_storage unix_path(const char *path) {
  sockaddr_storage ss{};
  auto *a = reinterpret_cast<sockaddr_un *>(&ss);
  a->sun_family = AF_UNIX;
  std::strcpy(a->sun_path, path);
  return ss;
}

// The pointer refers to the caller's storage, which must outlive it.
const sockaddr *sa(const sockaddr_storage &ss) {
  return reinterpret_cast<const sockaddr *>(&ss);
}

TEST(OxSockaddr, StrToFlagTable) {
  const sockaddr_storage ip4 = v4("192.0.2.1", 80), ip6 = v6("2001:db8::1", 80, 3),
                         un = unix_path("/tmp/s"), unset{};
  // The flags are plain numbers, which pins their values: 1 family, 2 address, 4 port, 8 scope, 64
  // quote. So 7 is family, address and port, and 66 is a quoted address. The rows for 0 and 6
  // match because 0 selects address and port.
  struct Case {
    int flags;
    const char *ip4, *ip6, *un, *unset;  // nullptr: nothing written, 34
  } cases[] = {
      {0, "192.0.2.1:80", "[2001:db8::1]:80", "/tmp/s", nullptr},
      {6, "192.0.2.1:80", "[2001:db8::1]:80", "/tmp/s", nullptr},
      {7, "inet-192.0.2.1:80", "inet6-[2001:db8::1]:80", "unix-\"/tmp/s\"", "unspec"},
      {2, "192.0.2.1", "2001:db8::1", "/tmp/s", nullptr},
      {4, "80", "80", nullptr, nullptr},
      {5, "inet:80", "inet6:80", "unix", "unspec"},
      {14, "192.0.2.1:80", "[2001:db8::1]:80%3", "/tmp/s", nullptr},
      {8, nullptr, "3", nullptr, nullptr},
      {12, "80", "80%3", nullptr, nullptr},
      {66, "192.0.2.1", "[2001:db8::1]", "\"/tmp/s\"", nullptr},
      {1, "inet", "inet6", "unix", "unspec"},
  };
  for (const auto &c : cases) {
    const std::pair<const sockaddr_storage *, const char *> rows[] = {
        {&ip4, c.ip4}, {&ip6, c.ip6}, {&un, c.un}, {&unset, c.unset}};
    for (const auto &[addr, want] : rows) {
      SCOPED_TRACE(testing::Message() << "flags " << c.flags << " family " << addr->ss_family);
      char buf[64] = "pre:";
      // Starting behind "pre:" shows that text is appended and that what stands before the offset
      // survives.
      uint64_t off = 4;
      const int rc = ox_sockaddr_str_to(sa(*addr), buf, sizeof buf, &off, c.flags);
      // 34 is ERANGE on Linux, returned when the flags yield no text for the family.
      EXPECT_EQ(want ? 0 : 34, rc);
      // Building the string from off checks the reported offset together with the text.
      EXPECT_EQ(std::string("pre:") + (want ? want : ""), std::string(buf, off));
    }
  }
}

TEST(OxSockaddr, StrToCutsAndArgumentErrors) {
  const sockaddr_storage ip4 = v4("192.0.2.1", 80), ip6 = v6("2001:db8::1", 80),
                         un = unix_path("/tmp/some/longer/path");
  struct Case {
    const char *what;
    const sockaddr *addr;
    char *buf;
    size_t cap;
    uint64_t off;
    int flags;
    int rc;
    const char *text;  // expected buffer text up to the offset
    uint64_t off_after;
  };
  char b[12];
  sockaddr_storage bad{};
  // A family that exists on Linux but has no text form in this function.
  bad.ss_family = AF_PACKET;
  const Case cases[] = {
      {"offset at capacity", sa(ip4), b, 12, 12, 7, ENOBUFS, "", 12},
      {"no buffer", sa(ip4), nullptr, 12, 0, 7, ENOBUFS, "", 0},
      {"capacity 0", sa(ip4), b, 0, 0, 7, ENOBUFS, "", 0},
      {"no address", nullptr, b, 12, 0, 7, EINVAL, "", 0},
      {"other family", sa(bad), b, 12, 0, 7, EAFNOSUPPORT, "", 0},
      {"ipv4 cut after family", sa(ip4), b, 12, 0, 7, ENOSPC, "inet-", 5},
      {"ipv6 cut after family", sa(ip6), b, 12, 0, 7, ENOSPC, "inet6-[", 7},
      {"path cut after family", sa(un), b, 12, 0, 7, OX_EBUFFER, "unix-\"/tmp/", 11},
      {"port cut", sa(ip4), b, 12, 0, 6, OX_EBUFFER, "192.0.2.1:8", 11},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share b, so it is refilled each time to reveal any write.
    std::memset(b, 'Z', sizeof b);
    uint64_t off = c.off;
    EXPECT_EQ(c.rc, ox_sockaddr_str_to(c.addr, c.buf, c.cap, &off, c.flags));
    EXPECT_EQ(c.off_after, off);
    // An unmoved offset stands for the cases that must fail before writing, so the marker has to
    // be intact.
    if (c.off_after != c.off) {
      EXPECT_EQ(c.text, std::string(b, off));
    } else {
      EXPECT_EQ('Z', b[0]) << "nothing written";
    }
  }
  // Without an offset the text starts at 0.
  char big[64];
  EXPECT_EQ(0, ox_sockaddr_str_to(sa(ip4), big, sizeof big, nullptr, 0));
  EXPECT_STREQ("192.0.2.1:80", big);
}

TEST(OxSockaddr, SplitAndResolve) {
  // Family 0 means that the family is not checked: "localhost" may resolve to IPv4 or IPv6, and
  // only its port is certain.
  struct Case {
    const char *text;
    int rc;
    int family;
    const char *addr;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1", 0, AF_INET, "127.0.0.1", 0},
      {"127.0.0.1:4000", 0, AF_INET, "127.0.0.1", 4000},
      {"::1", 0, AF_INET6, "::1", 0},
      {"[::1]:4000", 0, AF_INET6, "::1", 4000},
      {"[2001:db8::5]:80", 0, AF_INET6, "2001:db8::5", 80},
      {"localhost:53", 0, 0, nullptr, 53},
      {":80", ECONNREFUSED, 0, nullptr, 0},
      {"[]:80", ECONNREFUSED, 0, nullptr, 0},
      {"", ECONNREFUSED, 0, nullptr, 0},
      {nullptr, ECONNREFUSED, 0, nullptr, 0},
      {"127.0.0.1:nosuchservice", ECONNREFUSED, 0, nullptr, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // Start from an IPv4 record full of ones: nothing of it may survive.
    sockaddr_storage out;
    std::memset(&out, 0xFF, sizeof out);
    ASSERT_EQ(c.rc, ox_sock_resolve_addr(c.text, &out));
    // The output is only defined after success.
    if (c.rc) continue;
    if (c.family) {
      EXPECT_EQ(c.family, out.ss_family);
    }
    int port = out.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&out)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6 *>(&out)->sin6_port);
    EXPECT_EQ(c.port, port);
    if (out.ss_family == AF_INET6) {
      const auto *a = reinterpret_cast<sockaddr_in6 *>(&out);
      EXPECT_EQ(0u, a->sin6_flowinfo);
      EXPECT_EQ(0u, a->sin6_scope_id);
    }
    if (c.addr) {
      char text[64];
      ASSERT_EQ(0, ox_sock_get_ipaddrstr(sa(out), text, sizeof text));
      EXPECT_STREQ(c.addr, text);
    }
  }
}

TEST(OxSockaddr, StoreParsesNumericText) {
  // Numeric text only: a host name is refused, and the scope suffix is accepted for IPv6 but not
  // for IPv4. Even an empty suffix, as in "fe80::1%", is dropped.
  struct Case {
    const char *text;
    int rc;
    int is6;
    const char *back;
  } cases[] = {
      // clang-format off
      {"10.1.2.3", 0, 0, "10.1.2.3"},
      {"fe80::1", 0, 1, "fe80::1"},
      {"fe80::1%eth0", 0, 1, "fe80::1"},
      {"fe80::1%", 0, 1, "fe80::1"},
      {"10.1.2.3%x", EINVAL, 0, nullptr},
      {"host.example", EINVAL, 0, nullptr},
      // clang-format on
      {"", EINVAL, 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_storage out;
    // The marker makes an untouched port read as 0xABAB below.
    std::memset(&out, 0xAB, sizeof out);
    int is6 = -1;
    ASSERT_EQ(c.rc, ox_sock_store_ipaddr(c.text, &out, &is6));
    if (c.rc) continue;
    EXPECT_EQ(c.is6, is6);
    char text[64];
    ASSERT_EQ(0, ox_sock_get_ipaddrstr(sa(out), text, sizeof text));
    EXPECT_STREQ(c.back, text);
    // The port is the caller's, untouched.
    EXPECT_EQ(0xABAB, reinterpret_cast<sockaddr_in *>(&out)->sin_port);
    if (is6) {
      // The suffix is discarded, not parsed: "%eth0" leaves scope 0, and ox_sockaddr_set_scope_id
      // is the call that interprets it.
      EXPECT_EQ(0u, reinterpret_cast<sockaddr_in6 *>(&out)->sin6_scope_id);
    }
    int flag = -1;
    // The classification must agree with what the parse of the same text reported.
    EXPECT_EQ(0, ox_sock_ip6_or_ip4(c.text, &flag));
    EXPECT_EQ(c.is6, flag);
  }
}

TEST(OxSockaddr, ScopeIdFromNumberOrInterface) {
  // The index of "lo" is asked for at run time, as the expected scope depends on it.
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(0u, lo);
  // The two ten-digit rows sit on either side of the 32-bit limit. One more digit changes the
  // error from ERANGE to EINVAL, because the text is then taken for an interface name.
  struct Case {
    const char *text;
    int rc;
    uint32_t scope;
  } cases[] = {
      {"7", 0, 7},
      {"%12", 0, 12},
      {"fe80::1%lo", 0, lo},
      {"lo", 0, lo},
      {"4294967295", 0, 4294967295u},
      {"4294967296", ERANGE, 99},
      {"12345678901", EINVAL, 99},  // eleven digits: looked up as a name
      {"fe80::1%", EINVAL, 99},
      {"", EINVAL, 99},
      {"nosuchif0", EINVAL, 99},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_in6 a{};
    // A recognisable old value: the failing rows expect 99 again, so an error must not change the
    // scope.
    a.sin6_scope_id = 99;
    EXPECT_EQ(c.rc, ox_sockaddr_set_scope_id(&a, c.text));
    EXPECT_EQ(c.scope, a.sin6_scope_id);
  }
}

TEST(OxSockaddr, CompareAndClassify) {
  // a and a2 differ only in the port, which separates the two comparison functions: equal as IP
  // addresses, unequal as full addresses.
  const sockaddr_storage a = v4("10.0.0.1", 80), a2 = v4("10.0.0.1", 81), b6 = v6("::1", 80),
                         b6b = v6("::1", 80), mapped = v6("::ffff:10.0.0.1", 80), unset{};
  int ans = -1;
  EXPECT_EQ(0, ox_sock_ipaddr_is_equal(sa(a), sa(a2), &ans));
  EXPECT_EQ(1, ans);
  EXPECT_EQ(0, ox_sock_addr_is_equal(sa(a), sa(a2), &ans));
  EXPECT_EQ(0, ans);
  EXPECT_EQ(0, ox_sock_addr_is_equal(sa(b6), sa(b6b), &ans));
  EXPECT_EQ(1, ans);
  EXPECT_EQ(0, ox_sock_addr_is_equal(sa(a), sa(mapped), &ans));
  EXPECT_EQ(0, ans) << "IPv4 and IPv6 never compare equal";
  EXPECT_EQ(EINVAL, ox_sock_ipaddr_is_equal(sa(a), nullptr, &ans));

  struct Class {
    sockaddr_storage addr;
    int null, loopback, mcast, priv;
  } classes[] = {
      {unset, 1, 0, 0, 0},
      {v4("0.0.0.0", 1), 1, 0, 0, 0},
      {v6("::", 1), 1, 0, 0, 0},
      {v4("127.9.9.9", 1), 0, 1, 0, 0},
      {v6("::1", 1), 0, 1, 0, 0},
      {v4("224.0.0.1", 1), 0, 0, 1, 0},
      {v4("239.255.255.255", 1), 0, 0, 1, 0},
      {v4("240.0.0.1", 1), 0, 0, 0, 0},
      {v6("ff02::1", 1), 0, 0, 1, 0},
      {v4("10.200.0.1", 1), 0, 0, 0, 1},
      {v4("172.16.0.1", 1), 0, 0, 0, 1},
      {v4("172.31.255.1", 1), 0, 0, 0, 1},
      {v4("172.32.0.1", 1), 0, 0, 0, 0},
      {v4("192.168.1.1", 1), 0, 0, 0, 1},
      {v4("192.169.1.1", 1), 0, 0, 0, 0},
      {v6("fd00::1", 1), 0, 0, 0, 0},
  };
  for (const auto &c : classes) {
    char text[64] = "";
    // The text only labels a failing row, so the result code is not needed.
    ox_sockaddr_str_to(sa(c.addr), text, sizeof text, nullptr, 7);
    SCOPED_TRACE(text);
    EXPECT_EQ(c.null, ox_sock_is_null_ipaddr(sa(c.addr)));
    EXPECT_EQ(c.loopback, ox_sock_is_loopback_ipaddr(sa(c.addr)));
    EXPECT_EQ(c.mcast, ox_sock_is_valid_mcast_addr(sa(c.addr)));
    EXPECT_EQ(0, ox_sock_is_private_network(sa(c.addr), &ans));
    EXPECT_EQ(c.priv, ans);
  }
}

TEST(OxSockaddr, CopyAndPort) {
  sockaddr_storage dst{};
  const sockaddr_storage src = v6("2001:db8::9", 443, 5);
  int is6 = -1;
  ASSERT_EQ(0, ox_sock_copy_addr(&dst, sa(src), &is6));
  EXPECT_EQ(1, is6);
  // Only the IPv6 structure is compared, since the copy covers no more than that. Port 443 and
  // scope 5 are part of it.
  EXPECT_EQ(0, std::memcmp(&dst, &src, sizeof(sockaddr_in6)));
  ASSERT_EQ(0, ox_sock_set_port(reinterpret_cast<sockaddr *>(&dst), 8443));
  EXPECT_EQ(htons(8443), reinterpret_cast<sockaddr_in6 *>(&dst)->sin6_port);

  const sockaddr_storage un = unix_path("/x");
  sockaddr_storage un_copy = un;
  EXPECT_EQ(EINVAL, ox_sock_set_port(reinterpret_cast<sockaddr *>(&un_copy), 1));
  // The copy reports a unix address through ox_assert_arg, which raises the skipped counter by one
  // while asserts are off. ox_sock_set_port above returns its EINVAL without an assert. The global
  // switch is set back to 1 at the end.
  g_ox_asserts_active = 0;
  const int skipped = g_ox_asserts_skipped;
  EXPECT_EQ(EINVAL, ox_sock_copy_addr(&dst, sa(un), nullptr));
  EXPECT_EQ(skipped + 1, g_ox_asserts_skipped);
  g_ox_asserts_active = 1;
}

TEST(OxSockaddr, TextOfIpAddress) {
  // One byte too few for IPv4, which needs 16, and exactly enough for IPv6, which needs 46. The
  // second check passes 45 to miss by one, even though "::2" is short.
  char small[15], text[46];
  const sockaddr_storage a = v4("1.2.3.4", 9), b = v6("::2", 9), un = unix_path("/x");
  EXPECT_EQ(ERANGE, ox_sock_get_ipaddrstr(sa(a), small, sizeof small));
  EXPECT_EQ(ERANGE, ox_sock_get_ipaddrstr(sa(b), text, 45));
  EXPECT_EQ(EINVAL, ox_sock_get_ipaddrstr(sa(un), text, sizeof text));
  int is6 = -1;
  EXPECT_EQ(0, ox_sock_copy_ipaddrstr(sa(b), text, sizeof text, &is6));
  EXPECT_STREQ("::2", text);
  EXPECT_EQ(1, is6);
}

TEST(OxSockaddr, LocalAddressesAndInterfaces) {
  int ans = -1;
  EXPECT_EQ(0, ox_sock_is_localhost("localhost", &ans));
  EXPECT_EQ(1, ans);
  // A name resolving to loopback is not an interface address by this test.
  EXPECT_EQ(0, ox_sock_is_localhost("127.0.0.2", &ans));
  EXPECT_EQ(0, ans);
  const sockaddr_storage lo = v4("127.0.0.1", 0), any = v4("0.0.0.0", 0), doc = v4("192.0.2.77", 0);
  // The same loopback address gives 0 here and 1 from ox_sock_is_local_address below, which tests
  // for loopback before the interfaces.
  EXPECT_EQ(0, ox_sock_is_local_interface_address(sa(lo), &ans));
  EXPECT_EQ(0, ans);
  EXPECT_EQ(0, ox_sock_is_local_address(sa(lo), &ans));
  EXPECT_EQ(1, ans);
  EXPECT_EQ(0, ox_sock_is_local_address(sa(any), &ans));
  EXPECT_EQ(1, ans);
  EXPECT_EQ(0, ox_sock_is_local_address(sa(doc), &ans));
  EXPECT_EQ(0, ans);

  // Any non-loopback IPv4 address of this host is local.
  ifaddrs *list = nullptr;
  ASSERT_EQ(0, getifaddrs(&list));
  for (ifaddrs *i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    // Loopback entries are passed over because the function answers 0 for them by rule.
    if (ox_sock_is_loopback_ipaddr(i->ifa_addr)) continue;
    EXPECT_EQ(0, ox_sock_is_local_interface_address(i->ifa_addr, &ans));
    EXPECT_EQ(1, ans);
  }
  freeifaddrs(list);

  char *name = nullptr;
  unsigned idx = 0;
  ASSERT_EQ(0, ox_sock_if_addrtonamidx("127.0.0.1", &name, &idx));
  EXPECT_STREQ("lo", name);
  EXPECT_EQ(if_nametoindex("lo"), idx);
  // The name is a strdup copy that belongs to the caller.
  free(name);
  // Takes the path on which no name is wanted and the copy is freed inside.
  EXPECT_EQ(0, ox_sock_if_addrtoindex("127.0.0.1", &idx));
  EXPECT_EQ(if_nametoindex("lo"), idx);
  EXPECT_EQ(OX_ENOTPRESENT, ox_sock_if_addrtoname("192.0.2.77", &name));
  EXPECT_EQ(OX_ENOTPRESENT, ox_sock_if_addrtoname("127.0.0.01", &name)) << "compared as text";
}

TEST(OxSockaddr, ResolverErrorMapping) {
  // The numbers are Linux errno values: 22 EINVAL, 111 ECONNREFUSED, 11 EAGAIN, 113 EHOSTUNREACH,
  // 93 EPROTONOSUPPORT, 94 ESOCKTNOSUPPORT, 97 EAFNOSUPPORT and 12 ENOMEM.
  struct Case {
    int eai, err;
  } cases[] = {{EAI_BADFLAGS, 22},   {EAI_NONAME, 111}, {EAI_NODATA, 111}, {EAI_SERVICE, 111},
               {EAI_AGAIN, 11},      {EAI_FAIL, 113},   {EAI_FAMILY, 93},  {EAI_SOCKTYPE, 94},
               {EAI_ADDRFAMILY, 97}, {EAI_MEMORY, 12},  {EAI_OVERFLOW, 12}};
  for (const auto &c : cases) EXPECT_EQ(c.err, ox_sockaddr_ietferror2errno(c.eai)) << c.eai;
  // EAI_SYSTEM has no case of its own and falls back on errno, so errno is set by hand: 0 must
  // give an internal error instead of success, and EMFILE must come through unchanged.
  errno = 0;
  EXPECT_EQ(OX_EINTERNAL1, ox_sockaddr_ietferror2errno(EAI_SYSTEM));
  errno = EMFILE;
  EXPECT_EQ(EMFILE, ox_sockaddr_ietferror2errno(EAI_SYSTEM));
}

}  // namespace
