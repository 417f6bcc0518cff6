// One direction of an emulated path: a drop-tail queue in front of a link of
// fixed rate, a fixed one-way delay, random loss (independent or in bursts),
// and optional reordering and duplication. The model is a function of the
// packets offered to it and of the time passed in; it never reads a clock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace pathemu {

// LinkParams describes one direction of the path.
struct LinkParams {
  // rate_bps is the link rate in bit/s; 0 means no rate limit.
  uint64_t rate_bps = 0;
  // delay_ns is the one-way propagation delay added after serialisation.
  uint64_t delay_ns = 0;
  // queue_bytes is the drop-tail queue limit; 0 means unbounded.
  uint64_t queue_bytes = 0;
  // loss is the probability that a packet is lost outside a burst.
  double loss = 0;
  // burst_enter is the probability, per packet, of entering a loss burst.
  double burst_enter = 0;
  // burst_len is the mean length of a loss burst in packets (at least 1).
  double burst_len = 1;
  // reorder is the probability that a packet is held back by reorder_ns.
  double reorder = 0;
  // reorder_ns is the extra delay of a reordered packet.
  uint64_t reorder_ns = 2'000'000;
  // dup is the probability that a packet is delivered twice.
  double dup = 0;
};

// Counter is written by the one thread that runs its link and may be read by
// another at any time (to print it), so a plain load and store suffice.
class Counter {
 public:
  void add(uint64_t n = 1) { v_.store(v_.load(kRelaxed) + n, kRelaxed); }
  void raise_to(uint64_t n) {
    if (n > v_.load(kRelaxed)) v_.store(n, kRelaxed);
  }
  uint64_t get() const { return v_.load(kRelaxed); }

 private:
  static constexpr auto kRelaxed = std::memory_order_relaxed;
  std::atomic<uint64_t> v_{0};
};

// LinkCounters are the per-direction totals printed by pathemu.
struct LinkCounters {
  // rx_pkts and rx_bytes count packets offered to the direction.
  Counter rx_pkts, rx_bytes;
  // tx_pkts and tx_bytes count packets handed to the far side (copies included).
  Counter tx_pkts, tx_bytes;
  // drop_queue counts packets refused because the queue was full.
  Counter drop_queue;
  // drop_loss counts packets lost on the link, random or in a burst.
  Counter drop_loss;
  // drop_pool counts packets dropped because every buffer was in use.
  Counter drop_pool;
  // drop_error counts packets too large for a buffer or refused by the far device.
  Counter drop_error;
  // dup counts extra copies delivered; reordered counts packets held back.
  Counter dup, reordered;
  // queue_max_bytes is the largest queue backlog seen, in bytes.
  Counter queue_max_bytes;
};

// Link holds the model state and a fixed pool of packet buffers. All memory is
// taken by the constructor: offering and releasing packets allocates nothing.
// One thread runs a link; only its counters may be read from another.
class Link {
 public:
  // Creates a link with `slots` buffers of `slot_size` bytes each.
  Link(const LinkParams &params, size_t slots, size_t slot_size, uint64_t seed);

  // Returns a free buffer of slot_size() bytes to receive the next packet
  // into, or nullptr when every buffer is in use (see drop_unbuffered()).
  uint8_t *reserve();
  // Offers the packet of `len` bytes held in the buffer last returned by
  // reserve(), arriving at `now` (ns). The model keeps it or frees the buffer.
  void offer(uint64_t now, size_t len);
  // Counts a packet of `len` bytes that could not be buffered at all.
  void drop_unbuffered(size_t len);
  // Counts a packet that did not fit a buffer (it was truncated on read).
  void drop_oversize(size_t len);

  // Returns the release time of the next packet, or UINT64_MAX when empty.
  uint64_t next_release() const;
  // Returns the next packet due at `now`, or nullptr. The buffer stays valid
  // until the following call to pop_due() or done().
  const uint8_t *pop_due(uint64_t now, size_t *len);
  // Reports the fate of the packet last returned by pop_due().
  void done(bool delivered);

  // Returns the number of bytes waiting for serialisation at `now`.
  uint64_t backlog(uint64_t now) const;
  size_t slot_size() const { return slot_size_; }
  size_t in_flight() const { return heap_.size(); }
  const LinkCounters &counters() const { return counters_; }

 private:
  struct Entry {
    uint64_t release;
    uint64_t seq;
    uint32_t slot;
    uint32_t len;
  };
  static bool later(const Entry &a, const Entry &b) {
    return a.release != b.release ? a.release > b.release : a.seq > b.seq;
  }
  bool chance(double p);
  bool lost();
  void push(uint64_t release, uint32_t slot, uint32_t len);
  uint8_t *buf(uint32_t slot) { return pool_.get() + size_t{slot} * slot_size_; }

  LinkParams params_;
  size_t slot_size_;
  std::unique_ptr<uint8_t[]> pool_;
  // free_ is a stack of unused slot numbers; reserved_ is the slot handed out
  // by reserve() (or UINT32_MAX); popped_ is the slot handed out by pop_due().
  std::vector<uint32_t> free_;
  uint32_t reserved_ = UINT32_MAX;
  uint32_t popped_ = UINT32_MAX;
  uint32_t popped_len_ = 0;
  // heap_ orders the packets in flight by release time, then arrival order.
  std::vector<Entry> heap_;
  uint64_t seq_ = 0;
  // next_free_ is when the link finishes serialising what it has accepted.
  uint64_t next_free_ = 0;
  bool in_burst_ = false;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  LinkCounters counters_;
};

}  // namespace pathemu
