#include "stream.h"

#include "sock.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dpkt.h"
#include "mem_budget.h"
#include "oxplatform/oxerrno.h"
#include "pkt.h"
#include "test_budget.h"
#include "test_usr.h"
#include "zelt_testing/alloc_fail.h"
#include "zelt_testing/log_lines.h"
#include "zelt_testing/wait.h"

namespace zsk {
namespace {

using Bytes = std::vector<uint8_t>;
using test::Budget;

// A step of a table that reads instead of delivering.
constexpr uint64_t kRead = UINT64_MAX;

// One end: a stream over a real readiness pair, with both block sizes set.
struct End {
  zeltsk_socket_t sock{};  // the datagrams' owner
  fdev_t fd;
  zsk_usr_ops_t ops{};
  std::unique_ptr<stream_t> s{new stream_t{}};
  explicit End(uint32_t block) {
    fdev_init(&fd);
    EXPECT_EQ(fdev_open(&fd), 0);
    EXPECT_EQ(stream_init(s.get(), &ops, &fd, "7:"), 0);
    ops.flags |= ZSK_USR_SETUP;
    if (block != 0) {
      ops.setopt(&ops, ZSK_USR_OPT_OUT_BLOCK, &block, &sock);
      ops.setopt(&ops, ZSK_USR_OPT_IN_BLOCK, &block, &sock);
      stream_signal_writable(s.get());
    }
  }
  ~End() {
    ops.fini(&ops);
    fdev_fini(&fd);
  }
  bool readable() { return poll_user(POLLIN); }
  bool writable() { return poll_user(POLLOUT); }
  bool poll_user(short ev) {
    pollfd p{fd.user, ev, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & ev) != 0;
  }
  long write(const Bytes &b) { return stream_write(s.get(), b.data(), static_cast<int>(b.size())); }
  // Reads block b into a new data packet as the sender would: its result and
  // the packet (null unless a block was copied). room limits the payload.
  int take(uint64_t b, cmn_dg_t **out, uint32_t room = UINT32_MAX) {
    return test::TakeBlock(&ops, &sock, PKT_DATA_HDR_LEN + s->out_block_size, b, out, room);
  }
  // Offers a received packet as the receiver would: the claim's answer.
  int deliver(cmn_dg_t *dg, zsk_rx_report_t *rep = nullptr) {
    data_hdr_t h;
    EXPECT_EQ(data_hdr_read(dg, &h), 0);
    dg->payload = dg->start + PKT_DATA_HDR_LEN;
    const int rc = ops.rx_claim(&ops, dg, h.wire_block);
    if (rc != 0) {
      cmn_dg_free(dg);
      return rc;
    }
    zsk_rx_report_t r{};
    ops.rx_write(&ops, dg, h.wire_block, &r);
    EXPECT_EQ(r.delivered, 1);
    if (rep != nullptr) *rep = r;
    return 0;
  }
  long read(Bytes *into, int n) {
    Bytes buf(static_cast<size_t>(n > 0 ? n : 1));
    const long rc = stream_read(s.get(), buf.data(), n);
    if (rc > 0) into->insert(into->end(), buf.begin(), buf.begin() + rc);
    return rc;
  }
};

cmn_dg_t *copy_of(zeltsk_socket_t *sock, const cmn_dg_t *dg) {
  return test::CopyPacket(sock, dg);
}

Bytes random_bytes(std::mt19937_64 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Carries writes of the given lengths across a stream pair with no network:
// the sender's blocks are delivered shuffled, with duplicates, while the
// reader reads with buffers of read_size; checks the bytes, the end of stream
// and the readiness the reader relies on.
void carry(const std::vector<size_t> &lengths, uint32_t block, bool empty_final, int read_size,
           uint64_t seed) {
  std::mt19937_64 rng(seed);
  End tx(block), rx(block);
  // The whole stream arrives shuffled before much of it is read.
  stream_set_rx_window(rx.s.get(), ZSK_WIN_CEILING);
  Bytes sent;
  std::vector<cmn_dg_t *> wire;
  uint64_t next = 0;
  for (size_t len : lengths) {
    const Bytes b = random_bytes(rng, len);
    // A write far ahead of the sender is refused until the sender takes more.
    long rc;
    while ((rc = tx.write(b)) == -11) {
      ASSERT_EQ(tx.take(next++, &wire.emplace_back()), 0);
    }
    ASSERT_EQ(rc, static_cast<long>(len));
    sent.insert(sent.end(), b.begin(), b.end());
  }
  // Without an empty final block the shutdown comes before the sender has
  // taken the last written block, which then carries the end; with one, the
  // sender took everything first and the end follows as a block of its own.
  if (!empty_final) tx.ops.shutdown(&tx.ops, 1);
  for (;;) {
    cmn_dg_t *dg;
    const int rc = tx.take(next, &dg);
    if (rc == ZSK_USR_AGAIN && empty_final && (tx.s->shut & STREAM_SHUT_WR) == 0) {
      tx.ops.shutdown(&tx.ops, 1);
      continue;
    }
    ASSERT_TRUE(rc == 0 || rc == OX_EEND) << rc;
    wire.push_back(dg);
    ++next;
    if (rc == OX_EEND) break;
  }
  EXPECT_EQ(cmn_dg_len(wire.back()) == PKT_DATA_HDR_LEN, empty_final || lengths.back() == 0);
  EXPECT_EQ(wire.back()->start[0], PROTOCOL_DATA_FINAL);
  for (size_t i = 0, n = wire.size(); i < n; ++i)
    if (rng() % 3 == 0) wire.push_back(copy_of(&rx.sock, wire[i]));
  std::shuffle(wire.begin(), wire.end(), rng);

  Bytes got;
  bool ended = false;
  auto drain = [&] {
    for (;;) {
      const bool was_readable = rx.readable();
      const long rc = rx.read(&got, read_size);
      if (rc == -EAGAIN) {
        EXPECT_FALSE(rx.readable());  // nothing in order: the reader waits
        return;
      }
      EXPECT_TRUE(was_readable) << "the reader was not woken for " << rc;
      ASSERT_GE(rc, 0);
      if (rc == 0) {
        ended = true;
        return;
      }
    }
  };
  for (cmn_dg_t *dg : wire) {
    const int rc = rx.deliver(dg);
    EXPECT_TRUE(rc == 0 || rc == ZSK_USR_HAVE) << rc;
    if (rng() % 4 == 0) {
      rx.ops.rx_batch(&rx.ops);  // the send thread's sweep
      drain();
    }
  }
  EXPECT_TRUE(rx.readable());  // the whole stream is there
  if (!ended) drain();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, sent);
  // End of stream is reported again, and the descriptor stays readable.
  EXPECT_TRUE(rx.readable());
  EXPECT_EQ(rx.read(&got, read_size), 0);
  EXPECT_TRUE(rx.readable());
  EXPECT_EQ(rx.s->rx_held, 0u);
}

TEST(Stream, PairCarriesEveryWriteSizeToTheEnd) {
  const uint32_t B = 100;
  const std::vector<size_t> lengths = {0, 1, B - 1, B, B + 1, 3 * B + 7};
  size_t total = 0;
  for (size_t l : lengths) total += l;
  for (bool empty_final : {false, true}) {
    for (int read_size : {1, static_cast<int>(B), static_cast<int>(total), 1 << 20}) {
      for (uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(testing::Message() << "empty final " << empty_final << ", reads of "
                                        << read_size << ", seed " << seed);
        carry(lengths, B, empty_final, read_size, seed);
      }
    }
  }
}

// Enough blocks, shuffled, that the ring of held blocks must grow while it
// holds blocks; a last write of 0 bytes makes the final block empty.
TEST(Stream, PairCarriesManyBlocks) {
  std::mt19937_64 rng(5);
  std::vector<size_t> lengths;
  for (int i = 0; i < 1500; ++i) lengths.push_back(rng() % 200);
  lengths.push_back(0);
  carry(lengths, 64, false, 777, 9);
  carry(lengths, 64, true, 1 << 16, 10);
}

// The threads of a real connection: a writer and a reader that wait on their
// descriptors, and a transport thread that moves blocks from one stream to
// the other and acknowledges them. A wake-up that never comes fails the wait.
TEST(Stream, ThreadsWaitOnTheDescriptors) {
  const uint32_t B = 256;
  End tx(B), rx(B);
  std::mt19937_64 rng(21);
  const Bytes data = random_bytes(rng, 1 << 20);
  auto wait = [](End &e, short ev) {
    pollfd p{e.fd.user, ev, 0};
    return poll(&p, 1, 5000) == 1;
  };
  std::thread writer([&] {
    std::mt19937_64 r(22);
    for (size_t off = 0; off < data.size();) {
      const size_t n = std::min<size_t>(data.size() - off, r() % 4000);
      const long rc = stream_write(tx.s.get(), data.data() + off, static_cast<int>(n));
      if (rc == -EAGAIN) {
        ASSERT_TRUE(wait(tx, POLLOUT)) << "writer never woken at " << off;
        continue;
      }
      ASSERT_EQ(rc, static_cast<long>(n));
      off += n;
    }
    tx.ops.shutdown(&tx.ops, 1);
  });
  std::thread transport([&] {
    auto moved = std::chrono::steady_clock::now();
    for (uint64_t b = 0;;) {
      cmn_dg_t *dg;
      const int rc = tx.take(b, &dg);
      if (rc == ZSK_USR_AGAIN) {
        ASSERT_LT(std::chrono::steady_clock::now() - moved, zelt_testing::kWaitLimit)
            << "the writer gave no block " << b;
        std::this_thread::yield();
        continue;
      }
      moved = std::chrono::steady_clock::now();
      ASSERT_TRUE(rc == 0 || rc == OX_EEND) << rc;
      zsk_rx_report_t rep{};
      ASSERT_EQ(rx.deliver(copy_of(&rx.sock, dg), &rep), 0);
      cmn_dg_free(dg);
      const uint64_t ack[2] = {rep.delivered_head, rep.delivered_head};
      tx.ops.tx_update(&tx.ops, ack);
      if (++b % 64 == 0) rx.ops.rx_batch(&rx.ops);  // the send thread's sweep
      if (rc == OX_EEND) break;
    }
  });
  Bytes got;
  for (;;) {
    const long rc = rx.read(&got, 3000);
    if (rc == 0) break;
    if (rc == -EAGAIN) {
      ASSERT_TRUE(wait(rx, POLLIN)) << "reader never woken at " << got.size();
      continue;
    }
    ASSERT_GT(rc, 0);
  }
  writer.join();
  transport.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(tx.s->tx_buf_count, 0u);
}

TEST(Stream, WritesBeforeTheBlockSizeAndAfterTheEnd) {
  End e(0);
  const Bytes b(10, 1);
  EXPECT_EQ(e.write(b), -11);  // no block size yet
  EXPECT_EQ(e.s->write_next, 0u);
  const uint32_t block = 4;
  e.ops.setopt(&e.ops, ZSK_USR_OPT_OUT_BLOCK, &block, &e.sock);
  EXPECT_EQ(e.write(b), 10);
  EXPECT_EQ(e.write(Bytes{}), 0);  // one empty block
  EXPECT_EQ(e.s->write_next, 4u);  // 10 bytes in blocks of 4 take 3
  EXPECT_EQ(stream_write(e.s.get(), b.data(), -1), -22);
  e.ops.shutdown(&e.ops, 1);
  EXPECT_EQ(e.write(b), -104);
  e.ops.timeout(&e.ops);
  EXPECT_EQ(e.write(b), -110);
}

// A write that finds no memory, for the buffer index or for the buffer
// itself, is refused whole and changes nothing.
TEST(Stream, WriteWithoutMemory) {
  ztest::LogLines log(5);
  End e(10);
  const Bytes b(25, 4);
  for (int after : {0, 1}) {
    {
      ztest::FailAllocs fail(after);
      EXPECT_EQ(e.write(b), -12) << after;
    }
    EXPECT_EQ(e.s->write_next, 0u);
    EXPECT_EQ(e.s->tx_buf_count, 0u);
  }
  EXPECT_EQ(log.Count("7:stream_write no memory", 5), 2);
  EXPECT_EQ(e.write(b), 25);
  EXPECT_EQ(e.s->write_next, 3u);
}

// Writes are refused beyond 1,200 blocks ahead of the transmitter and beyond
// the send window ahead of the acknowledgements; the descriptor shows
// unwritable from 1,000 and writable again when the transmitter or the
// acknowledgements catch up.
TEST(Stream, MarginsAndWindow) {
  End e(1000);
  const Bytes one(1, 7);
  EXPECT_TRUE(e.writable());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(e.write(one), 1);
  EXPECT_TRUE(e.writable());
  ASSERT_EQ(e.write(one), 1);  // write_next 1,001
  EXPECT_FALSE(e.writable());
  while (e.s->write_next < 1200) ASSERT_EQ(e.write(one), 1);
  EXPECT_EQ(e.write(one), 1);  // write_next 1,200 is still accepted
  EXPECT_EQ(e.write(one), -11);
  EXPECT_EQ(e.s->write_next, 1201u);
  cmn_dg_t *dg;
  for (uint64_t b = 0; b <= 200; ++b) {
    ASSERT_EQ(e.take(b, &dg), 0);
    cmn_dg_free(dg);
  }
  EXPECT_FALSE(e.writable());  // 1,201 > 200 + 1,000
  ASSERT_EQ(e.take(201, &dg), 0);
  cmn_dg_free(dg);
  EXPECT_TRUE(e.writable());

  // A block size of 50,000,000 bytes makes a window of 10 blocks.
  End w(50000000);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(w.write(one), 1);
  EXPECT_EQ(w.write(one), 1);  // write_next 11: beyond the window now
  EXPECT_FALSE(w.writable());
  EXPECT_EQ(w.write(one), -11);
  const uint64_t ack[2] = {5, 5};
  w.ops.tx_update(&w.ops, ack);
  EXPECT_TRUE(w.writable());
  EXPECT_EQ(w.s->tx_buf_count, 6u);  // blocks 0-4 freed
  EXPECT_EQ(w.write(one), 1);
}

TEST(Stream, TransmitReads) {
  End e(4);
  const Bytes a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, c = {11, 12};
  ASSERT_EQ(e.write(a), 10);  // blocks 0-2
  ASSERT_EQ(e.write(c), 2);   // block 3
  struct Row {
    const char *what;
    uint64_t b;
    int rc;
    Bytes payload;
  };
  const Row rows[] = {
      {"first block", 0, 0, {1, 2, 3, 4}},
      {"the last block of a write carries the rest", 2, 0, {9, 10}},
      {"the next write", 3, 0, {11, 12}},
      {"retransmission", 1, 0, {5, 6, 7, 8}},
      {"not written yet", 4, ZSK_USR_AGAIN, {}},
      {"beyond anything written", 9, ZSK_USR_AGAIN, {}},
  };
  for (const Row &r : rows) {
    cmn_dg_t *dg;
    EXPECT_EQ(e.take(r.b, &dg), r.rc) << r.what;
    if (dg != nullptr) {
      EXPECT_EQ(Bytes(dg->payload, dg->data_end), r.payload) << r.what;
      cmn_dg_free(dg);
    }
  }
  cmn_dg_t *dg;
  EXPECT_EQ(e.take(1, &dg, 3), OX_EBUFFER);  // the block does not fit
  e.ops.shutdown(&e.ops, 1);
  EXPECT_EQ(e.take(3, &dg), OX_EEND);  // the last block written is the last
  cmn_dg_free(dg);
  EXPECT_EQ(e.take(4, &dg), OX_EEND);  // and so is the empty block behind it
  EXPECT_EQ(cmn_dg_len(dg), PKT_DATA_HDR_LEN);
  cmn_dg_free(dg);
  const uint64_t ack[2] = {3, 3};
  e.ops.tx_update(&e.ops, ack);
  EXPECT_EQ(e.take(2, &dg), OX_ENOXFER);
  EXPECT_EQ(e.s->tx_buf_count, 1u);
  // An acknowledgement beyond what was written frees everything and no more.
  const uint64_t far[2] = {1000, 1000};
  e.ops.tx_update(&e.ops, far);
  EXPECT_EQ(e.s->tx_acked.load(), 5u);
  EXPECT_EQ(e.s->tx_buf_count, 0u);
}

// A run of new blocks is lent as tx_read lends each, across the writes that
// hold them, and stops before a block tx_read would not lend: not written
// yet, read before, acknowledged; the last block of the stream ends it. Each
// lent block holds its write until its taker lets go.
TEST(Stream, RunsLendNewBlocksAsSingleReadsWould) {
  const uint64_t before = zsk_mem_used();
  {
    End e(4);
    ASSERT_EQ(e.write(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 10);  // blocks 0-2
    ASSERT_EQ(e.write(Bytes{11, 12}), 2);                          // block 3
    zsk_usr_block_t run[8];
    ASSERT_EQ(stream_tx_read_run(&e.ops, 0, 8, run), 4u);
    const Bytes want[] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10}, {11, 12}};
    for (unsigned k = 0; k < 4; ++k) {
      EXPECT_EQ(Bytes(run[k].src, run[k].src + run[k].len), want[k]) << k;
      EXPECT_EQ(run[k].rc, 0) << k;
    }
    EXPECT_EQ(e.s->tx_taken, 3u);
    // Acknowledged meanwhile: the stream lets the writes go, the run's
    // holds keep their bytes.
    const uint64_t ack[2] = {4, 4};
    e.ops.tx_update(&e.ops, ack);
    EXPECT_EQ(e.s->tx_buf_count, 0u);
    EXPECT_EQ(Bytes(run[3].src, run[3].src + run[3].len), want[3]);
    for (unsigned k = 0; k < 4; ++k) cmn_dg_lend_drop(run[k].lend);

    struct Row {
      const char *what;
      uint64_t first;
      unsigned lent;
    };
    ASSERT_EQ(e.write(Bytes{13, 14, 15, 16, 17}), 5);  // blocks 4-5
    const Row rows[] = {
        {"acknowledged", 3, 0},
        {"the new blocks", 4, 2},
        {"read before", 4, 0},
        {"not written yet", 6, 0},
    };
    for (const Row &r : rows) {
      const unsigned n = stream_tx_read_run(&e.ops, r.first, 8, run);
      EXPECT_EQ(n, r.lent) << r.what;
      for (unsigned k = 0; k < n; ++k) cmn_dg_lend_drop(run[k].lend);
    }
    ASSERT_EQ(e.write(Bytes{18, 19, 20, 21, 22}), 5);  // blocks 6-7
    e.ops.shutdown(&e.ops, 1);
    ASSERT_EQ(stream_tx_read_run(&e.ops, 6, 8, run), 2u);
    EXPECT_EQ(run[0].rc, 0);
    EXPECT_EQ(run[1].rc, OX_EEND);  // the last block written ends the stream
    EXPECT_EQ(Bytes(run[1].src, run[1].src + run[1].len), Bytes{22});
    for (unsigned k = 0; k < 2; ++k) cmn_dg_lend_drop(run[k].lend);
  }
  EXPECT_EQ(zsk_mem_used(), before);
}

// A data packet borrows its block from the write that holds it instead of
// copying it: the packet's buffer holds only its header until it is sent.
// The write outlives an acknowledgement that frees it while a packet still
// borrows a block of it (a repeat of the last block, say): the stream no
// longer counts it, the process's budget does until the packet lets go.
TEST(Stream, PacketsBorrowTheirBlocksUntilTheyLetGo) {
  const uint32_t B = 1000;
  const uint64_t before = zsk_mem_used();
  {
    End e(B);
    Bytes data(3 * B);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(e.write(data), static_cast<long>(data.size()));
    const uint64_t charged = zsk_mem_used() - before;
    EXPECT_GT(charged, data.size());
    cmn_dg_t *dg[3];
    for (uint64_t b = 0; b < 3; ++b) {
      dg[b] = cmn_dg_alloc(&e.sock, PROTOCOL_DATA, PKT_DATA_HDR_LEN + B);
      ASSERT_EQ(e.ops.tx_read(&e.ops, dg[b], b), 0);
      EXPECT_EQ(cmn_dg_len(dg[b]), PKT_DATA_HDR_LEN);
      EXPECT_EQ(cmn_dg_payload_len(dg[b]), B);
      EXPECT_EQ(Bytes(dg[b]->payload_src, dg[b]->payload_src + B),
                Bytes(data.begin() + b * B, data.begin() + (b + 1) * B));
    }
    cmn_dg_free(dg[0]);
    const uint64_t ack[2] = {3, 3};
    e.ops.tx_update(&e.ops, ack);
    EXPECT_EQ(e.s->tx_buf_count, 0u);
    EXPECT_EQ(e.s->tx_held_bytes, 0u);
    EXPECT_EQ(zsk_mem_used() - before, charged);
    // The bytes are still there for the packets that borrow them, and join
    // a packet that is to be protected.
    ASSERT_EQ(cmn_dg_join_payload(dg[2]), 0);
    EXPECT_EQ(dg[2]->payload_src, nullptr);
    EXPECT_EQ(Bytes(dg[2]->payload, dg[2]->data_end), Bytes(data.begin() + 2 * B, data.end()));
    EXPECT_EQ(zsk_mem_used() - before, charged);
    EXPECT_EQ(Bytes(dg[1]->payload_src, dg[1]->payload_src + B),
              Bytes(data.begin() + B, data.begin() + 2 * B));
    cmn_dg_free(dg[1]);
    EXPECT_EQ(zsk_mem_used(), before);
    cmn_dg_free(dg[2]);
  }
  EXPECT_EQ(zsk_mem_used(), before);
}

// Retransmissions are looked up among many buffers of odd sizes, interleaved
// with new blocks, acknowledgements and more writes.
TEST(Stream, RetransmissionLookups) {
  std::mt19937_64 rng(3);
  const uint32_t B = 16;
  End e(B);
  std::vector<Bytes> blocks;  // the expected payload of every block
  uint64_t next = 0, acked = 0;
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 20; ++i) {
      const Bytes w = random_bytes(rng, rng() % (4 * B));
      if (e.write(w) < 0) break;
      if (w.empty()) blocks.push_back({});
      for (size_t off = 0; off < w.size(); off += B)
        blocks.emplace_back(w.begin() + off, w.begin() + std::min<size_t>(off + B, w.size()));
    }
    for (int i = 0; i < 30 && next < blocks.size(); ++i, ++next) {
      cmn_dg_t *dg;
      ASSERT_EQ(e.take(next, &dg), 0);
      ASSERT_EQ(Bytes(dg->payload, dg->data_end), blocks[next]) << next;
      cmn_dg_free(dg);
    }
    for (int i = 0; i < 20 && next > 0; ++i) {
      const uint64_t b = rng() % next;
      cmn_dg_t *dg;
      const int rc = e.take(b, &dg);
      if (b < acked) {
        ASSERT_EQ(rc, OX_ENOXFER) << b;
        continue;
      }
      ASSERT_EQ(rc, 0) << b;
      ASSERT_EQ(Bytes(dg->payload, dg->data_end), blocks[b]) << b;
      cmn_dg_free(dg);
    }
    acked = std::max(acked, next - std::min<uint64_t>(next, rng() % 40));
    const uint64_t ack[2] = {acked, acked};
    e.ops.tx_update(&e.ops, ack);
  }
  EXPECT_GT(next, 2000u);
}

