#include "timer.h"

#include "sock.h"

namespace zsk {

void zsk_timer_init(zsk_timer_t *t, zeltsk_socket_t *owner, void *ud, const char *name,
                    zsk_timer_cb_t cb) {
  t->owner = owner;
  t->ud = ud;
  t->name = name;
  t->cb = cb;
  ox_timer_init(&t->node);
  t->gen.store(0, std::memory_order_relaxed);
}

void zsk_timer_arm(zsk_timer_t *t, uint64_t expires) {
  zeltsk_mgr_t *m = t->owner->mgr;
  ox_mutex_acquire(&m->timer_mutex);
  const bool pending = ox_timer_del(&m->wheel, &t->node) != 0;
  ox_timer_add(&m->wheel, &t->node, expires);
  // The wheel's reference is taken before the send thread can take the
  // timer off the wheel (under the same lock), fire it and drop it.
  if (!pending) t->owner->refs.fetch_add(1, std::memory_order_acq_rel);
  t->gen.fetch_add(1, std::memory_order_acq_rel);
  ox_mutex_release(&m->timer_mutex);
  // A timer due before the send thread's wake-up wakes it.
  mgr_wake_tx(m, expires);
}

void zsk_timer_arm_lazy(zsk_timer_t *t, uint64_t now, uint64_t delay) {
  uint64_t at = now + delay;
  if (delay >= ZSK_TIMER_LAZY_MIN_MS)
    at += (ZSK_TIMER_GRID_MS - at % ZSK_TIMER_GRID_MS) % ZSK_TIMER_GRID_MS;
  zsk_timer_arm(t, at);
}

void zsk_timer_disarm(zsk_timer_t *t) {
  zeltsk_mgr_t *m = t->owner != nullptr ? t->owner->mgr : nullptr;
  if (m == nullptr) return;
  ox_mutex_acquire(&m->timer_mutex);
  const bool pending = ox_timer_del(&m->wheel, &t->node) != 0;
  t->gen.fetch_add(1, std::memory_order_acq_rel);
  ox_mutex_release(&m->timer_mutex);
  if (pending) mgr_unref(m, t->owner, 1);
}

bool zsk_timer_armed(zsk_timer_t *t) {
  zeltsk_mgr_t *m = t->owner != nullptr ? t->owner->mgr : nullptr;
  if (m == nullptr) return false;
  ox_mutex_acquire(&m->timer_mutex);
  const bool armed = ox_timer_is_init(&t->node) == 0;
  ox_mutex_release(&m->timer_mutex);
  return armed;
}

}  // namespace zsk
