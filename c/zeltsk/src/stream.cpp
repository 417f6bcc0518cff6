#include "stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log_prefix.h"
#include "mem_budget.h"
#include "oxplatform/oxassert.h"
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "pkt.h"

namespace zsk {
namespace {

constexpr uint32_t kFirstRingCap = 16;

stream_t *of(zsk_usr_ops_t *ops) {
  return static_cast<stream_t *>(ops->object);
}

void lock(stream_t *s) {
  if (ox_mutex_acquire(&s->mutex) != 0) OX_ABORT("%sstream mutex", s->log_prefix);
}
void unlock(stream_t *s) {
  ox_mutex_release(&s->mutex);
}

// The readiness pair's operations, skipped for a stream without one. The
// pair's flags make each of them cheap when nothing changes.
void set_r(stream_t *s) {
  if (s->fdev != nullptr) fdev_set_r(s->fdev);
}
void clr_r(stream_t *s) {
  if (s->fdev != nullptr) fdev_clr_r(s->fdev);
}
void set_w(stream_t *s) {
  if (s->fdev != nullptr) fdev_set_w(s->fdev);
}
void clr_w(stream_t *s) {
  if (s->fdev != nullptr) fdev_clr_w(s->fdev);
}
bool writable(const stream_t *s) {
  return s->fdev == nullptr || s->fdev->writable != 0;
}
bool readable(const stream_t *s) {
  return s->fdev == nullptr || s->fdev->readable != 0;
}

// The sending direction's standing: everything it holds waits for the
// peer's acknowledgement.
zsk_standing_t tx_standing(const stream_t *s) {
  return zsk_win_standing(&s->tx_win, s->tx_held_bytes);
}

// The extra blocks of the send limit are the receiver's progress step and
// the writer's margin over the transmitter.
static_assert(ZSK_WIN_SEND_EXTRA_BLOCKS == ZSK_PROGRESS_BLOCKS + STREAM_TAKE_MARGIN);

// The bytes the transmit buffers may hold (zsk_policy_send_limit).
uint64_t tx_limit(const stream_t *s) {
  return zsk_policy_send_limit(s->tx_win.window, ZSK_WIN_FLOOR, s->out_block_size, tx_standing(s),
                               zsk_mem_pressure());
}

// True while the stream takes another write: the policy takes one for the
// bytes held (zsk_policy_takes_write), and both margins in blocks hold,
// which bound block numbers, not memory.
bool margins_hold(const stream_t *s, uint64_t margin) {
  return zsk_policy_takes_write(s->tx_held_bytes, s->tx_win.window, ZSK_WIN_FLOOR,
                                s->out_block_size, tx_standing(s), zsk_mem_pressure()) &&
         s->write_next <= s->tx_acked.load(std::memory_order_relaxed) + s->window &&
         s->write_next <= s->tx_taken + margin;
}

void refresh_writable(stream_t *s) {
  if (!writable(s) && margins_hold(s, STREAM_WRITABLE_MARGIN)) set_w(s);
}

// A writer that failed or stopped keeps its descriptor writable, so that it
// meets the failure or the end at its next write.
bool writes_end(const stream_t *s) {
  return s->timed_out != 0 || (s->shut & STREAM_SHUT_WR) != 0;
}

// The descriptor follows the bytes held after the window moved: writable
// exactly while a write would be taken.
void follow_window(stream_t *s) {
  if (writes_end(s) || s->out_block_size == 0) return;
  if (margins_hold(s, STREAM_WRITABLE_MARGIN)) {
    if (!writable(s)) set_w(s);
  } else if (writable(s)) {
    clr_w(s);
  }
}

tx_buf_t *&ring_at(stream_t *s, uint64_t pos) {
  return s->tx_bufs[pos & (s->tx_buf_cap - 1)];
}

// Makes room for one more buffer pointer; false without memory. The ring grows
// only on the user's write path, never while packets are built.
bool ring_reserve(stream_t *s) {
  if (s->tx_buf_count < s->tx_buf_cap) return true;
  const uint32_t cap = s->tx_buf_cap == 0 ? kFirstRingCap : s->tx_buf_cap * 2;
  if (cap == 0) return false;
  auto *ring = static_cast<tx_buf_t **>(malloc(sizeof(tx_buf_t *) * cap));
  if (ring == nullptr) return false;
  for (uint64_t pos = s->tx_front; pos < s->tx_front + s->tx_buf_count; ++pos) {
    ring[pos & (cap - 1)] = ring_at(s, pos);
  }
  free(s->tx_bufs);
  s->tx_bufs = ring;
  s->tx_buf_cap = cap;
  return true;
}

// The ring position of the buffer holding block b, by binary search over the
// buffers in block order; STREAM_NO_POS when no buffer holds it (it was
// acknowledged and freed).
uint64_t find_buf(stream_t *s, uint64_t b) {
  uint64_t lo = s->tx_front, hi = s->tx_front + s->tx_buf_count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (ring_at(s, mid)->first <= b) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == s->tx_front) return STREAM_NO_POS;
  return b <= ring_at(s, lo - 1)->last ? lo - 1 : STREAM_NO_POS;
}

// The buffer for the transmitter's next new block b: the cursor's buffer or
// the one after it. The transmitter reads new blocks in order, so one step
// suffices; anything else falls back to the search.
uint64_t cursor_buf(stream_t *s, uint64_t b) {
  const uint64_t end = s->tx_front + s->tx_buf_count;
  uint64_t pos =
      s->tx_cursor == STREAM_NO_POS || s->tx_cursor < s->tx_front ? s->tx_front : s->tx_cursor;
  if (pos < end && ring_at(s, pos)->last < b) ++pos;
  if (pos < end && ring_at(s, pos)->first <= b && b <= ring_at(s, pos)->last) return pos;
  return find_buf(s, b);
}

bool all_arrived(const stream_t *s) {
  return s->end_block != UINT64_MAX && s->end_block < s->rx_ring.head;
}

bool at_end(const stream_t *s) {
  return s->read_next.load(std::memory_order_relaxed) > s->end_block;
}

bool data_waits(const stream_t *s) {
  return s->read_next.load(std::memory_order_relaxed) < s->rx_ring.head;
}

void signal_readable(stream_t *s) {
  set_r(s);
  s->signal_count.store(0, std::memory_order_relaxed);
  s->rx_told = s->rx_ring.head;
}

size_t payload_len(const cmn_dg_t *dg) {
  return static_cast<size_t>(dg->data_end - dg->payload);
}

// Takes dg out of the ring; the bytes it took up.
uint64_t unlink_held(stream_t *s, cmn_dg_t *dg) {
  dg_ring_take(&s->rx_slots, dg->block);
  s->rx_held--;
  return cmn_dg_footprint(dg);
}

// What a held block of the full size takes up: every held datagram of the
// usual sizes takes up the same, its descriptor and the pool's smallest
// buffer.
uint64_t held_per_block(const stream_t *s) {
  return cmn_dg_block_footprint(s->in_block_size);
}

// The bytes of the blocks in order that wait for the reader alone, not for
// gaps to be filled.
uint64_t rx_ready_bytes(const stream_t *s) {
  const uint64_t ready = s->rx_ring.head - s->read_next.load(std::memory_order_relaxed);
  return std::min(ready * held_per_block(s), s->rx_held_bytes.load(std::memory_order_relaxed));
}

// The receiving direction's standing: measured on the blocks in order that
// wait for the reader alone, not on those that wait for gaps to be filled.
zsk_standing_t rx_standing(const stream_t *s) {
  return zsk_win_standing(&s->rx_win, rx_ready_bytes(s));
}

// True when the stream holds 1/ZSK_WIN_TELL of what it may hold: the reader
// is told at once, not after a thousand blocks, which a small window (or one
// held to its floor) never lets in.
bool tell_reader(const stream_t *s) {
  const uint64_t limit = zsk_policy_limit(s->rx_window.load(std::memory_order_relaxed),
                                          ZSK_WIN_FLOOR, rx_standing(s), zsk_mem_pressure());
  return s->rx_held_bytes.load(std::memory_order_relaxed) >= limit / ZSK_WIN_TELL;
}

// Gives back the bytes of held datagrams that were read or dropped.
void release_rx(stream_t *s, uint64_t bytes) {
  if (bytes == 0) return;
  s->rx_held_bytes.fetch_sub(bytes, std::memory_order_relaxed);
  zsk_mem_release(bytes);
}

// Charges the budget for the room the gaps below the highest block held
// keep, or gives back what filled gaps no longer keep (lock held).
void keep_gap_room(stream_t *s) {
  const ox_bitring_t *r = &s->rx_ring;
  const uint64_t missing = r->count > 0 ? r->tail - r->head - r->count : 0;
  const uint64_t room = missing * held_per_block(s);
  if (room > s->rx_gap_room) zsk_mem_charge(room - s->rx_gap_room);
  if (room < s->rx_gap_room) zsk_mem_release(s->rx_gap_room - room);
  s->rx_gap_room = room;
}

// Lets go of the transmit buffer at the ring's front. A packet being sent
// may still borrow one of its blocks: the buffer, and its bytes in the
// process's budget, go with the last holder.
void pop_tx_buf(stream_t *s) {
  tx_buf_t *b = ring_at(s, s->tx_front);
  s->tx_held_bytes -= b->footprint();
  s->tx_front++;
  s->tx_buf_count--;
  cmn_dg_lend_drop(&b->lend);
}

const char *how_name(int how) {
  return how == 0 ? "RD" : how == 1 ? "WR" : "RDWR";
}

}  // namespace