// Takes blocks [0, n) of a write of n blocks of B bytes at tx as packets.
std::vector<cmn_dg_t *> Blocks(End *tx, uint64_t n) {
  EXPECT_EQ(tx->write(Bytes(n * tx->s->out_block_size, 3)),
            static_cast<long>(n * tx->s->out_block_size));
  std::vector<cmn_dg_t *> pkts;
  for (uint64_t b = 0; b < n; ++b) {
    cmn_dg_t *dg = nullptr;
    EXPECT_EQ(tx->take(b, &dg), 0);
    pkts.push_back(dg);
  }
  return pkts;
}

// The reader is told of what waits once the stream holds half of what it
// may hold, not only every 1,000 blocks: a window held to its floor never
// lets in that many, and its reader would wait for the receive thread's
// sweep after every window's worth.
TEST(Stream, AReaderIsToldOnceHalfOfWhatItMayHoldIsHeld) {
  const uint32_t B = 4000;
  End src(B), e(B);
  e.s->rx_window.store(ZSK_WIN_FLOOR);
  const std::vector<cmn_dg_t *> pkts = Blocks(&src, 100);
  uint64_t held = 0;
  for (cmn_dg_t *dg : pkts) {
    held = e.s->rx_held_bytes.load();
    ASSERT_EQ(e.deliver(copy_of(&e.sock, dg)), 0);
    if (e.readable()) break;
  }
  // Told by the block that brought what is held to half the floor.
  EXPECT_LT(held, ZSK_WIN_FLOOR / ZSK_WIN_TELL);
  EXPECT_GE(e.s->rx_held_bytes.load(), ZSK_WIN_FLOOR / ZSK_WIN_TELL);
  for (cmn_dg_t *dg : pkts) cmn_dg_free(dg);
}

