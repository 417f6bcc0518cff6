// Byte streams across a connection over the scripted wire: the sender, the
// receiver and their retransmissions under loss, reordering, duplication and
// a blackout, with a half-close at the end; the control channel carries the
// progress and the granted rates between them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "conn.h"
#include "ctrl_msg.h"
#include "dpkt.h"
#include "inactivity.h"
#include "mem_budget.h"
#include "pkt.h"
#include "test_budget.h"
#include "test_flow.h"
#include "test_net.h"
#include "test_rig.h"
#include "zelt_testing/skip.h"
#include "zeltsk/zeltsk_chunk.h"

namespace zsk {
namespace {

using test::BlockOf;
using test::Budget;
using test::DataPath;
using test::FirstTransmission;
using test::Net;
using test::Rig;
using zelt_testing::Verdict;
using zelt_testing::WirePacket;
using Bytes = std::vector<uint8_t>;

using test::Flow;
using test::kBulk;
using test::kSanitized;
using test::Pattern;
using test::SidesDone;

// What the wire does to the data path: a script over data and 'R' packets,
// handed the test's time in ms.
using Path = std::function<Verdict(const WirePacket &, uint64_t now)>;

Path Loss(double p, uint32_t seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng, p](const WirePacket &pk, uint64_t) {
    std::uniform_real_distribution<double> u(0, 1);
    return Verdict{DataPath(pk) && u(*rng) < p ? 0 : 1, 0};
  };
}

struct PathRow {
  const char *name;
  size_t size;
  // path makes the wire's script once the connection stands (given the rig
  // and the transfer's size).
  std::function<Path(const Rig &, size_t)> path;
  uint64_t max_ms;
  bool both_ways = false;
  // loss is the share of data-path packets the wire drops at random: the
  // sender may send at most 1.05 / (1 - loss) packets per block (with a
  // little slack for the final block's repeats). Negative: not checked.
  double loss = -1;
};

Path Clean(const Rig &, size_t) {
  return Path{};
}

TEST(Transfer, ByteExactUnderLossTable) {
  const PathRow rows[] = {
      {"0 B", 0, Clean, 3000, false, 0},
      {"1 B", 1, Clean, 3000, false, 0},
      {"bulk, 1 % loss", kBulk, [](const Rig &, size_t) { return Loss(0.01, 1); }, 60000, false,
       0.01},
      {"0 % loss", 2 << 20, Clean, 10000, false, 0},
      {"10 % loss", 2 << 20, [](const Rig &, size_t) { return Loss(0.10, 2); }, 30000, false, 0.10},
      {"1 s blackout", 2 << 20,
       [](const Rig &, size_t) {
         // Everything is lost for a second, from 3 ms after the data starts.
         auto from = std::make_shared<uint64_t>(0);
         return Path{[from](const WirePacket &p, uint64_t now) {
           if (*from == 0 && pkt_is_data(p.kind())) *from = now + 3;
           return Verdict{*from != 0 && now >= *from && now < *from + 1000 ? 0 : 1, 0};
         }};
       },
       30000},
      {"reordering", 2 << 20,
       [](const Rig &, size_t) {
         auto rng = std::make_shared<std::mt19937>(3);
         return Path{[rng](const WirePacket &p, uint64_t) {
           return Verdict{1, DataPath(p) ? (*rng)() % 5 : 0};
         }};
       },
       10000},
      {"duplication", 2 << 20,
       [](const Rig &, size_t) {
         auto rng = std::make_shared<std::mt19937>(4);
         return Path{[rng](const WirePacket &p, uint64_t) {
           return Verdict{DataPath(p) && (*rng)() % 10 == 0 ? 2 : 1, 0};
         }};
       },
       10000},
      {"final block dropped once", 2 << 20,
       [](const Rig &, size_t) {
         auto dropped = std::make_shared<int>(0);
         return Path{[dropped](const WirePacket &p, uint64_t) {
           const bool drop = data_is_final(p.kind()) && (*dropped)++ == 0;
           return Verdict{drop ? 0 : 1, 0};
         }};
       },
       10000},
      {"last 40 blocks dropped once", 2 << 20,
       [](const Rig &r, size_t size) {
         // The data blocks, and the empty final block that may follow them.
         const uint32_t block = r.k.c->out_block_sz;
         const uint64_t last = (size + block - 1) / block;
         auto dropped = std::make_shared<std::set<uint64_t>>();
         return Path{[last, dropped](const WirePacket &p, uint64_t) {
           const bool drop =
               FirstTransmission(p) && BlockOf(p) + 40 > last && dropped->insert(BlockOf(p)).second;
           return Verdict{drop ? 0 : 1, 0};
         }};
       },
       10000},
      {"both ways, 5 % loss", 2 << 20, [](const Rig &, size_t) { return Loss(0.05, 5); }, 30000,
       true, 0.05},
  };
  for (const PathRow &r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    rig.Establish();
    if (::testing::Test::HasFatalFailure()) return;
    const Path path = r.path(rig, r.size);
    if (path) {
      Rig *rp = &rig;
      rig.net.wire.script = [path, rp](const WirePacket &p) { return path(p, rp->net.Now()); };
    }
    Flow up, down;
    up.snd = rig.k.c;
    up.rcv = rig.k.child;
    up.data = Pattern(r.size, 7);
    down.snd = rig.k.child;
    down.rcv = rig.k.c;
    down.data = Pattern(r.both_ways ? r.size : 0, 8);
    std::vector<Flow *> flows{&up};
    if (r.both_ways) flows.push_back(&down);
    EXPECT_TRUE(rig.Run(flows, r.max_ms)) << "after " << rig.net.Now() << " ms";
    for (Flow *f : flows) {
      if (r.loss >= 0) {
        const uint64_t blocks = f->data.size() / f->snd->out_block_sz + 2;
        EXPECT_LE(f->snd->tx_stats.blk_tot, blocks * 1.05 / (1 - r.loss) + 10);
      }
      EXPECT_EQ(f->err, 0);
      EXPECT_TRUE(f->eof);
      EXPECT_TRUE(f->readable_at_end);
      EXPECT_EQ(f->got.size(), f->data.size());
      EXPECT_TRUE(f->got == f->data);
    }
    rig.net.wire.script = nullptr;
    rig.Finish();
  }
}

// One direction of a transfer in chunk mode. The sending end's provider
// lends `data` in chunks of its chunk size straight from the vector, the last
// one with CNK_EEND; the receiving end's provider lends zeroed buffers and
// appends every chunk given back to `got`. Both note a chunk that comes back
// twice, out of order, or after the receiving side's end call.
struct ChunkFlow {
  cnk_provider_t source{};
  cnk_provider_t sink{};
  zeltsk_socket_t *snd = nullptr;
  zeltsk_socket_t *rcv = nullptr;
  Bytes data;
  Bytes got;
  // lent_out and lent_in are the buffers each side lent, by chunk.
  std::map<uint64_t, cnk_buf_t> lent_out;
  std::map<uint64_t, cnk_buf_t> lent_in;
  std::map<uint64_t, Bytes> rooms;
  // sent_back holds the length of every chunk the sending side got back.
  std::vector<uint64_t> sent_back;
  uint64_t received_back = 0;
  int ends = 0;
  bool misordered = false;