int stream_init(stream_t *s, zsk_usr_ops_t *ops, fdev_t *fdev, const char *log_prefix) {
  s->log_prefix = pfx(log_prefix);
  s->fdev = fdev;
  const int rc = ox_mutex_init(&s->mutex);
  if (rc != 0) return rc;
  s->shut = 0;
  s->timed_out = 0;
  s->reset = 0;
  s->out_block_size = 0;
  s->tx_cursor = STREAM_NO_POS;
  s->write_next = 0;
  s->tx_taken = 0;
  s->tx_acked.store(0);
  s->tx_bufs = nullptr;
  s->tx_buf_cap = 0;
  s->tx_front = 0;
  s->tx_buf_count = 0;
  s->window = 0;
  // The send window only grows: what a sender holds beyond what is in
  // flight is what its writer may run ahead, a margin of blocks, so a large
  // window costs a slow connection nothing, and one that shrank after a
  // lull would hold the next burst back.
  zsk_win_init(&s->tx_win, ZSK_WIN_FLOOR, ZSK_WIN_START, ZSK_WIN_CEILING, false);
  s->tx_held_bytes = 0;
  s->tx_acked_bytes = 0;
  s->tx_need = 0;
  s->end_block = UINT64_MAX;
  s->read_next.store(0);
  s->prog_mark = 0;
  s->in_block_size = 0;
  // The receive window decays: a slow reader's share of it is what the
  // receiver holds.
  zsk_win_init(&s->rx_win, ZSK_WIN_FLOOR, ZSK_WIN_START, ZSK_WIN_CEILING, true);
  s->rx_window.store(s->rx_win.window);
  s->rx_held_bytes.store(0);
  s->rx_gap_room = 0;
  s->rx_arrived_bytes = 0;
  s->rx_read_bytes = 0;
  s->rx_need = 0;
  s->bytes_read = 0;
  s->bytes_received = 0;
  s->signal_count.store(0);
  s->rx_told = 0;
  // The received-block map is left as the zero-filled record holds it: no
  // block received. Writing it here would make the whole megabyte of it
  // resident for every connection, however little it receives; the ring of
  // held blocks is allocated with the first block.
  s->rx_held = 0;
  s->rx_ring.head = 0;
  s->rx_ring.tail = 1;
  s->rx_ring.count = 0;
  s->rx_ring.size = STREAM_RX_BITS;
  s->rx_ring.bits = s->rx_bits;

  ops->periodic = nullptr;
  ops->tx_update = stream_tx_update;
  ops->tx_read = stream_tx_read;
  ops->rx_have = stream_rx_have;
  ops->rx_claim = stream_rx_claim;
  ops->rx_write = stream_rx_write;
  ops->rx_batch = stream_rx_batch;
  ops->shutdown = stream_shutdown;
  ops->stop = stream_stop;
  ops->timeout = stream_timeout;
  ops->fini = stream_fini;
  ops->setopt = stream_setopt;
  ops->rx_window_end = stream_rx_window_end;
  ops->rx_end_broken = stream_rx_end_broken;
  ops->rx_refuses = stream_rx_refuses;
  ops->tune = stream_tune;
  ops->mem = stream_mem;
  ops->tx_read_run = stream_tx_read_run;
  ops->object = s;
  return 0;
}

