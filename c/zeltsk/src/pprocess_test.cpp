#include "pprocess.h"

#include "sock.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zelt_testing/log_lines.h"
#include "pkt.h"

namespace zsk {
namespace {

using Bytes = std::vector<uint8_t>;

// A socket record with its packet processing.
struct Node {
  zeltsk_socket_t s{};
  pprocess_t pp;
  Node() {
    strcpy(s.prefix, "3:");
    pprocess_init(&pp, s.prefix, s.drops);
  }
  ~Node() { pprocess_fini(&pp); }
  uint32_t drops(int i) const { return s.drops[i].load(); }
};

// Fixed security parameters: key key0 01 02 .. 1f, IV prefix 01 02 03 04.
struct SecParams {
  zelt_sec_params_t p{};
  explicit SecParams(int32_t cipher, uint64_t counter = 0, uint8_t key0 = 0) {
    p.cipher = cipher;
    for (int i = 0; i < 32; ++i) p.key[i] = static_cast<uint8_t>(i);
    p.key[0] = key0;
    const uint8_t prefix[4] = {1, 2, 3, 4};
    memcpy(p.iv_prefix, prefix, 4);
    zelt_sec_params_t src = p;
    EXPECT_EQ(zelt_sec_init(&p, &src), 0);
    p.counter = counter;
  }
  ~SecParams() { zelt_sec_fini(&p); }
};

cmn_dg_t *make(zeltsk_socket_t *s, const Bytes &b, size_t room = PKT_TRAILER_LEN) {
  cmn_dg_t *dg = cmn_dg_alloc(s, 0, static_cast<uint32_t>(b.size() + room));
  if (!b.empty()) cmn_dg_append(dg, b.data(), b.size());
  return dg;
}

Bytes bytes_of(const cmn_dg_t *dg) {
  return Bytes(dg->start, dg->data_end);
}

// A packet of kind with a zeroed header and the given payload text.
Bytes packet(uint8_t kind, const std::string &payload = "", size_t hdr = 0) {
  Bytes b(hdr != 0 ? hdr : pkt_hdr_len(kind), 0);
  if (!b.empty()) b[0] = kind;
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Protects a packet the way a peer with the same parameters does.
Bytes protect(zelt_sec_params_t *p, const Bytes &plain, uint8_t sessid = 0) {
  Node peer;
  pprocess_setup_sec(&peer.pp, nullptr, p);
  pprocess_set_sessid(&peer.pp, sessid);
  cmn_dg_t *dg = make(&peer.s, plain);
  EXPECT_EQ(pprocess_out(&peer.pp, dg), 0);
  Bytes out = bytes_of(dg);
  cmn_dg_free(dg);
  return out;
}

// AES-128-GCM computed here with the crypto library alone.
Bytes gcm(const uint8_t *key, const Bytes &nonce, const Bytes &aad, const Bytes &plain,
          Bytes *tag) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size());
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nonce.data());
  EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  if (!plain.empty())
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  uint8_t fin[16];
  EVP_EncryptFinal_ex(ctx, fin, &n);
  tag->resize(16);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag->data());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(Pprocess, Validation) {
  struct Row {
    const char *what;
    Bytes dgram;
    uint8_t sessid;
    int result;
    int counter;  // drop counter that moves, -1 for none
    size_t hdr;
  };
  Bytes bad_sid = packet(PROTOCOL_CONTROL);
  bad_sid[1] = 0x77;
  Bytes init_bad_sid = packet(PROTOCOL_INIT);
  init_bad_sid[1] = 0x77;
  Bytes good_sid = packet(PROTOCOL_CONTROL, "xy");
  good_sid[1] = 0x55;
  const Row rows[] = {
      {"empty", {}, 0, EINVAL, ZSK_DROP_INVALID, 0},
      {"one byte", {PROTOCOL_INIT}, 0, EINVAL, ZSK_DROP_INVALID, 0},
      {"nop", packet(PROTOCOL_NOP, "abcdefgh", 1), 0, EINVAL, ZSK_DROP_INVALID, 0},
      {"bwm-stop", packet(PROTOCOL_BWM_STOP, "abcdefghijklmnop", 1), 0, EINVAL, ZSK_DROP_INVALID,
       0},
      {"zero kind", Bytes(40, 0), 0, EINVAL, ZSK_DROP_INVALID, 0},
      {"short control", packet(PROTOCOL_MTU_STOP, "", 13), 0, EINVAL, ZSK_DROP_INVALID, 0},
      {"control", packet(PROTOCOL_CONTROL), 0, 0, -1, 16},
      {"data", packet(0x5A, "block"), 0, 0, -1, 12},
      {"data-final", packet(0x7F), 0, 0, -1, 12},
      {"short data", packet(0x58, "", 11), 0, EINVAL, ZSK_DROP_INVALID, 0},
      {"close", packet(PROTOCOL_CLOSE), 0, 0, -1, 128},
      {"wrong session id", bad_sid, 0x55, EINVAL, ZSK_DROP_SESSID, 0},
      {"session id unchecked", bad_sid, 0, 0, -1, 16},
      {"right session id", good_sid, 0x55, 0, -1, 16},
      {"init ignores session id", init_bad_sid, 0x55, 0, -1, 8},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Node n;
    pprocess_set_sessid(&n.pp, r.sessid);
    cmn_dg_t *dg = make(&n.s, r.dgram);
    EXPECT_EQ(pprocess_in(&n.pp, dg), r.result);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(n.drops(i), i == r.counter ? 1u : 0u) << i;
    if (r.result == 0) {
      EXPECT_EQ(dg->header, dg->start);
      EXPECT_EQ(static_cast<size_t>(dg->payload - dg->start), r.hdr);
      EXPECT_EQ(bytes_of(dg), r.dgram);
    }
    cmn_dg_free(dg);
  }
}

