/*
 * Checks the control-message codec and the functions that judge and apply decoded values, using
 * expected bytes and tables of expected results. One full message exists twice, as hand-written
 * bytes and as plain values, and ties encoder and decoder to the same layout. Smaller messages are
 * put together from a header and raw entry bytes, so short or broken entries can reach the decoder
 * too. The apply and plausibility tests pass their input through ctrl_msg_decode first, because
 * those functions depend on the seen flags and field counts that decoding fills in.
 */
#include "ctrl_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "zelt_testing/log_lines.h"

namespace zsk {
namespace {

using Bytes = std::vector<uint8_t>;
// All ones serves here as the unknown end of a progress acknowledgement, as an unlimited target or
// cap, and as the largest rate that can be passed in.
constexpr uint64_t kAll = UINT64_MAX;

// A message with all seven components, written out by hand from the layout.
const Bytes kMsgGolden = {
    0x53, 0x2a, 0x00, 0x00,                          // kind, session id, zero
    0x01, 0x02, 0x03, 0x04,                          // sequence
    0x00, 0x00, 0x04, 0xed,                          // flags
    0x0a, 0x0b, 0x0c, 0x0d,                          // check sequence
    0x60, 0x04, 0xbe, 0xef,                          // tick request
    0x63, 0x46,                                      // rate-parameters update, 70 bytes
    0x00, 0x00, 0x00, 0x03,                          //   negotiation number
    0x00, 0x00, 0x00, 0x02,                          //   acknowledged number
    0x00, 0x00, 0x00, 0x05,                          //   phaseno
    0x00, 0x00, 0x00, 0x00, 0x00, 0x98, 0x96, 0x80,  //   rx target 10,000,000
    0x00, 0x00, 0x00, 0x00, 0x00, 0x0f, 0x42, 0x40,  //   rx min 1,000,000
    0x00, 0x00, 0x00, 0x04,                          //   rx policy code: fair
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  //   rx cap
    0x00, 0x00, 0x00, 0x01, 0x2a, 0x05, 0xf2, 0x00,  //   tx target 5,000,000,000
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //   tx min 0
    0x00, 0x00, 0x00, 0x00,                          //   tx policy code: fixed
    0x00, 0x00, 0x00, 0x00, 0x05, 0xf5, 0xe1, 0x00,  //   tx cap 100,000,000
    0x64, 0x06, 0x00, 0x00, 0x00, 0x03,              // rate-parameters ack 3
    0x65, 0x0a,                                      // rate adaptation
    0x00, 0x00, 0x00, 0x00, 0x02, 0xfa, 0xf0, 0x80,  //   50,000,000
    0x67, 0x1c,                                      // virtual-link update
    0x01, 0x02, 0x01, 0x00, 0x03,                    //   tx link: id, enabled, swarm
    0x00, 0x00, 0x00, 0x00, 0x02, 0xfa, 0xf0, 0x80,  //   tx link capacity
    0x02, 0x01, 0x00, 0x00, 0x00,                    //   rx link: id, enabled, swarm
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //   rx link capacity
    0x66, 0x06, 0x00, 0x00, 0x00, 0x07,              // keepalive 7
    0x6b, 0x3e,                                      // progress ack, 62 bytes
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x11,  //   packets sent
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  //   end (unknown)
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,  //   next_scan
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0,  //   delivered_head
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  //   sink bytes received
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x0b,  //   bytes read
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xe8,  //   receive duration 1,000 ms
    0x00, 0x00, 0x00, 0x32,                          //   smoothed RTT 50 ms
};

// Rate parameters with the fields these tests look at.
zsk_rate_params_t Params(uint64_t target, uint64_t min, uint8_t policy = 0, uint32_t priority = 0) {
  // Value-initialised, so the fields not set below are zero and not leftovers from the stack.
  zsk_rate_params_t p{};
  p.target = target;
  p.min = min;
  p.policy = policy;
  p.priority = priority;
  return p;
}

// The same message as kMsgGolden, as values; the two must be changed together, or the byte
// comparisons fail. seen and nf stay zero, since only decoding fills them.
ctrl_msg_t GoldenValues() {
  ctrl_msg_t m{};
  m.sess_id = 0x2a;
  m.seq = 0x01020304;
  m.flags = CTRL_ALL;
  m.check_seq = 0x0a0b0c0d;
  m.tick = 0xbeef;
  // Braces follow the declaration order: neg_no, ack_no, phaseno, then rx and tx, each as target,
  // min, policy code, cap. The two directions differ in each value, so swapping them would change
  // the encoded bytes.
  m.rp = {3, 2, 5, {10000000, 1000000, 4, kAll}, {5000000000, 0, 0, 100000000}};
  m.rp_ack = 3;
  m.rate = 50000000;
  m.vl_tx = {0x0102, 1, 3, 50000000};
  m.vl_rx = {0x0201, 0, 0, 0};
  m.keepalive = 7;
  m.prog = {0x1111, kAll, 0x100, 0xf0, 0x0102030405060708, 0x0a0b, 1000, 50};
  return m;
}

TEST(CtrlMsg, GoldenMessageWithEveryComponent) {
  ASSERT_EQ(kMsgGolden.size(), CTRL_MSG_MAX);
  const ctrl_msg_t want = GoldenValues();

  // Eight bytes more than needed, to show that the returned length is that of the message and not
  // the room offered.
  uint8_t buf[CTRL_MSG_MAX + 8];
  // One byte too little room gives 0 and no shortened message; the encode into exactly
  // CTRL_MSG_MAX bytes further down covers the other side of this limit.
  EXPECT_EQ(ctrl_msg_encode(&want, buf, CTRL_MSG_MAX - 1), 0u);
  ASSERT_EQ(ctrl_msg_encode(&want, buf, sizeof buf), CTRL_MSG_MAX);
  EXPECT_EQ(Bytes(buf, buf + CTRL_MSG_MAX), kMsgGolden);

  // Decoding is the exact inverse: what it gives writes the same bytes.
  ctrl_msg_t got;
  // got is deliberately left uninitialised: the decoder zeroes it before filling it in.
  ASSERT_EQ(ctrl_msg_decode("1:", kMsgGolden.data(), kMsgGolden.size(), &got), CTRL_MSG_OK);
  EXPECT_EQ(got.seen, CTRL_ALL);
  // The last count is 0 because an entry of tag 0x6a is read but never written, so the golden
  // message has none.
  const ctrl_fields_t all{11, 1, 1, 8, 1, 8, 0};
  // Comparing raw memory works because ctrl_fields_t consists of uint8_t members only and so has
  // no padding.
  EXPECT_EQ(std::memcmp(&got.nf, &all, sizeof all), 0);
  EXPECT_EQ(got.rp.tx.target, 5000000000u);
  EXPECT_EQ(got.prog.sink_rcvd, 0x0102030405060708u);
  uint8_t again[CTRL_MSG_MAX];
  ASSERT_EQ(ctrl_msg_encode(&got, again, sizeof again), CTRL_MSG_MAX);
  EXPECT_EQ(Bytes(again, again + CTRL_MSG_MAX), kMsgGolden);
}

TEST(CtrlMsg, EncodesOnlyTheNamedComponentsInWireOrder) {
  ctrl_msg_t m = GoldenValues();
  m.flags = CTRL_PROG_ACK | CTRL_RATEADAPT_UPDATE | 0x2;  // 0x2 is no component
  uint8_t buf[CTRL_MSG_MAX];
  // The header takes 16 bytes, the rate adaptation 2 + 8 = 10, and the progress acknowledgement 2
  // + 7 * 8 + 4 = 62, so 88 in all.
  ASSERT_EQ(ctrl_msg_encode(&m, buf, sizeof buf), 16u + 10 + 62);
  // Bytes 8 to 11 are the flags: 0x400 | 0x8 = 0x408. The stray 0x2 is gone, because the header
  // names the components written and not the flags asked for.
  EXPECT_EQ(Bytes(buf + 8, buf + 12), (Bytes{0, 0, 0x04, 0x08}));
  // The rate adaptation comes first although its flag is the lower bit and was named second; its
  // 10 bytes put the next tag at 16 + 10 = 26.
  EXPECT_EQ(buf[16], CTRL_TAG_RATEADAPT_UPDATE);
  EXPECT_EQ(buf[26], CTRL_TAG_PROG_ACK);
}

// A message of the given flags and check sequence followed by raw bytes.
Bytes Msg(uint32_t flags, uint32_t check, std::initializer_list<uint8_t> rest) {
  // Kind byte, session id 0, two zero bytes and sequence 9; flags and check sequence follow, which
  // completes the 16-byte header.
  Bytes b = {0x53, 0, 0, 0, 0, 0, 0, 9};
  // Shifts of 24, 16, 8 and 0 put the highest byte first, as on the wire: 0x408 becomes 00 00 04
  // 08.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(flags >> s));
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(check >> s));
  // The entry bytes are appended as they are, with no check of their lengths, which is what lets
  // the tests build cut and malformed entries.
  b.insert(b.end(), rest);
  return b;
}

TEST(CtrlMsg, ParseTable) {
  // Entries are read only when a flag other than the tick request's is set, so rows about broken
  // entries carry a flag like this one to get past that gate.
  constexpr uint32_t kAck = CTRL_RATEPARAMS_ACK;
  struct Row {
    const char *name;
    Bytes msg;
    int rc;
    const char *log;  // a line that must be logged, or null for none
    // seen and nf can differ: a 5-byte ack entry is framed correctly and sets its seen flag, but
    // its 3 value bytes cannot fill a 32-bit number, so its count stays 0. An entry that claims 10
    // bytes with only 4 left is not marked as seen at all.
    uint32_t seen;
    ctrl_fields_t nf;
  };
  // clang-format off
  const Row rows[] = {
      {"runt", Bytes(15, 0x53), CTRL_MSG_RUNT, "1:ctrl  runt pdu len 15", 0, {}},
      {"header only", Msg(0, 1, {}), CTRL_MSG_OK, nullptr, 0, {}},
      {"tick only: entries after it are not read",
       Msg(CTRL_NET_TICK_REQ, 1, {0x60, 4, 0x12, 0x34, 0x64, 6, 0, 0, 0, 1}),
       CTRL_MSG_OK, nullptr, CTRL_NET_TICK_REQ, {}},
      {"tick request cut short", Msg(CTRL_NET_TICK_REQ | kAck, 1, {0x60, 4}),
       CTRL_MSG_MALFORMED, "1:ctrl parse: tick request cut short", 0, {}},
      {"truncated component keeps the entries before it",
       Msg(kAck | CTRL_RATEADAPT_UPDATE, 1, {0x64, 6, 0, 0, 0, 9, 0x65, 10, 0, 0}),
       CTRL_MSG_MALFORMED, "1:ctrl parse: TLV Error (EINVAL) insufficient space to read body",
       kAck, {0, 1, 0, 0, 0, 0, 0}},
      {"field cut inside its bytes", Msg(kAck, 1, {0x64, 5, 0, 0, 0}),
       CTRL_MSG_MALFORMED, "1:ctrl parse: TLV Error (EINVAL) insufficient space to read value",
       kAck, {}},
      {"entry length below its header", Msg(kAck, 1, {0x64, 1, 0, 0}),
       CTRL_MSG_MALFORMED, "1:ctrl parse: invalid entry at offset 0/4", 0, {}},
      {"entry ending at a field boundary",
       Msg(CTRL_PROG_ACK, 1, {0x6b, 26, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2,
                              0, 0, 0, 0, 0, 0, 0, 3}),
       CTRL_MSG_OK, nullptr, CTRL_PROG_ACK, {0, 0, 0, 0, 0, 3, 0}},
      {"unknown tags skipped, short and long form",
       Msg(kAck, 1, {0x61, 3, 0xff, 0x7f, 2, 0x80, 0xc8, 0, 5, 0xaa, 0x64, 6, 0, 0, 0, 9}),
       CTRL_MSG_OK, nullptr, kAck, {0, 1, 0, 0, 0, 0, 0}},
      {"tag 0x6a", Msg(CTRL_KEEPALIVE, 1, {0x6a, 4, 0x12, 0x34}),
       CTRL_MSG_OK, nullptr, 0, {0, 0, 0, 0, 0, 0, 1}},
      {"a second, empty entry keeps the first one's value",
       Msg(CTRL_RATEADAPT_UPDATE, 1, {0x65, 10, 0, 0, 0, 0, 0, 0, 0, 7, 0x65, 2}),
       CTRL_MSG_OK, nullptr, CTRL_RATEADAPT_UPDATE, {0, 0, 1, 0, 0, 0, 0}},
  };
  // clang-format on
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // A new collector for each row, created before the decode, so that the lines taken below come
    // from this row alone.
    ztest::LogLines log;
    ctrl_msg_t m;
    EXPECT_EQ(ctrl_msg_decode("1:", r.msg.data(), r.msg.size(), &m), r.rc);
    const auto lines = log.Take();
    if (r.log) {
      // A broken message logs exactly one line: decoding stops at the first fault and does not go
      // on to report others.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, 1);
      // rfind with position 0 can match only at the start, so this is a prefix test; the log line
      // may carry further detail after the expected text.
      EXPECT_EQ(lines[0].text.rfind(r.log, 0), 0u) << lines[0].text;
    } else {
      // The streamed text is evaluated only when the check fails, so lines[0] is not touched while
      // lines is empty.
      EXPECT_TRUE(lines.empty()) << lines[0].text;
    }
    // The runt has 15 bytes, so reading r.msg[15] below would run past its end; nothing is decoded
    // from it either.
    if (r.rc == CTRL_MSG_RUNT) continue;
    // Checked for malformed rows too: the header is decoded before the entries, and a fault in an
    // entry does not undo it.
    EXPECT_EQ(m.check_seq,
              (uint32_t{r.msg[12]} << 24) | (r.msg[13] << 16) | (r.msg[14] << 8) | r.msg[15]);
    EXPECT_EQ(m.seen, r.seen);
    EXPECT_EQ(std::memcmp(&m.nf, &r.nf, sizeof r.nf), 0);
  }
}