void stream_set_rx_window(stream_t *s, uint64_t bytes) {
  lock(s);
  zsk_win_pin(&s->rx_win, bytes);
  s->rx_window.store(bytes, std::memory_order_relaxed);
  unlock(s);
}

void stream_signal_writable(stream_t *s) {
  lock(s);
  set_w(s);
  unlock(s);
}

bool stream_tx_pending(stream_t *s) {
  lock(s);
  const bool pending = s->write_next > s->tx_taken || (s->shut & STREAM_SHUT_WR) != 0;
  unlock(s);
  return pending;
}

// Why a write cannot be taken now (lock held): the result to give, or 0 when
// it can.
long write_refusal(stream_t *s) {
  if (s->timed_out != 0) {
    OX_LOG(5, "%sstream_write called when timed out", s->log_prefix);
    return -ETIMEDOUT;
  }
  if ((s->shut & STREAM_SHUT_WR) != 0) {
    OX_LOG(5, "%sstream_write called when shut down", s->log_prefix);
    return -ECONNRESET;
  }
  // Without a block size a write cannot be numbered yet.
  if (s->out_block_size == 0) return -EAGAIN;
  if (!margins_hold(s, STREAM_TAKE_MARGIN)) {
    // The descriptor said writable, but the budget filled up meanwhile.
    clr_w(s);
    return -EAGAIN;
  }
  return 0;
}