// The receive window counts the bytes the held datagrams take up (here from
// a pool, as a manager's are: a descriptor and a 2 KiB buffer each). A block
// beyond everything held comes in when it, what is held and room for every
// block still missing before it fit; a block that fills a gap always comes
// in; what the reader reads makes room again. A window set below the floor
// is its own floor: over the budget it takes no more than it did.
TEST(Stream, ReceiveWindowCountsBytesHeld) {
  const uint32_t B = 100;
  End tx(B), rx(B);
  dg_pool_t pool;
  ASSERT_EQ(dg_pool_init(&pool, 16), 0);
  rx.sock.pool = &pool;
  const std::vector<cmn_dg_t *> pkts = Blocks(&tx, 13);
  const uint64_t each = sizeof(cmn_dg_t) + DG_POOL_CLASS_CAP[0];
  stream_set_rx_window(rx.s.get(), 4 * each + each / 2);  // four of them
  uint64_t most = 0;
  const auto deliver = [&](uint64_t b) {
    const int rc = rx.deliver(copy_of(&rx.sock, pkts[b]));
    most = std::max(most, rx.s->rx_held_bytes.load());
    return rc;
  };
  Bytes got;
  const struct {
    uint64_t block;  // delivered, or read (kRead) as far as it goes
    int rc;
  } steps[] = {
      {3, 0},               // three missing before it: four blocks' worth
      {4, ZSK_USR_WINDOW},  // five
      {1, 0},               // gaps are filled whatever the window says
      {0, 0},
      {2, 0},               // 0 to 3 in order now
      {4, ZSK_USR_WINDOW},  // five again, until the reader reads
      {kRead, 2},
      {4, 0},
      {6, ZSK_USR_WINDOW},
      {5, 0},
      {kRead, 4},
      {7, 0},
      {6, 0},
      {kRead, 2},
  };
  for (const auto &st : steps) {
    SCOPED_TRACE(testing::Message() << "block " << st.block);
    if (st.block == kRead) {
      EXPECT_EQ(rx.read(&got, st.rc * static_cast<int>(B)), st.rc * static_cast<long>(B));
    } else {
      // The receiver asks again only for what would be taken.
      EXPECT_EQ(rx.ops.rx_refuses(&rx.ops, st.block) != 0, st.rc == ZSK_USR_WINDOW);
      EXPECT_EQ(deliver(st.block), st.rc);
    }
  }
  EXPECT_EQ(got, Bytes(8 * B, 3));
  EXPECT_LE(most, 4 * each);
  EXPECT_EQ(rx.s->rx_held_bytes.load(), 0u);
  {
    const Budget over(1);
    ASSERT_EQ(zsk_mem_pressure(), mem_pressure_t::kOver);
    for (uint64_t b = 8; b < 12; ++b) EXPECT_EQ(deliver(b), 0);
    EXPECT_NE(rx.ops.rx_refuses(&rx.ops, 12), 0);
    EXPECT_EQ(deliver(12), ZSK_USR_WINDOW);
    EXPECT_LE(most, 4 * each);
  }
  EXPECT_EQ(rx.read(&got, 4 * static_cast<int>(B)), 4 * static_cast<long>(B));
  for (cmn_dg_t *dg : pkts) cmn_dg_free(dg);
  dg_pool_fini(&pool);

  // A stream starts with a small window, and the received-block map bounds
  // what any window lets in (and any budget: the room kept for the blocks
  // missing before a block counts against the budget, so this one is as
  // large as that room).
  End big(B);
  EXPECT_EQ(big.s->rx_window.load(), ZSK_WIN_START);
  stream_set_rx_window(big.s.get(), UINT64_MAX);
  {
    // Near the budget a block whose room for the blocks missing before it
    // does not fit is refused, one whose room fits comes in.
    const Budget tight(zsk_mem_used() + 2 * ZSK_WIN_FLOOR);
    EXPECT_NE(big.ops.rx_refuses(&big.ops, 2000), 0);
    EXPECT_EQ(big.ops.rx_claim(&big.ops, nullptr, 2000), ZSK_USR_WINDOW);
    EXPECT_EQ(big.ops.rx_refuses(&big.ops, 50), 0);
    EXPECT_EQ(big.ops.rx_claim(&big.ops, nullptr, 50), 0);
  }
  const Budget roomy(uint64_t{1} << 40);
  EXPECT_EQ(big.ops.rx_claim(&big.ops, nullptr, STREAM_RX_BITS - 1), 0);
  EXPECT_NE(big.ops.rx_refuses(&big.ops, STREAM_RX_BITS), 0);
  EXPECT_EQ(big.ops.rx_claim(&big.ops, nullptr, STREAM_RX_BITS), ZSK_USR_WINDOW);
}