TEST(CtrlMsg, DecodedValuesOfPartialAndRepeatedEntries) {
  // Reused for each decode below; as decoding zeroes it first, no value can be carried over from
  // the message before.
  ctrl_msg_t m;
  Bytes b =
      Msg(CTRL_NET_TICK_REQ | CTRL_RATEPARAMS_ACK, 1, {0x60, 4, 0x12, 0x34, 0x64, 6, 0, 0, 0, 9});
  ASSERT_EQ(ctrl_msg_decode("", b.data(), b.size(), &m), CTRL_MSG_OK);
  EXPECT_EQ(m.tick, 0x1234);
  EXPECT_EQ(m.rp_ack, 9u);

  // The second entry has length 2, just its own tag and length bytes, so it holds no rate and must
  // not reset the 7 to 0.
  b = Msg(CTRL_RATEADAPT_UPDATE, 1, {0x65, 10, 0, 0, 0, 0, 0, 0, 0, 7, 0x65, 2});
  ASSERT_EQ(ctrl_msg_decode("", b.data(), b.size(), &m), CTRL_MSG_OK);
  EXPECT_EQ(m.rate, 7u);

  // Tag 0x6a has no component flag of its own; the keepalive flag is set only so that the entries
  // are read, and no keepalive entry follows.
  b = Msg(CTRL_KEEPALIVE, 1, {0x6a, 4, 0x12, 0x34});
  ASSERT_EQ(ctrl_msg_decode("", b.data(), b.size(), &m), CTRL_MSG_OK);
  EXPECT_EQ(m.c106, 0x1234);
}