long stream_write(stream_t *s, const void *src, int len) {
  if (len < 0) return -EINVAL;
  // The copy of the bytes is made outside the lock: the send thread takes the
  // lock for every block it sends and must not wait for a large copy (and the
  // first touch of its pages). The write is numbered once it is in.
  lock(s);
  long rc = write_refusal(s);
  const uint32_t block_size = s->out_block_size;
  unlock(s);
  if (rc != 0) return rc;
  tx_buf_t *b = tx_buf_alloc(src, len, 0, block_size);
  lock(s);
  rc = write_refusal(s);
  if (rc == 0 && (b == nullptr || !ring_reserve(s))) {
    OX_LOG(5, "%sstream_write no memory", s->log_prefix);
    rc = -ENOMEM;
  }
  if (rc == 0) {
    b->first = s->write_next;
    b->last += s->write_next;
    ring_at(s, s->tx_front + s->tx_buf_count) = b;
    s->tx_buf_count++;
    s->write_next = b->last + 1;
    s->tx_held_bytes += b->footprint();
    zsk_mem_charge(b->footprint());
    if (!margins_hold(s, STREAM_WRITABLE_MARGIN)) clr_w(s);
    b = nullptr;
  }
  unlock(s);
  tx_buf_free(b);
  return rc == 0 ? len : rc;
}

namespace {

// Block b of the write at ring position pos, as the transmitter takes it:
// its bytes, its write's lend (no hold taken) and OX_EEND when it is the last
// block of a stream shut for writing (lock held).
zsk_usr_block_t block_at(stream_t *s, uint64_t pos, uint64_t b, bool shut) {
  tx_buf_t *buf = ring_at(s, pos);
  const uint64_t off = uint64_t{s->out_block_size} * (b - buf->first);
  const uint64_t rest = static_cast<uint64_t>(buf->len) - off;
  const auto len = static_cast<uint32_t>(rest < s->out_block_size ? rest : s->out_block_size);
  return zsk_usr_block_t{buf->data() + off, len, &buf->lend,
                         shut && b == s->write_next - 1 ? OX_EEND : 0};
}

}  // namespace

unsigned stream_tx_read_run(zsk_usr_ops_t *ops, uint64_t first, unsigned n, zsk_usr_block_t *out) {
  stream_t *s = of(ops);
  if (first < s->tx_acked.load(std::memory_order_acquire)) return 0;
  lock(s);
  const bool shut = (s->shut & STREAM_SHUT_WR) != 0;
  unsigned k = 0;
  // New blocks only, as stream_tx_read takes them: in order from the
  // cursor's buffer on, each lent with a hold on its buffer.
  while (k < n) {
    const uint64_t b = first + k;
    if (b >= s->write_next || b < s->tx_taken) break;
    const uint64_t pos = cursor_buf(s, b);
    if (pos == STREAM_NO_POS) break;
    s->tx_taken = b;
    s->tx_cursor = pos;
    out[k] = block_at(s, pos, b, shut);
    cmn_dg_lend_hold(out[k].lend);
    if (out[k++].rc == OX_EEND) break;
  }
  if (k > 0) refresh_writable(s);
  unlock(s);
  return k;
}

int stream_tx_read(zsk_usr_ops_t *ops, cmn_dg_t *dg, uint64_t b) {
  stream_t *s = of(ops);
  if (b < s->tx_acked.load(std::memory_order_acquire)) return OX_ENOXFER;
  lock(s);
  const bool shut = (s->shut & STREAM_SHUT_WR) != 0;
  int rc = 0;
  if (b >= s->write_next) {
    // Past the last write: after a write shutdown the block right behind it
    // is the empty final block.
    rc = b == s->write_next && shut ? OX_EEND : ZSK_USR_AGAIN;
  } else {
    uint64_t pos;
    if (b < s->tx_taken) {
      pos = find_buf(s, b);
    } else {
      s->tx_taken = b;
      pos = s->tx_cursor = cursor_buf(s, b);
    }
    refresh_writable(s);
    if (pos == STREAM_NO_POS) {
      rc = OX_ENOXFER;
    } else {
      const zsk_usr_block_t blk = block_at(s, pos, b, shut);
      // The packet borrows the block rather than copying it: it goes out
      // from here, copied once, by the system.
      rc = cmn_dg_borrow(dg, blk.src, blk.len, blk.lend) != 0 ? OX_EBUFFER : blk.rc;
    }
  }
  unlock(s);
  return rc;
}

