#include "zeltsk/zeltsk_chunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "chunker.h"
#include "dpkt.h"
#include "oxplatform/oxerrno.h"
#include "pkt.h"
#include "sock.h"
#include "test_flow.h"
#include "test_net.h"
#include "test_usr.h"
#include "usr_ops.h"
#include "wire_be.h"
#include "zelt_testing/alloc_fail.h"
#include "zelt_testing/log_lines.h"

namespace zsk {
namespace {

using Bytes = std::vector<uint8_t>;

// One call of put_chunk: a chunk (its number, length and bytes) or the end.
struct Put {
  bool none;
  uint64_t no;
  uint64_t len;
  Bytes bytes;
};

// A provider that records every call. Sending, chunk k holds lens[k] bytes of
// `stream` (-1: no buffer) and the last one answers CNK_EEND when `ends`;
// past the list it answers CNK_EAGAIN. Receiving, every chunk is a buffer of
// `room` bytes (one buffer for all when `shared`). `answer`, when not 0, is
// returned by get_chunk instead.
struct Provider : cnk_provider_t {
  std::vector<int64_t> lens;
  bool ends = true;
  Bytes stream;
  uint64_t room = 0;
  bool shared = false;
  int answer = 0;
  int put_answer = 0;
  std::map<uint64_t, Bytes> mem;
  std::map<uint64_t, cnk_buf_t> bufs;
  std::vector<uint64_t> gets;
  std::vector<Put> puts;

  explicit Provider(uint32_t size) : cnk_provider_t{} {
    chunk_size = size;
    get_chunk = &Get;
    put_chunk = &Give;
  }
  static Provider Sending(uint32_t size, std::vector<int64_t> lens, bool ends, uint64_t seed = 1) {
    Provider p(size);
    p.lens = std::move(lens);
    p.ends = ends;
    std::mt19937_64 rng(seed);
    for (int64_t l : p.lens)
      for (int64_t i = 0; i < l; ++i) p.stream.push_back(static_cast<uint8_t>(rng()));
    return p;
  }
  static Provider Receiving(uint32_t size, uint64_t room) {
    Provider p(size);
    p.room = room;
    return p;
  }

  uint8_t *data(uint64_t k) { return shared ? mem[0].data() : mem[k].data(); }
  // The chunk numbers given back, in order; -1 stands for the end.
  std::vector<int64_t> put_order() const {
    std::vector<int64_t> v;
    for (const Put &p : puts) v.push_back(p.none ? -1 : static_cast<int64_t>(p.no));
    return v;
  }

  static int Get(cnk_provider_t *cp, cnk_chunk_t *ch) {
    auto *p = static_cast<Provider *>(cp);
    const uint64_t k = ch->chunk_no;
    p->gets.push_back(k);
    if (p->answer != 0) return p->answer;
    ch->user1 = k * 7 + 1;
    if (p->room != 0) {
      const uint64_t slot = p->shared ? 0 : k;
      if (!p->mem.count(slot)) p->mem[slot] = Bytes(p->room, 0xEE);
      p->bufs[k] = {p->mem[slot].data(), p->room};
      ch->buf = &p->bufs[k];
      return 0;
    }
    if (k >= p->lens.size()) return CNK_EAGAIN;
    if (p->lens[k] >= 0) {
      uint64_t off = 0;
      for (uint64_t i = 0; i < k; ++i)
        off += static_cast<uint64_t>(std::max<int64_t>(p->lens[i], 0));
      p->mem[k].assign(p->stream.begin() + off, p->stream.begin() + off + p->lens[k]);
      p->bufs[k] = {p->mem[k].data(), static_cast<uint64_t>(p->lens[k])};
      ch->buf = &p->bufs[k];
    }
    return p->ends && k + 1 == p->lens.size() ? CNK_EEND : 0;
  }
  static int Give(cnk_provider_t *cp, const cnk_chunk_t *ch) {
    auto *p = static_cast<Provider *>(cp);
    if (ch == nullptr) {
      p->puts.push_back({true, 0, 0, {}});
      return p->put_answer;
    }
    EXPECT_EQ(ch->user1, ch->chunk_no * 7 + 1) << "the descriptor came back changed";
    Put put{false, ch->chunk_no, 0, {}};
    if (ch->buf != nullptr) {
      put.len = ch->buf->len;
      const auto *b = static_cast<const uint8_t *>(ch->buf->data);
      if (!p->shared && b != nullptr) put.bytes.assign(b, b + put.len);
    }
    p->puts.push_back(put);
    return p->put_answer;
  }
};

// One end: chunk mode over its providers, both directions started with block
// size B (0: not started).
struct ChunkEnd {
  std::unique_ptr<zeltsk_socket_t> sock{new zeltsk_socket_t{}};  // the datagrams' owner
  zsk_usr_ops_t ops{};
  std::unique_ptr<cnk_t> c{new cnk_t{}};
  ChunkEnd(cnk_provider_t *tx, cnk_provider_t *rx, uint32_t B) {
    EXPECT_EQ(cnk_init(c.get(), &ops, tx, rx, "7:"), 0);
    ops.flags |= ZSK_USR_SETUP;
    if (B != 0) {
      ops.setopt(&ops, ZSK_USR_OPT_OUT_BLOCK, &B, sock.get());
      ops.setopt(&ops, ZSK_USR_OPT_IN_BLOCK, &B, sock.get());
    }
  }
  ~ChunkEnd() { ops.fini(&ops); }