// The golden message cut after n fields of its rate-parameters update.
Bytes UpdateCutAfter(int n) {
  // Widths of the 11 fields in wire order. They add up to 68, which with the 2 bytes of tag and
  // length gives the golden entry's 70 (0x46).
  static const size_t kField[] = {4, 4, 4, 8, 8, 4, 8, 8, 8, 4, 8};
  size_t len = 0;
  for (int i = 0; i < n; ++i) len += kField[i];
  Bytes b(kMsgGolden.begin(), kMsgGolden.begin() + 16);
  // Replaces only the lowest byte of the flags. The byte before it keeps the golden 0x04, so the
  // flags read 0x404 and still name the progress acknowledgement, though no such entry follows.
  b[11] = CTRL_RATEPARAMS_UPDATE;
  b.push_back(CTRL_TAG_RATEPARAMS_UPDATE);
  // An entry's length counts its own tag and length bytes: after 3 fields it is 2 + 12 = 14, and
  // with no fields it is 2.
  b.push_back(static_cast<uint8_t>(2 + len));
  // The values start at offset 22: 16 bytes of header, 4 of tick request, and the 2 bytes of the
  // golden update's tag and length.
  b.insert(b.end(), kMsgGolden.begin() + 22, kMsgGolden.begin() + 22 + len);
  return b;
}