void stream_tx_update(zsk_usr_ops_t *ops, const uint64_t range[2]) {
  stream_t *s = of(ops);
  lock(s);
  // Nothing beyond the empty final block can have been acknowledged.
  const uint64_t ack = range[0] <= s->write_next + 1 ? range[0] : s->write_next + 1;
  if (ack > s->tx_acked.load(std::memory_order_relaxed)) {
    s->tx_acked.store(ack, std::memory_order_release);
    refresh_writable(s);
  }
  const uint64_t acked = s->tx_acked.load(std::memory_order_relaxed);
  // What the peer holds beyond a gap stays held here until the gap is
  // filled: the window must make room for it, however long the
  // retransmissions take, or the sender runs out of new blocks meanwhile.
  const uint64_t end = std::min(range[1], s->write_next + 1);
  if (end > acked) s->tx_need = std::max(s->tx_need, (end - acked) * s->out_block_size);
  const uint64_t held = s->tx_held_bytes;
  while (s->tx_buf_count > 0 && ring_at(s, s->tx_front)->last < acked) pop_tx_buf(s);
  if (s->tx_held_bytes != held) {
    s->tx_acked_bytes += held - s->tx_held_bytes;
    refresh_writable(s);
  }
  unlock(s);
}

int stream_rx_have(zsk_usr_ops_t *ops, uint64_t b) {
  const ox_bitring_t *r = &of(ops)->rx_ring;
  if (b < r->head) return 1;
  if (b >= r->tail) return 0;
  const uint64_t pos = b % r->size;
  return static_cast<int>((r->bits[pos / 64] >> (pos % 64)) & 1);
}

namespace {

// Makes the ring of held blocks span block b, so that storing b cannot fail:
// 0, or ZSK_USR_WINDOW without the memory (the block is asked for again).
// Only the receive thread changes the ring's capacity, so it is read here
// without the mutex; growing it takes the mutex, as the reader walks it.
int reserve_slot(stream_t *s, uint64_t b) {
  const uint64_t base = s->read_next.load(std::memory_order_acquire);
  if (b - base < s->rx_slots.cap) return 0;
  lock(s);
  const int rc = dg_ring_reserve(&s->rx_slots, base, b);
  unlock(s);
  return rc == 0 ? 0 : ZSK_USR_WINDOW;
}

// True when block b lies beyond the received-block map, which bounds every
// window.
bool past_map(const ox_bitring_t *r, uint64_t b) {
  return b > r->head + (STREAM_RX_BITS - 1);
}

// True when block b fills a gap below a block held. Such a block is always
// let in: room for it was kept when the block beyond the gap came, and the
// gaps are what holds the reader up.
bool fills_gap(const ox_bitring_t *r, uint64_t b) {
  return r->count > 0 && b < r->tail;
}

// What taking block b, costing cost, beyond every block held would take:
// the bytes the window must hold for it (what is held, the block and room
// for every block still missing up to it, so that unread data stays within
// the window in the bytes it takes up), the part of that which gaps hold
// back, and whether the policy lets it in. Beyond the window a slow reader
// lowers the rate the receiver grants (its IO rate module) before anything
// is refused; what comes all the same is refused and asked for again once
// it fits.
struct beyond_t {
  uint64_t need;
  uint64_t gaps;
  bool admitted;
};

beyond_t beyond(const stream_t *s, uint64_t b, uint64_t cost) {
  const ox_bitring_t *r = &s->rx_ring;
  const uint64_t each = held_per_block(s);
  const uint64_t missing = b - r->head - r->count;
  // Room for the gaps below the highest block held is charged already;
  // only the blocks between it and this one are new, and they count
  // against the budget: they come in whatever it holds once they come.
  const uint64_t unkept = r->count > 0 ? b - r->tail : missing;
  const uint64_t held = s->rx_held_bytes.load(std::memory_order_relaxed);
  const uint64_t ready = rx_ready_bytes(s);
  beyond_t x{};
  x.need = held + cost + missing * each;
  x.gaps = x.need - ready;
  x.admitted = zsk_policy_admits(x.need, s->rx_window.load(std::memory_order_relaxed),
                                 ZSK_WIN_FLOOR, zsk_win_standing(&s->rx_win, ready),
                                 zsk_mem_pressure_with(cost + unkept * each));
  return x;
}

}  // namespace

