#include "vlink.h"

#include <cinttypes>
#include <cmath>

#include "oxplatform/oxlog.h"

namespace zsk {
namespace {

constexpr uint32_t kPolicySwarm = 1;
constexpr uint32_t kPolicyInterval = 2;
// Ticks carry the queue delay as 16 bits.
constexpr double kMaxTickMs = 65535;

uint64_t capacity_of(const zsk_vlink_t *l) {
  return __atomic_load_n(&l->conf.capacity, __ATOMIC_RELAXED);
}

// A non-negative real as an unsigned 64-bit count: truncated, saturating at
// the top, 0 for anything negative or not a number.
uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  return v >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(v);
}

// ms x capacity / 8,000: the bytes the link moves in ms milliseconds, in
// unsigned 64-bit arithmetic that saturates instead of wrapping.
uint64_t bytes_in_ms(uint32_t ms, uint64_t capacity) {
  const unsigned __int128 b = static_cast<unsigned __int128>(ms) * capacity / 8000;
  return b > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(b);
}

// The queue limits and the swarm threshold, all derived from the capacity.
void derive_limits(zsk_vlink_t *l) {
  const uint64_t cap = capacity_of(l);
  l->q_max = bytes_in_ms(l->conf.qmax, cap);
  l->q_min = bytes_in_ms(l->conf.qmin, cap);
  l->q_bound = to_u64(static_cast<float>(l->q_max) * l->conf.qb_factor);
  // The low 32 bits of capacity x 10 / 10, wrapping as the arithmetic does.
  l->swarm_threshold = static_cast<uint32_t>(cap * 10 / 10);
}

void store_swarm(zsk_vlink_t *l, uint16_t n) {
  zelt_vlq_store_u16(&l->vlq_info.swarm_size, n);
}

// Does r share the swarm of link?
bool shares(const zsk_vlink_t *r, const zsk_vlink_t *link) {
  return r->conf.id == link->conf.id && vlink_active(r) && r->conf.kind == link->conf.kind &&
         (r->conf.any_direction != 0 || r->conf.direction == link->conf.direction);
}

}  // namespace

void vlinks_init(vlinks_t *set) {
  set->head = nullptr;
  set->sock.fd = -1;
  ox_mutex_init(&set->mutex);
}

void vlinks_fini(vlinks_t *set) {
  if (set->sock.fd >= 0) ox_sock_close(&set->sock);
  ox_mutex_destroy(&set->mutex);
}

bool vlink_active(const zsk_vlink_t *link) {
  return link->conf.enabled != 0 && capacity_of(link) != 0;
}

uint64_t vlink_capacity_shown(const zsk_vlink_t *link) {
  return link->conf.enabled != 0 ? capacity_of(link) : 0;
}

void vlinks_add(vlinks_t *set, zsk_vlink_t *link, const char *prefix, const zsk_vlink_conf_t *conf,
                uint64_t now) {
  ox_mutex_acquire(&set->mutex);
  link->prev = nullptr;
  link->next = set->head;
  if (set->head != nullptr) set->head->prev = link;
  set->head = link;
  link->in_set = 1;
  link->log_prefix = prefix;
  link->conf = *conf;
  derive_limits(link);
  // Only a link in use has limits worth a warning: a remote link the peer did
  // not announce has neither capacity nor queue limits.
  if (vlink_active(link) && link->q_min >= link->q_max)
    OX_LOG(1, "%s vlink setting Qmin (%" PRIu64 ") is not smaller than Qmax (%" PRIu64 ")", prefix,
           link->q_min, link->q_max);
  zelt_vlq_info_t *v = &link->vlq_info;
  zelt_vlq_store_f32(&v->k_inner, conf->k_inner / 1000.0f);
  zelt_vlq_store_f32(&v->k_outer, conf->k_outer / 1000.0f);
  zelt_vlq_store_f32(&v->q_delay, 0);
  zelt_vlq_store_f32(&v->q_delay_smoothed, 0);
  zelt_vlq_store_f32(&v->q_position, 0);
  store_swarm(link, 1);
  __atomic_store_n(&v->capacity_ref, &link->conf.capacity, __ATOMIC_RELAXED);
  v->link = link;
  link->last_q_tick = now;
  link->swarm_interval = conf->update_interval;
  if (conf->enabled != 0)
    OX_LOG(3,
           "%s vlink enabled and added: id=%hu, type=%s, capacity=%" PRIu64
           ", policy=%u, Qmax=%" PRIu64 ", Qmin=%" PRIu64 ", QB=%" PRIu64
           ", k_inner=%.2f, k_outer=%.2f, swarm_size=%d",
           prefix, conf->id, conf->kind == VLINK_KIND_LOCAL ? "local" : "remote", conf->capacity,
           conf->update_policy, link->q_max, link->q_min, link->q_bound, conf->k_inner / 1000.0,
           conf->k_outer / 1000.0, 1);
  ox_mutex_release(&set->mutex);
}