  // Reads block b into a new data packet as the sender would: the result and
  // the packet (null unless a block was copied).
  int take(uint64_t b, cmn_dg_t **out) { return test::TakeBlock(&ops, sock.get(), 0, b, out); }
  // Sends blocks 0 .. n - 1 (and drops them): whether each read gave 0.
  bool send(uint64_t n) {
    for (uint64_t b = 0; b < n; ++b) {
      cmn_dg_t *dg;
      if (take(b, &dg) != 0) return false;
      cmn_dg_free(dg);
    }
    return true;
  }
  // Offers a received packet for block b as the receiver would (claim, copy
  // into the claimed place, write) and frees it: the claim's answer.
  int deliver(cmn_dg_t *dg, uint64_t b, zsk_rx_report_t *rep = nullptr) {
    dg->payload = dg->start + PKT_DATA_HDR_LEN;
    dg->copy_dst = nullptr;
    dg->copy_room = 0;
    const int rc = ops.rx_claim(&ops, dg, b);
    if (rc == 0) {
      const size_t len = static_cast<size_t>(dg->data_end - dg->payload);
      uint32_t n = 0;
      if (dg->copy_dst != nullptr) {
        n = static_cast<uint32_t>(std::min<size_t>(len, dg->copy_room));
        memcpy(dg->copy_dst, dg->payload, n);
      }
      dg->copy_room = n;
      zsk_rx_report_t r{};
      ops.rx_write(&ops, dg, b, &r);
      EXPECT_EQ(r.delivered, 0);  // the payload was copied at claim
      if (rep != nullptr) *rep = r;
    }
    cmn_dg_free(dg);
    return rc;
  }
  // A data packet for block b with len payload bytes.
  cmn_dg_t *packet(uint64_t b, size_t len, bool final = false) {
    // The default capacity leaves the sender's reads room; a larger payload
    // gets a buffer of its size.
    const size_t need = PKT_DATA_HDR_LEN + len;
    cmn_dg_t *dg = cmn_dg_alloc(sock.get(), PROTOCOL_DATA,
                                need > CMN_DG_DEFAULT_CAP ? static_cast<uint32_t>(need) : 0);
    const data_hdr_t h{static_cast<uint8_t>(final ? PROTOCOL_DATA_FINAL : PROTOCOL_DATA), 0,
                       static_cast<uint32_t>(b), 0};
    data_hdr_write(dg, &h);
    const Bytes zeros(len, 0x5A);
    EXPECT_EQ(cmn_dg_append(dg, zeros.data(), len), 0);
    return dg;
  }
};

// The sender's reads, in order from block 0, until the last block or a
// refusal: every result with the bytes it copied.
struct Read {
  int rc;
  size_t len;
  bool operator==(const Read &o) const { return rc == o.rc && len == o.len; }
};
std::vector<Read> read_all(ChunkEnd &e, Bytes *got) {
  std::vector<Read> out;
  for (uint64_t b = 0; b < 1000; ++b) {
    cmn_dg_t *dg;
    const int rc = e.take(b, &dg);
    const size_t len = dg != nullptr ? cmn_dg_len(dg) - PKT_DATA_HDR_LEN : 0;
    if (dg != nullptr) {
      got->insert(got->end(), dg->start + PKT_DATA_HDR_LEN, dg->data_end);
      cmn_dg_free(dg);
    }
    out.push_back({rc, len});
    if (rc != 0) break;
  }
  return out;
}

std::vector<Read> full(size_t n, size_t len) {
  return std::vector<Read>(n, Read{0, len});
}
std::vector<Read> operator+(std::vector<Read> a, const std::vector<Read> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Chunk, TransmitGeometry) {
  const int EEND = OX_EEND, FAIL = OX_EINTERNAL1;
  const std::vector<Read> chunk4500 = full(4, 1000) + std::vector<Read>{{0, 500}};
  struct Row {
    const char *name;
    uint32_t B, S;
    std::vector<int64_t> lens;
    std::vector<Read> reads;
    uint32_t stored_size;  // the provider's chunk size afterwards
  } rows[] = {
      {"5 blocks a chunk, the last chunk of 2,500 bytes ends at block 17",
       1000,
       4500,
       {4500, 4500, 4500, 2500},
       chunk4500 + chunk4500 + chunk4500 + full(2, 1000) + std::vector<Read>{{EEND, 500}},
       4500},
      {"chunk size 0 becomes one block a chunk",
       1000,
       0,
       {1000, 1000, 300},
       full(2, 1000) + std::vector<Read>{{EEND, 300}},
       1000},
      {"block size not below the chunk size", 1000, 600, {1000, 0}, {{0, 1000}, {EEND, 0}}, 600},
      {"an empty last chunk without buffer",
       1000,
       2000,
       {2000, -1},
       {{0, 1000}, {0, 1000}, {EEND, 0}},
       2000},
      {"a short chunk that is not the last",
       1000,
       4500,
       {3000, 4500},
       full(3, 1000) + std::vector<Read>{{FAIL, 0}},
       4500},
      {"a chunk longer than the chunk size", 1000, 2000, {2500}, {{FAIL, 0}}, 2000},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Provider p = Provider::Sending(r.S, r.lens, true);
    Bytes got;
    {
      ChunkEnd e(&p, nullptr, r.B);
      EXPECT_EQ(read_all(e, &got), r.reads);
      EXPECT_EQ(p.chunk_size, r.stored_size);
      // Each chunk was asked for once, in order.
      for (size_t i = 0; i < p.gets.size(); ++i) EXPECT_EQ(p.gets[i], i);
    }
    if (r.reads.back().rc == EEND) {
      EXPECT_EQ(got, p.stream);
    }
    // Everything obtained went back once, the refused chunk included.
    std::vector<int64_t> all;
    for (size_t i = 0; i < p.gets.size(); ++i) all.push_back(static_cast<int64_t>(i));
    EXPECT_EQ(p.put_order(), all);
  }
}

TEST(Chunk, ReceiveClaimPointsIntoTheChunk) {
  Provider p = Provider::Receiving(4500, 4500);
  ChunkEnd e(nullptr, &p, 1000);
  struct Row {
    uint64_t block, chunk, offset, room;
  } rows[] = {{7, 1, 2000, 1000}, {4, 0, 4000, 500}, {10, 2, 0, 1000}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.block);
    cmn_dg_t *dg = e.packet(r.block, r.room);
    ASSERT_EQ(e.ops.rx_claim(&e.ops, dg, r.block), 0);
    EXPECT_EQ(dg->copy_dst, p.data(r.chunk) + r.offset);
    EXPECT_EQ(dg->copy_room, r.room);
    cmn_dg_free(dg);
  }
  // Chunks are obtained in order, each once, however the claims came.
  EXPECT_EQ(p.gets, (std::vector<uint64_t>{0, 1, 2}));
  zsk_rx_report_t rep{};
  EXPECT_EQ(e.deliver(e.packet(7, 1000), 7, &rep), 0);
  EXPECT_EQ(rep.delivered_head, 0u);
  EXPECT_EQ(e.ops.rx_have(&e.ops, 7), 1);
  EXPECT_EQ(e.ops.rx_have(&e.ops, 6), 0);
  EXPECT_EQ(e.deliver(e.packet(7, 1000), 7), ZSK_USR_HAVE);
}

// A transfer between two ends through the table, over a path that drops,
// duplicates and reorders: the receiver's bytes are the sender's, put_chunk
// sees every chunk once and in order on both sides, the receiver's followed
// by one end call and nothing after it.
void carry_chunks(uint32_t B, uint32_t S, const std::vector<int64_t> &lens, bool ends,
                  uint64_t seed) {
  std::mt19937_64 rng(seed);
  Provider txp = Provider::Sending(S, lens, ends, seed);
  Provider rxp = Provider::Receiving(S, S != 0 ? S : B);
  ChunkEnd tx(&txp, nullptr, B), rx(nullptr, &rxp, B);
  uint64_t next = 0, last = UINT64_MAX, head = 0;
  std::vector<cmn_dg_t *> wire;
  for (int round = 0; round < 2000 && !(head > last && !rxp.puts.empty()); ++round) {
    // The receiver asks again for what is missing below the sender's front.
    for (uint64_t b = head; b < next; ++b) {
      if (rx.ops.rx_have(&rx.ops, b) != 0) continue;
      cmn_dg_t *dg;
      const int rc = tx.take(b, &dg);
      ASSERT_TRUE(rc == 0 || rc == OX_EEND) << rc << " for block " << b;
      wire.push_back(dg);
    }
    for (int i = 0; i < 8 && next <= last; ++i, ++next) {
      cmn_dg_t *dg;
      int rc = tx.take(next, &dg);
      if (rc == ZSK_USR_AGAIN && !ends) {
        // The provider has nothing more: the user ends the stream.
        tx.ops.shutdown(&tx.ops, 1);
        rc = tx.take(next, &dg);
      }
      ASSERT_TRUE(rc == 0 || rc == OX_EEND) << rc << " for block " << next;
      if (rc == OX_EEND) last = next;
      wire.push_back(dg);
    }
    for (size_t i = 0, n = wire.size(); i < n; ++i)
      if (rng() % 10 == 0) wire.push_back(test::CopyPacket(rx.sock.get(), wire[i]));
    std::shuffle(wire.begin(), wire.end(), rng);
    for (cmn_dg_t *dg : wire) {
      if (rng() % 5 == 0) {
        cmn_dg_free(dg);  // lost
        continue;
      }
      data_hdr_t h;
      ASSERT_EQ(data_hdr_read(dg, &h), 0);
      zsk_rx_report_t rep{};
      rep.delivered_head = head;
      const int rc = rx.deliver(dg, h.wire_block, &rep);
      ASSERT_TRUE(rc == 0 || rc == ZSK_USR_HAVE) << rc;
      ASSERT_GE(rep.delivered_head, head);
      head = rep.delivered_head;
    }
    wire.clear();
    const uint64_t ack[2] = {head, head};
    tx.ops.tx_update(&tx.ops, ack);
  }
  ASSERT_NE(last, UINT64_MAX);
  ASSERT_EQ(head, last + 1);

  Bytes got;
  for (const Put &p : rxp.puts) got.insert(got.end(), p.bytes.begin(), p.bytes.end());
  EXPECT_EQ(got, txp.stream);
  std::vector<int64_t> want;
  const uint64_t per_chunk = S > B ? (S + B - 1) / B : 1;
  for (uint64_t k = 0; k <= last / per_chunk; ++k) want.push_back(static_cast<int64_t>(k));
  want.push_back(-1);
  EXPECT_EQ(rxp.put_order(), want);
  want.clear();
  for (size_t k = 0; k < lens.size(); ++k) want.push_back(static_cast<int64_t>(k));
  EXPECT_EQ(txp.put_order(), want);  // all acknowledged

  // Late copies change nothing, and closing has nothing left to give back.
  const size_t rx_puts = rxp.puts.size(), tx_puts = txp.puts.size();
  for (uint64_t b : {uint64_t{0}, last, last + 1}) {
    EXPECT_EQ(rx.deliver(rx.packet(b, B), b), ZSK_USR_HAVE) << b;
  }
  rx.ops.stop(&rx.ops, 2);
  tx.ops.stop(&tx.ops, 2);
  EXPECT_EQ(rxp.puts.size(), rx_puts);
  EXPECT_EQ(txp.puts.size(), tx_puts);
}

TEST(Chunk, LossyPairCarriesEveryChunkInOrder) {
  struct Row {
    const char *name;
    uint32_t B, S;
    std::vector<int64_t> lens;
    bool ends;
  } rows[] = {
      {"final block of 300 bytes cuts chunk 3 to 2,300",
       1000,
       4500,
       {4500, 4500, 4500, 2300},
       true},
      {"one block a chunk", 100, 0, {100, 100, 100, 100, 100, 100, 100, 37}, true},
      {"an empty last chunk", 512, 4096, {4096, 4096, 0}, true},
      {"an empty stream", 1000, 4500, {-1}, true},
      {"ended by a write shutdown", 1000, 4500, {4500, 4500}, false},
  };
  for (const Row &r : rows) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(testing::Message() << r.name << ", seed " << seed);
      carry_chunks(r.B, r.S, r.lens, r.ends, seed);
    }
  }
}