TEST(CtrlMsg, RateParamsUpdateAppliesOnlyFieldsPresent) {
  // The sender's receive block goes to our transmit parameters, its
  // transmit block to our receive parameters.
  const zsk_rate_params_t before = Params(7, 6, 1, 1);
  struct Row {
    int fields;
    uint32_t neg_no, ack_no, phaseno;
    uint64_t tx_target, tx_min;
    uint8_t tx_policy;
    uint32_t tx_priority;
    uint64_t rx_target, rx_min;
    uint8_t rx_policy;
    uint32_t rx_priority;
  };
  // Fields 1 to 3 are the numbers, 4 to 7 the receive block, 8 to 11 the transmit block. With 5
  // fields the target and minimum are in but the code is not, so policy 0 with priority 2 is
  // expected; the 6th field, code 4, turns that into policy 1 with priority 2. Target 7 and
  // minimum 6 are the starting values that absent fields must leave alone.
  const Row rows[] = {
      // Without its code the receive block counts as fixed.
      {0, 0, 0, 0, 7, 6, 0, 2, 7, 6, 1, 1},
      {3, 3, 2, 5, 7, 6, 0, 2, 7, 6, 1, 1},
      {5, 3, 2, 5, 10000000, 1000000, 0, 2, 7, 6, 1, 1},
      {6, 3, 2, 5, 10000000, 1000000, 1, 2, 7, 6, 1, 1},
      // Without its code the transmit block leaves our receive policy alone.
      {9, 3, 2, 5, 10000000, 1000000, 1, 2, 5000000000, 0, 1, 1},
      {11, 3, 2, 5, 10000000, 1000000, 1, 2, 5000000000, 0, 0, 2},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.fields);
    const Bytes b = UpdateCutAfter(r.fields);
    ctrl_msg_t m;
    ASSERT_EQ(ctrl_msg_decode("", b.data(), b.size(), &m), CTRL_MSG_OK);
    uint32_t neg = 0, ack = 0, phase = 0;
    // Both directions start from the same values, so a block applied to the wrong one shows up as
    // a change where none is expected.
    zsk_rate_params_t tx = before, rx = before;
    ctrl_rateparams_apply(&m, &neg, &ack, &phase, &tx, &rx);
    EXPECT_EQ(neg, r.neg_no);
    EXPECT_EQ(ack, r.ack_no);
    EXPECT_EQ(phase, r.phaseno);
    EXPECT_EQ(tx.target, r.tx_target);
    EXPECT_EQ(tx.min, r.tx_min);
    EXPECT_EQ(tx.policy, r.tx_policy);
    EXPECT_EQ(tx.priority, r.tx_priority);
    EXPECT_EQ(rx.target, r.rx_target);
    EXPECT_EQ(rx.min, r.rx_min);
    EXPECT_EQ(rx.policy, r.rx_policy);
    EXPECT_EQ(rx.priority, r.rx_priority);
  }
}