TEST(Pprocess, ProtectedValidation) {
  SecParams prm(kCipherAes128);
  const Bytes two = protect(&prm.p, {PROTOCOL_COOKIE_ACK, 0});  // header cut to 2 bytes
  ASSERT_EQ(two.size(), 26u);
  const Bytes control = protect(&prm.p, packet(PROTOCOL_CONTROL, "payload"));
  struct Row {
    const char *what;
    Bytes dgram;
    int result;
    size_t plain_len;
  };
  const Row rows[] = {
      {"25 bytes", Bytes(two.begin(), two.end() - 1), EINVAL, 0},
      // 26 bytes are checked on the tag alone, and then too short for the kind.
      {"26 bytes", two, EINVAL, 0},
      {"control", control, 0, 23},
      {"unprotected control", packet(PROTOCOL_CONTROL, "payload"), EINVAL, 0},
      {"init is never decrypted", packet(PROTOCOL_INIT), 0, 8},
      // Left to the handshake, which takes each only where it waits for it.
      {"init-ack in clear", packet(PROTOCOL_INIT_ACK, std::string(32, 'k')), 0, 40},
      {"cookie echo in clear", packet(PROTOCOL_COOKIE_ECHO, "cookie"), 0, 14},
      {"unprotected cookie ack", packet(PROTOCOL_COOKIE_ACK, "offer"), EINVAL, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Node n;
    pprocess_setup_sec(&n.pp, nullptr, &prm.p);
    cmn_dg_t *dg = make(&n.s, r.dgram);
    EXPECT_EQ(pprocess_in(&n.pp, dg), r.result);
    if (r.result == 0) {
      EXPECT_EQ(cmn_dg_len(dg), r.plain_len);
    } else {
      EXPECT_EQ(n.drops(ZSK_DROP_INVALID), 1u);
    }
    cmn_dg_free(dg);
  }
  // The 26-byte one fails after decryption, on the length of its kind.
  Node n;
  pprocess_setup_sec(&n.pp, nullptr, &prm.p);
  ztest::LogLines log(2);
  cmn_dg_t *dg = make(&n.s, two);
  EXPECT_EQ(pprocess_in(&n.pp, dg), EINVAL);
  EXPECT_EQ(log.Count("3:recv len=2 DROPPED(1) runt type=cookie-ack(0x45)"), 1);
  cmn_dg_free(dg);
}

// A datagram accepted under one state and validated again under the state a
// packet handled before it left: one that was still as received gets the
// whole check (opened when a cipher came on, dropped in clear), one already
// opened is never opened twice, and the session-id byte is checked anew.
TEST(Pprocess, ValidatedAgainUnderTheStateLeftBehind) {
  SecParams prm(kCipherAes128);
  const Bytes plain = packet(PROTOCOL_CONTROL, "xy");
  struct Row {
    const char *what;
    pprocess_rx_state_t was, now;
    Bytes dgram;
    int result;
    int counter;  // drop counter that moves, -1 for none
  };
  Bytes clear = plain;
  clear[1] = 0x55;
  Bytes other_sid = plain;
  other_sid[1] = 0x77;
  const Row rows[] = {
      {"cipher switched on: a protected packet is opened",
       {0, false},
       {0x55, true},
       protect(&prm.p, plain, 0x55),
       0,
       -1},
      {"cipher switched on: a packet in clear is dropped",
       {0, false},
       {0x55, true},
       clear,
       EINVAL,
       ZSK_DROP_INVALID},
      {"session-id byte set: another is dropped",
       {0, false},
       {0x55, false},
       other_sid,
       EINVAL,
       ZSK_DROP_SESSID},
      {"opened already: not opened again",
       {0, true},
       {0x55, true},
       protect(&prm.p, plain, 0x55),
       0,
       -1},
      {"opened already: the session-id byte is checked",
       {0, true},
       {0x55, true},
       protect(&prm.p, plain, 0x77),
       EINVAL,
       ZSK_DROP_SESSID},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Node n;
    if (r.now.cipher) pprocess_setup_sec(&n.pp, nullptr, &prm.p);
    pprocess_set_sessid(&n.pp, r.now.sessid);
    ASSERT_EQ(pprocess_rx_state(&n.pp), r.now);
    cmn_dg_t *dg = make(&n.s, r.dgram);
    ASSERT_EQ(pprocess_in_as(&n.pp, dg, r.was), 0);
    EXPECT_EQ(pprocess_in_again(&n.pp, dg, r.was, r.now), r.result);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(n.drops(i), i == r.counter ? 1u : 0u) << i;
    if (r.result == 0) {
      EXPECT_EQ(Bytes(dg->start + 2, dg->data_end), Bytes(plain.begin() + 2, plain.end()));
    }
    cmn_dg_free(dg);
  }
}

TEST(Pprocess, DropLogAtPowersOfTwo) {
  Node n;
  ztest::LogLines log(2);
  for (int i = 0; i < 8; ++i) {
    cmn_dg_t *dg = make(&n.s, i == 0 ? Bytes{} : Bytes{PROTOCOL_INIT});
    EXPECT_EQ(pprocess_in(&n.pp, dg), EINVAL);
    cmn_dg_free(dg);
  }
  const auto lines = log.Take();
  std::vector<std::string> texts;
  for (const auto &l : lines) texts.push_back(l.text);
  const std::vector<std::string> want = {
      "3:recv len=0 DROPPED(1) runt",
      "3:recv len=1 DROPPED(2) runt type=init(0x42)",
      "3:recv len=1 DROPPED(4) runt type=init(0x42)",
      "3:recv len=1 DROPPED(8) runt type=init(0x42)",
  };
  EXPECT_EQ(texts, want);
  EXPECT_EQ(lines[0].level, 2);
}

// A protected packet on the wire, checked against AES-GCM computed directly.
TEST(Pprocess, GoldenProtectedPacket) {
  struct Row {
    int32_t cipher;
    uint8_t kind;
  };
  const Row rows[] = {{kCipherAes128, PROTOCOL_CONTROL},
                      {kCipherAes256, 0x5B},
                      {kCipherAes192, PROTOCOL_MTU_PROBE}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.cipher);
    SecParams prm(r.cipher, 0x0102030405060708ull);
    Node n;
    EXPECT_TRUE(pprocess_setup_sec(&n.pp, "abcdefgh-ignored", &prm.p));
    const uint8_t sid = 'a' ^ 'b' ^ 'c' ^ 'd' ^ 'e' ^ 'f' ^ 'g' ^ 'h';
    const Bytes plain = packet(r.kind, "hello, world");
    cmn_dg_t *dg = make(&n.s, plain);
    ASSERT_EQ(pprocess_out(&n.pp, dg), 0);
    const Bytes wire = bytes_of(dg);
    cmn_dg_free(dg);
    ASSERT_EQ(wire.size(), plain.size() + 24);
    EXPECT_EQ(wire[0], r.kind);
    EXPECT_EQ(wire[1], sid);
    const Bytes counter = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Bytes(wire.end() - 24, wire.end() - 16), counter);
    Bytes nonce = {1, 2, 3, 4};
    nonce.insert(nonce.end(), counter.begin(), counter.end());
    Bytes marked = plain;
    marked[1] = sid;
    Bytes tag;
    const Bytes cipher =
        gcm(prm.p.key, nonce, {r.kind, sid}, Bytes(marked.begin() + 2, marked.end()), &tag);
    EXPECT_EQ(Bytes(wire.begin() + 2, wire.end() - 24), cipher);
    EXPECT_EQ(Bytes(wire.end() - 16, wire.end()), tag);
    EXPECT_EQ(prm.p.counter, 0x0102030405060709ull);

    // And back, twice: the counter is not checked on input.
    for (int i = 0; i < 2; ++i) {
      cmn_dg_t *in = make(&n.s, wire);
      ASSERT_EQ(pprocess_in(&n.pp, in), 0);
      EXPECT_EQ(bytes_of(in), marked);
      cmn_dg_free(in);
    }
  }
}