// p = 5 and chunks of 4,500, 4,500, 4,500 and 2,500 bytes (three blocks):
// each acknowledgement gives back the chunks it wholly covers, once.
TEST(Chunk, AcknowledgementGivesBackWholeChunks) {
  Provider p = Provider::Sending(4500, {4500, 4500, 4500, 2500}, true);
  ChunkEnd e(&p, nullptr, 1000);
  Bytes got;
  ASSERT_EQ(read_all(e, &got).back().rc, OX_EEND);
  struct Row {
    uint64_t ack;
    std::vector<int64_t> given;  // all given back so far
  } rows[] = {
      {12, {0, 1}},
      {14, {0, 1}},
      {15, {0, 1, 2}},
      {17, {0, 1, 2}},
      {18, {0, 1, 2, 3}},  // the last chunk's index reaches its count
      {UINT64_MAX, {0, 1, 2, 3}},
  };
  for (const Row &r : rows) {
    const uint64_t range[2] = {r.ack, r.ack};
    e.ops.tx_update(&e.ops, range);
    EXPECT_EQ(p.put_order(), r.given) << r.ack;
    // A retransmission of an acknowledged block finds nothing to send.
    cmn_dg_t *dg;
    EXPECT_EQ(e.take(std::min<uint64_t>(r.ack, 18) - 1, &dg), OX_ENOXFER) << r.ack;
  }
  EXPECT_EQ(p.gets.size(), 4u);  // nothing was obtained again
}