int stream_rx_claim(zsk_usr_ops_t *ops, cmn_dg_t *dg, uint64_t b) {
  stream_t *s = of(ops);
  const ox_bitring_t *r = &s->rx_ring;
  if (past_map(r, b)) return ZSK_USR_WINDOW;
  if (stream_rx_have(ops, b) != 0) return ZSK_USR_HAVE;
  const uint64_t cost = dg != nullptr ? cmn_dg_compact_footprint(dg) : CMN_DG_MIN_FOOTPRINT;
  s->rx_arrived_bytes += cost;
  if (fills_gap(r, b)) return reserve_slot(s, b);
  const beyond_t x = beyond(s, b, cost);
  // What gaps hold back the window makes room for at its next look, while
  // the reader keeps up, however long the retransmissions take.
  if (x.gaps > s->rx_need) s->rx_need = x.gaps;
  return x.admitted ? reserve_slot(s, b) : ZSK_USR_WINDOW;
}

int stream_rx_refuses(zsk_usr_ops_t *ops, uint64_t b) {
  const stream_t *s = of(ops);
  const ox_bitring_t *r = &s->rx_ring;
  if (past_map(r, b)) return 1;
  if (b < r->head || fills_gap(r, b)) return 0;
  // A retransmission is a whole block (a final one may be shorter).
  return beyond(s, b, held_per_block(s)).admitted ? 0 : 1;
}

uint64_t stream_rx_window_end(zsk_usr_ops_t *ops) {
  const stream_t *s = of(ops);
  // The two bounds of stream_rx_claim: the received-block map, and the
  // blocks beyond the reader that the window holds.
  const uint64_t map_end = s->rx_ring.head + STREAM_RX_BITS;
  const uint64_t window_end = s->read_next.load(std::memory_order_acquire) +
                              s->rx_window.load(std::memory_order_relaxed) / held_per_block(s) + 1;
  return map_end < window_end ? map_end : window_end;
}

void stream_rx_write(zsk_usr_ops_t *ops, cmn_dg_t *dg, uint64_t b, zsk_rx_report_t *out) {
  stream_t *s = of(ops);
  // The datagram is held until the reader consumes it: in a buffer of its
  // own size, not in the receive buffer sized for the largest datagram, so
  // that unread data costs about what it holds.
  dg = cmn_dg_compact(dg);
  dg->consumed = 0;
  const size_t len = payload_len(dg);
  lock(s);
  const bool final = cmn_dg_len(dg) > 0 && (dg->start[0] & 0xF8) == PROTOCOL_DATA_FINAL;
  const ox_bitring_t *r = &s->rx_ring;
  // Not claimed: the block is already held, below the head or beyond the
  // map (storing it twice would hand the reader its bytes twice), or the
  // ring could not be made to reach it.
  const bool fresh =
      b >= r->head && b - r->head < r->size && stream_rx_have(ops, b) == 0 &&
      dg_ring_put(&s->rx_slots, s->read_next.load(std::memory_order_relaxed), dg, b) == 0;
  if (!fresh) {
    cmn_dg_free(dg);
  } else {
    ox_bitring_set(&s->rx_ring, b);
    keep_gap_room(s);
    if (final && b < s->end_block) s->end_block = b;
    s->signal_count.fetch_add(1, std::memory_order_relaxed);
    s->rx_held++;
    s->bytes_received += len;
    const uint64_t bytes = cmn_dg_footprint(dg);
    s->rx_held_bytes.fetch_add(bytes, std::memory_order_relaxed);
    zsk_mem_charge(bytes);
  }
  const uint64_t head = s->rx_ring.head;
  out->delivered_head = head;
  out->delivered = 1;
  out->bytes_read = s->bytes_read;
  out->bytes_received = s->bytes_received;
  out->progress = 0;
  if (head - s->prog_mark > ZSK_PROGRESS_BLOCKS) {
    out->progress = 1;
    s->prog_mark = head;
  }
  if (!readable(s) &&
      (all_arrived(s) ||
       (data_waits(s) && (s->signal_count.load(std::memory_order_relaxed) > STREAM_SIGNAL_BLOCKS ||
                          len < s->in_block_size || tell_reader(s))))) {
    signal_readable(s);
  } else if (readable(s)) {
    // A reader told of data and not yet done with it meets these blocks at
    // its next read too.
    s->rx_told = head;
  }
  unlock(s);
}

void stream_rx_batch(zsk_usr_ops_t *ops) {
  stream_t *s = of(ops);
  lock(s);
  if (data_waits(s)) signal_readable(s);
  unlock(s);
}