// A protected packet with any byte changed is dropped, whatever its kind: a
// close whose tag fails would otherwise end a connection on a forger's word.
TEST(Pprocess, TamperedPacketsAreRejected) {
  SecParams prm(kCipherAes128);
  for (const uint8_t kind : {PROTOCOL_CONTROL, PROTOCOL_CLOSE, PROTOCOL_CLOSE_ACK}) {
    SCOPED_TRACE(pkt_name(kind));
    const Bytes good = protect(&prm.p, packet(kind, std::string(24, 'p')));
    const size_t n = good.size();
    struct Row {
      const char *what;
      size_t at;
    };
    const Row rows[] = {{"kind", 0},
                        {"session-id byte", 1},
                        {"header", 2},
                        {"payload", n - 40},
                        {"last payload byte", n - 25},
                        {"counter", n - 24},
                        {"counter low byte", n - 17},
                        {"tag", n - 16},
                        {"last tag byte", n - 1}};
    for (const Row &r : rows) {
      SCOPED_TRACE(r.what);
      Bytes bad = good;
      // The kind stays a kind of the protocol so that the tag decides.
      bad[r.at] ^= r.at == 0 ? 0x01 : 0x80;
      Node recv;
      pprocess_setup_sec(&recv.pp, nullptr, &prm.p);
      pprocess_set_sessid(&recv.pp, 0);
      cmn_dg_t *dg = make(&recv.s, bad);
      EXPECT_EQ(pprocess_in(&recv.pp, dg), EINVAL);
      EXPECT_EQ(recv.drops(ZSK_DROP_INVALID), 1u);
      cmn_dg_free(dg);
    }
    // Untouched, it passes.
    Node recv;
    pprocess_setup_sec(&recv.pp, nullptr, &prm.p);
    pprocess_set_sessid(&recv.pp, 0);
    cmn_dg_t *dg = make(&recv.s, good);
    EXPECT_EQ(pprocess_in(&recv.pp, dg), 0);
    cmn_dg_free(dg);
  }
}