// The peer names the acknowledged block: one far beyond what was ever
// obtained gives back what is held and walks no further.
TEST(Chunk, AcknowledgementBeyondTheDataIsBounded) {
  Provider p = Provider::Sending(4500, {4500, 4500, 4500}, false);
  ChunkEnd e(&p, nullptr, 1000);
  cmn_dg_t *dg;
  ASSERT_TRUE(e.send(8));
  const uint64_t range[2] = {uint64_t{1} << 62, 0};
  e.ops.tx_update(&e.ops, range);
  EXPECT_EQ(p.put_order(), (std::vector<int64_t>{0, 1}));
  // It counts as acknowledging what was sent: the stream goes on after it.
  EXPECT_EQ(e.take(9, &dg), OX_ENOXFER);
  ASSERT_EQ(e.take(11, &dg), 0);
  cmn_dg_free(dg);
  EXPECT_EQ(p.gets.size(), 3u);
}

// However far ahead the peer numbers a block, the receiver obtains chunks
// only as far as the receive window reaches beyond the in-order position.
TEST(Chunk, FarBlockIsBoundedByTheReceiveWindow) {
  const uint32_t B = 1 << 20;  // a window of 256 blocks, 64 chunks of 4
  Provider p = Provider::Receiving(4 * B, 4 * B);
  p.shared = true;
  ChunkEnd e(nullptr, &p, B);
  // The receiver bounds its gap scan by the same edge the claim uses.
  ASSERT_NE(e.ops.rx_window_end, nullptr);
  EXPECT_EQ(e.ops.rx_window_end(&e.ops), 256u);
  for (uint64_t b : {uint64_t{256}, uint64_t{1} << 40, UINT64_MAX - 1}) {
    cmn_dg_t *dg = e.packet(0, 0);
    EXPECT_EQ(e.ops.rx_claim(&e.ops, dg, b), ZSK_USR_WINDOW) << b;
    cmn_dg_free(dg);
  }
  EXPECT_TRUE(p.gets.empty());
  cmn_dg_t *dg = e.packet(255, B);
  EXPECT_EQ(e.ops.rx_claim(&e.ops, dg, 255), 0);
  cmn_dg_free(dg);
  EXPECT_EQ(p.gets.size(), 64u);
  EXPECT_EQ(p.gets.back(), 63u);
}