// Under pressure on the budget the streams that do not keep up give way
// first. From half of it a writer whose peer left what it holds
// unacknowledged for a second is held to its floor while one whose peer
// keeps up goes on through the budget's reserve; past that every writer
// keeps only its floor, refused and shown unwritable until acknowledgements
// give bytes back. Under pressure a receiver whose reader left more than its
// floor unread for a second takes nothing new; one whose reader keeps up, or
// whose blocks wait for a gap rather than for its reader, does. Over the
// budget a receiver takes new blocks only below its floor, and blocks that
// fill its gaps always. Every byte held is given back.
TEST(Stream, BudgetHoldsThoseBehindFirst) {
  const uint32_t B = 4000;
  const uint64_t before = zsk_mem_used();
  {
    End src(B), tx(B), rx(B), idle(B);
    // rx holds 70 blocks in order that its reader has not read, and one
    // beyond a gap (block 70 missing).
    constexpr uint64_t kHeld = 70;
    const std::vector<cmn_dg_t *> pkts = Blocks(&src, kHeld + 6);
    rx.s->rx_window.store(ZSK_WIN_CEILING);
    for (uint64_t b = 0; b < kHeld; ++b) ASSERT_EQ(rx.deliver(copy_of(&rx.sock, pkts[b])), 0);
    ASSERT_EQ(rx.deliver(copy_of(&rx.sock, pkts[kHeld + 1])), 0);
    ASSERT_GT(rx.s->rx_held_bytes.load(), ZSK_WIN_FLOOR);
    const uint64_t base = zsk_mem_used();
    Budget budget(2 * (base + 2 * ZSK_WIN_FLOOR));
    const Bytes chunk(64 << 10, 1);
    auto write_all = [&] {
      long rc;
      while ((rc = tx.write(chunk)) > 0) {
      }
      return rc;
    };
    auto held_near = [&](uint64_t used) {
      EXPECT_GE(tx.s->tx_held_bytes, used - base - 4 * B);
      EXPECT_LT(tx.s->tx_held_bytes, used - base + chunk.size() + 100);
    };
    // A peer that has left what was sent unacknowledged for a second.
    tx.s->tx_win.stale = true;
    EXPECT_EQ(write_all(), -EAGAIN);
    EXPECT_FALSE(tx.writable());
    EXPECT_EQ(zsk_mem_pressure(), mem_pressure_t::kPressure);
    held_near(zsk_mem_budget() / 2);
    // A peer that keeps up: on to the budget and its reserve.
    tx.s->tx_win.stale = false;
    EXPECT_EQ(write_all(), -EAGAIN);
    EXPECT_EQ(zsk_mem_pressure(), mem_pressure_t::kOver);
    held_near(zsk_mem_budget() + zsk_mem_budget() / ZSK_MEM_RESERVE_SHARE);
    // Over the budget a receiver below its floor still takes new blocks;
    // one beyond it takes only those that fill its gaps, however fast its
    // reader.
    idle.s->rx_window.store(ZSK_WIN_CEILING);
    EXPECT_EQ(idle.deliver(copy_of(&idle.sock, pkts[0])), 0);
    EXPECT_EQ(rx.deliver(copy_of(&rx.sock, pkts[kHeld + 2])), ZSK_USR_WINDOW);
    EXPECT_EQ(rx.deliver(copy_of(&rx.sock, pkts[kHeld])), 0);
    // Under pressure only a receiver whose reader keeps up takes more.
    zsk_mem_budget_set(zsk_mem_used() / 4 * 5);
    EXPECT_EQ(zsk_mem_pressure(), mem_pressure_t::kPressure);
    rx.s->rx_win.stale = true;
    EXPECT_EQ(rx.deliver(copy_of(&rx.sock, pkts[kHeld + 2])), ZSK_USR_WINDOW);
    rx.s->rx_win.stale = false;
    EXPECT_EQ(rx.deliver(copy_of(&rx.sock, pkts[kHeld + 2])), 0);
    // Blocks that wait for a gap wait for the path, not for the reader: a
    // receiver whose reader has read all before the gap keeps up, whatever
    // it holds beyond it.
    zsk_mem_budget_set(zsk_mem_used() * 4);
    for (uint64_t b = 2; b < kHeld + 4; ++b)
      EXPECT_EQ(idle.deliver(copy_of(&idle.sock, pkts[b])), 0) << b;
    Bytes got;
    EXPECT_EQ(idle.read(&got, static_cast<int>(B)), static_cast<long>(B));
    EXPECT_GT(idle.s->rx_held_bytes.load(), ZSK_WIN_FLOOR);
    zsk_mem_budget_set(zsk_mem_used() / 4 * 5);
    EXPECT_EQ(zsk_mem_pressure(), mem_pressure_t::kPressure);
    EXPECT_EQ(idle.deliver(copy_of(&idle.sock, pkts[kHeld + 4])), 0);
    // Acknowledgements of everything written give the bytes back.
    const uint64_t all[2] = {tx.s->write_next, tx.s->write_next};
    tx.ops.tx_update(&tx.ops, all);
    EXPECT_TRUE(tx.writable());
    EXPECT_EQ(tx.s->tx_held_bytes, 0u);
    EXPECT_GT(tx.write(chunk), 0);
    for (cmn_dg_t *dg : pkts) cmn_dg_free(dg);
  }
  EXPECT_EQ(zsk_mem_used(), before);
}