TEST(Pprocess, OutputByKindAndCipher) {
  struct Row {
    const char *what;
    int32_t cipher;
    uint8_t kind;
    const char *uuid;
    bool marked;
    size_t extra;
  };
  const Row rows[] = {
      {"nop on a protected connection", kCipherAes128, PROTOCOL_NOP, "abcdefgh", false, 0},
      {"unknown kind", kCipherAes128, 0x30, "abcdefgh", false, 0},
      {"no cipher", kCipherNone, PROTOCOL_CONTROL, "abcdefgh", true, 0},
      {"session id XORs to 0", kCipherNone, PROTOCOL_CONTROL, "aabbccdd", false, 0},
      // The handshake's packets that a listener without a key reads, or
      // sends, go in clear with the session-id byte; the cookie ack, which
      // a child that holds the key sends, is protected.
      {"init", kCipherAes128, PROTOCOL_INIT, "abcdefgh", true, 0},
      {"cookie echo", kCipherAes128, PROTOCOL_COOKIE_ECHO, "abcdefgh", true, 0},
      {"cookie ack", kCipherAes128, PROTOCOL_COOKIE_ACK, "abcdefgh", true, 24},
      {"close", kCipherAes128, PROTOCOL_CLOSE, "abcdefgh", true, 24},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    SecParams prm(r.cipher);
    Node n;
    EXPECT_EQ(pprocess_setup_sec(&n.pp, r.uuid, &prm.p), r.cipher != 0);
    EXPECT_EQ(zelt_sec_trailer_len(&prm.p), r.cipher != 0 ? 24u : 0u);
    Bytes plain(20, 0xEE);
    plain[0] = r.kind;
    cmn_dg_t *dg = make(&n.s, plain);
    ASSERT_EQ(pprocess_out(&n.pp, dg), 0);
    const Bytes wire = bytes_of(dg);
    EXPECT_EQ(wire.size(), plain.size() + r.extra);
    EXPECT_EQ(wire[1] != 0xEE, r.marked);
    if (r.extra == 0) {
      EXPECT_EQ(Bytes(wire.begin() + 2, wire.end()), Bytes(plain.begin() + 2, plain.end()));
    }
    cmn_dg_free(dg);
  }
}

