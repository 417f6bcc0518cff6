/*
 * Tests the platform helpers mostly through tables of inputs and expected results, with real
 * sockets, a temporary file and real threads where the helper needs them. Address results are
 * compared as text, so one string checks family, address and port together. The failure rows pin
 * the returned code, the message or both.
 */
#include "platform_util.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "oxplatform/oxerrno.h"
#include "platform.h"
#include "zelt_testing/addr.h"

namespace zsk {
namespace {

using ztest::addr;
using ztest::sa;

TEST(PlatformUtil, SplitHostPort) {
  // With 300 characters the host exceeds the 255 that fit in scratch, so the row expects the whole
  // text back, ":80" included, and no port.
  const std::string long_host(300, 'h');
  const std::string long_text = long_host + ":80";
  struct Row {
    const char *text;
    const char *host;
    const char *port;  // null: none
  };
  const Row rows[] = {
      {"example.net", "example.net", nullptr},
      {"example.net:8080", "example.net", "8080"},
      {"[2001:db8::1]:443", "2001:db8::1", "443"},
      {"2001:db8::1", "2001:db8::1", nullptr},
      {"x]:5", "x]:5", nullptr},
      {"[::1]", "[::1]", nullptr},
      {long_text.c_str(), long_text.c_str(), nullptr},
  };
  for (const Row &r : rows) {
    char scratch[256];
    const char *host = nullptr, *port = nullptr;
    _split_host_port(r.text, &host, &port, scratch);
    EXPECT_STREQ(host, r.host) << r.text;
    // EXPECT_STREQ accepts two null pointers as equal, which is how the rows without a port pass.
    EXPECT_STREQ(port, r.port) << r.text;
  }
}

TEST(PlatformUtil, AddressTexts) {
  struct Row {
    int family;
    const char *text;
    int rc;
    const char *want;  // address and port as text
  };
  // "0:5" shows the IPv4 wildcard surviving the split. The "%eth0" row has an unset family, fails
  // as IPv4 and then parses as IPv6 without its scope. "::1" under AF_INET has two colons, so it
  // is taken as a bare host and refused as IPv4.
  const Row rows[] = {
      {AF_INET, "10.1.2.3:99", 0, "10.1.2.3:99"},
      {AF_UNSPEC, "10.1.2.3", 0, "10.1.2.3:0"},
      {AF_UNSPEC, "[fe80::1%eth0]:7", 0, "[fe80::1]:7"},
      {AF_INET6, "::1", 0, "[::1]:0"},
      {AF_INET, "0:5", 0, "0.0.0.0:5"},
      {AF_INET, "::1", EINVAL, nullptr},
      {AF_INET, "10.1.2.3:70000", EINVAL, nullptr},
      {AF_INET, "10.1.2.3:8x", EINVAL, nullptr},
      {AF_INET, "host.example:1", EINVAL, nullptr},
  };
  for (const Row &r : rows) {
    sockaddr_storage a{};
    // The family has to be in place before the call, because the parser chooses by it.
    a.ss_family = static_cast<sa_family_t>(r.family);
    EXPECT_EQ(ox_sockaddr_from_str(&a, r.text), r.rc) << r.text;
    if (r.want != nullptr) {
      EXPECT_STREQ(addr_text(a).text, r.want) << r.text;
    }
  }
  sockaddr_storage un{};
  un.ss_family = AF_UNIX;
  ASSERT_EQ(ox_sockaddr_from_str(&un, "/run/x.sock"), 0);
  EXPECT_STREQ(reinterpret_cast<sockaddr_un &>(un).sun_path, "/run/x.sock");
}

TEST(PlatformUtil, Resolve) {
  char msg[128];
  sockaddr_storage a{};
  a.ss_family = AF_INET;
  ASSERT_EQ(ox_sockaddr_resolve(msg, sizeof msg, &a, "127.0.0.1:4000", nullptr, nullptr), 0);
  EXPECT_STREQ(addr_text(a).text, "127.0.0.1:4000");
  // Clearing the address keeps the IPv4 result from leaking into the IPv6 check.
  a = {};
  a.ss_family = AF_INET6;
  ASSERT_EQ(ox_sockaddr_resolve(msg, sizeof msg, &a, "[::1]:443", nullptr, nullptr), 0);
  EXPECT_STREQ(addr_text(a).text, "[::1]:443");

  struct Row {
    int family;
    const char *text;
    const char *msg;
  };
  // These rows fail before any lookup: a null text, an empty host before ":80", and a family
  // outside the accepted ones, whose number appears in the message.
  const Row rows[] = {{AF_INET, nullptr, "Host must be specified."},
                      {AF_INET, ":80", "Host must be non-zero length."},
                      {AF_APPLETALK, "h", "Bad address family 5"}};
  for (const Row &r : rows) {
    sockaddr_storage b{};
    b.ss_family = static_cast<sa_family_t>(r.family);
    // Emptied for each row so that a message from the previous one cannot satisfy the comparison.
    msg[0] = '\0';
    EXPECT_NE(ox_sockaddr_resolve(msg, sizeof msg, &b, r.text, nullptr, nullptr), 0);
    EXPECT_STREQ(msg, r.msg);
  }
}

// The address's family steers the lookup, and a failed lookup names what went
// wrong in the message while the errno follows the resolver's code.
TEST(PlatformUtil, ResolveByFamily) {
  struct Row {
    int family;
    const char *text;
    int rc;
    const char *want;  // address and port as text on success, else the message
  };
  // "[::1]" has no "]:" and so keeps its brackets, which makes it an unknown host name. A numeric
  // address of the other family is an address family error instead. "nosuchservice" reaches the
  // resolver as text and fails there as a service.
  const Row rows[] = {
      {AF_UNSPEC, "::1", 0, "[::1]:0"},
      {AF_UNSPEC, "127.0.0.1:53", 0, "127.0.0.1:53"},
      {AF_INET6, "[::1]", ECONNREFUSED, "Cannot resolve [::1]: Unknown host"},
      {AF_INET, "::1", EAFNOSUPPORT, gai_strerror(EAI_ADDRFAMILY)},
      {AF_INET6, "127.0.0.1", EAFNOSUPPORT, gai_strerror(EAI_ADDRFAMILY)},
      {AF_INET, "127.0.0.1:nosuchservice", ECONNREFUSED, gai_strerror(EAI_SERVICE)},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    char msg[128] = "";
    sockaddr_storage a;
    // Filling the address with 0xFF shows that the resolver sets the port itself: "::1" must come
    // back with port 0, not with leftover bytes.
    std::memset(&a, 0xFF, sizeof a);
    a.ss_family = static_cast<sa_family_t>(r.family);
    ASSERT_EQ(ox_sockaddr_resolve(msg, sizeof msg, &a, r.text, nullptr, nullptr), r.rc);
    EXPECT_STREQ(r.rc == 0 ? addr_text(a).text : msg, r.want);
  }
  // A Unix-domain address takes the whole text as its path, colon and all.
  char msg[128] = "";
  sockaddr_storage un{};
  un.ss_family = AF_UNIX;
  ASSERT_EQ(ox_sockaddr_resolve(msg, sizeof msg, &un, "/run/a:b.sock", nullptr, nullptr), 0);
  EXPECT_STREQ(reinterpret_cast<sockaddr_un &>(un).sun_path, "/run/a:b.sock");
}

TEST(PlatformUtil, ChoiceArgument) {
  const char *const choices[] = {"fast", "fair", "slow", nullptr};
  struct Row {
    const char *arg;
    int want;
    const char *msg;
  };
  // "fai" matches only "fair", giving index 1, while "fa" also matches "fast" and is ambiguous.
  // "SL" shows that case is ignored, and the empty argument counts as bad, not as matching
  // everything.
  const Row rows[] = {
      {"SL", 2, ""},
      {"fai", 1, ""},
      {"fa", -1, "ambiguous argument to --mode; need {fast|fair|slow}"},
      {"quick", -1, "bad argument to --mode; need {fast|fair|slow}"},
      {"", -1, "bad argument to --mode; need {fast|fair|slow}"},
  };
  for (const Row &r : rows) {
    // Starting empty lets the successful rows prove that msg is left untouched.
    char msg[512] = "";
    EXPECT_EQ(ox_getopt_check_arg(msg, "mode", r.arg, choices), r.want) << r.arg;
    EXPECT_STREQ(msg, r.msg) << r.arg;
  }
}

TEST(PlatformUtil, HexDump) {
  // The 21 bytes dumped are one full row of 16 and a short row of 5, without the string's
  // terminator. The two control bytes must appear as dots in the text column.
  const char data[] = "0123456789abcdef\x01\x02xyz";
  char buf[256];
  uint64_t off = 0;
  ASSERT_EQ(ox_str_hex_canonical_to(buf, sizeof buf, &off, data, 21), 0);
  EXPECT_STREQ(buf,
               "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
               "00000016  01 02 78 79 7a                                    |..xyz           |\n");
  // With 100 bytes, 96 are usable for rows. The first row takes 79, the second does not fit, and
  // the marker goes into the reserve.
  char small[100];
  // The offset still points to the end of the first dump and must restart for the new buffer.
  off = 0;
  EXPECT_EQ(ox_str_hex_canonical_to(small, sizeof small, &off, data, 21), OX_EBUFFER);
  EXPECT_EQ(std::string(small).substr(std::string(small).size() - 4), " ...");
}

TEST(PlatformUtil, FileContents) {
  char path[] = "/tmp/zsk_contentsXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello world", 11), 11);
  close(fd);
  struct Row {
    uint64_t cap;
    int rc;
    uint64_t len;
  };
  // The middle row is the edge case: a buffer of exactly the file's 11 bytes is enough. With 5
  // bytes the call fails but still delivers the first five.
  const Row rows[] = {{64, 0, 11}, {11, 0, 11}, {5, OX_EBUFFER, 5}};
  for (const Row &r : rows) {
    char buf[64] = "";
    uint64_t len = r.cap;
    EXPECT_EQ(ox_file_contents(path, buf, &len), r.rc) << r.cap;
    EXPECT_EQ(len, r.len);
    EXPECT_EQ(std::string(buf, len), std::string("hello world").substr(0, r.len));
  }
  unlink(path);
  uint64_t len = 8;
  char buf[8];
  // The file was just removed, so the open fails and its errno is passed through.
  EXPECT_EQ(ox_file_contents(path, buf, &len), ENOENT);
}