// A block the receive chunk has no room for touches nothing outside it: a
// chunk shorter than the chunk size, or a payload larger than its place,
// fails the claim unless the stream ended before it; a block past the last one is not stored, and a
// chunk obtained for one does not outlive the end.
TEST(Chunk, BlockOutsideTheChunkIsRefused) {
  Provider p = Provider::Receiving(4500, 2000);  // two blocks where five belong
  ChunkEnd e(nullptr, &p, 1000);
  uint8_t sentinel = 0;
  cmn_dg_t *dg = e.packet(3, 1000);
  dg->copy_dst = &sentinel;
  EXPECT_EQ(e.ops.rx_claim(&e.ops, dg, 3), OX_EINTERNAL1);
  EXPECT_EQ(dg->copy_dst, &sentinel);
  // rx_write without a claim stores nothing either.
  zsk_rx_report_t rep{};
  e.ops.rx_write(&e.ops, dg, 3, &rep);
  EXPECT_EQ(e.ops.rx_have(&e.ops, 3), 0);
  cmn_dg_free(dg);
  EXPECT_EQ(e.deliver(e.packet(0, 1001), 0), OX_EINTERNAL1);  // larger than a block
  EXPECT_EQ(e.deliver(e.packet(0, 999), 0), OX_EINTERNAL1);   // shorter, and not the last
  EXPECT_EQ(e.deliver(e.packet(0, 1000), 0), 0);
  EXPECT_EQ(e.deliver(e.packet(5, 1000), 5), 0);       // the peer runs ahead of its end
  EXPECT_EQ(e.deliver(e.packet(1, 400, true), 1), 0);  // the stream ends in chunk 0
  EXPECT_EQ(e.deliver(e.packet(3, 1000), 3), ZSK_USR_HAVE);
  // The chunk past the end goes back empty, before the end call.
  EXPECT_EQ(p.put_order(), (std::vector<int64_t>{0, 1, -1}));
  EXPECT_EQ(p.puts[0].len, 1400u);
  EXPECT_EQ(p.puts[1].len, 0u);
}