void vlinks_remove(vlinks_t *set, zsk_vlink_t *link) {
  if (link->in_set == 0) return;
  ox_mutex_acquire(&set->mutex);
  if (link->prev != nullptr) {
    link->prev->next = link->next;
  } else {
    set->head = link->next;
  }
  if (link->next != nullptr) link->next->prev = link->prev;
  link->next = link->prev = nullptr;
  link->in_set = 0;
  ox_mutex_release(&set->mutex);
}

void vlinks_update_bytes(vlinks_t *set, zsk_vlink_t *link, uint32_t n, uint64_t now) {
  if (!vlink_active(link)) return;
  link->swarm_bytes += n;
  if (link->swarm_bytes >= link->swarm_threshold ||
      now - link->last_swarm_tick > link->swarm_interval)
    vlinks_update_swarm(set, link, now);
  if (link->conf.update_policy == kPolicyInterval) {
    // The tick of the last update may come from another connection's swarm
    // pass: it is read under the mutex.
    ox_mutex_acquire(&set->mutex);
    if (now - link->last_q_tick > link->conf.update_interval) vlinks_update_Ql(set, link, now);
    ox_mutex_release(&set->mutex);
  }
}

void vlinks_update_swarm(vlinks_t *set, zsk_vlink_t *link, uint64_t now) {
  ox_mutex_acquire(&set->mutex);
  uint16_t c = 0;
  for (zsk_vlink_t *r = set->head; r != nullptr; r = r->next) {
    if (shares(r, link)) {
      c++;
      r->pending_bytes += link->swarm_bytes;
    }
    if (r->conf.update_policy == kPolicySwarm) vlinks_update_Ql(set, r, now);
  }
  ox_mutex_release(&set->mutex);
  link->last_swarm_tick = now;
  store_swarm(link, c != 0 ? c : 1);
  link->swarm_bytes = 0;
}

void vlinks_update_Ql(vlinks_t *, zsk_vlink_t *link, uint64_t now) {
  const uint64_t cap = capacity_of(link);
  if (link->conf.enabled == 0 || cap == 0) return;
  const uint64_t elapsed = now > link->last_q_tick ? now - link->last_q_tick : 0;
  const uint64_t drained =
      to_u64(static_cast<double>(elapsed) * static_cast<double>(cap) / 1000 * 0.125);
  const uint64_t p = link->pending_bytes;
  const uint64_t old = link->q;
  bool bound = true;
  switch (link->conf.update_policy) {
    case kPolicySwarm:
      link->q = old >= drained ? old + p - drained : p;
      break;
    case kPolicyInterval: {
      const uint64_t s = old + p;
      if (s >= drained) {
        link->q = s - drained;
      } else {
        link->q = 0;
        bound = false;
      }
      break;
    }
    default:
      OX_LOG(1, "zelt_vlink_update_Ql failed: invalid update policy (%d)",
             static_cast<int>(link->conf.update_policy));
  }
  if (bound && link->q > link->q_bound) link->q = link->q_bound;
  if (link->q_smoothed > link->q) {
    link->q_smoothed -= (link->q_smoothed - link->q) >> 3;
  } else {
    link->q_smoothed += (link->q - link->q_smoothed) >> 3;
  }
  OX_LOG(5, "vlink queue updated: original=%" PRIu64 ", current=%" PRIu64 ", smoothed=%" PRIu64,
         old, link->q, link->q_smoothed);
  vlinks_update_vlq_info(link);
  // Passes come from the send thread (its cached tick) and the receive thread
  // (a datagram's arrival tick), which may run a little behind: the time of
  // the last update never goes back, so no stretch of time drains twice.
  if (now > link->last_q_tick) link->last_q_tick = now;
  link->pending_bytes = 0;
  if (link->conf.direction == VLINK_DIR_TX)
    __atomic_store_n(&link->tick_pending, 1u, __ATOMIC_RELAXED);
}