// The room a block beyond a gap keeps for the blocks missing before it is
// charged to the budget when the block comes, and given back as they fill:
// two receivers are not both promised the same room, and every byte of it
// comes back.
TEST(Stream, RoomKeptForGapsCountsAgainstTheBudget) {
  const uint32_t B = 4000;
  constexpr uint64_t kGap = 150;
  const uint64_t before = zsk_mem_used();
  {
    End src(B), a(B), b(B);
    const std::vector<cmn_dg_t *> pkts = Blocks(&src, kGap + 1);
    const uint64_t each = cmn_dg_block_footprint(B);
    for (End *e : {&a, &b}) {
      e->s->rx_window.store(ZSK_WIN_CEILING);
      ASSERT_EQ(e->deliver(copy_of(&e->sock, pkts[0])), 0);
    }
    // The budget leaves room for one such gap, with ten blocks to spare.
    Budget budget(zsk_mem_used() + (kGap + 10) * each);
    ASSERT_EQ(a.deliver(copy_of(&a.sock, pkts[kGap])), 0);
    EXPECT_EQ(a.s->rx_gap_room, (kGap - 1) * each);
    EXPECT_EQ(b.deliver(copy_of(&b.sock, pkts[kGap])), ZSK_USR_WINDOW);
    // The gaps fill whatever the budget holds, and give their room back.
    for (uint64_t k = 1; k < kGap; ++k) ASSERT_EQ(a.deliver(copy_of(&a.sock, pkts[k])), 0) << k;
    EXPECT_EQ(a.s->rx_gap_room, 0u);
    EXPECT_EQ(zsk_mem_used() - before,
              src.s->tx_held_bytes + a.s->rx_held_bytes.load() + b.s->rx_held_bytes.load());
    // A gap left open when the stream ends gives its room back too.
    EXPECT_EQ(b.deliver(copy_of(&b.sock, pkts[kGap / 2])), 0);
    EXPECT_GT(b.s->rx_gap_room, 0u);
    for (cmn_dg_t *dg : pkts) cmn_dg_free(dg);
  }
  EXPECT_EQ(zsk_mem_used(), before);
}