TEST(PlatformUtil, SmallOnes) {
  for (int e : {EINTR, EAGAIN, EMSGSIZE, ECONNRESET, ENOBUFS, ENOTCONN})
    EXPECT_EQ(udp_err_is_irrecoverable(e), 0) << e;
  for (int e : {EBADF, ECONNREFUSED, EINVAL}) EXPECT_EQ(udp_err_is_irrecoverable(e), 1) << e;

  EXPECT_EQ(ox_dup(nullptr, 4), nullptr);
  EXPECT_EQ(ox_dup("x", 0), nullptr);
  // Four bytes include the terminator, so the copy can be compared as a string.
  void *d = ox_dup("abc", 4);
  EXPECT_STREQ(static_cast<char *>(d), "abc");
  free(d);

  ox_sock_t s{socket(AF_INET, SOCK_DGRAM, 0)};
  sockaddr_storage lo = addr(AF_INET, "127.0.0.1", 0);
  // Binding to port 0 makes the kernel pick a free port, which ox_sock_port then has to report.
  ASSERT_EQ(bind(s.fd, sa(lo), sizeof(sockaddr_in)), 0);
  uint16_t port = 0;
  int family = 0;
  ASSERT_EQ(ox_sock_port(&s, &port, &family), 0);
  EXPECT_NE(port, 0);
  EXPECT_EQ(family, AF_INET);
  sockaddr_storage self = addr(AF_INET, "127.0.0.1", port);
  size_t sent = 0;
  // The socket sends to its own address, so no second socket is needed.
  EXPECT_EQ(ox_sock_sendto(&s, "ping", 4, 0, sa(self), &sent), 0);
  EXPECT_EQ(sent, 4u);
  // sendto with an address does not connect the socket, so it still has no peer.
  EXPECT_EQ(ox_sock_peer_port(&s, &port, &family), ENOTCONN);
  close(s.fd);
}

TEST(PlatformUtil, ThreadPoolRunsEveryJob) {
  ox_thrpool_t *pool = nullptr;
  ASSERT_EQ(ox_thrpool_create(&pool, 3), 0);
  std::atomic<int> count{0};
  // count lives on this stack frame, so the pool must be disposed before the test returns. It is
  // atomic because three workers increment it at once.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(ox_thrpool_submit(
                  pool, [](void *c) { ++*static_cast<std::atomic<int> *>(c); }, &count),
              0);
  EXPECT_EQ(ox_thrpool_flush(pool), 0);
  ox_thrpool_dispose(&pool);
  EXPECT_EQ(pool, nullptr);
  // Flushed means taken off the queue; disposing waited for the last ones.
  EXPECT_EQ(count.load(), 200);
}

}  // namespace
}  // namespace zsk