long stream_read(stream_t *s, void *buf, int n) {
  // The blocks read are given back after the stream's lock, all at once.
  dg_list_t done;
  dg_list_init(&done);
  lock(s);
  long rc;
  if (s->timed_out != 0) {
    OX_LOG(4, "%sstream_read called when timed out", s->log_prefix);
    rc = -ETIMEDOUT;
  } else if ((s->shut & STREAM_SHUT_RD) != 0) {
    OX_LOG(4, "%sstream_read is %s", s->log_prefix, "Shutdown");
    set_r(s);
    rc = 0;
  } else if (s->reset != 0) {
    OX_LOG(4, "%sstream_read is %s", s->log_prefix, "Reset");
    set_r(s);
    rc = -ECONNRESET;
  } else if (at_end(s)) {
    OX_LOG(4, "%sstream_read is %s", s->log_prefix, "EOF");
    set_r(s);
    rc = 0;
  } else if (n <= 0) {
    if (!data_waits(s)) clr_r(s);
    rc = -EAGAIN;
  } else {
    auto *dst = static_cast<uint8_t *>(buf);
    const size_t room = static_cast<size_t>(n);
    size_t copied = 0;
    uint64_t rn = s->read_next.load(std::memory_order_relaxed);
    uint64_t freed = 0;
    while (copied < room) {
      cmn_dg_t *dg = dg_ring_get(&s->rx_slots, rn);
      if (dg == nullptr) break;
      const size_t rest = payload_len(dg) - dg->consumed;
      const size_t take = rest < room - copied ? rest : room - copied;
      if (take > 0) memcpy(dst + copied, dg->payload + dg->consumed, take);
      copied += take;
      if (take < rest) {
        dg->consumed += static_cast<uint32_t>(take);
        break;
      }
      freed += unlink_held(s, dg);
      dg_list_push_back(&done, dg);
      ++rn;
    }
    s->read_next.store(rn, std::memory_order_release);
    release_rx(s, freed);
    s->rx_read_bytes += freed;
    s->bytes_read += copied;
    if (at_end(s)) {
      // Everything up to the final block is consumed: the descriptor stays
      // readable until the reader has been told, and a read that found only
      // an empty final block reports the end at once.
      set_r(s);
      if (copied == 0) OX_LOG(4, "%sstream_read is %s", s->log_prefix, "EOF");
      rc = static_cast<long>(copied);
    } else if (copied == 0) {
      if (!data_waits(s)) clr_r(s);
      rc = -EAGAIN;
    } else {
      if (!data_waits(s)) clr_r(s);
      rc = static_cast<long>(copied);
    }
  }
  unlock(s);
  dg_list_free(&done);
  return rc;
}

void stream_shutdown(zsk_usr_ops_t *ops, int how) {
  stream_t *s = of(ops);
  lock(s);
  if (how >= 0 && how <= 2) {
    const uint32_t shut = s->shut | static_cast<uint32_t>(how + 1);
    if (shut != s->shut) OX_LOG(4, "%sshutdown %s", s->log_prefix, how_name(how));
    s->shut = shut;
  }
  if ((s->shut & STREAM_SHUT_RD) != 0) set_r(s);
  unlock(s);
}

void stream_stop(zsk_usr_ops_t *ops, int how) {
  stream_t *s = of(ops);
  lock(s);
  if (how == 0 || how == 2) {
    OX_LOG(4, "%ssignaling EOF", s->log_prefix);
    // A stream that ends before its final block arrived was cut off: the
    // reader must not take it for a complete one.
    if (!all_arrived(s)) s->reset = 1;
    set_r(s);
  }
  if (how == 1 || how == 2) {
    s->shut |= STREAM_SHUT_WR;
    set_w(s);
  }
  unlock(s);
}

void stream_rx_end_broken(zsk_usr_ops_t *ops) {
  stream_t *s = of(ops);
  lock(s);
  // A reader that already took the end of stream has gone past what a reset
  // can reach; any other meets the reset at its next read.
  s->reset = 1;
  set_r(s);
  unlock(s);
}

void stream_timeout(zsk_usr_ops_t *ops) {
  stream_t *s = of(ops);
  lock(s);
  OX_LOG(4, "%ssignalling time out", s->log_prefix);
  s->timed_out = 1;
  set_w(s);
  set_r(s);
  unlock(s);
}

void stream_setopt(zsk_usr_ops_t *ops, int type, const uint32_t *value, zeltsk_socket_t *sock) {
  (void)sock;
  stream_t *s = of(ops);
  lock(s);
  if (type == ZSK_USR_OPT_OUT_BLOCK) {
    s->out_block_size = *value;
    s->window = *value != 0 ? STREAM_SEND_WINDOW / *value : 0;
  } else if (type == ZSK_USR_OPT_IN_BLOCK) {
    s->in_block_size = *value;
  }
  unlock(s);
}