// A sender whose peer reports blocks beyond a gap (its acknowledged end
// ahead of its acknowledged head) holds them until the gap is filled: its
// window makes room at once for twice that, so that the writer goes on
// while the retransmissions take their time; under pressure on the budget
// only while its peer keeps up with what it holds, else it is held to its
// floor and the writer waits.
TEST(Stream, SendWindowMakesRoomForWhatThePeerHoldsBeyondAGap) {
  const uint32_t B = 4000;
  auto tx_window = [](End &e) {
    zsk_usr_mem_t m{};
    e.ops.mem(&e.ops, &m);
    return m.tx_window;
  };
  struct Row {
    const char *name;
    bool pressed;
    // behind: the peer acknowledged nothing for a second.
    bool behind;
    bool grows;
  };
  for (const Row &r :
       {Row{"no pressure", false, false, true}, Row{"pressure, keeps up", true, false, true},
        Row{"pressure, behind", true, true, false}}) {
    SCOPED_TRACE(r.name);
    End e(B);
    // The writer fills the window, and the sender sends every block.
    const Bytes chunk(64 << 10, 1);
    uint64_t sent = 0;
    while (e.write(chunk) > 0) {
      for (cmn_dg_t *dg; sent < e.s->write_next; ++sent) {
        ASSERT_EQ(e.take(sent, &dg), 0);
        cmn_dg_free(dg);
      }
    }
    EXPECT_FALSE(e.writable());
    const uint64_t bound = tx_window(e);
    EXPECT_GE(e.s->tx_held_bytes, bound);
    std::optional<Budget> budget;
    if (r.pressed) budget.emplace(zsk_mem_used() + e.s->tx_held_bytes / 2);
    uint64_t now = 1'000'000;
    e.ops.tune(&e.ops, ZSK_USR_DIR_TX, now, 10, 0);
    if (r.behind) {
      now += ZSK_WIN_BEHIND_US;
    } else {
      // The peer has taken what waited in time before.
      e.s->tx_win.stale = false;
      now += 1;
    }
    // Block 0 is missing at the peer; everything after it arrived.
    const uint64_t range[2] = {0, e.s->write_next};
    e.ops.tx_update(&e.ops, range);
    e.ops.tune(&e.ops, ZSK_USR_DIR_TX, now, 10, 0);
    if (r.grows) {
      EXPECT_GT(tx_window(e), bound);
      EXPECT_TRUE(e.writable());
    } else {
      EXPECT_EQ(tx_window(e), ZSK_WIN_FLOOR);
      EXPECT_FALSE(e.writable());
    }
  }
}