// A data packet whose block is still a payload source gets the block behind
// its header before protection: the peer decrypts header and block whole. A
// block that does not fit is no send.
TEST(Pprocess, PayloadSourceJoinsBeforeProtection) {
  SecParams prm(kCipherAes128);
  Node tx, rx;
  pprocess_setup_sec(&tx.pp, "abcdefgh", &prm.p);
  pprocess_setup_sec(&rx.pp, "abcdefgh", &prm.p);
  const Bytes block = {'b', 'l', 'o', 'c', 'k'};
  cmn_dg_t *dg = cmn_dg_alloc(&tx.s, PROTOCOL_DATA_FINAL, PKT_DATA_HDR_LEN + 5);
  dg->payload_src = block.data();
  dg->payload_src_len = block.size();
  ASSERT_EQ(pprocess_out(&tx.pp, dg), 0);
  EXPECT_EQ(dg->payload_src, nullptr);
  const Bytes wire = bytes_of(dg);
  EXPECT_EQ(wire.size(), PKT_DATA_HDR_LEN + 5 + PKT_TRAILER_LEN);
  cmn_dg_free(dg);
  cmn_dg_t *in = make(&rx.s, wire, 0);
  ASSERT_EQ(pprocess_in(&rx.pp, in), 0);
  EXPECT_EQ(Bytes(in->payload, in->data_end), block);
  cmn_dg_free(in);

  dg = cmn_dg_alloc(&tx.s, PROTOCOL_DATA, PKT_DATA_HDR_LEN + 5);
  dg->payload_src = block.data();
  dg->payload_src_len = uint64_t{1} << 40;
  EXPECT_EQ(pprocess_out(&tx.pp, dg), EINVAL);
  EXPECT_EQ(cmn_dg_len(dg), PKT_DATA_HDR_LEN);
  cmn_dg_free(dg);
}

TEST(Pprocess, NoRoomForTheTrailerIsNoSend) {
  SecParams prm(kCipherAes128);
  Node n;
  pprocess_setup_sec(&n.pp, nullptr, &prm.p);
  cmn_dg_t *dg = make(&n.s, packet(PROTOCOL_CONTROL), 0);
  dg->buf_end = dg->data_end + 23;  // a builder that used up the room
  EXPECT_EQ(pprocess_out(&n.pp, dg), EINVAL);
  EXPECT_EQ(cmn_dg_len(dg), 16u);
  cmn_dg_free(dg);
}

