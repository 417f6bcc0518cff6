#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "opts.h"
#include "oxplatform/oxuuid.h"
#include "pkt.h"
#include "pprocess.h"
#include "sock.h"
#include "zelt_testing/log_lines.h"
#include "zelt_testing/wait.h"

namespace zsk {
namespace {

struct RoleStore {
  zeltsk_opts_t o;
  explicit RoleStore(int32_t role, const char *prefix = "8:") {
    opts_init(&o, nullptr, prefix);
    Set(26, role);
  }
  ~RoleStore() { opts_fini(&o); }
  RoleStore(const RoleStore &) = delete;
  void Set(int opt, int32_t v) { ASSERT_EQ(opts_set(nullptr, &o, opt, &v, sizeof v), 0); }
};

std::vector<uint8_t> RawSet(zelt_tlv_t *set) {
  std::vector<uint8_t> raw(zelt_tlv_encode_rqsz(set, ZELT_TLV_ENC_RAW));
  size_t n = raw.size();
  EXPECT_EQ(zelt_tlv_encode(set, ZELT_TLV_ENC_RAW, raw.data(), &n), 0);
  return raw;
}

std::vector<unsigned> Tags(zelt_tlv_t *set) {
  std::vector<unsigned> tags;
  zelt_tlv_scan(
      set,
      [](void *ud, uint16_t, unsigned tag, uint16_t, const char *) {
        static_cast<std::vector<unsigned> *>(ud)->push_back(tag);
      },
      &tags);
  return tags;
}

sockaddr_storage Local() {
  sockaddr_storage ss{};
  auto *in = reinterpret_cast<sockaddr_in *>(&ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(33001);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ss;
}

const sockaddr *SA(const sockaddr_storage &ss) {
  return reinterpret_cast<const sockaddr *>(&ss);
}

// The proposal of a gateway client: the socket calls set the cipher to none.
TEST(Proposal, GatewayClientTagOrder) {
  RoleStore c(2);
  c.Set(3, 0);
  zelt_tlv_t *p = opts_proposal(&c.o);
  ASSERT_NE(p, nullptr);
  const std::vector<unsigned> want = {
      1,   46,  64,  45,  2,   33,  36,  37,  38,  15,  16,  22,  18,  23,  62,  24,  30,
      25,  32,  187, 189, 19,  63,  20,  21,  96,  102, 98,  103, 126, 104, 110, 105, 125,
      188, 190, 99,  127, 100, 101, 144, 145, 146, 149, 150, 147, 148, 120, 121, 122, 31};
  EXPECT_EQ(Tags(p), want);
  uint32_t u32 = 1;
  EXPECT_EQ(zelt_tlv_read_32_(p, 33, &u32), 0);
  EXPECT_EQ(u32, 0u);
  uint8_t key[64];
  size_t n = sizeof key;
  EXPECT_EQ(zelt_tlv_read_(p, 36, key, &n), 0);
  EXPECT_EQ(n, 16u);  // a fresh key of the cipher code's length, even for none
  char text[64];
  EXPECT_EQ(zelt_tlv_read_str_(p, 46, text, sizeof text), 0);
  EXPECT_STREQ(text, "1.1.1.");
  EXPECT_EQ(zelt_tlv_read_32_(p, 64, &u32), 0);
  EXPECT_EQ(u32, 0x40000u);
  EXPECT_EQ(zelt_tlv_read_str_(p, 45, text, sizeof text), 0);
  EXPECT_LE(strlen(text), 40u);
  // Built once: every later call (every resent cookie echo) gives the same set.
  EXPECT_EQ(opts_proposal(&c.o), p);
  // The dump of the proposal starts with the version line.
  ztest::LogLines log;
  zelt_tlv_scan(p, zelt_tlv_scan_cb_dbg, nullptr);
  EXPECT_EQ(log.Count("    0     4 (01) OPENSESS_VER                            2.191", 4), 1);
  // The key is not shown: its line ends with the padded name.
  int key_lines = 0;
  for (const auto &l : log.Take()) {
    if (l.text.find("(24) SEC_KEY") == std::string::npos) continue;
    ++key_lines;
    EXPECT_EQ(l.text.substr(l.text.size() - 40), "SEC_KEY" + std::string(33, ' '));
  }
  EXPECT_EQ(key_lines, 1);
}

struct OptsPair {
  RoleStore client{2, "1:"};
  RoleStore child{1, "2:"};
  zelt_tlv_t *offer = nullptr;
  // Runs the exchange: proposal to the child, offer back to the client.
  void Exchange() {
    const std::vector<uint8_t> proposal = RawSet(opts_proposal(&client.o));
    ASSERT_EQ(opts_set(nullptr, &child.o, 20, proposal.data(), proposal.size()), 0);
    const sockaddr_storage local = Local();
    offer = opts_offer(&child.o, SA(local));
    ASSERT_NE(offer, nullptr);
    const std::vector<uint8_t> bytes = RawSet(offer);
    ASSERT_EQ(opts_set(nullptr, &client.o, 21, bytes.data(), bytes.size()), 0);
  }
};

TEST(Proposal, PairEndsWithOneUuidCrossedSequencesAndOneSize) {
  OptsPair p;
  p.client.Set(3, 0);
  p.child.Set(3, 2);  // the child adopts the client's cipher whatever its own
  p.Exchange();
  const std::vector<unsigned> tags = Tags(p.offer);
  const std::vector<unsigned> head(tags.begin(), tags.begin() + 7);
  EXPECT_EQ(head, (std::vector<unsigned>{1, 46, 64, 45, 2, 50, 33}));
  for (unsigned t : {17u, 97u}) EXPECT_NE(std::find(tags.begin(), tags.end(), t), tags.end());
  for (unsigned t : {15u, 11u}) EXPECT_EQ(std::find(tags.begin(), tags.end(), t), tags.end());

  const zelt_sec_params_t *cs = opts_security_params(&p.client.o);
  const zelt_sec_params_t *ss = opts_security_params(&p.child.o);
  EXPECT_EQ(cs->cipher, 0);
  EXPECT_EQ(ss->cipher, 0);
  EXPECT_EQ(memcmp(cs->key, ss->key, 16), 0);
  EXPECT_EQ(cs->seq_send, ss->seq_recv);
  EXPECT_EQ(cs->seq_recv, ss->seq_send);
  EXPECT_STREQ(opts_uuid_str(&p.client.o), opts_uuid_str(&p.child.o));
  EXPECT_EQ(strlen(opts_uuid_str(&p.client.o)), 36u);
  EXPECT_EQ(memcmp(cs->iv_prefix, ss->iv_prefix, 4), 0);
  EXPECT_EQ(opts_dgram_sz(&p.client.o, 1400), opts_dgram_sz(&p.child.o, 1400));
  sockaddr_storage bound{};
  EXPECT_EQ(opts_bindaddr(&bound, &p.client.o), 0);
  EXPECT_EQ(bound.ss_family, AF_INET);  // the any-address of the offer's family
  EXPECT_STREQ(opts_peer_version(&p.client.o), "1.1.1.");
  EXPECT_STREQ(opts_peer_version(&p.child.o), "1.1.1.");
}

TEST(Proposal, DatagramSizeAndCipherTravel) {
  OptsPair p;
  p.client.Set(5, 1400);
  p.client.Set(3, 1);  // aes-128
  p.Exchange();
  uint32_t v = 0;
  EXPECT_EQ(zelt_tlv_read_32_(p.offer, 11, &v), 0);
  EXPECT_EQ(v, 1400u);
  EXPECT_EQ(opts_dgram_sz(&p.client.o, 0), 1400u);
  EXPECT_EQ(opts_dgram_sz(&p.child.o, 0), 1400u);
  const zelt_sec_params_t *cs = opts_security_params(&p.client.o);
  const zelt_sec_params_t *ss = opts_security_params(&p.child.o);
  EXPECT_EQ(ss->cipher, 0xA128);
  EXPECT_EQ(ss->key_len, 16u);
  EXPECT_EQ(memcmp(cs->key, ss->key, 16), 0);
  uint32_t seq = 0;
  EXPECT_EQ(zelt_tlv_read_32_(opts_proposal(&p.client.o), 37, &seq), 0);
  EXPECT_EQ(seq, ss->seq_recv);
  uint8_t raw[16];
  ASSERT_EQ(ox_uuid_extract_raw(opts_uuid_str(&p.child.o), raw), 0);
  EXPECT_EQ(memcmp(ss->iv_prefix, raw, 4), 0);
}

// A client protects its packets with the store's own record from before the
// handshake; adopting the offer replaces that record while the send thread
// may be protecting a packet with it. Every packet protected meanwhile
// must be whole under the old parameters or under the new ones, never fail
// (the sanitizer builds also catch a context freed under the sender). Every
// other round the record from before is one without a cipher: packet
// processing then leaves the cipher alone until the switch, and must protect
// the packets after it.
TEST(Proposal, AdoptionNeverTearsPacketProtection) {
  using Bytes = std::vector<uint8_t>;
  // Whether plain, protected, checks out under p. One socket owns every
  // datagram checked: a socket is a megabyte, too much to clear per packet.
  zeltsk_socket_t owner{};
  auto opens = [&owner](zelt_sec_params_t *p, const Bytes &wire) {
    cmn_dg_t *dg = cmn_dg_alloc(&owner, 0, static_cast<uint32_t>(wire.size()));
    cmn_dg_append(dg, wire.data(), wire.size());
    const bool ok = zelt_sec_decrypt_locked(p, dg) == 0;
    cmn_dg_free(dg);
    return ok;
  };
  for (int round = 0; round < 40 && !HasFailure(); round++) {
    SCOPED_TRACE(round);
    OptsPair p;
    p.client.Set(3, 1);  // aes-128: packets are protected
    p.Exchange();
    zeltsk_socket_t s{};
    pprocess_t pp;
    ASSERT_EQ(pprocess_init(&pp, s.prefix, s.drops), 0);
    p.client.o.seal_mutex = &pp.seal_mutex;  // as the socket wires them
    p.client.o.open_mutex = &pp.open_mutex;
    p.client.o.cipher_on = &pp.cipher_on;
    if (round % 2 == 1) {
      zelt_sec_fini(&p.client.o.sec);
      p.client.o.sec.cipher = kCipherNone;
    }
    pprocess_setup_sec(&pp, nullptr, &p.client.o.sec);
    zelt_sec_params_t before{};
    ASSERT_EQ(zelt_sec_init(&before, &p.client.o.sec), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> sent{0}, failed{0};
    std::vector<Bytes> wire;
    std::thread sender([&] {
      while (!stop.load() || sent.load() < 8) {
        cmn_dg_t *dg = cmn_dg_alloc(&s, PROTOCOL_MTU_PROBE, 128);
        cmn_dg_append(dg, "probe", 5);
        if (pprocess_out(&pp, dg) == 0)
          wire.emplace_back(dg->start, dg->data_end);
        else
          failed++;
        cmn_dg_free(dg);
        sent++;
      }
    });
    EXPECT_TRUE(zelt_testing::WaitUntil([&] { return sent.load() >= 8; }))
        << "the sender sent " << sent.load() << " of 8 before the switch";
    zelt_sec_params_t *after = opts_security_params(&p.client.o);
    const int switched = sent.load();
    EXPECT_TRUE(zelt_testing::WaitUntil([&] { return sent.load() >= switched + 8; }))
        << "the sender sent " << sent.load() - switched << " of 8 after the switch";
    stop = true;
    sender.join();

    EXPECT_EQ(failed.load(), 0);
    if (round % 2 == 0) {
      // The client's nonces are those the child adopts from its proposal:
      // what it protects before the offer opens on the child.
      EXPECT_EQ(memcmp(before.iv_prefix, after->iv_prefix, 4), 0);
      EXPECT_EQ(memcmp(before.key, after->key, 16), 0);
    }
    for (const Bytes &w : wire) EXPECT_TRUE(opens(&before, w) || opens(after, w));
    EXPECT_TRUE(opens(after, wire.back()));
    zelt_sec_fini(&before);
    pprocess_fini(&pp);
  }
}

TEST(Proposal, PeerValuesAreChecked) {
  // A child whose peer sends a long UUID, an out-of-range datagram size and no
  // security tags.
  RoleStore child(1);
  zelt_tlv_t *set = nullptr;
  ASSERT_EQ(zelt_tlv_create(&set, nullptr, nullptr, 0), 0);
  const std::string uuid = "6f1c2b1e-0d4b-4a8e-9d53-6f3a9b7c2d10" + std::string(20, 'f');
  zelt_tlv_write_str_(set, 2, uuid.c_str());
  zelt_tlv_write_32_(set, 11, 12);
  const std::vector<uint8_t> raw = RawSet(set);
  zelt_tlv_dispose(&set);
  ASSERT_EQ(opts_set(nullptr, &child.o, 20, raw.data(), raw.size()), 0);
  EXPECT_EQ(std::string(opts_uuid_str(&child.o)), uuid.substr(0, 36));
  ztest::LogLines log;
  EXPECT_EQ(opts_dgram_sz(&child.o, 1300), 1300u);
  EXPECT_EQ(opts_dgram_sz(&child.o, 0), 1492u);
  EXPECT_EQ(log.Count("8:fall back to default datagram size of 1492dgB", 1), 1);
  const zelt_sec_params_t *s = opts_security_params(&child.o);
  EXPECT_EQ(s->cipher, 0);
  EXPECT_EQ(s->seq_send, 0u);
}

TEST(Proposal, UuidAndOfferEdges) {
  ztest::LogLines log;
  RoleStore s(2);
  const std::string first = opts_uuid_str(&s.o);
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(opts_uuid_str(&s.o), first);
  EXPECT_EQ(log.Count("8:generated uuid " + first, 4), 1);

  RoleStore child(1);
  sockaddr_storage none{};
  EXPECT_EQ(opts_offer(&child.o, SA(none)), nullptr);
  EXPECT_EQ(log.Count("Internal error. Attempt to encode bad address family in offer.", 1), 1);
  const sockaddr_storage local = Local();
  zelt_tlv_t *offer = opts_offer(&child.o, SA(local));
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(opts_offer(&child.o, SA(none)), offer);
  sockaddr_storage back{};
  ASSERT_EQ(zelt_tlv_read_sockaddr_(offer, 50, &back), 0);
  EXPECT_EQ(memcmp(&back, &local, sizeof(sockaddr_in)), 0);
}

}  // namespace
}  // namespace zsk
