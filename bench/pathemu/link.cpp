#include "link.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace pathemu {

namespace {

constexpr uint64_t kNsPerSec = 1'000'000'000;

}  // namespace

Link::Link(const LinkParams &params, size_t slots, size_t slot_size, uint64_t seed)
    : params_(params), slot_size_(slot_size), pool_(new uint8_t[slots * slot_size]), rng_(seed) {
  assert(slots > 0 && slots < UINT32_MAX);
  if (params_.burst_len < 1) params_.burst_len = 1;
  free_.reserve(slots);
  for (size_t i = slots; i-- > 0;) free_.push_back(static_cast<uint32_t>(i));
  heap_.reserve(slots);
}

uint8_t *Link::reserve() {
  if (reserved_ != UINT32_MAX) return buf(reserved_);
  if (free_.empty()) return nullptr;
  reserved_ = free_.back();
  free_.pop_back();
  return buf(reserved_);
}

bool Link::chance(double p) {
  return p > 0 && uniform_(rng_) < p;
}

// A two-state loss model: outside a burst each packet is lost with
// probability `loss`; a burst starts with probability `burst_enter` and loses
// every packet until it ends, which it does after each packet with
// probability 1/burst_len, so bursts are burst_len packets long on average.
bool Link::lost() {
  if (!in_burst_ && chance(params_.burst_enter)) in_burst_ = true;
  if (in_burst_) {
    if (chance(1.0 / params_.burst_len)) in_burst_ = false;
    return true;
  }
  return chance(params_.loss);
}

uint64_t Link::backlog(uint64_t now) const {
  if (params_.rate_bps == 0 || next_free_ <= now) return 0;
  // 128-bit product: a backlog of seconds at Gbit/s overflows 64 bits.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(next_free_ - now) * params_.rate_bps /
                               (8 * kNsPerSec));
}

void Link::push(uint64_t release, uint32_t slot, uint32_t len) {
  // The heap never outgrows the capacity reserved for it, because it holds at
  // most one entry per buffer.
  assert(heap_.size() < heap_.capacity());
  heap_.push_back(Entry{release, seq_++, slot, len});
  std::push_heap(heap_.begin(), heap_.end(), later);
}

void Link::offer(uint64_t now, size_t len) {
  assert(reserved_ != UINT32_MAX && len <= slot_size_);
  const uint32_t slot = reserved_;
  reserved_ = UINT32_MAX;
  counters_.rx_pkts.add();
  counters_.rx_bytes.add(len);

  const uint64_t queued = backlog(now);
  if (params_.queue_bytes != 0 && queued + len > params_.queue_bytes) {
    counters_.drop_queue.add();
    free_.push_back(slot);
    return;
  }
  counters_.queue_max_bytes.raise_to(queued + len);

  // The packet leaves the link once everything ahead of it and itself are
  // serialised; a lost packet still used its share of the link.
  const uint64_t serialise = params_.rate_bps == 0 ? 0 : len * 8 * kNsPerSec / params_.rate_bps;
  next_free_ = std::max(now, next_free_) + serialise;
  if (lost()) {
    counters_.drop_loss.add();
    free_.push_back(slot);
    return;
  }

  uint64_t release = next_free_ + params_.delay_ns;
  if (chance(params_.reorder)) {
    release += params_.reorder_ns;
    counters_.reordered.add();
  }
  push(release, slot, static_cast<uint32_t>(len));
  if (chance(params_.dup) && !free_.empty()) {
    const uint32_t copy = free_.back();
    free_.pop_back();
    std::memcpy(buf(copy), buf(slot), len);
    push(release, copy, static_cast<uint32_t>(len));
    counters_.dup.add();
  }
}

void Link::drop_unbuffered(size_t len) {
  counters_.rx_pkts.add();
  counters_.rx_bytes.add(len);
  counters_.drop_pool.add();
}

void Link::drop_oversize(size_t len) {
  if (reserved_ != UINT32_MAX) {
    free_.push_back(reserved_);
    reserved_ = UINT32_MAX;
  }
  counters_.rx_pkts.add();
  counters_.rx_bytes.add(len);
  counters_.drop_error.add();
}

uint64_t Link::next_release() const {
  return heap_.empty() ? UINT64_MAX : heap_.front().release;
}

const uint8_t *Link::pop_due(uint64_t now, size_t *len) {
  assert(popped_ == UINT32_MAX);
  if (heap_.empty() || heap_.front().release > now) return nullptr;
  std::pop_heap(heap_.begin(), heap_.end(), later);
  const Entry e = heap_.back();
  heap_.pop_back();
  popped_ = e.slot;
  popped_len_ = e.len;
  *len = e.len;
  return buf(e.slot);
}

void Link::done(bool delivered) {
  assert(popped_ != UINT32_MAX);
  if (delivered) {
    counters_.tx_pkts.add();
    counters_.tx_bytes.add(popped_len_);
  } else {
    counters_.drop_error.add();
  }
  free_.push_back(popped_);
  popped_ = UINT32_MAX;
}

}  // namespace pathemu