TEST(Security, InitDrawsKeysByCipherAndCopiesWithAContextOfItsOwn) {
  struct Row {
    int32_t cipher;
    uint32_t key_len;
  };
  const Row rows[] = {
      {kCipherNone, 16}, {kCipherAes128, 16}, {kCipherAes192, 24}, {kCipherAes256, 32}};
  for (const Row &r : rows) {
    zelt_sec_params_t p{};
    p.cipher = r.cipher;
    p.reserved = 99;
    ASSERT_EQ(zelt_sec_init(&p, nullptr), 0);
    EXPECT_EQ(p.key_len, r.key_len);
    EXPECT_EQ(p.tag_len, 16u);
    EXPECT_EQ(p.reserved, 0u);
    EXPECT_NE(p.seal_ctx, nullptr);
    // Bytes beyond the cipher's key length are not drawn.
    for (uint32_t i = r.key_len; i < 32; ++i) EXPECT_EQ(p.key[i], 0) << i;
    zelt_sec_params_t q{};
    ASSERT_EQ(zelt_sec_init(&q, &p), 0);
    EXPECT_NE(q.seal_ctx, p.seal_ctx);
    EXPECT_EQ(memcmp(q.key, p.key, 32), 0);
    EXPECT_EQ(q.seq_send, p.seq_send);
    zelt_sec_fini(&p);
    zelt_sec_fini(&q);
    zelt_sec_fini(&q);
  }
  // Two draws give different keys.
  zelt_sec_params_t a{}, b{};
  zelt_sec_init(&a, nullptr);
  zelt_sec_init(&b, nullptr);
  EXPECT_NE(memcmp(a.key, b.key, 16), 0);
  zelt_sec_fini(&a);
  zelt_sec_fini(&b);
  EXPECT_EQ(zelt_sec_trailer_len(nullptr), 0u);
}

}  // namespace
}  // namespace zsk

namespace zsk {
namespace {

// Parameters switched while the send thread protects packets: every packet
// leaves whole under one set or the other, never a mix of the two.
TEST(Pprocess, SwitchingParametersWhileSending) {
  SecParams a(kCipherAes128), b(kCipherAes128, 0, 0xFF);
  Node sender;
  pprocess_setup_sec(&sender.pp, nullptr, &a.p);
  constexpr int kPackets = 2000;
  std::vector<Bytes> wire(kPackets);
  std::thread send([&] {
    for (int i = 0; i < kPackets; ++i) {
      cmn_dg_t *dg = make(&sender.s, packet(PROTOCOL_CONTROL, "payload"));
      EXPECT_EQ(pprocess_out(&sender.pp, dg), 0);
      wire[i] = bytes_of(dg);
      cmn_dg_free(dg);
    }
  });
  for (int i = 0; i < 400; ++i) pprocess_setup_sec(&sender.pp, nullptr, i % 2 ? &a.p : &b.p);
  send.join();
  Node ra, rb;
  pprocess_setup_sec(&ra.pp, nullptr, &a.p);
  pprocess_setup_sec(&rb.pp, nullptr, &b.p);
  for (const Bytes &w : wire) {
    cmn_dg_t *x = make(&ra.s, w);
    cmn_dg_t *y = make(&rb.s, w);
    EXPECT_EQ((pprocess_in(&ra.pp, x) == 0) + (pprocess_in(&rb.pp, y) == 0), 1);
    cmn_dg_free(x);
    cmn_dg_free(y);
  }
}

// Parameters whose cipher contexts could not be made keep their cipher:
// every packet then fails to seal, and is not sent, and every protected one
// received fails to open; none goes out or is taken in clear.
TEST(Pprocess, NoCipherContextsIsNoSendAndNoReceive) {
  SecParams prm(kCipherAes128);
  zelt_sec_params_t bare = prm.p;
  bare.seal_ctx = bare.open_ctx = nullptr;
  Node n;
  pprocess_setup_sec(&n.pp, "abcdefgh", &bare);
  cmn_dg_t *dg = make(&n.s, packet(PROTOCOL_CONTROL, "x"));
  EXPECT_EQ(pprocess_out(&n.pp, dg), EINVAL);
  cmn_dg_free(dg);
  dg = make(&n.s, protect(&prm.p, packet(PROTOCOL_CONTROL, "x"), n.pp.sessid.load()));
  EXPECT_EQ(pprocess_in(&n.pp, dg), EINVAL);
  EXPECT_EQ(n.drops(ZSK_DROP_INVALID), 1u);
  cmn_dg_free(dg);
}

}  // namespace
}  // namespace zsk