TEST(CtrlMsg, PolicyCodesBothWays) {
  struct Row {
    uint8_t policy;
    uint32_t priority;
    uint32_t code;
    uint8_t back_policy;
    uint32_t back_priority;
  };
  // The mapping loses detail, hence the separate columns for the way back. Priority matters only
  // for policy 1, where 1 gives code 3 and 2 gives code 4. Policy 0 with priority 1 is sent as
  // code 0 and returns with priority 2, and policy 2 is sent as code 5 for either priority.
  const Row rows[] = {
      {0, 1, 0, 0, 2}, {1, 1, 3, 1, 1}, {1, 2, 4, 1, 2}, {2, 1, 5, 2, 2}, {2, 2, 5, 2, 2},
  };
  for (const Row &r : rows) {
    // Labels a failing row with policy and priority as two digits, such as 12 for policy 1,
    // priority 2.
    SCOPED_TRACE(static_cast<int>(r.policy) * 10 + r.priority);
    zsk_rate_params_t p = Params(9, 1, r.policy, r.priority);
    // A cap unlike the target of 9, so that taking cap_target from the wrong parameters would be
    // noticed.
    const zsk_rate_params_t caps = Params(77, 0);
    const ctrl_rate_block_t b = ctrl_rate_block(&p, &caps);
    EXPECT_EQ(b.target, 9u);
    EXPECT_EQ(b.min, 1u);
    EXPECT_EQ(b.policy_code, r.code);
    EXPECT_EQ(b.cap_target, 77u);

    ctrl_msg_t m = GoldenValues();
    // Set in the receive block, because that is the one applied to the receiving end's transmit
    // parameters.
    m.rp.rx.policy_code = r.code;
    uint8_t buf[CTRL_MSG_MAX];
    ctrl_msg_t got;
    // The inner encode fills buf and gives the length before the decoder is entered, so passing
    // buf in the same call is fine.
    ASSERT_EQ(ctrl_msg_decode("", buf, ctrl_msg_encode(&m, buf, sizeof buf), &got), 0);
    zsk_rate_params_t tx = Params(0, 0, 1, 1);
    // The message holds all the update's fields, so this call also requires that null destinations
    // are passed over.
    ctrl_rateparams_apply(&got, nullptr, nullptr, nullptr, &tx, nullptr);
    EXPECT_EQ(tx.policy, r.back_policy);
    EXPECT_EQ(tx.priority, r.back_priority);
  }

  // Created after the loop, so that only the unknown code below can add to the count.
  ztest::LogLines log;
  ctrl_msg_t m = GoldenValues();
  m.rp.rx.policy_code = 7;
  uint8_t buf[CTRL_MSG_MAX];
  ctrl_msg_t got;
  ASSERT_EQ(ctrl_msg_decode("", buf, ctrl_msg_encode(&m, buf, sizeof buf), &got), 0);
  // Starts from policy 2, a value that neither code 0 nor code 4 would leave, so a fallback to one
  // of those would show.
  zsk_rate_params_t tx = Params(1, 0, 2, 2);
  ctrl_rateparams_apply(&got, nullptr, nullptr, nullptr, &tx, nullptr);
  EXPECT_EQ(tx.policy, 2);
  // An unknown code costs only the policy; the target of the same block is still applied.
  EXPECT_EQ(tx.target, 10000000u);
  EXPECT_EQ(log.Count("Unknown transfer policy 7", 1), 1);
}