// Closing gives every chunk still held back with length 0, in order, once;
// the end call is not made for a stream that did not arrive whole.
TEST(Chunk, CloseGivesBackHeldChunksEmpty) {
  Provider txp = Provider::Sending(4500, {4500, 4500, 4500}, true);
  Provider rxp = Provider::Receiving(4500, 4500);
  ChunkEnd e(&txp, &rxp, 1000);
  cmn_dg_t *dg;
  ASSERT_TRUE(e.send(8));
  const uint64_t range[2] = {3, 3};
  e.ops.tx_update(&e.ops, range);
  for (uint64_t b : {1, 6, 12}) EXPECT_EQ(e.deliver(e.packet(b, 1000), b), 0);
  EXPECT_TRUE(txp.puts.empty());
  EXPECT_TRUE(rxp.puts.empty());
  e.ops.stop(&e.ops, 2);
  EXPECT_EQ(txp.put_order(), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(rxp.put_order(), (std::vector<int64_t>{0, 1, 2}));
  for (const Provider *p : {&txp, &rxp}) {
    for (const Put &put : p->puts) EXPECT_EQ(put.len, 0u) << put.no;
    for (const auto &[k, buf] : p->bufs) EXPECT_EQ(buf.len, 0u) << k;
  }
  // A stopped direction has nothing more to give.
  EXPECT_EQ(e.take(8, &dg), ZSK_USR_AGAIN);
  EXPECT_EQ(e.deliver(e.packet(2, 1000), 2), ZSK_USR_AGAIN);
  e.ops.stop(&e.ops, 2);
  EXPECT_EQ(txp.puts.size() + rxp.puts.size(), 5u);
}

TEST(Chunk, ProviderAnswers) {
  struct Row {
    const char *name;
    bool sending;
    int answer;  // get_chunk's
    int fail_allocs;
    int rc;
  } rows[] = {
      {"tx not yet", true, CNK_EAGAIN, 0, ZSK_USR_AGAIN},
      {"tx 16 means not yet", true, 16, 0, ZSK_USR_AGAIN},
      {"tx failure passes through", true, 5, 0, 5},
      {"tx no memory for the tracker", true, 0, 1, ZSK_USR_NOMEM},
      {"rx not yet", false, CNK_EAGAIN, 0, ZSK_USR_AGAIN},
      {"rx 16 means not yet", false, 16, 0, ZSK_USR_AGAIN},
      {"rx failure passes through", false, 5, 0, 5},
      {"rx no memory for the tracker", false, 0, 1, ZSK_USR_NOMEM},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Provider p =
        r.sending ? Provider::Sending(4500, {4500}, true) : Provider::Receiving(4500, 4500);
    p.answer = r.answer;
    ChunkEnd e(r.sending ? &p : nullptr, r.sending ? nullptr : &p, 1000);
    cmn_dg_t *dg = e.packet(0, 0);
    int rc;
    {
      ztest::FailAllocs fail(r.fail_allocs > 0 ? 0 : 1 << 30);
      rc = r.sending ? e.ops.tx_read(&e.ops, dg, 0) : e.ops.rx_claim(&e.ops, dg, 0);
    }
    cmn_dg_free(dg);
    EXPECT_EQ(rc, r.rc);
    // A chunk obtained but not held goes straight back, empty.
    if (r.fail_allocs > 0) {
      ASSERT_EQ(p.puts.size(), 1u);
      EXPECT_EQ(p.puts[0].len, 0u);
    } else {
      EXPECT_TRUE(p.puts.empty());
    }
    // The next try asks again for the same chunk.
    p.answer = 0;
    dg = e.packet(0, r.sending ? 0 : 1000);
    EXPECT_EQ(r.sending ? e.ops.tx_read(&e.ops, dg, 0) : e.ops.rx_claim(&e.ops, dg, 0), 0);
    cmn_dg_free(dg);
    EXPECT_EQ(p.gets, (std::vector<uint64_t>{0, 0}));
  }
}

TEST(Chunk, Shutdown) {
  ztest::LogLines log(4);
  Provider txp = Provider::Sending(4500, {4500, 4500, 4500}, false);
  Provider rxp = Provider::Receiving(4500, 4500);
  ChunkEnd e(&txp, &rxp, 1000);
  cmn_dg_t *dg;
  ASSERT_TRUE(e.send(7));
  e.ops.shutdown(&e.ops, 1);
  e.ops.shutdown(&e.ops, 1);
  EXPECT_EQ(log.Count("7:shutdown WR"), 1);
  // The stream ends just past the chunks obtained: block 10, empty.
  EXPECT_EQ(e.take(7, &dg), 0);
  cmn_dg_free(dg);
  ASSERT_EQ(e.take(10, &dg), OX_EEND);
  EXPECT_EQ(cmn_dg_len(dg), PKT_DATA_HDR_LEN);
  cmn_dg_free(dg);
  EXPECT_EQ(txp.gets.size(), 2u);

  EXPECT_EQ(e.deliver(e.packet(0, 1000), 0), 0);
  e.ops.shutdown(&e.ops, 0);
  EXPECT_EQ(log.Count("7:shutdown RD"), 1);
  EXPECT_EQ(e.deliver(e.packet(1, 1000), 1), ZSK_USR_HAVE);
  e.ops.shutdown(&e.ops, 2);
  EXPECT_EQ(log.Count("7:shutdown RDWR"), 0);  // nothing changed
}

// A direction without provider has an empty stream: the sender's block 0 is
// the empty last block, and the receiver takes only the peer's empty last
// block.
TEST(Chunk, DirectionWithoutProvider) {
  ChunkEnd tx(nullptr, nullptr, 1000), rx(nullptr, nullptr, 1000);
  cmn_dg_t *dg;
  ASSERT_EQ(tx.take(0, &dg), OX_EEND);
  EXPECT_EQ(cmn_dg_len(dg), PKT_DATA_HDR_LEN);
  zsk_rx_report_t rep{};
  EXPECT_EQ(rx.deliver(dg, 0, &rep), 0);
  EXPECT_EQ(rep.delivered_head, 1u);
  EXPECT_EQ(rx.ops.rx_have(&rx.ops, 0), 1);
  EXPECT_EQ(tx.take(1, &dg), OX_ENOXFER);
  EXPECT_EQ(rx.deliver(rx.packet(1, 10), 1), ZSK_USR_HAVE);  // past the end

  ChunkEnd rx2(nullptr, nullptr, 1000);
  EXPECT_EQ(rx2.deliver(rx2.packet(3, 10), 3), OX_EINTERNAL1);
}

// A listener of n whose connections run chunk mode over the providers tx and
// rx; with a rate, at that fixed rate.
zeltsk_socket_t *ChunkListener(test::Net &n, cnk_provider_t *tx, cnk_provider_t *rx,
                               uint64_t fixed_rate = 0) {
  cnk_provider_t *pair[2] = {tx, rx};
  zeltsk_socket_t *l = zeltsk_create(n.srv);
  const sockaddr_storage a = ztest::V4("127.0.0.1", 0);
  EXPECT_EQ(zeltsk_setopt(l, ZELTSK_LEVEL, ZELTSK_OPT_CHUNK, pair, sizeof pair), 0);
  if (fixed_rate != 0) test::Rates(l, fixed_rate, static_cast<int32_t>(kPolicyFixed));
  EXPECT_EQ(zeltsk_bind(l, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in)), 0);
  EXPECT_EQ(zeltsk_listen(l), 0);
  return l;
}

