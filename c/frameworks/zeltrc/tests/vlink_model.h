// A model of one virtual link shared by several receivers: each member's
// record counts the bytes its receiver reports, a swarm pass (every 10 ms or
// every `capacity` bytes) hands them to every member's queue, and each queue
// drains at the capacity and is smoothed by an eighth per pass, as the
// transport's virtual-link set does. The figures land in each member's
// zelt_vlq_info_t, the source of its virtual-link rate module.
#pragma once

#include <cstdint>
#include <deque>

#include "zeltrc/zelt_rate_sources.h"

namespace zrctest {

class VirtualLinkModel {
 public:
  explicit VirtualLinkModel(uint64_t capacity_bps, uint32_t qmax_ms = 100)
      : capacity_(capacity_bps),
        q_max_(qmax_ms * capacity_bps / 8000),
        q_bound_(static_cast<uint64_t>(static_cast<float>(q_max_) * 1.2f)) {}

  // Registers a member; the record stays valid while the model lives.
  zelt_vlq_info_t *AddMember() {
    Record &r = records_.emplace_back();
    r.info.swarm_size = 1;
    r.info.capacity_ref = &capacity_;
    r.info.k_inner = 0.5f;
    r.info.k_outer = 1.0f;
    r.info.link = &r;
    return &r.info;
  }

  // A member's receiver reports `bytes` at `now_ms`.
  void Report(zelt_vlq_info_t *member, uint32_t bytes, uint64_t now_ms) {
    Record &link = *static_cast<Record *>(member->link);
    link.swarm_bytes += bytes;
    if (link.swarm_bytes < capacity_ && now_ms - link.last_swarm_tick <= kSwarmIntervalMs) return;
    uint16_t members = 0;
    for (Record &r : records_) {
      ++members;
      r.pending += link.swarm_bytes;
      UpdateQueue(r, now_ms);
    }
    link.last_swarm_tick = now_ms;
    zelt_vlq_store_u16(&link.info.swarm_size, members);
    link.swarm_bytes = 0;
  }

 private:
  static constexpr uint64_t kSwarmIntervalMs = 10;

  struct Record {
    zelt_vlq_info_t info{};
    uint64_t q = 0, q_smoothed = 0, pending = 0, last_q_tick = 0, last_swarm_tick = 0;
    uint32_t swarm_bytes = 0;
  };

  void UpdateQueue(Record &r, uint64_t now_ms) {
    const auto drained = static_cast<uint64_t>(static_cast<double>(now_ms - r.last_q_tick) *
                                               capacity_ / 1000 * 0.125);
    r.q = r.q >= drained ? r.q + r.pending - drained : r.pending;
    if (r.q > q_bound_) r.q = q_bound_;
    if (r.q_smoothed > r.q) {
      r.q_smoothed -= (r.q_smoothed - r.q) >> 3;
    } else {
      r.q_smoothed += (r.q - r.q_smoothed) >> 3;
    }
    const float qs = static_cast<float>(r.q_smoothed);
    zelt_vlq_store_f32(&r.info.q_delay, static_cast<float>(r.q) * 8.0f * 1000 / capacity_);
    zelt_vlq_store_f32(&r.info.q_delay_smoothed, qs * 8.0f * 1000 / capacity_);
    zelt_vlq_store_f32(&r.info.q_position,
                       r.q_smoothed > q_max_ ? 1.0f : qs / static_cast<float>(q_max_));
    r.last_q_tick = now_ms;
    r.pending = 0;
  }

  uint64_t capacity_;
  uint64_t q_max_;
  uint64_t q_bound_;
  std::deque<Record> records_;
};

}  // namespace zrctest