TEST(CtrlMsg, RateFromThePeerIsClamped) {
  const zsk_rate_params_t p = Params(100000, 20000);
  const zsk_rate_params_t open = Params(kAll, 0);
  const zsk_rate_params_t min_over_target = Params(1000, 5000);
  const zsk_rate_params_t cap = Params(50000, 0);
  const zsk_rate_params_t no_cap = Params(0, 0);
  struct Row {
    const char *name;
    uint64_t rate;
    const zsk_rate_params_t *params;
    const zsk_rate_params_t *caps;
    uint64_t want;
  };
  // The order of the steps decides the results. With target 1,000 and minimum 5,000, a rate of
  // 3,000 is lowered to 1,000 and then raised to 5,000, so the minimum wins. The cap comes after
  // both: 90,000 lies between 20,000 and 100,000 and is then cut to 50,000. The ceiling holds even
  // when the target is all ones.
  const Row rows[] = {
      {"inside the bounds", 30000, &p, nullptr, 30000},
      {"above the target", 500000, &p, nullptr, 100000},
      {"below the minimum", 0, &p, nullptr, 20000},
      {"a minimum above the target wins", 3000, &min_over_target, nullptr, 5000},
      {"the administrative cap", 90000, &p, &cap, 50000},
      {"a cap of 0 is no cap", 90000, &p, &no_cap, 90000},
      {"an unlimited target stops at the ceiling", kAll, &open, nullptr, ZSK_RATE_CEILING},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(zsk_rate_clamp(r.rate, r.params, r.caps), r.want);
  }

  // The received rate replaces the current one; an entry without its value
  // only brings the current rate back inside the bounds.
  ctrl_msg_t m;
  // 0x7530 is 30,000, inside the bounds of p, so it comes back as it is and the current rate of
  // 99,999 plays no part.
  Bytes b = Msg(CTRL_RATEADAPT_UPDATE, 1, {0x65, 10, 0, 0, 0, 0, 0, 0, 0x75, 0x30});
  ASSERT_EQ(ctrl_msg_decode("", b.data(), b.size(), &m), CTRL_MSG_OK);
  EXPECT_EQ(ctrl_rateadapt_apply(&m, 99999, &p, nullptr), 30000u);
  // The entry is present but empty, so ctrl_grant gives 0 and the current 999,999 is clamped to
  // the target of 100,000.
  b = Msg(CTRL_RATEADAPT_UPDATE, 1, {0x65, 2});
  ASSERT_EQ(ctrl_msg_decode("", b.data(), b.size(), &m), CTRL_MSG_OK);
  EXPECT_EQ(ctrl_rateadapt_apply(&m, 999999, &p, nullptr), 100000u);
  // Without a rate adaptation entry there is no clamping at all: 999,999 stays, although it is
  // above the target.
  b = Msg(CTRL_KEEPALIVE, 1, {0x66, 6, 0, 0, 0, 1});
  ASSERT_EQ(ctrl_msg_decode("", b.data(), b.size(), &m), CTRL_MSG_OK);
  EXPECT_EQ(ctrl_rateadapt_apply(&m, 999999, &p, nullptr), 999999u);

  // No peer's rate control grants 0 or less than about a packet a second: a
  // 0 is no grant, and a lower value counts as that floor.
  const zsk_rate_params_t open_min = Params(1000000000, 0);
  b = Msg(CTRL_RATEADAPT_UPDATE, 1, {0x65, 10, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(ctrl_msg_decode("", b.data(), b.size(), &m), CTRL_MSG_OK);
  EXPECT_EQ(ctrl_grant(&m), 0u);
  EXPECT_EQ(ctrl_rateadapt_apply(&m, 5000000, &open_min, nullptr), 5000000u);
  // A grant of 1 bit/s is not refused like the 0 above; it is lifted to the floor and replaces the
  // current 5,000,000.
  b = Msg(CTRL_RATEADAPT_UPDATE, 1, {0x65, 10, 0, 0, 0, 0, 0, 0, 0, 1});
  ASSERT_EQ(ctrl_msg_decode("", b.data(), b.size(), &m), CTRL_MSG_OK);
  EXPECT_EQ(ctrl_grant(&m), CTRL_GRANT_FLOOR);
  EXPECT_EQ(ctrl_rateadapt_apply(&m, 5000000, &open_min, nullptr), CTRL_GRANT_FLOOR);
}

// A message carrying a value no peer sends is not the peer's: progress beyond
// what was sent (the golden message acknowledges next_scan 0x100, delivered
// head 0xf0 and an unknown end), a delivered head past the scan position, an
// end beyond what was sent, or a target rate of 0.
TEST(CtrlMsg, ValuesNoPeerSendsMakeAMessageImplausible) {
  struct Row {
    const char *name;
    std::function<void(ctrl_msg_t *)> change;
    uint64_t sent;
    bool plausible;
  };
  // sent is the first block never sent, and a position is one past the last block, so equality is
  // allowed: next_scan 0x100 passes with sent 0x100 and fails with 0xff. A delivered head of 0x101
  // fails even with 0x1000 sent, since it is past the scan position 0x100. The golden end, all
  // ones, means unknown and is not held against sent.
  const Row rows[] = {
      {"as sent", nullptr, 0x1000, true},
      {"progress up to what was sent", nullptr, 0x100, true},
      {"progress beyond what was sent", nullptr, 0xff, false},
      {"a delivered head of 2^62", [](ctrl_msg_t *m) { m->prog.delivered_head = 1ull << 62; },
       0x1000, false},
      {"a delivered head past the scan position",
       [](ctrl_msg_t *m) { m->prog.delivered_head = 0x101; }, 0x1000, false},
      {"an end that was sent", [](ctrl_msg_t *m) { m->prog.end = 0x100; }, 0x100, true},
      {"an end beyond what was sent", [](ctrl_msg_t *m) { m->prog.end = 0x101; }, 0x100, false},
      {"a receive target of 0", [](ctrl_msg_t *m) { m->rp.rx.target = 0; }, 0x1000, false},
      {"a transmit target of 0", [](ctrl_msg_t *m) { m->rp.tx.target = 0; }, 0x1000, false},
      {"a minimum of 0", [](ctrl_msg_t *m) { m->rp.rx.min = m->rp.tx.min = 0; }, 0x1000, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ctrl_msg_t m = GoldenValues();
    // Rows without a change hold an empty function, and calling one would throw
    // std::bad_function_call.
    if (r.change) r.change(&m);
    uint8_t buf[CTRL_MSG_MAX];
    ctrl_msg_t got;
    // The round trip is needed because only decoding fills seen and nf; the values straight from
    // GoldenValues would count as having no fields present.
    ASSERT_EQ(ctrl_msg_decode("", buf, ctrl_msg_encode(&m, buf, sizeof buf), &got), CTRL_MSG_OK);
    EXPECT_EQ(ctrl_msg_implausible(&got, r.sent) == nullptr, r.plausible);
  }
  // Fields the entry does not hold are not judged.
  const Bytes b = Msg(CTRL_PROG_ACK, 1, {0x6b, 10, 0, 0, 0, 0, 0, 0, 0, 1});
  ctrl_msg_t m;
  ASSERT_EQ(ctrl_msg_decode("", b.data(), b.size(), &m), CTRL_MSG_OK);
  // The 10-byte entry holds only the peer's own packet count, which is not progress on this end's
  // data, so 1 is acceptable with nothing sent.
  EXPECT_EQ(ctrl_msg_implausible(&m, 0), nullptr);
}

TEST(CtrlMsg, ProgressAckIsClampedToWhatWasSent) {
  ctrl_msg_t m;
  ASSERT_EQ(ctrl_msg_decode("", kMsgGolden.data(), kMsgGolden.size(), &m), CTRL_MSG_OK);
  struct Row {
    uint64_t sent;
    uint64_t ack_hi;
    uint64_t acked;
  };
  // The golden message acknowledges next_scan 0x100 and delivered_head 0xf0.
  const Row rows[] = {{0x1000, 0x100, 0xf0},
                      {0x100, 0x100, 0xf0},
                      {0xf8, 0xf8, 0xf0},
                      {0x10, 0x10, 0x10},
                      {0, 0, 0}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.sent);
    // Starting from 0 means that the rule against going back never interferes, so each result is
    // the smaller of the acknowledged value and sent: with 0xf8 sent, 0x100 becomes 0xf8 while
    // 0xf0 stays.
    uint64_t peer_sent = 0, done_limit = 0, ack_hi = 0, acked = 0;
    zsk_tx_stats_t st{};
    ctrl_prog_apply(&m, r.sent, &peer_sent, &done_limit, &ack_hi, &acked, &st);
    EXPECT_EQ(peer_sent, 0x1111u);
    // The end is passed on as received, even with nothing sent; only ack_hi and acked are limited
    // by sent.
    EXPECT_EQ(done_limit, kAll);
    EXPECT_EQ(ack_hi, r.ack_hi);
    EXPECT_EQ(acked, r.acked);
    EXPECT_EQ(st.peer_byt_rcvd, 0x0102030405060708u);
    EXPECT_EQ(st.peer_byt_read, 0x0a0bu);
    EXPECT_EQ(st.peer_dur_ms, 1000u);
    EXPECT_EQ(st.peer_srtt_ms, 50u);
  }

  // Fields past the end of a short entry keep their values.
  const Bytes b = Msg(CTRL_PROG_ACK, 1, {0x6b, 18, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2});
  ASSERT_EQ(ctrl_msg_decode("", b.data(), b.size(), &m), CTRL_MSG_OK);
  // The entry of 18 bytes holds two fields, the packet count 1 and the end 2. Non-zero starting
  // values make it visible if the zeros of absent fields were applied.
  uint64_t peer_sent = 0, done_limit = kAll, ack_hi = 4, acked = 3;
  zsk_tx_stats_t st{};
  st.peer_byt_rcvd = 11;
  ctrl_prog_apply(&m, 100, &peer_sent, &done_limit, &ack_hi, &acked, &st);
  EXPECT_EQ(peer_sent, 1u);
  EXPECT_EQ(done_limit, 2u);
  EXPECT_EQ(ack_hi, 4u);
  EXPECT_EQ(acked, 3u);
  EXPECT_EQ(st.peer_byt_rcvd, 11u);
}

TEST(CtrlMsg, ProgressAckOfThisEnd) {
  zsk_rx_stats_t rx{};
  rx.sink_rcvd = 5000;
  rx.sink_read = 4000;
  rx.srtt_ms = 42;
  struct Row {
    uint64_t start, done, now, dur;
  };
  // A start tick of 0 means not started and gives 0. Otherwise the duration runs to the done tick
  // if that is later than the start, 600 - 100 = 500, else to now, 1000 - 100 = 900. The last row
  // guards the unsigned subtraction at its edge.
  const Row rows[] = {
      {0, 900, 1000, 0},      // never started
      {100, 600, 1000, 500},  // done: fixed at the done tick
      {100, 0, 1000, 900},    // running
      {100, 50, 1000, 900},   // a done tick not after the start is no done tick
      {100, 0, 100, 0},       // now not later than the start
  };
  for (const Row &r : rows) {
    // Joins the three ticks into one number that differs for each row; the second row shows as
    // 100601000.
    SCOPED_TRACE(r.start * 1000000 + r.done * 1000 + r.now);
    rx.start_tick = r.start;
    rx.done_tick = r.done;
    // The four positions and counts are all different, so two arguments of the same type exchanged
    // by mistake would fail the checks below.
    const ctrl_prog_t a = ctrl_prog_ack(77, kAll, 9, 8, &rx, r.now);
    EXPECT_EQ(a.dur_ms, r.dur);
    EXPECT_EQ(a.tx_sent, 77u);
    EXPECT_EQ(a.end, kAll);
    EXPECT_EQ(a.next_scan, 9u);
    EXPECT_EQ(a.delivered_head, 8u);
    EXPECT_EQ(a.sink_rcvd, 5000u);
    EXPECT_EQ(a.sink_read, 4000u);
    EXPECT_EQ(a.srtt_ms, 42u);
  }
}

}  // namespace
}  // namespace zsk