void stream_tune(zsk_usr_ops_t *ops, int dir, uint64_t now_us, double rtt_ms, unsigned flags) {
  stream_t *s = of(ops);
  const mem_pressure_t p = zsk_mem_pressure();
  lock(s);
  if (dir == ZSK_USR_DIR_RX) {
    // The receive window grows with what the reader takes of what arrives,
    // and with what gaps held back; not for gaps while this side's receive
    // thread falls behind: those are its own drops, and room for what
    // arrives beyond them lets the senders send more than it takes, which it
    // drops too, the retransmissions the gaps wait for among them.
    const uint64_t need = (flags & ZSK_TUNE_CROWDED) != 0 ? 0 : s->rx_need;
    const zsk_win_in_t in{s->rx_read_bytes,
                          s->rx_arrived_bytes,
                          rtt_ms,
                          s->rx_held_bytes.load(std::memory_order_relaxed),
                          rx_ready_bytes(s),
                          need};
    s->rx_need = 0;
    if (zsk_win_step(&s->rx_win, in, now_us, p))
      s->rx_window.store(s->rx_win.window, std::memory_order_relaxed);
  } else {
    // Everything a sender holds waits for the peer's acknowledgement: its
    // standing is measured on all of it.
    const zsk_win_in_t in{s->tx_acked_bytes, s->tx_acked_bytes, rtt_ms,
                          s->tx_held_bytes,  s->tx_held_bytes,  s->tx_need};
    s->tx_need = 0;
    zsk_win_step(&s->tx_win, in, now_us, p);
    // The pressure moves the bound too, not only the window.
    follow_window(s);
  }
  unlock(s);
}

void stream_mem(zsk_usr_ops_t *ops, zsk_usr_mem_t *out) {
  stream_t *s = of(ops);
  lock(s);
  out->rx_held = s->rx_held_bytes.load(std::memory_order_relaxed);
  out->rx_window = s->rx_window.load(std::memory_order_relaxed);
  out->rx_ready = rx_ready_bytes(s);
  out->rx_pace = static_cast<uint64_t>(s->rx_win.pace);
  out->rx_next = s->read_next.load(std::memory_order_relaxed);
  out->rx_told = s->rx_told;
  out->tx_held = s->tx_held_bytes;
  out->tx_window = tx_limit(s);
  unlock(s);
}

void stream_fini(zsk_usr_ops_t *ops) {
  stream_t *s = of(ops);
  // What the user threw away by closing (unread blocks) or closing
  // abortively (unsent ones too) is noted at debug, and so is what a stop
  // cut, which the stop tells of in one line for all its connections: a
  // gateway's stop warns of nothing. What else is left, a connection ended
  // under data its user closed it on, say, is a warning.
  const uint64_t quiet = ZSK_USR_ABORTED | ZSK_USR_STOPPING;
  const int tx_level = (ops->flags & quiet) != 0 ? 4 : 2;
  const int rx_level = (ops->flags & (ZSK_USR_CLOSED | quiet)) != 0 ? 4 : 2;
  lock(s);
  if (s->tx_buf_count > 0) {
    const uint32_t count = s->tx_buf_count;
    uint64_t bytes = 0;
    while (s->tx_buf_count > 0) {
      bytes += static_cast<uint64_t>(ring_at(s, s->tx_front)->len);
      pop_tx_buf(s);
    }
    OX_LOG(tx_level, "%sFreed %u unconsumed tx blocks (%lu bytes)", s->log_prefix, count,
           static_cast<unsigned long>(bytes));
    ops->cut_blocks = count;
    ops->cut_bytes = bytes;
  }
  free(s->tx_bufs);
  s->tx_bufs = nullptr;
  s->tx_buf_cap = 0;
  uint32_t count = 0;
  uint64_t bytes = 0;
  uint64_t freed = 0;
  for (uint64_t i = 0; i < s->rx_slots.cap; ++i) {
    cmn_dg_t *dg = s->rx_slots.slots[i];
    if (dg == nullptr) continue;
    const size_t len = payload_len(dg);
    if (len > 0) {
      count++;
      bytes += len;
    }
    freed += unlink_held(s, dg);
    cmn_dg_free(dg);
  }
  dg_ring_fini(&s->rx_slots);
  release_rx(s, freed);
  zsk_mem_release(s->rx_gap_room);
  s->rx_gap_room = 0;
  if (count > 0) {
    OX_LOG(rx_level, "%sFreed %u unconsumed rx blocks (%lu bytes)", s->log_prefix, count,
           static_cast<unsigned long>(bytes));
  }
  unlock(s);
  ox_mutex_destroy(&s->mutex);
}

}  // namespace zsk
