/*
 * Checks the option store from the outside: which values and sizes each option accepts, what it
 * logs, and what reading it back returns. It also covers the order rule that closes a store to
 * further options once a proposal is stored, apart from a single offer. The remaining tests cover
 * the accessors' defaults, the ownership of texts when stores and configuration records are copied
 * or released, and the socket addresses derived from a store. Most tests build their own store and
 * capture the log around the calls, so that messages can be counted exactly.
 */
#include "opts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "opts.h"
#include "oxplatform/oxerrno.h"
#include "platform.h"
#include "zeltsk/zeltsk_conf.h"
#include "zelt_testing/addr.h"
#include "zelt_testing/alloc_fail.h"
#include "zelt_testing/log_lines.h"

namespace zsk {
namespace {

using ztest::V4;

// No role is set here, so the store acts as a client, role 2, until a test sets option 26.
struct OptStore {
  zeltsk_opts_t o;
  OptStore() { opts_init(&o, nullptr, "5:"); }
  ~OptStore() { opts_fini(&o); }
  int Set(int opt, int32_t v) { return opts_set(nullptr, &o, opt, &v, sizeof v); }
  int Get(int opt, int32_t *v) {
    // The size goes in as the room available, four bytes here, so this helper suits the integer
    // options only.
    size_t n = sizeof *v;
    return opts_get(&o, opt, v, &n);
  }
};

// Each integer option at and beyond its range, with its message and its
// value read back.
TEST(Opts, IntegerOptionTable) {
  // Each row sets one option in a fresh store and reads it back. A refused value must leave the
  // option unset, hence ENOENT on reading. OX_EUNIMPL marks options that accept a value but cannot
  // be read, such as 16, 22 and 27. read_back is compared only if reading succeeds.
  struct Case {
    int opt;
    int32_t value;
    int rc;
    const char *message;  // the level-1 refusal or level-4 success text
    int get_rc;
    int32_t read_back;
  };
  // Limits are tested in pairs around the edge, such as 295 and 296 for option 5. Switches are
  // reduced to 0 or 1, so 7 for option 8 and 9 for option 24 both read back as 1.
  const Case cases[] = {
      {3, 3, 0, "5:setopt cipher:aes-256", 0, 3},
      {3, 4, EINVAL, "5:setopt rejected cipher:4", ENOENT, 0},
      {4, 0, EINVAL, "5:setopt rejected port:0", ENOENT, 0},
      {4, 65535, 0, "5:setopt bind_port:65535", 0, 65535},
      {4, 65536, EINVAL, "5:setopt rejected port:65536", ENOENT, 0},
      {5, 295, EINVAL, "5:setopt rejected dgram-size:295 < MIN:296", ENOENT, 0},
      {5, 296, 0, nullptr, 0, 296},
      {5, 10000, 0, nullptr, 0, 10000},
      {5, 10001, EINVAL, "5:setopt rejected dgram-size:10001 > MAX:10000", ENOENT, 0},
      {8, 7, 0, "5:setopt rate-target-lock:1", 0, 1},
      {11, 1, EINVAL, "5:setopt rejected rate-policy:1", ENOENT, 0},
      {11, 2, EINVAL, "5:setopt rejected rate-policy:2", ENOENT, 0},
      {11, 6, EINVAL, "5:setopt rejected rate-policy:6", ENOENT, 0},
      {11, 3, 0, "5:setopt rate-policy:high", 0, 3},
      {11, 4, 0, "5:setopt rate-policy:fair", 0, 4},
      {13, 1500, 0, "5:setopt rate-aggressiveness:1500", 0, 1500},
      {15, 6, EINVAL, "5:setopt rejected rate-rtt_predictor:6", ENOENT, 0},
      {15, 4, 0, "5:setopt rate-rtt_predictor:bezier", 0, 4},
      {15, 0, 0, "5:setopt rate-rtt_predictor:unset", ENOENT, 0},  // clears bit 15
      {16, 3, EINVAL, "5:setopt rejected bwmeas:3", ENOENT, 0},
      {16, 1, 0, "5:setopt bwmeas:send", OX_EUNIMPL, 0},
      {22, 0, EINVAL, "5:setopt rejected probe rate:0kbps", ENOENT, 0},
      {22, 500, 0, "5:setopt probe_rate:500kbps", OX_EUNIMPL, 0},
      {23, -1, EINVAL, "5:setopt rejected port range < 0:-1", ENOENT, 0},
      {23, 10000, 0, "5:setopt port_range:10000", 0, 10000},
      {23, 10001, EINVAL, "5:setopt rejected port range > MAX=10000:10001", ENOENT, 0},
      {24, 9, 0, "5:setopt port_reuse:1", 0, 1},
      {25, 0, EINVAL, "5:setopt rejected log stats interval:0", ENOENT, 0},
      {25, 3601, EINVAL, "5:setopt rejected log stats interval:3601", ENOENT, 0},
      {25, 1, 0, "5:setopt log_stats_interval:1", EINVAL, 0},
      {26, 3, EINVAL, "5:setopt rejected role \"3\"", ENOENT, 0},
      {26, 1, 0, "5:setopt role:server(1)", 0, 1},
      {27, 2, EINVAL, "5:setopt rejected binfmt \"2\"", ENOENT, 0},
      {27, 1, 0, "5:setopt binfmt:base64url(1)", OX_EUNIMPL, 0},
      {28, 2000, 0, "5:setopt delay:2000", 0, 2000},
      {28, 2001, EINVAL, "5:setopt rejected delay:2001 valid range(0<=delay<=2000)", ENOENT, 0},
      {28, -1, EINVAL, "5:setopt rejected delay:-1 valid range(0<=delay<=2000)", ENOENT, 0},
      {29, 99, 0, "5:setopt rx_loss:99%", 0, 99},
      {29, 100, EINVAL, "5:setopt rejected rx loss:100", ENOENT, 0},
      {30, 100, EINVAL, "5:setopt rejected tx loss:100", ENOENT, 0},
      {6, 1, OX_EUNIMPL, nullptr, ENOENT, 0},
      {17, 1, OX_EUNIMPL, nullptr, ENOENT, 0},
      {33, 1, EINVAL, nullptr, ENOENT, 0},
      {0, 1, EINVAL, nullptr, ENOENT, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "option " << c.opt << " value " << c.value);
    OptStore s;
    ztest::LogLines log;
    EXPECT_EQ(s.Set(c.opt, c.value), c.rc);
    if (c.message) {
      // Refusals are logged at level 1 and successes at level 4, except for option 16, whose
      // success is also logged at level 1.
      const int level = c.rc ? 1 : (c.opt == 16 ? 1 : 4);
      EXPECT_EQ(log.Count(c.message, level), 1);
    }
    // A value that no row expects, so a read that reports success without writing anything fails
    // the comparison.
    int32_t v = -12345;
    EXPECT_EQ(s.Get(c.opt, &v), c.get_rc);
    if (c.get_rc == 0) {
      EXPECT_EQ(v, c.read_back);
    }
  }
}

// Option 11 is kept as a policy and a priority, and reading it rebuilds the code from both. A
// priority of 1 left over from high must therefore not survive a change to another policy.
TEST(Opts, PolicyCodesKeepThePriority) {
  OptStore s;
  int32_t v = 0;
  ASSERT_EQ(s.Set(11, 3), 0);
  ASSERT_EQ(s.Set(11, 5), 0);  // low after high: priority 1 becomes 2
  EXPECT_EQ(s.o.rate.policy, 2);
  EXPECT_EQ(s.o.rate.priority, 2u);
  EXPECT_EQ(s.Get(11, &v), 0);
  EXPECT_EQ(v, 5);
  ASSERT_EQ(s.Set(11, 0), 0);
  EXPECT_EQ(s.Get(11, &v), 0);
  // Code 0 is a real value: reading it succeeds with 0, whereas an option that was not set gives
  // ENOENT.
  EXPECT_EQ(v, 0);
}

TEST(Opts, ValuesOfOtherShapes) {
  OptStore s;
  ztest::LogLines log;
  // Short integers and 64-bit rates given in four bytes are refused.
  const int16_t two = 1;
  // The names two and four give the size in bytes, not the value. Here a value of 1, valid for a
  // port, is refused because of its width.
  EXPECT_EQ(opts_set(nullptr, &s.o, 4, &two, sizeof two), EINVAL);
  const int32_t four = 1;
  EXPECT_EQ(opts_set(nullptr, &s.o, 7, &four, sizeof four), EINVAL);
  const uint64_t rate = 1000000;
  ASSERT_EQ(opts_set(nullptr, &s.o, 7, &rate, sizeof rate), 0);
  EXPECT_EQ(log.Count("5:setopt rate-target:1000000", 4), 1);
  uint64_t got = 0;
  // Reading checks the room as well: four bytes cannot hold the 64-bit rate, eight can.
  size_t n = 4;
  EXPECT_EQ(opts_get(&s.o, 7, &got, &n), EINVAL);
  n = 8;
  EXPECT_EQ(opts_get(&s.o, 7, &got, &n), 0);
  EXPECT_EQ(got, rate);
  // Option 14 takes the first byte.
  const uint8_t tq[3] = {2, 9, 9};
  ASSERT_EQ(opts_set(nullptr, &s.o, 14, tq, sizeof tq), 0);
  EXPECT_EQ(s.o.rate.tq_mode, 2);
  // Option 32: exactly five bytes, read back into eight.
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  // Clears the earlier messages so that the next check proves that a wrong size for option 32 is
  // refused without logging.
  log.Clear();
  EXPECT_EQ(opts_set(nullptr, &s.o, 32, five, 4), EINVAL);
  EXPECT_TRUE(log.Take().empty());
  ASSERT_EQ(opts_set(nullptr, &s.o, 32, five, 5), 0);
  uint8_t out[8] = {};
  n = 4;
  EXPECT_EQ(opts_get(&s.o, 32, out, &n), EINVAL);
  n = 8;
  EXPECT_EQ(opts_get(&s.o, 32, out, &n), 0);
  // The size comes back as the five bytes stored, not the eight offered.
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(memcmp(out, five, 5), 0);
  // Option 31: exactly sixteen bytes.
  uint8_t vios[17] = {};
  EXPECT_EQ(opts_set(nullptr, &s.o, 31, vios, 17), EINVAL);
  EXPECT_EQ(log.Count("5:setopt rejected vios (wrong size expected=16, TAG(opts), got=17)", 1), 1);
  // Option 19: the text up to a NUL inside the length, read back with its NUL.
  ASSERT_EQ(opts_set(nullptr, &s.o, 19, "10.0.0.1\0junk", 13), 0);
  char text[16];
  n = 8;
  EXPECT_EQ(opts_get(&s.o, 19, text, &n), OX_EBUFFER);
  n = 9;
  EXPECT_EQ(opts_get(&s.o, 19, text, &n), 0);
  EXPECT_EQ(n, 9u);
  EXPECT_STREQ(text, "10.0.0.1");
  // Option 1: a UUID, or refused with the parser's code.
  EXPECT_EQ(opts_set(nullptr, &s.o, 1, "xyz", 4), EINVAL);
  EXPECT_EQ(log.Count("setopt rejected uuid:\"xyz\"", 1), 1);
  // Two kinds of bad UUID are told apart: "xyz" gives EINVAL, while sixteen hex digits without the
  // dashes give ERANGE.
  EXPECT_EQ(opts_set(nullptr, &s.o, 1, "0123456789abcdef", 17), ERANGE);
  const char *uuid = "6f1c2b1e-0d4b-4a8e-9d53-6f3a9b7c2d10";
  ASSERT_EQ(opts_set(nullptr, &s.o, 1, uuid, strlen(uuid) + 1), 0);
  n = sizeof text;
  EXPECT_EQ(opts_get(&s.o, 1, text, &n), OX_EBUFFER);
  // The 16-byte buffer is too small, and the size comes back as 15, the room left beside a NUL.
  EXPECT_EQ(n, 15u);
  char full[40];
  n = sizeof full;
  EXPECT_EQ(opts_get(&s.o, 1, full, &n), 0);
  // The length returned for a UUID leaves out the NUL, 36 for 36 characters, whereas option 19
  // counts it.
  EXPECT_EQ(n, 36u);
  EXPECT_STREQ(full, uuid);
  // Option 18: a whole configuration record.
  zeltsk_conf_t conf;
  zeltsk_conf_init(&conf);
  conf.stats_interval = 7;
  // The size must match the record exactly; one byte less is refused.
  EXPECT_EQ(opts_set(nullptr, &s.o, 18, &conf, sizeof conf - 1), EINVAL);
  ASSERT_EQ(opts_set(nullptr, &s.o, 18, &conf, sizeof conf), 0);
  // The interval is configured in seconds and returned in milliseconds, so 7 becomes 7000.
  EXPECT_EQ(opts_log_stats_interval(&s.o), 7000u);
  // Bad arguments.
  EXPECT_EQ(opts_set(nullptr, &s.o, 3, nullptr, 4), EINVAL);
  EXPECT_EQ(opts_set(nullptr, &s.o, 3, &four, 0), EINVAL);
  // The null value and the zero length are each logged once, which makes two.
  EXPECT_EQ(log.Count("5:setopt bad argument", 1), 2);
  // Option 35 gives EINVAL on reading, unlike options 0 and 33 in the table above, which give
  // ENOENT.
  EXPECT_EQ(opts_get(&s.o, 35, text, &n), EINVAL);
}

TEST(Opts, NoOptionAfterAProposalButOneOffer) {
  OptStore s;
  zelt_error_t err{};
  zelt_tlv_t *set = nullptr;
  // The test adds no entries, yet the encoded set is not empty: the dump checked below shows a
  // version entry.
  ASSERT_EQ(zelt_tlv_create(&set, nullptr, nullptr, 0), 0);
  uint8_t raw[64];
  size_t n = sizeof raw;
  ASSERT_EQ(zelt_tlv_encode(set, ZELT_TLV_ENC_RAW, raw, &n), 0);
  zelt_tlv_dispose(&set);
  ztest::LogLines log;
  ASSERT_EQ(opts_set(&err, &s.o, 20, raw, n), 0);
  EXPECT_EQ(log.Count("5:    0     4 (01) OPENSESS_VER", 4), 1);  // the dump
  EXPECT_TRUE(s.o.flags & ZSK_OPT_PROPOSAL_SET);
  const int32_t zero = 0;
  // The value is valid for option 3, so the refusal comes from the stored proposal alone.
  EXPECT_EQ(opts_set(&err, &s.o, 3, &zero, sizeof zero), EINVAL);
  EXPECT_NE(std::string(err.text).find("Cannot set additional options after retrieving proposal"),
            std::string::npos);
  EXPECT_EQ(err.sys_errno, EINVAL);
  // A malformed offer is refused with the decoder's code and stores nothing.
  EXPECT_EQ(opts_set(&err, &s.o, 21, raw, n - 1), EINVAL);
  EXPECT_EQ(s.o.offer, nullptr);
  ASSERT_EQ(opts_set(&err, &s.o, 21, raw, n), 0);
  // Cleared so that the text checked next must come from the second offer.
  err = {};
  EXPECT_EQ(opts_set(&err, &s.o, 21, raw, n), EINVAL);
  EXPECT_NE(std::string(err.text).find("Cannot set additional options after retrieving offer"),
            std::string::npos);
  EXPECT_EQ(opts_set(&err, &s.o, 25, &zero, sizeof zero), EINVAL);
}

TEST(Opts, AccessorDefaults) {
  OptStore s;
  EXPECT_EQ(opts_role(&s.o), 2);
  // The default port depends on the role: 0 for a client, and 33001 below once the role is server.
  EXPECT_EQ(opts_bind_port(&s.o), 0);
  EXPECT_EQ(opts_udp_send_max(&s.o), 10485760u);
  EXPECT_EQ(opts_udp_recv_max(&s.o), 20971520u);
  EXPECT_EQ(opts_udp_send_min(&s.o), 0u);
  EXPECT_EQ(opts_log_stats_interval(&s.o), 20000u);
  EXPECT_EQ(opts_probe_rate_kbps(&s.o), 100u);
  EXPECT_EQ(opts_port_reuse(&s.o), 0);
  EXPECT_EQ(opts_bindaddr_str(&s.o), nullptr);
  // Without option 3 the cipher is 0xA128. Setting the option to 0 later must give 0, not this
  // default.
  EXPECT_EQ(opts_cipher(&s.o), 0xA128);
  ASSERT_EQ(s.Set(26, 1), 0);
  EXPECT_EQ(opts_bind_port(&s.o), 33001);
  ASSERT_EQ(s.Set(25, 3600), 0);
  EXPECT_EQ(opts_log_stats_interval(&s.o), 3600000u);
  ASSERT_EQ(s.Set(3, 0), 0);
  EXPECT_EQ(opts_cipher(&s.o), 0);
}

// A store cloned from a template must hold its own copies of the texts, because either one may be
// released first. The prefix is not inherited but comes from the call.
TEST(Opts, CloneOwnsItsTexts) {
  zeltsk_opts_t tmpl, child;
  opts_init(&tmpl, nullptr, "MGR");
  ASSERT_EQ(opts_set(nullptr, &tmpl, 19, "127.0.0.1", 10), 0);
  tmpl.conf.vlink_tx.addr = strdup("10.9.9.9");
  ASSERT_EQ(opts_init(&child, &tmpl, "9:"), 0);
  EXPECT_STREQ(child.prefix, "9:");
  EXPECT_NE(child.bindaddr, tmpl.bindaddr);
  EXPECT_NE(child.conf.vlink_tx.addr, tmpl.conf.vlink_tx.addr);
  // The template is released before the child is read, so a shared text would show up as a use of
  // freed memory.
  opts_fini(&tmpl);
  EXPECT_STREQ(child.bindaddr, "127.0.0.1");
  EXPECT_STREQ(child.conf.vlink_tx.addr, "10.9.9.9");
  opts_fini(&child);
  opts_fini(&child);  // harmless twice
  zeltsk_opts_t *heap = opts_create();
  ASSERT_NE(heap, nullptr);
  opts_dispose(&heap);
  EXPECT_EQ(heap, nullptr);
  // Disposal sets the pointer to null, and a second call on the null pointer must be accepted.
  opts_dispose(&heap);
}

TEST(Conf, DefaultsAndCopies) {
  zeltsk_conf_t a, b;
  zeltsk_conf_init(&a);
  EXPECT_EQ(a.tx.target, 5000000000ull);
  EXPECT_EQ(a.rx.target, 5000000000ull);
  EXPECT_EQ(a.tx.policy, 4u);
  EXPECT_EQ(a.rx.net_alg, 4u);
  EXPECT_EQ(a.udp_port, 33001);
  EXPECT_EQ(a.stats_interval, 20u);
  EXPECT_EQ(a.rtt_show_dist_on_congestion, 1);
  a.bind_addr = strdup("::1");
  a.vlink_rx.local_addr = strdup("10.0.0.2");
  // The destination is initialised first because the copy replaces texts that the record already
  // holds.
  zeltsk_conf_init(&b);
  ASSERT_EQ(zeltsk_conf_copy(&b, &a), 0);
  zeltsk_conf_fini(&a);
  EXPECT_STREQ(b.bind_addr, "::1");
  EXPECT_STREQ(b.vlink_rx.local_addr, "10.0.0.2");
  // A text that is null in the source stays null in the copy.
  EXPECT_EQ(b.vlink_tx.addr, nullptr);
  zeltsk_conf_fini(&b);
  zeltsk_conf_fini(&b);
  // Releasing resets the pointers to null, which is what allows the second call above.
  EXPECT_EQ(b.bind_addr, nullptr);
}

// Copying a record onto one that shares its texts (a byte-for-byte copy, as
// a caller holding the store's record passes it back as option 18) keeps the
// texts readable (the sanitizer build catches a read of freed memory), and a
// failed copy leaves the destination as it was.
TEST(Conf, CopyOntoARecordSharingItsTexts) {
  zeltsk_conf_t a, shared;
  zeltsk_conf_init(&a);
  a.bind_addr = strdup("192.0.2.7");
  a.vlink_tx.addr = strdup("198.51.100.1");
  // shared only borrows the pointers of a. It must not be released itself, or the texts would be
  // freed twice.
  memcpy(&shared, &a, sizeof shared);
  ASSERT_EQ(zeltsk_conf_copy(&a, &shared), 0);
  EXPECT_STREQ(a.bind_addr, "192.0.2.7");
  EXPECT_STREQ(a.vlink_tx.addr, "198.51.100.1");
  // By now the copy has replaced the old texts, so the pointers in shared are compared but not
  // followed.
  EXPECT_NE(a.bind_addr, shared.bind_addr) << "the copy owns its texts";

  zeltsk_conf_t b;
  zeltsk_conf_init(&b);
  b.bind_addr = strdup("::1");
  char *const before = b.bind_addr;
  {
    // Allocation fails only within this block, so the checks and the cleanup after it run
    // normally.
    ztest::FailAllocs fail;
    EXPECT_EQ(zeltsk_conf_copy(&b, &a), ENOMEM);
  }
  // The same pointer, not just equal text, shows that the old text was neither released nor
  // replaced when the copy failed.
  EXPECT_EQ(b.bind_addr, before);
  EXPECT_STREQ(b.bind_addr, "::1");
  zeltsk_conf_fini(&a);
  zeltsk_conf_fini(&b);
}

TEST(Opts, BindAndConnectAddresses) {
  OptStore s;
  sockaddr_storage out{};
  // A client binds to nothing in particular; a server to the any-address on
  // the configured port.
  ASSERT_EQ(opts_bindaddr(&out, &s.o), 0);
  EXPECT_EQ(out.ss_family, AF_UNSPEC);
  ASSERT_EQ(s.Set(26, 1), 0);
  ASSERT_EQ(opts_bindaddr(&out, &s.o), 0);
  EXPECT_EQ(out.ss_family, AF_INET);
  EXPECT_EQ(sockaddr_port(out), 33001);
  // The address family follows the text, so an IPv6 literal replaces the IPv4 any-address used
  // before.
  ASSERT_EQ(opts_set(nullptr, &s.o, 19, "::1", 4), 0);
  ASSERT_EQ(opts_bindaddr(&out, &s.o), 0);
  EXPECT_EQ(out.ss_family, AF_INET6);
  // Option 19 stores the text without parsing it, so a bad address is reported only when
  // opts_bindaddr() converts it.
  ASSERT_EQ(opts_set(nullptr, &s.o, 19, "not an address", 15), 0);
  EXPECT_EQ(opts_bindaddr(&out, &s.o), EINVAL);
  // A connect address without port takes the configured one.
  OptStore c;
  // Port 0 counts as missing. The client's own bind port is also 0 by default, so the 33001
  // expected below has to come from the configuration record.
  const sockaddr_storage peer = V4("192.0.2.1", 0);
  opts_connect_peer(&out, &c.o, reinterpret_cast<const sockaddr *>(&peer), sizeof(sockaddr_in));
  EXPECT_EQ(sockaddr_port(out), 33001);
}

}  // namespace
}  // namespace zsk