// A block far beyond a gap needs room for the blocks missing before it: the
// window's next step makes that room at once, unless this side's receive
// thread drops datagrams lately, which the gaps then come from: room for
// what arrives beyond them would only let in more than it takes.
TEST(Stream, ReceiveWindowMakesRoomForGapsUnlessThisSideIsCrowded) {
  const uint32_t B = 4000;
  const uint64_t far = ZSK_WIN_START / cmn_dg_block_footprint(B) + 10;
  for (const unsigned flags : {0u, ZSK_TUNE_CROWDED}) {
    SCOPED_TRACE(flags != 0 ? "crowded" : "not crowded");
    End e(B);
    EXPECT_EQ(e.ops.rx_claim(&e.ops, nullptr, far), ZSK_USR_WINDOW);
    e.ops.tune(&e.ops, ZSK_USR_DIR_RX, 1'000'000, 10, flags);
    if (flags != 0) {
      EXPECT_EQ(e.s->rx_window.load(), ZSK_WIN_START);
      EXPECT_EQ(e.ops.rx_claim(&e.ops, nullptr, far), ZSK_USR_WINDOW);
    } else {
      EXPECT_GT(e.s->rx_window.load(), ZSK_WIN_START);
      EXPECT_EQ(e.ops.rx_claim(&e.ops, nullptr, far), 0);
    }
  }
}