void vlinks_update_vlq_info(zsk_vlink_t *link) {
  zelt_vlq_info_t *v = &link->vlq_info;
  const float cap = static_cast<float>(capacity_of(link));
  // Without a capacity the queue has no delay.
  const auto delay = [cap](uint64_t q) {
    return cap > 0 ? (static_cast<float>(q) * 8.0f) * 1000 / cap : 0.0f;
  };
  zelt_vlq_store_f32(&v->q_delay, delay(link->q));
  zelt_vlq_store_f32(&v->q_delay_smoothed, delay(link->q_smoothed));
  const uint64_t qs = link->q_smoothed;
  float pos = 0;
  if (link->q_min > qs) {
    pos = 0;
  } else if (qs > link->q_max) {
    pos = 1;
  } else if (link->q_max > link->q_min) {
    pos = static_cast<float>(qs - link->q_min) / static_cast<float>(link->q_max - link->q_min);
  }
  // Limits that coincide with the queue leave no range: the queue counts as
  // not above the maximum.
  zelt_vlq_store_f32(&v->q_position, pos);
}

bool vlinks_set_queue_delay(vlinks_t *set, zsk_vlink_t *link, uint16_t tick_ms) {
  if (link->conf.enabled == 0) return false;
  ox_mutex_acquire(&set->mutex);
  const float cap = static_cast<float>(capacity_of(link));
  link->q_smoothed = to_u64(cap * static_cast<float>(tick_ms) / 8000);
  vlinks_update_vlq_info(link);
  ox_mutex_release(&set->mutex);
  return true;
}

void vlinks_set_peer(vlinks_t *set, zsk_vlink_t *link, const zsk_vlink_peer_t *peer) {
  ox_mutex_acquire(&set->mutex);
  link->conf.enabled = peer->enabled;
  link->conf.id = peer->id;
  // The module repairs a swarm of 0 with a warning at every update; a peer
  // that announces one gets the floor here once.
  store_swarm(link, peer->swarm != 0 ? peer->swarm : 1);
  __atomic_store_n(&link->conf.capacity, peer->capacity, __ATOMIC_RELAXED);
  derive_limits(link);
  vlinks_update_vlq_info(link);
  ox_mutex_release(&set->mutex);
  if (link->rate_module != nullptr) {
    if (peer->enabled != 0) {
      zelt_enable_rate_module(link->rate_module);
    } else {
      zelt_disable_rate_module(link->rate_module);
    }
  }
}

void vlinks_set_peer_fields(vlinks_t *set, zsk_vlink_t *link, const zsk_vlink_peer_t *peer,
                            unsigned fields) {
  if (fields == 0) return;
  zsk_vlink_peer_t v{};
  vlinks_get_peer(set, link, &v);
  v.id = peer->id;
  if (fields > 1) v.enabled = peer->enabled;
  if (fields > 2) v.swarm = peer->swarm;
  if (fields > 3) v.capacity = peer->capacity;
  vlinks_set_peer(set, link, &v);
}

void vlinks_get_peer(vlinks_t *, zsk_vlink_t *link, zsk_vlink_peer_t *out) {
  out->id = link->conf.id;
  out->enabled = link->conf.enabled;
  out->swarm = __atomic_load_n(&link->vlq_info.swarm_size, __ATOMIC_RELAXED);
  out->capacity = capacity_of(link);
}

bool vlink_tick_pending(const zsk_vlink_t *link) {
  return vlink_active(link) && __atomic_load_n(&link->tick_pending, __ATOMIC_RELAXED) != 0;
}

bool vlink_take_tick(zsk_vlink_t *link, uint16_t *tick_ms) {
  if (!vlink_tick_pending(link)) return false;
  __atomic_store_n(&link->tick_pending, 0u, __ATOMIC_RELAXED);
  float d;
  __atomic_load(&link->vlq_info.q_delay_smoothed, &d, __ATOMIC_RELAXED);
  // A delay beyond the 16 bits of the tick is sent as the largest one.
  const double ms = std::trunc(static_cast<double>(d));
  *tick_ms = static_cast<uint16_t>(!(ms > 0) ? 0 : ms > kMaxTickMs ? kMaxTickMs : ms);
  return true;
}

}  // namespace zsk