  ChunkFlow(Bytes d, uint32_t chunk_size) : data(std::move(d)) {
    source = {this, chunk_size, &Lend, &SentBack};
    sink = {this, chunk_size, &LendRoom, &Received};
  }
  // The length of chunk k of the stream, as the sender's chunk size cuts it
  // (the transport stores its own there when it was 0).
  uint64_t ChunkLen(uint64_t k) const {
    const uint64_t off = k * source.chunk_size;
    return std::min<uint64_t>(source.chunk_size, data.size() - off);
  }
  uint64_t Chunks() const {
    const uint64_t size = source.chunk_size;
    return data.empty() ? 1 : (data.size() + size - 1) / size;
  }
  bool Done() { return ends == 1 && SidesDone(snd, rcv); }

  static ChunkFlow *Of(cnk_provider_t *p) { return static_cast<ChunkFlow *>(p->user); }
  static int Lend(cnk_provider_t *p, cnk_chunk_t *ch) {
    ChunkFlow *f = Of(p);
    const uint64_t off = ch->chunk_no * p->chunk_size;
    if (off > f->data.size() || (off == f->data.size() && off != 0)) {
      f->misordered = true;  // asked past the chunk that ended the stream
      return EINVAL;
    }
    const uint64_t len = f->ChunkLen(ch->chunk_no);
    f->lent_out[ch->chunk_no] = {f->data.data() + off, len};
    ch->buf = &f->lent_out[ch->chunk_no];
    return off + len == f->data.size() ? CNK_EEND : 0;
  }
  static int SentBack(cnk_provider_t *p, const cnk_chunk_t *ch) {
    ChunkFlow *f = Of(p);
    if (ch == nullptr || ch->chunk_no != f->sent_back.size()) {
      f->misordered = true;
    } else {
      f->sent_back.push_back(ch->buf != nullptr ? ch->buf->len : 0);
    }
    return 0;
  }
  static int LendRoom(cnk_provider_t *p, cnk_chunk_t *ch) {
    ChunkFlow *f = Of(p);
    // Without a chunk size the transport uses one block of what it is lent.
    Bytes &room = f->rooms[ch->chunk_no];
    room.assign(p->chunk_size != 0 ? p->chunk_size : 64 << 10, 0);
    f->lent_in[ch->chunk_no] = {room.data(), room.size()};
    ch->buf = &f->lent_in[ch->chunk_no];
    return 0;
  }
  static int Received(cnk_provider_t *p, const cnk_chunk_t *ch) {
    ChunkFlow *f = Of(p);
    if (ch == nullptr) {
      f->ends++;
    } else if (f->ends != 0 || ch->chunk_no != f->received_back) {
      f->misordered = true;
    } else {
      const auto *b = static_cast<const uint8_t *>(ch->buf->data);
      f->got.insert(f->got.end(), b, b + ch->buf->len);
      f->received_back++;
      f->rooms.erase(ch->chunk_no);
    }
    return 0;
  }
};

// Sets a rig up for chunk mode: up runs from the client to the server, down
// back.
std::function<void(zeltsk_socket_t *, zeltsk_socket_t *)> ChunkMode(ChunkFlow &up,
                                                                    ChunkFlow &down) {
  return [&up, &down](zeltsk_socket_t *l, zeltsk_socket_t *c) {
    cnk_provider_t *server[2] = {&down.source, &up.sink};
    cnk_provider_t *client[2] = {&up.source, &down.sink};
    EXPECT_EQ(zeltsk_setopt(l, ZELTSK_LEVEL, ZELTSK_OPT_CHUNK, server, sizeof server), 0);
    EXPECT_EQ(zeltsk_setopt(c, ZELTSK_LEVEL, ZELTSK_OPT_CHUNK, client, sizeof client), 0);
  };
}

// Chunk mode carries each direction byte-exact under loss: every chunk goes
// back to the sending provider once, in order and whole; the receiving
// provider gets each chunk once and in order, then one end call and nothing
// after it, also once the connection is closed. The sockets refuse the byte
// stream's reads and writes.
TEST(Transfer, ChunkModeByteExactUnderLoss) {
  struct ChunkRow {
    const char *name;
    size_t up, down;
    uint32_t chunk_size;
    double loss;
  };
  const ChunkRow rows[] = {
      {"empty both ways", 0, 0, 64 << 10, 0},
      {"1 % loss, chunks end in short blocks", (3 << 20) + 1234, 0, 64 << 10, 0.01},
      {"10 % loss, whole chunks", 2 << 20, 0, 64 << 10, 0.10},
      {"5 % loss, a block per chunk", (300 << 10) + 5, 0, 0, 0.05},
      {"both ways, 5 % loss", (1 << 20) + 3, (2 << 20) + 17, 100000, 0.05},
  };
  for (const ChunkRow &r : rows) {
    SCOPED_TRACE(r.name);
    ChunkFlow up(Pattern(r.up, 13), r.chunk_size), down(Pattern(r.down, 14), r.chunk_size);
    Rig rig(1'000'000'000, 0, ChunkMode(up, down));
    rig.Establish();
    if (::testing::Test::HasFatalFailure()) return;
    up.snd = down.rcv = rig.k.c;
    up.rcv = down.snd = rig.k.child;
    uint8_t byte = 0;
    errno = 0;
    EXPECT_EQ(zeltsk_write(rig.k.c, &byte, 1), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    errno = 0;
    EXPECT_EQ(zeltsk_read(rig.k.child, &byte, 1), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    const Path loss = Loss(r.loss, 15);
    rig.net.wire.script = [loss](const WirePacket &p) { return loss(p, 0); };
    EXPECT_TRUE(rig.net.RunUntil([&] { return up.Done() && down.Done(); }, 30000))
        << "after " << rig.net.Now() << " ms";
    for (ChunkFlow *f : {&up, &down}) {
      const uint64_t block = f->snd->out_block_sz;
      const uint64_t blocks = f->Chunks() * ((f->source.chunk_size + block - 1) / block) + 2;
      EXPECT_LE(f->snd->tx_stats.blk_tot, blocks * 1.05 / (1 - r.loss) + 10);
    }
    rig.net.wire.script = nullptr;
    rig.Finish();
    // What the providers got, the close included.
    for (ChunkFlow *f : {&up, &down}) {
      const uint64_t chunks = f->Chunks();
      EXPECT_FALSE(f->misordered);
      EXPECT_EQ(f->ends, 1);
      EXPECT_EQ(f->received_back, chunks);
      EXPECT_EQ(f->got.size(), f->data.size());
      EXPECT_TRUE(f->got == f->data);
      ASSERT_EQ(f->sent_back.size(), chunks);
      for (uint64_t k = 0; k < chunks; ++k) EXPECT_EQ(f->sent_back[k], f->ChunkLen(k)) << k;
    }
  }
}

// A chunk-mode connection whose path goes dark mid-transfer times out (chunk
// mode has no time-out operation): each provider gets every chunk it lent
// back once, in order, those not carried whole with length 0, and the
// receiving one no end call.
TEST(Transfer, ChunkModeTimeOutGivesHeldChunksBackEmpty) {
  ChunkFlow up(Pattern(4 << 20, 16), 64 << 10), down(Pattern(0, 17), 64 << 10);
  Rig rig(1'000'000'000, 0, ChunkMode(up, down));
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_TRUE(rig.net.RunUntil([&] { return up.received_back >= 3; }, 3000));
  rig.net.wire.script = [](const WirePacket &) { return Verdict{0, 0}; };
  EXPECT_TRUE(rig.net.RunUntil([&] { return sock_finished(rig.k.c) && sock_finished(rig.k.child); },
                               70000));
  EXPECT_EQ(rig.k.c->err.code, ZELT_ERRNO_TIMEOUT);
  EXPECT_FALSE(up.misordered);
  EXPECT_EQ(up.ends, 0);
  ASSERT_EQ(up.sent_back.size(), up.lent_out.size());
  EXPECT_GE(up.sent_back.size(), 3u);
  EXPECT_EQ(up.sent_back.back(), 0u);
  EXPECT_EQ(up.received_back, up.lent_in.size());
  EXPECT_TRUE(std::equal(up.got.begin(), up.got.end(), up.data.begin()));
  rig.net.wire.script = nullptr;
  rig.Finish();
}

// Forged data packets in the middle of a transfer (without a cipher nothing
// authenticates the data path) that no true peer can have sent: one whose
// block number lies far beyond any sender's window, and a final block below
// the blocks already delivered. The receiver drops and counts both: it enters
// no block beyond its window as missing, so the retransmission table stays
// far from full and gap detection goes on, and no false end cuts the stream;
// the transfer completes byte-exact.
TEST(Transfer, ForgedBlocksNoPeerCanHaveSentAreDropped) {
  Rig rig;
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto ahead = std::make_shared<WirePacket>();
  auto behind = std::make_shared<WirePacket>();
  auto seen = std::make_shared<int>(0);
  const Path loss = Loss(0.01, 13);
  rig.net.wire.script = [loss, ahead, behind, seen](const WirePacket &p) {
    if (FirstTransmission(p)) {
      ++*seen;
      // The 200th first transmission made final...
      if (*seen == 200) {
        *behind = p;
        behind->bytes[0] = PROTOCOL_DATA_FINAL;
      }
      // ...with a copy of the 2,000th, its block number 2^28 on.
      if (*seen == 2000) {
        *ahead = p;
        const uint32_t b = static_cast<uint32_t>(BlockOf(p) + (uint64_t{1} << 28));
        for (int i = 0; i < 4; ++i) ahead->bytes[4 + i] = static_cast<uint8_t>(b >> (24 - 8 * i));
      }
    }
    return loss(p, 0);
  };
  Flow f;
  f.snd = rig.k.c;
  f.rcv = rig.k.child;
  f.data = Pattern(8 << 20, 14);
  uint32_t most_entries = 0;
  bool injected = false;
  EXPECT_TRUE(rig.net.RunUntil(
      [&] {
        // Once the receiver has delivered well past the false final block.
        if (!injected && !ahead->bytes.empty() && rig.k.child->rx.delivered_head > 1000) {
          rig.net.wire.Inject(*ahead);
          rig.net.wire.Inject(*behind);
          injected = true;
        }
        most_entries = std::max(most_entries, rig.k.child->rx.rex.in_use);
        f.Pump(rig.net.wire.now);
        return f.Done() || f.err != 0;
      },
      30000));
  EXPECT_TRUE(injected);
  EXPECT_EQ(f.err, 0);
  EXPECT_TRUE(f.got == f.data) << f.got.size() << " of " << f.data.size() << " bytes";
  // No more blocks than the largest window can hold at the least a block
  // takes up.
  EXPECT_LE(most_entries, ZSK_WIN_CEILING / CMN_DG_MIN_FOOTPRINT + 1);
  EXPECT_EQ(rig.k.child->rx_stats.rex_full, 0u);
  EXPECT_EQ(rig.k.child->rx_stats.blk_beyond_final, 0u);
  EXPECT_EQ(rig.k.child->rx.out_of_window, 2u);
  rig.net.wire.script = nullptr;
  rig.Finish();
}

// A data packet whose kind byte was changed on the way into a final block's
// (nothing authenticates the data path without a cipher) ends the stream
// early at that block. The blocks the sender sends after it arrive beyond
// that false end: the reader, which has not taken the end yet, gets a reset
// in its place, never a clean end of a cut stream. (A reader that took the
// end before any later block arrived keeps it: only packet protection closes
// that window.)
TEST(Transfer, AFalseFinalBlockEndsInAResetNotACleanEnd) {
  Rig rig;
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto changed = std::make_shared<WirePacket>();
  auto seen = std::make_shared<int>(0);
  rig.net.wire.script = [changed, seen](const WirePacket &p) {
    if (FirstTransmission(p) && ++*seen == 200) {
      *changed = p;
      changed->bytes[0] = PROTOCOL_DATA_FINAL;
      return Verdict{0, 0};
    }
    return Verdict{};
  };
  Flow f;
  f.snd = rig.k.c;
  f.rcv = rig.k.child;
  f.data = Pattern(2 << 20, 15);
  // The reader looks every 5 ms, so that blocks after the false final are in
  // before it reads.
  f.read_every = 5;
  bool injected = false;
  rig.net.RunUntil(
      [&] {
        if (!injected && !changed->bytes.empty()) {
          rig.net.wire.Inject(*changed);
          injected = true;
        }
        f.Pump(rig.net.wire.now);
        return f.eof || f.err != 0;
      },
      10000);
  EXPECT_TRUE(injected);
  EXPECT_FALSE(f.eof) << "a cut stream ended cleanly after " << f.got.size() << " bytes";
  EXPECT_EQ(f.err, ECONNRESET);
  EXPECT_LT(f.got.size(), f.data.size());
  EXPECT_TRUE(std::equal(f.got.begin(), f.got.end(), f.data.begin()));
  EXPECT_GT(rig.k.child->rx_stats.blk_beyond_final, 0u);
  rig.net.wire.script = nullptr;
  rig.Finish();
}

// Writing shut down before the sending direction starts: the far side still
// reads a clean end of stream, carried by an empty final block.
TEST(Transfer, HalfCloseBeforeTheSenderStarts) {
  Rig rig;
  EXPECT_EQ(zeltsk_shutdown(rig.k.c, 1), 0);
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Flow f;
  f.snd = rig.k.c;
  f.rcv = rig.k.child;
  f.shut = true;
  EXPECT_TRUE(rig.Run({&f}, 3000));
  EXPECT_TRUE(f.eof);
  EXPECT_EQ(f.err, 0);
  EXPECT_TRUE(f.got.empty());
  rig.Finish();
}

// The last block of the data goes out, is lost, and only then is writing
// shut down: the sender ends the stream with an empty final block after it,
// and, asked for the lost block, sends it again marked final itself (the end
// it knows now lies there). The receiver takes that final block below the
// empty one it holds as the stream's end, and the stream arrives whole.
TEST(Transfer, TheLastBlockSentAgainAsFinalBehindAnEmptyFinalOne) {
  Rig rig;
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const Bytes data = Pattern(100000, 12);
  const uint64_t last = (data.size() - 1) / rig.k.c->out_block_sz;
  auto lost = std::make_shared<bool>(false);
  rig.net.wire.script = [lost, last](const WirePacket &p) {
    const bool drop = !*lost && FirstTransmission(p) && test::BlockOf(p) == last;
    *lost = *lost || drop;
    return Verdict{drop ? 0 : 1, 0};
  };
  ASSERT_EQ(zeltsk_write(rig.k.c, data.data(), static_cast<int>(data.size())),
            static_cast<int64_t>(data.size()));
  ASSERT_TRUE(rig.net.RunUntil([&] { return *lost; }, 1000));
  EXPECT_EQ(zeltsk_shutdown(rig.k.c, 1), 0);
  Flow f;
  f.snd = rig.k.c;
  f.rcv = rig.k.child;
  f.shut = true;
  EXPECT_TRUE(rig.Run({&f}, 5000));
  EXPECT_TRUE(f.eof);
  EXPECT_TRUE(f.got == data) << f.got.size() << " of " << data.size() << " bytes";
  rig.net.wire.script = nullptr;
  rig.Finish();
}

// Datagrams larger than the receive thread's small buffers (here 9,000
// bytes) arrive whole, joined from the two parts they were received in.
TEST(Transfer, LargeDatagramsArriveWhole) {
  Rig rig(1'000'000'000, 0, [](zeltsk_socket_t *l, zeltsk_socket_t *c) {
    const int32_t size = 9000;
    for (zeltsk_socket_t *s : {l, c})
      EXPECT_EQ(zeltsk_setopt(s, ZELTSK_LEVEL, ZSK_OPT_DGRAM_SZ, &size, sizeof size), 0);
  });
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  rig.net.wire.record = true;
  Flow f;
  f.snd = rig.k.c;
  f.rcv = rig.k.child;
  f.data = Pattern(1 << 20, 11);
  EXPECT_TRUE(rig.Run({&f}, 10000));
  EXPECT_TRUE(f.got == f.data);
  size_t largest = 0;
  for (const WirePacket &p : rig.net.wire.sent)
    if (pkt_is_data(p.kind())) largest = std::max(largest, p.bytes.size());
  EXPECT_GT(largest, 8000u);
  rig.net.wire.record = false;
  rig.Finish();
}

// A peer may propose datagrams as small as 296 bytes, which hold 42
// entries of a retransmission request where the usual ones hold 240. A run
// of 400 lost blocks is asked for whole in the first round of requests that
// asks for any of them, at every size; and with 1 % loss besides, in a
// process whose budget holds far fewer blocks than the transfer (so that
// blocks are refused and asked for again), the stream arrives whole: an
// entry taken from the table and left out of its packet would be left out
// in the same place round after round, and the reader would wait for its
// block for good. What the connection holds stays near the budget: blocks
// that fill its gaps still come in at the budget, in room kept for them in a
// window that stopped growing at half the budget.
TEST(Transfer, SmallDatagramsAskForEveryLostBlock) {
  constexpr uint64_t kBudget = uint64_t{32} << 20;
  constexpr uint64_t kFirst = 1000;
  constexpr uint64_t kRun = 400;
  constexpr double kLoss = 0.01;
  const size_t size = kSanitized ? size_t{4} << 20 : size_t{16} << 20;
  for (const int32_t dgram : {296, 508, 1006, 1492}) {
    SCOPED_TRACE(dgram);
    const uint64_t before = zsk_mem_used();
    const Budget budget(before + kBudget);
    Rig rig(1'000'000'000, 0, [dgram](zeltsk_socket_t *l, zeltsk_socket_t *c) {
      for (zeltsk_socket_t *s : {l, c})
        EXPECT_EQ(zeltsk_setopt(s, ZELTSK_LEVEL, ZSK_OPT_DGRAM_SZ, &dgram, sizeof dgram), 0);
    });
    rig.Establish();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(rig.k.c->out_block_sz,
              pkt_block_size(static_cast<uint32_t>(dgram), pkt_overhead(AF_INET), false));
    // The wire drops the run's first transmissions and 1 % of all other
    // data packets, and notes which blocks of the run the first round of
    // requests for them asks for.
    struct Seen {
      std::set<uint64_t> lost;
      uint64_t round_at = 0;
      std::set<uint64_t> asked;
    };
    auto seen = std::make_shared<Seen>();
    auto rng = std::make_shared<std::mt19937>(static_cast<uint32_t>(dgram));
    Rig *rp = &rig;
    rig.net.wire.script = [seen, rng, rp](const WirePacket &p) {
      if (p.kind() == PROTOCOL_REX_REQ) {
        const uint64_t now = rp->net.Now();
        for (size_t at = REXREQ_HDR_LEN; at + REXREQ_ENTRY_LEN <= p.bytes.size();
             at += REXREQ_ENTRY_LEN) {
          const uint64_t b = uint64_t{p.bytes[at]} << 24 | uint64_t{p.bytes[at + 1]} << 16 |
                             uint64_t{p.bytes[at + 2]} << 8 | p.bytes[at + 3];
          if (b < kFirst || b >= kFirst + kRun) continue;
          if (seen->round_at == 0) seen->round_at = now;
          if (seen->round_at == now) seen->asked.insert(b);
        }
      }
      if (!pkt_is_data(p.kind())) return Verdict{1, 0};
      const uint64_t b = BlockOf(p);
      if (FirstTransmission(p) && b >= kFirst && b < kFirst + kRun && seen->lost.insert(b).second)
        return Verdict{0, 0};
      return Verdict{std::uniform_real_distribution<double>(0, 1)(*rng) < kLoss ? 0 : 1, 0};
    };
    Flow f;
    f.snd = rig.k.c;
    f.rcv = rig.k.child;
    f.data = Pattern(size, 12);
    uint64_t most = 0;
    EXPECT_TRUE(rig.net.RunUntil(
        [&] {
          f.Pump(rig.net.wire.now);
          most = std::max(most, zsk_mem_used() - before);
          return f.Done();
        },
        10000))
        << "after " << rig.net.Now() << " ms";
    EXPECT_EQ(seen->lost.size(), kRun);
    EXPECT_EQ(seen->asked.size(), kRun);
    EXPECT_TRUE(f.eof);
    EXPECT_EQ(f.err, 0);
    EXPECT_TRUE(f.got == f.data);
    EXPECT_LE(most, kBudget + kBudget / 2);
    rig.net.wire.script = nullptr;
    rig.Finish();
  }
}

// Where the system hands over runs of datagrams as one message, the receive
// thread cuts each back into its datagrams, the shorter last one of a write
// included, under loss and reordering too; where it has no receive offload,
// datagrams come one by one and the transfer is the same.
TEST(Transfer, CoalescedRunsSplitIntoTheirDatagrams) {
  const struct {
    const char *what;
    bool coalesce;
    double loss;
  } rows[] = {
      {"runs", true, 0},
      {"runs under loss and reordering", true, 0.05},
      {"no receive offload", false, 0.05},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    Net net;
    net.wire.record = false;
    net.wire.coalesce = r.coalesce;
    Net::Conn k = net.Establish();
    ASSERT_NE(k.child, nullptr);
    auto rng = std::make_shared<std::mt19937>(17);
    const double loss = r.loss;
    net.wire.script = [rng, loss](const WirePacket &p) {
      std::uniform_real_distribution<double> u(0, 1);
      if (!DataPath(p) || loss == 0) return Verdict{};
      return Verdict{u(*rng) < loss ? 0 : 1, u(*rng) < loss ? 2u : 0u};
    };
    Flow f;
    f.snd = k.c;
    f.rcv = k.child;
    f.data = Pattern((3 << 20) + 777, 21);
    EXPECT_TRUE(net.RunUntil(
        [&] {
          f.Pump(net.wire.now);
          return f.Done();
        },
        30000));
    EXPECT_EQ(f.err, 0);
    EXPECT_TRUE(f.got == f.data);
    EXPECT_EQ(net.wire.runs != 0, r.coalesce);
    EXPECT_EQ(net.wire.short_runs != 0, r.coalesce);
    EXPECT_EQ(net.srv->rx_coalesced.load() + net.cli->rx_coalesced.load(), net.wire.runs);
    EXPECT_EQ(net.srv->rx_truncated.load(), 0u);
    net.wire.script = nullptr;
    net.CloseAll({k.c, k.child, k.l});
    for (zeltsk_mgr_t *m : {net.cli, net.srv}) EXPECT_EQ(m->pool.in_use, mgr_rx_slots_held(m));
  }
}

// Under an adaptive policy the receiver runs its rate modules, measures the
// network round trip from the ticks the sender answers with, and grants
// rates that the sender paces at.
TEST(Transfer, AdaptiveRateModulesGrantTheSenderItsRate) {
  Rig rig(200'000'000, 4);
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const Path loss = Loss(0.01, 6);
  rig.net.wire.script = [loss](const WirePacket &p) { return loss(p, 0); };
  Flow f;
  f.snd = rig.k.c;
  f.rcv = rig.k.child;
  f.data = Pattern(4 << 20, 10);
  EXPECT_TRUE(rig.Run({&f}, 60000));
  EXPECT_TRUE(f.got == f.data);
  rx_t *rx = &rig.k.child->rx;
  EXPECT_NE(rx->net_module, nullptr);
  EXPECT_GT(rx->net_rtt.last, 0.0f);  // NET samples arrived
  EXPECT_GT(rig.k.child->rx_stats.net_rtt_max, 0u);
  EXPECT_GT(rx->current_rate, 0u);
  EXPECT_LE(rx->current_rate, 200'000'000u);
  EXPECT_GT(rig.k.child->rx_stats.rex_rtt_max, 0u);  // REX ticks answered requests
  rig.net.wire.script = nullptr;
  rig.Finish();
}

// A sender whose data is all acknowledged and that has nothing new rests:
// its timer is set far out instead of every batch period, and no data goes
// on the wire (only the control channel's messages); new data wakes it at
// once.
TEST(Transfer, IdleSenderRestsUntilWoken) {
  Rig rig;
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  zeltsk_socket_t *c = rig.k.c;
  const Bytes data = Pattern(20000, 12);
  ASSERT_EQ(zeltsk_write(c, data.data(), static_cast<int>(data.size())), 20000);
  // The receiver acknowledges progress once a second while the stream runs.
  rig.net.RunFor(1300);
  {
    SockLock lock(c);
    ASSERT_EQ(c->tx.acked, c->tx.next_new);
    EXPECT_NE(c->tx.flags.load() & TX_F_IDLE, 0);
    EXPECT_GE(c->tx.tx_timer.node.expires, rig.net.wire.now + TX_REST_MS / 2);
  }
  rig.net.wire.record = true;
  rig.net.RunFor(200);
  for (const WirePacket &p : rig.net.wire.sent) EXPECT_FALSE(pkt_is_data(p.kind()));
  rig.net.wire.sent.clear();
  ASSERT_EQ(zeltsk_write(c, data.data(), 100), 100);
  rig.net.Step();
  ASSERT_FALSE(rig.net.wire.sent.empty());
  EXPECT_TRUE(pkt_is_data(rig.net.wire.sent.back().kind()));
  rig.Finish();
}

// A connection that moves little keeps its megabyte of received-block map
// untouched: only the pages its blocks fall on become resident.
TEST(Transfer, SmallConnectionLeavesTheBlockMapUntouched) {
  if (kSanitized)
    ZTEST_SKIP_IN_THIS_BUILD() << "the sanitizer build takes the record from the heap";
  Rig rig;
  rig.Establish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Flow f;
  f.snd = rig.k.c;
  f.rcv = rig.k.child;
  f.data = Pattern(100 << 10, 11);
  EXPECT_TRUE(rig.Run({&f}, 3000));
  const long page = sysconf(_SC_PAGESIZE);
  for (zeltsk_socket_t *s : {rig.k.c, rig.k.child}) {
    const auto lo = reinterpret_cast<uintptr_t>(s->stream.rx_bits);
    const uintptr_t first = (lo + page - 1) / page * page;
    const uintptr_t last = (lo + sizeof s->stream.rx_bits) / page * page;
    const size_t pages = (last - first) / page;
    std::vector<unsigned char> vec(pages);
    ASSERT_EQ(mincore(reinterpret_cast<void *>(first), last - first, vec.data()), 0);
    const size_t resident = static_cast<size_t>(
        std::count_if(vec.begin(), vec.end(), [](unsigned char v) { return (v & 1) != 0; }));
    EXPECT_LE(resident, 1u) << "of " << pages;
  }
  rig.Finish();
}

// The server's probing is held for 1.5 s, so the client's receiving
// direction starts late: its control channel, started with its sending
// direction, is due to grant the server's sender a rate before its receiver
// has one. It grants nothing then: no control message it sends carries a
// grant of 0, which a peer that takes the value as sent would pace at its
// minimum. The client's true grant, once its receiver starts, is held 3 ms
// more, so that the server's sender starts and sends its first batch before
// it comes. The download must still arrive, and soon: no grant the receiver
// gives before it starts may leave the sender without a pace.
TEST(Transfer, AGrantBeforeTheReceiverStartsNeverSilencesTheSender) {
  Net net;
  zeltsk_socket_t *l = net.Listen();
  sockaddr_storage srv{};
  ASSERT_EQ(zeltsk_getname_sas(l, &srv), 0);
  const uint64_t t0 = net.Now();
  auto released = std::make_shared<uint64_t>(0);
  auto zero_grants = std::make_shared<int>(0);
  net.wire.record = false;
  net.wire.script = [&net, srv, t0, released, zero_grants](const WirePacket &p) {
    const bool from_srv = zelt_testing::Wire::SameAddr(p.from, srv);
    ctrl_msg_t m;
    if (!from_srv && p.kind() == PROTOCOL_CONTROL &&
        ctrl_msg_decode("", p.bytes.data(), p.bytes.size(), &m) == CTRL_MSG_OK &&
        (m.seen & CTRL_RATEADAPT_UPDATE) != 0 && m.rate == 0)
      ++*zero_grants;
    if (from_srv && (p.kind() == PROTOCOL_MTU_PROBE || p.kind() == PROTOCOL_MTU_STOP) &&
        net.Now() < t0 + 1500)
      return Verdict{0, 0};
    if (from_srv && p.kind() == PROTOCOL_MTU_STOP && *released == 0) *released = net.Now();
    if (!from_srv && p.kind() == PROTOCOL_CONTROL && *released != 0) return Verdict{1, 3};
    return Verdict{};
  };
  zeltsk_socket_t *c = net.Connect(l);
  ASSERT_TRUE(net.RunUntil([&] { return l->accept_q.count == 1; }, 3000));
  zeltsk_socket_t *child = zeltsk_accept(l, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  Flow f;
  f.snd = child;
  f.rcv = c;
  f.data = Pattern(1 << 20, 41);
  const bool done = net.RunUntil(
      [&] {
        f.Pump(net.wire.now);
        return f.eof;
      },
      8000);
  EXPECT_NE(*released, 0u);
  EXPECT_EQ(*zero_grants, 0);
  EXPECT_TRUE(done) << f.got.size() << " of " << f.data.size() << " bytes; server sender rate "
                    << child->tx.rate << " batch " << child->tx.batch_size << "/"
                    << child->tx.batch_period << " us";
  EXPECT_TRUE(f.got == f.data);
  net.wire.script = nullptr;
  net.CloseAll({c, child, l});
}

// A block that never arrives, however often it is sent, while the blocks
// after it do: the receiver cannot go on and the connection ends with an
// error at both ends once the block has been missing for as long as a silent
// peer is waited for, instead of carrying requests and repeats for good.
TEST(Transfer, ABlockThatNeverArrivesEndsTheConnectionAtBothEnds) {
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  net.wire.record = false;
  net.wire.script = [](const WirePacket &p) {
    return Verdict{pkt_is_data(p.kind()) && BlockOf(p) == 100 ? 0 : 1, 0};
  };
  Flow f;
  f.snd = k.c;
  f.rcv = k.child;
  f.data = Pattern(2 << 20, 61);
  const uint64_t start = net.Now();
  const bool ended = net.RunUntil(
      [&] {
        f.Pump(net.wire.now);
        return sock_finished(k.c) && sock_finished(k.child);
      },
      zsk_inactivity_limit_ms() + 10000);
  EXPECT_TRUE(ended) << "after " << net.Now() - start << " ms, " << f.got.size() << " bytes read";
  EXPECT_GE(net.Now() - start, zsk_inactivity_limit_ms());
  EXPECT_EQ(k.child->err.code, ZELT_ERRNO_XFER_TIMEOUT);
  // Both users see the stream cut: the reader gets a reset where the block
  // was missing, the writer's peer reset.
  f.Pump(net.wire.now);
  EXPECT_EQ(f.err, ECONNRESET);
  EXPECT_FALSE(f.eof);
  EXPECT_TRUE(std::equal(f.got.begin(), f.got.end(), f.data.begin()));
  char byte = 0;
  EXPECT_EQ(zeltsk_read(k.c, &byte, 1), -1);
  EXPECT_EQ(errno, ECONNRESET);
  net.wire.script = nullptr;
  net.CloseAll({k.c, k.child, k.l});
}

// The same block that never arrives, behind a reader that takes nothing for
// longer than a silent peer is waited for: the time counts only once the
// reader waits for the gap, so the connection stays while unread data waits
// for it, and ends only after the reader has read up to the gap and waited
// there as long.
TEST(Transfer, AStallCountsOnlyOnceTheReaderWaitsForTheGap) {
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  net.wire.record = false;
  net.wire.script = [](const WirePacket &p) {
    return Verdict{pkt_is_data(p.kind()) && BlockOf(p) == 100 ? 0 : 1, 0};
  };
  Flow f;
  f.snd = k.c;
  f.rcv = k.child;
  f.data = Pattern(2 << 20, 62);
  f.read_every = UINT64_MAX;  // takes nothing
  const uint64_t limit = zsk_inactivity_limit_ms();
  net.RunUntil(
      [&] {
        f.Pump(net.wire.now);
        return false;
      },
      limit + 5000);
  EXPECT_FALSE(sock_finished(k.child));
  EXPECT_EQ(k.child->err.code, 0);
  f.read_every = 1;
  const uint64_t reading = net.Now();
  const bool ended = net.RunUntil(
      [&] {
        f.Pump(net.wire.now);
        return sock_finished(k.c) && sock_finished(k.child);
      },
      limit + 10000);
  EXPECT_TRUE(ended) << f.got.size() << " bytes read";
  // The receiver looks once a second.
  EXPECT_GE(net.Now() - reading, limit - 1000);
  EXPECT_EQ(k.child->err.code, ZELT_ERRNO_XFER_TIMEOUT);
  net.wire.script = nullptr;
  net.CloseAll({k.c, k.child, k.l});
}

// The blocks a retransmission request asks for (their low 32 bits).
std::vector<uint64_t> Requested(const WirePacket &p) {
  std::vector<uint64_t> out;
  for (size_t at = REXREQ_HDR_LEN; at + REXREQ_ENTRY_LEN <= p.bytes.size(); at += REXREQ_ENTRY_LEN)
    out.push_back(uint64_t{p.bytes[at]} << 24 | uint64_t{p.bytes[at + 1]} << 16 |
                  uint64_t{p.bytes[at + 2]} << 8 | p.bytes[at + 3]);
  return out;
}

// Both ends stop for 15 s (a gateway pair stopped and continued) while the
// reader waits for a block missing before blocks held, and a request for
// other blocks is on its way: it is answered only after the stop, so its
// round trip measures the stop, not the path. The missing block is lost a
// few more times after the stop. It must still come within seconds, and
// the stream end whole: requests held back by the length of a stop left it
// missing until the watchdog reset the connection.
TEST(Transfer, AGapIsFilledSoonAfterBothEndsStop) {
  static constexpr uint64_t kGap = 300, kLate = 400, kLateBlocks = 8, kStopMs = 15000;
  Net net;
  // The same run every time: the 16-bit ticks the round trips are measured
  // with, and the 10 ms slots of the retransmission table, start at 0.
  net.RunUntil([&] { return net.wire.now % (65536 * 5) == 0; }, 65536 * 5);
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  net.wire.record = false;
  struct State {
    bool asked_late = false;
    bool stopped = false;
    int gap_lost_after = 0;
  };
  auto st = std::make_shared<State>();
  net.wire.script = [st](const WirePacket &p) {
    if (p.kind() == PROTOCOL_REX_REQ && !st->stopped) {
      const std::vector<uint64_t> asked = Requested(p);
      st->asked_late |= std::find(asked.begin(), asked.end(), kLate) != asked.end();
    }
    if (!pkt_is_data(p.kind())) return Verdict{};
    const uint64_t b = BlockOf(p);
    const bool late = b >= kLate && b < kLate + kLateBlocks && !st->stopped;
    const bool gap = b == kGap && (!st->stopped || st->gap_lost_after++ < 4);
    return Verdict{late || gap ? 0 : 1, 0};
  };
  Flow f;
  f.snd = k.c;
  f.rcv = k.child;
  f.data = Pattern(4 << 20, 64);
  uint64_t stopped_at = 0;
  const bool filled = net.RunUntil(
      [&] {
        f.Pump(net.wire.now);
        if (st->asked_late && !st->stopped) {
          // Neither end runs; what was on the wire waits in their sockets.
          st->stopped = true;
          net.wire.now += kStopMs;
          stopped_at = net.Now();
        }
        return k.child->rx.delivered_head > kGap || sock_finished(k.child);
      },
      60000);
  ASSERT_TRUE(st->stopped) << "no request for the late blocks";
  EXPECT_TRUE(filled);
  EXPECT_EQ(k.child->err.code, 0);
  EXPECT_GE(st->gap_lost_after, 4);
  EXPECT_LT(net.Now() - stopped_at, 5000u) << "block " << kGap << " came that long after the stop";
  EXPECT_TRUE(net.RunUntil(
      [&] {
        f.Pump(net.wire.now);
        return f.eof || f.err != 0;
      },
      20000));
  EXPECT_EQ(f.err, 0);
  EXPECT_TRUE(f.got == f.data);
  net.wire.script = nullptr;
  net.CloseAll({k.c, k.child, k.l});
}

// The block the reader waits for is lost again and again for longer than
// the watchdog waits, while the peer keeps answering other requests, one
// every two seconds, as a sender held to a low rate does: a peer that
// answers is not given up, and the stream ends whole once the block comes.
TEST(Transfer, APeerThatAnswersRequestsIsNotGivenUp) {
  static constexpr uint64_t kGap = 100;
  static const std::set<uint64_t> kOthers = [] {
    std::set<uint64_t> g;
    for (uint64_t b = 200; b < 600; b += 10) g.insert(b);
    return g;
  }();
  const uint64_t limit = zsk_inactivity_limit_ms();
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  net.wire.record = false;
  const uint64_t t0 = net.Now();
  auto last_answer = std::make_shared<uint64_t>(0);
  net.wire.script = [&net, t0, limit, last_answer](const WirePacket &p) {
    if (!pkt_is_data(p.kind())) return Verdict{};
    const uint64_t b = BlockOf(p), now = net.Now() - t0;
    if (b == kGap) return Verdict{now < limit + 15000 ? 0 : 1, 0};
    if (kOthers.count(b) == 0) return Verdict{};
    if (FirstTransmission(p) || now < *last_answer + 2000) return Verdict{0, 0};
    *last_answer = now;
    return Verdict{};
  };
  Flow f;
  f.snd = k.c;
  f.rcv = k.child;
  f.data = Pattern(2 << 20, 67);
  const bool ended = net.RunUntil(
      [&] {
        f.Pump(net.wire.now);
        return f.eof || f.err != 0;
      },
      limit + 60000);
  EXPECT_TRUE(ended) << f.got.size() << " bytes read";
  EXPECT_GT(net.Now() - t0, limit + 15000);
  EXPECT_EQ(k.child->err.code, 0);
  EXPECT_EQ(f.err, 0);
  EXPECT_TRUE(f.got == f.data);
  net.wire.script = nullptr;
  net.CloseAll({k.c, k.child, k.l});
}

// A reader that takes nothing, with more than half its window waiting for
// it in order, while blocks are missing beyond that: its IO module brings the
// granted rate down to its floor (a block a second) as data keeps coming,
// and the requests for the gaps still go out at the pace the path allows,
// all within a round trip or two, not one a second at the granted rate. The
// sender answers in ascending order, so the gaps are what it sends first,
// and a reader that comes back finds them filled at once.
TEST(Transfer, GapsAreAskedForAtThePathsPaceWhateverTheGrant) {
  static const std::set<uint64_t> kGaps = [] {
    std::set<uint64_t> g;
    for (uint64_t b = 2000; b < 2200; b += 10) g.insert(b);
    return g;
  }();
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  net.wire.record = false;
  // The gaps are lost until the end. While the grant comes down the
  // requests are lost too, so that the sender spends the grant on new
  // blocks, not on the gaps, and the IO module updates as each arrives.
  enum class Phase { kFall, kAsk, kNone };
  auto phase = std::make_shared<Phase>(Phase::kFall);
  auto asked = std::make_shared<std::set<uint64_t>>();
  net.wire.script = [phase, asked](const WirePacket &p) {
    if (*phase == Phase::kNone) return Verdict{};
    if (p.kind() == PROTOCOL_REX_REQ) {
      for (uint64_t b : Requested(p))
        if (kGaps.count(b) != 0) asked->insert(b);
      return Verdict{*phase == Phase::kFall ? 0 : 1, 0};
    }
    return Verdict{pkt_is_data(p.kind()) && kGaps.count(BlockOf(p)) != 0 ? 0 : 1, 0};
  };
  Flow f;
  f.snd = k.c;
  f.rcv = k.child;
  f.data = Pattern(16 << 20, 66);
  f.read_every = UINT64_MAX;  // takes nothing
  const rx_t &rx = k.child->rx;
  ASSERT_TRUE(net.RunUntil(
      [&] {
        f.Pump(net.wire.now);
        return rx.claimed_end > *kGaps.rbegin() + 1 && rx.current_rate <= 2 * ZELT_RATE_FLOOR;
      },
      10000))
      << "granted " << rx.current_rate << " bit/s";
  *phase = Phase::kAsk;
  asked->clear();
  net.RunFor(3000);
  EXPECT_EQ(asked->size(), kGaps.size())
      << "of the gaps, asked for in 3 s at a grant of " << rx.current_rate << " bit/s";
  *phase = Phase::kNone;
  f.read_every = 1;
  EXPECT_TRUE(net.RunUntil(
      [&] {
        f.Pump(net.wire.now);
        return f.eof || f.err != 0;
      },
      30000));
  EXPECT_TRUE(f.got == f.data);
  net.wire.script = nullptr;
  net.CloseAll({k.c, k.child, k.l});
}

// A reader that takes nothing for a while, on a process whose budget its
// data fills: the blocks that came once the budget was full were refused,
// and asking for them again every round trip would only have them sent and
// refused again. They wait until there is room for them; once the reader
// reads they fit again, and they are asked for at the pace of the grant, which
// rises from its floor with the reader, not all at once; the stream ends
// whole.
TEST(Transfer, BlocksThatWouldBeRefusedAreNotAskedForUntilTheyFit) {
  const Budget budget(zsk_mem_used() + (4 << 20));
  Net net;
  const Net::Conn k = net.Establish();
  ASSERT_NE(k.child, nullptr);
  net.wire.record = false;
  Flow f;
  f.snd = k.c;
  f.rcv = k.child;
  f.data = Pattern(24 << 20, 63);
  f.read_every = UINT64_MAX;  // takes nothing
  const auto pump = [&] {
    f.Pump(net.wire.now);
    return false;
  };
  net.RunUntil(pump, 3000);
  const zsk_rx_stats_t &st = k.child->rx_stats;
  ASSERT_GT(st.blk_drp, 0u) << "nothing was refused: the budget never filled";
  const uint64_t refused = st.blk_drp;
  const uint32_t requested = st.rex_requested;
  net.RunUntil(pump, 10000);
  EXPECT_EQ(st.rex_requested, requested);
  EXPECT_LT(st.blk_drp - refused, 1000u) << "refused before: " << refused;
  // The reader comes back with its grant at the floor. Asked for at the
  // path's pace, as gaps are, every refused block that fits would be asked
  // for in each round, at least what a window at its floor holds.
  const rx_t &rx = k.child->rx;
  ASSERT_LE(rx.current_rate, 2 * ZELT_RATE_FLOOR);
  auto beyond = std::make_shared<uint64_t>(0);
  net.wire.script = [beyond, &rx](const WirePacket &p) {
    if (p.kind() == PROTOCOL_REX_REQ)
      for (uint64_t b : Requested(p)) *beyond += b >= rx.claimed_end ? 1 : 0;
    return Verdict{};
  };
  f.read_every = 1;
  net.RunUntil(pump, 100);
  EXPECT_LT(*beyond, ZSK_WIN_FLOOR / cmn_dg_block_footprint(k.child->in_block_sz))
      << "blocks beyond every block held asked for in the first 100 ms";
  net.wire.script = nullptr;
  const bool ended = net.RunUntil(
      [&] {
        f.Pump(net.wire.now);
        return f.eof;
      },
      60000);
  EXPECT_TRUE(ended) << f.got.size() << " bytes read";
  EXPECT_EQ(f.got, f.data);
  net.CloseAll({k.c, k.child, k.l});
}

}  // namespace
}  // namespace zsk