// Option 31 makes a socket, and the connections a listener accepts, use
// chunk mode; without it they do not.
TEST(Chunk, OptionSelectsChunkMode) {
  test::Net n;
  Provider txp = Provider::Sending(4500, {}, true);
  Provider rxp = Provider::Receiving(4500, 4500);
  zeltsk_socket_t *l = ChunkListener(n, &txp, &rxp);
  zeltsk_socket_t *plain = n.Connect(l);
  ASSERT_TRUE(n.RunUntil([&] { return l->accept_q.count == 1; }, 3000));
  zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  for (zeltsk_socket_t *s : {l, child}) {
    EXPECT_EQ(s->usr.object, &s->cnk);
    EXPECT_EQ(s->usr.flags & ZSK_USR_SETUP, ZSK_USR_SETUP);
    EXPECT_EQ(s->usr.timeout, nullptr);
    EXPECT_EQ(s->cnk.tx.provider, &txp);
    EXPECT_EQ(s->cnk.rx.provider, &rxp);
  }
  EXPECT_NE(plain->usr.object, &plain->cnk);
  n.CloseAll({plain, child, l});
}

// A byte-stream sender cuts its blocks at its writes, while a chunk receiver
// needs every block but the last to fill its place in the chunk. Such a pair
// ends with an error at both ends as soon as a short block arrives; the
// receive provider gets no made-up byte, only its chunk back empty, and no end
// of stream.
TEST(Chunk, ByteStreamSenderAtAChunkReceiverEndsInAnError) {
  test::Net n;
  Provider txp = Provider::Sending(4500, {}, false);  // nothing to send
  Provider rxp = Provider::Receiving(4500, 4500);
  zeltsk_socket_t *l = ChunkListener(n, &txp, &rxp);
  zeltsk_socket_t *c = n.Connect(l);
  ASSERT_TRUE(n.RunUntil([&] { return test::Duplex(c) && l->accept_q.count == 1; }, 3000));
  zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  const Bytes part(100, 0x77);
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(zeltsk_write(c, part.data(), static_cast<int>(part.size())), 100);
  }
  ASSERT_EQ(zeltsk_shutdown(c, 1), 0);
  ASSERT_TRUE(n.RunUntil([&] { return sock_finished(child); }, 2000));
  int err = -1;
  socklen_t len = sizeof err;
  ASSERT_EQ(zeltsk_getopt(child, SOL_SOCKET, SO_ERROR, &err, &len), 0);
  EXPECT_EQ(err, ECONNRESET);
  for (const Put &p : rxp.puts) {
    EXPECT_FALSE(p.none) << "the stream did not arrive whole";
    EXPECT_EQ(p.len, 0u) << "chunk " << p.no;
  }
  // The sender's end learns of it at once, not after a minute of silence.
  ASSERT_TRUE(n.RunUntil([&] { return sock_finished(c); }, 1000));
  char buf[8];
  EXPECT_EQ(zeltsk_read(c, buf, sizeof buf), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(zeltsk_write(c, part.data(), 1), -1);
  EXPECT_EQ(errno, ECONNRESET);
  n.CloseAll({c, child, l});
}