TEST(Stream, ReceiveReportAndDuplicates) {
  const uint32_t B = 8;
  End tx(B), rx(B);
  const Bytes data(4200 * B, 1);
  ASSERT_EQ(tx.write(data), static_cast<long>(data.size()));
  uint32_t raised = 0;
  for (uint64_t b = 0; b < 4200; ++b) {
    cmn_dg_t *dg;
    ASSERT_EQ(tx.take(b, &dg), 0);
    if (b == 7) {
      EXPECT_EQ(rx.deliver(copy_of(&rx.sock, dg)), 0);
    }
    zsk_rx_report_t rep{};
    const int rc = rx.deliver(dg, &rep);
    if (b == 7) {
      EXPECT_EQ(rc, ZSK_USR_HAVE);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(rep.delivered_head, b + 1);
    EXPECT_EQ(rep.bytes_received, (b + 1) * B);
    if (rep.progress != 0) {
      EXPECT_EQ(b + 1, 4097u);  // raised when the head moved more than 4,096
      ++raised;
    }
  }
  EXPECT_EQ(raised, 1u);
  EXPECT_EQ(rx.ops.rx_have(&rx.ops, 4199), 1);
  EXPECT_EQ(rx.ops.rx_have(&rx.ops, 4200), 0);
  // A block offered without a claim is not stored twice.
  cmn_dg_t *dg;
  ASSERT_EQ(tx.take(5, &dg), 0);
  zsk_rx_report_t rep{};
  dg->payload = dg->start + PKT_DATA_HDR_LEN;
  rx.ops.rx_write(&rx.ops, dg, 5, &rep);
  EXPECT_EQ(rx.s->rx_held, 4200u);
}

// How the reader learns how the stream ended.
TEST(Stream, Endings) {
  const uint32_t B = 10;
  struct Row {
    const char *what;
    bool final_sent;   // the final block was delivered
    bool gap;          // a block before it is missing
    int stop_how;      // -1: no stop
    int shutdown_how;  // -1: no user shutdown
    long first_read;   // with every block before the gap read
    bool readable;
  };
  const Row rows[] = {
      {"complete and stopped: end of stream", true, false, 2, -1, 0, true},
      {"end unknown when stopped: reset", false, false, 0, -1, -104, true},
      {"end known, a block missing: reset", true, true, 2, -1, -104, true},
      {"stopped for writing only: the reader waits", false, false, 1, -1, -11, false},
      {"the reader shut down reading: end of stream", false, false, 0, 0, 0, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    End tx(B), rx(B);
    ASSERT_EQ(tx.write(Bytes(3 * B, 9)), 3 * B);
    tx.ops.shutdown(&tx.ops, 1);
    for (uint64_t b = 0; b < 3; ++b) {
      cmn_dg_t *dg;
      tx.take(b, &dg);
      if ((b != 2 || r.final_sent) && (b != 1 || !r.gap)) {
        ASSERT_EQ(rx.deliver(copy_of(&rx.sock, dg)), 0);
      }
      cmn_dg_free(dg);
    }
    Bytes got;
    ASSERT_EQ(rx.read(&got, B), static_cast<long>(B));  // block 0
    if (!r.gap) {
      const int rest = r.final_sent ? 2 * B : B;
      ASSERT_EQ(rx.read(&got, rest), rest);
    }
    if (r.shutdown_how >= 0) rx.ops.shutdown(&rx.ops, r.shutdown_how);
    if (r.stop_how >= 0) rx.ops.stop(&rx.ops, r.stop_how);
    EXPECT_EQ(rx.read(&got, B), r.first_read);
    EXPECT_EQ(rx.readable(), r.readable);
    if (r.first_read != -11) {
      EXPECT_EQ(rx.read(&got, B), r.first_read);  // and it stays so
    }
  }
}

TEST(Stream, TimeoutFailsBothDirections) {
  End e(100);
  Bytes got;
  EXPECT_EQ(e.read(&got, 10), -11);
  EXPECT_FALSE(e.readable());
  e.ops.timeout(&e.ops);
  EXPECT_EQ(e.read(&got, 10), -110);
  EXPECT_EQ(e.write(Bytes(3, 1)), -110);
  EXPECT_TRUE(e.readable());
  EXPECT_TRUE(e.writable());
}

TEST(Stream, StopForWritingWakesTheWriter) {
  End e(100);
  for (int i = 0; i < 1001; ++i) ASSERT_EQ(e.write(Bytes(1, 1)), 1);
  EXPECT_FALSE(e.writable());
  e.ops.stop(&e.ops, 1);
  EXPECT_TRUE(e.writable());
  EXPECT_EQ(e.write(Bytes(1, 1)), -104);
}

// What was never consumed is reported at fini: a warning, unless the user
// threw it away itself (then at debug). A close throws away what is unread,
// an abortive close what is unsent too.
TEST(Stream, FiniReportsWhatWasNeverConsumed) {
  struct Row {
    const char *name;
    uint64_t flags;
    int tx_level, rx_level;
  };
  for (const Row &r : {Row{"no close", 0, 2, 2}, Row{"close", ZSK_USR_CLOSED, 2, 4},
                       Row{"abortive close", ZSK_USR_CLOSED | ZSK_USR_ABORTED, 4, 4}}) {
    SCOPED_TRACE(r.name);
    ztest::LogLines log(4);
    {
      End tx(10), rx(10);
      ASSERT_EQ(tx.write(Bytes(25, 1)), 25);
      ASSERT_EQ(tx.write(Bytes(5, 1)), 5);
      for (uint64_t b : {1, 3}) {
        cmn_dg_t *dg;
        ASSERT_EQ(tx.take(b, &dg), 0);
        ASSERT_EQ(rx.deliver(dg), 0);
      }
      tx.ops.flags |= r.flags;
      rx.ops.flags |= r.flags;
    }
    EXPECT_EQ(log.Count("7:Freed 2 unconsumed tx blocks (30 bytes)", r.tx_level), 1);
    EXPECT_EQ(log.Count("7:Freed 2 unconsumed rx blocks (15 bytes)", r.rx_level), 1);
  }
}

}  // namespace
}  // namespace zsk