// A transmit provider that has nothing yet answers "try again": the sender
// asks again at its next batch, as it paces, not only when a timer of a
// second's rest runs out. Here a second chunk appears long after the first
// was acknowledged; its first block leaves within a batch period.
TEST(Chunk, SenderAsksAgainEveryBatch) {
  test::Net n;
  Provider txp = Provider::Sending(4500, {4500}, false);
  Provider rxp = Provider::Receiving(4500, 4500);
  Provider idle = Provider::Sending(4500, {}, false);
  cnk_provider_t *client_pair[2] = {&txp, &idle};
  zeltsk_socket_t *l = ChunkListener(n, &idle, &rxp, 100'000'000);
  zeltsk_socket_t *c = zeltsk_create(n.cli);
  ASSERT_EQ(zeltsk_setopt(c, ZELTSK_LEVEL, ZELTSK_OPT_CHUNK, client_pair, sizeof client_pair), 0);
  test::Rates(c, 100'000'000, static_cast<int32_t>(kPolicyFixed));
  int nb = 1;
  zeltsk_ioctl(c, FIONBIO, &nb);
  sockaddr_storage to{};
  ASSERT_EQ(zeltsk_getname_sas(l, &to), 0);
  zeltsk_connect(c, reinterpret_cast<const sockaddr *>(&to), sizeof(sockaddr_in));
  ASSERT_TRUE(n.RunUntil([&] { return test::Duplex(c) && l->accept_q.count == 1; }, 3000));
  zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  // Chunk 0 arrives and is acknowledged; then the sender waits a while.
  ASSERT_TRUE(n.RunUntil([&] { return txp.puts.size() == 1; }, 2000));
  n.RunFor(1234);
  uint64_t period_ms, first_of_next;
  {
    SockLock lock(c);
    period_ms = c->tx.batch_period / 1000 + 1;
    first_of_next = (4500 + c->out_block_sz - 1) / c->out_block_sz;
  }
  ASSERT_LT(period_ms, 20u);
  const Bytes more = test::Pattern(4500, 9);
  txp.stream.insert(txp.stream.end(), more.begin(), more.end());
  txp.lens.push_back(4500);
  n.wire.sent.clear();
  const uint64_t t = n.wire.now;
  ASSERT_TRUE(n.RunUntil([&] { return rxp.puts.size() == 2; }, 2000));
  uint64_t left = 0;
  for (const zelt_testing::WirePacket &p : n.wire.sent) {
    if ((p.kind() & 0xD8) == PROTOCOL_DATA && be_get32(p.bytes.data() + 4) == first_of_next) {
      left = p.at - n.wire.delay;
      break;
    }
  }
  ASSERT_NE(left, 0u);
  EXPECT_LE(left - t, period_ms);
  EXPECT_EQ(rxp.puts[1].bytes, more);
  n.CloseAll({c, child, l});
}

}  // namespace
}  // namespace zsk
