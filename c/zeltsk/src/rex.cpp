#include "rex.h"

#include <cstdlib>

#include "log_prefix.h"
#include "pages.h"
#include "oxplatform/oxlog.h"

namespace zsk {
namespace {

constexpr uint64_t kWarnEvery = 500;  // wheel steps: 5 s
constexpr uint32_t kMinWheel = 2;

rex2_entry_t &node(rex2_t *t, uint32_t i) {
  if (i < t->capacity) return t->entries[i];
  // A list head still zero was never used: it stands for an empty list (no
  // entry has index 0) and becomes one on first use, so the slots of a wheel
  // that holds few entries are never written.
  rex2_entry_t &h = t->heads[i - t->capacity];
  if (h.next == 0) h.next = h.prev = i;
  return h;
}
uint32_t slot_head(const rex2_t *t, uint32_t slot) {
  return t->capacity + slot;
}
uint32_t free_head(const rex2_t *t) {
  return t->capacity + t->wheel_len;
}

bool list_empty(const rex2_t *t, uint32_t head) {
  const uint32_t next = t->heads[head - t->capacity].next;
  return next == head || next == 0;
}

void link_after(rex2_t *t, uint32_t at, uint32_t i) {
  const uint32_t next = node(t, at).next;
  node(t, i).prev = at;
  node(t, i).next = next;
  node(t, next).prev = i;
  node(t, at).next = i;
}
void unlink(rex2_t *t, uint32_t i) {
  node(t, node(t, i).prev).next = node(t, i).next;
  node(t, node(t, i).next).prev = node(t, i).prev;
}

// The slot of wheel time due, which the caller keeps within the wheel.
uint32_t slot_of(const rex2_t *t, uint64_t due) {
  return static_cast<uint32_t>((due - t->wheel_now + t->cur_slot) % t->wheel_len);
}

// Appends entry i to the slot of wheel time due, clamped into the wheel.
void schedule(rex2_t *t, uint32_t i, uint64_t due) {
  if (due < t->wheel_now) due = t->wheel_now;
  if (due > t->wheel_now + t->wheel_len - 1) due = t->wheel_now + t->wheel_len - 1;
  const uint32_t head = slot_head(t, slot_of(t, due));
  link_after(t, node(t, head).prev, i);
}

// Unlinks entry i from its slot and puts it at the front of the free list.
void release(rex2_t *t, uint32_t i) {
  unlink(t, i);
  t->timer_elems--;
  t->entries[i].block = UINT64_MAX;
  link_after(t, free_head(t), i);
  t->free_count++;
  t->in_use--;
}

}  // namespace

int rex2_init(rex2_t *t, const char *log_prefix, uint32_t capacity, uint32_t timer_ms,
              uint32_t initial_rtt_ms, uint64_t now_ms, rex2_delay_fn_t delay_fn) {
  t->log_prefix = pfx(log_prefix);
  t->capacity = capacity != 0 ? capacity : REX2_DEFAULT_CAPACITY;
  t->wheel_len = (timer_ms != 0 ? timer_ms : REX2_DEFAULT_TIMER_MS) / REX2_SLOT_MS;
  if (t->wheel_len < kMinWheel) t->wheel_len = kMinWheel;
  t->entries = nullptr;
  t->heads = nullptr;
  // Every index, the heads' included, must fit 32 bits.
  const bool indexable = uint64_t{t->capacity} + t->wheel_len + 1 <= UINT32_MAX;
  // Both arrays come from fresh pages and are not initialised: at the default
  // size most entries and slots are never touched, and their memory is never
  // committed.
  if (indexable)
    t->entries = static_cast<rex2_entry_t *>(zsk_table_alloc(sizeof(rex2_entry_t) * t->capacity));
  if (t->entries == nullptr) {
    OX_LOG(1, "%srex failed to create rex table (insufficient memory)", t->log_prefix);
    return -1;
  }
  t->heads =
      static_cast<rex2_entry_t *>(zsk_table_alloc(sizeof(rex2_entry_t) * (t->wheel_len + 1)));
  if (t->heads == nullptr) {
    OX_LOG(1, "%srex failed to create rex timer table (insufficient memory)", t->log_prefix);
    zsk_table_free(t->entries, sizeof(rex2_entry_t) * t->capacity);
    t->entries = nullptr;
    return -1;
  }
  t->high_water = 1;
  t->in_use = 0;
  t->free_count = t->capacity - 1;
  t->timer_elems = 0;
  t->cur_slot = 0;
  t->wheel_now = now_ms / REX2_SLOT_MS;
  t->released = 0;
  t->delay_fn = delay_fn != nullptr ? delay_fn : _default_rex_delay_function;
  t->last_warn = 0;
  rtt_init(&t->rex_rtt, RTT_KIND_REX, initial_rtt_ms, t->log_prefix);
  rtt_init(&t->ooo_rtt, RTT_KIND_OOO, initial_rtt_ms, t->log_prefix);
  return 0;
}

void rex2_fini(rex2_t *t) {
  if (t->entries != nullptr) zsk_table_free(t->entries, sizeof(rex2_entry_t) * t->capacity);
  if (t->heads != nullptr) zsk_table_free(t->heads, sizeof(rex2_entry_t) * (t->wheel_len + 1));
  t->entries = nullptr;
  t->heads = nullptr;
}

int rex2_add(rex2_t *t, uint64_t now_ms, uint64_t block, uint32_t flags) {
  if (block == UINT64_MAX) return REX2_BAD_BLOCK;
  if (list_empty(t, free_head(t)) && t->high_water == t->capacity) return REX2_FULL;
  const uint64_t now = now_ms / REX2_SLOT_MS;
  uint64_t due = (flags & REX2_NOW) != 0 ? now : now + t->delay_fn(t) / REX2_SLOT_MS;
  if (due >= t->wheel_now + t->wheel_len) {
    if (now >= t->last_warn + kWarnEvery) {
      OX_LOG(
          3,
          "%srex Warning: rex timer overflow auto-adjusted crt_tick=%lu rex_timer crt/max=%lu/%lu",
          t->log_prefix, static_cast<unsigned long>(due), static_cast<unsigned long>(t->wheel_now),
          static_cast<unsigned long>(t->wheel_now + t->wheel_len));
      t->last_warn = now;
    }
    due = t->wheel_now + t->wheel_len - 1;
  }
  uint32_t i;
  if (!list_empty(t, free_head(t))) {
    i = node(t, free_head(t)).next;
    unlink(t, i);
  } else {
    i = t->high_water++;
  }
  t->free_count--;
  t->in_use++;
  t->entries[i].block = block;
  schedule(t, i, due);
  t->timer_elems++;
  return 0;
}

int rex2_tick_if(rex2_t *t, uint64_t now_ms, rex2_have_fn_t have_fn, void *user,
                 uint64_t *blocks_out, uint64_t *index_out, uint32_t max, uint32_t flags) {
  const uint64_t now = now_ms / REX2_SLOT_MS;
  if (t->in_use == 0 && t->wheel_now < now) {
    // An empty table has nothing to walk: it skips ahead.
    t->wheel_now = now;
    return 0;
  }
  const bool every = (flags & REX2_NOW) != 0;
  const int rto = rex2_get_rex_rto(t);
  const uint64_t again = rto > static_cast<int>(REX2_SLOT_MS)
                             ? (static_cast<uint64_t>(rto) + REX2_SLOT_MS - 1) / REX2_SLOT_MS
                             : 1;
  uint32_t n = 0;
  // Entries put back without being handed out: each counts once per look,
  // so that a walk whose entries all wait ends.
  uint32_t later = 0;
  uint32_t pos = t->cur_slot;
  uint32_t visited = 0;
  while ((now > t->wheel_now || every) && n < max && t->in_use > n + later) {
    const uint32_t head = slot_head(t, pos);
    if (!list_empty(t, head)) {
      const uint32_t i = node(t, head).next;
      const uint64_t block = t->entries[i].block;
      const int have = have_fn != nullptr ? have_fn(user, block) : 0;
      if (have == REX2_NOT_YET) {
        later++;
        unlink(t, i);
        schedule(t, i, now + again);
        continue;
      }
      if (have != 0) {
        release(t, i);
        t->released++;
        continue;
      }
      blocks_out[n] = block;
      index_out[n] = i;
      n++;
      unlink(t, i);
      schedule(t, i, now + again);
      continue;
    }
    if (now > t->wheel_now) {
      t->wheel_now++;
      t->cur_slot = (t->cur_slot + 1) % t->wheel_len;
      pos = t->cur_slot;
    } else {
      // Walking every slot without advancing the wheel: one turn at most.
      if (++visited >= t->wheel_len) break;
      pos = (pos + 1) % t->wheel_len;
    }
  }
  return static_cast<int>(n);
}

int rex2_remove(rex2_t *t, uint64_t block, uint32_t index) {
  if (block == UINT64_MAX || index >= t->high_water) return REX2_BAD_BLOCK;
  // Index 0 is never handed out; its candidates start one turn further.
  for (uint64_t i = index != 0 ? index : REX2_INDEX_MOD; i < t->high_water; i += REX2_INDEX_MOD) {
    if (t->entries[i].block == block) {
      release(t, static_cast<uint32_t>(i));
      return 0;
    }
  }
  return REX2_BAD_BLOCK;
}

uint32_t rex2_remove_range(rex2_t *t, uint64_t lo, uint64_t hi) {
  uint32_t n = 0;
  for (uint32_t i = 1; i < t->high_water; ++i) {
    const uint64_t b = t->entries[i].block;
    if (b != UINT64_MAX && b >= lo && b <= hi) {
      release(t, i);
      n++;
    }
  }
  return n;
}

uint64_t rex2_get_min(rex2_t *t) {
  uint64_t min = UINT64_MAX;
  uint32_t seen = 0;
  for (uint32_t s = 0; s < t->wheel_len && seen < t->timer_elems; ++s) {
    const uint32_t head = slot_head(t, s);
    for (uint32_t i = node(t, head).next; i != head; i = node(t, i).next) {
      seen++;
      if (t->entries[i].block < min) min = t->entries[i].block;
    }
  }
  if (seen != t->timer_elems) {
    OX_LOG(1, "%srex c:%d, rex_timer_elems:%u", t->log_prefix, static_cast<int>(seen),
           t->timer_elems);
  }
  return min;
}

void rex2_update_rex_rtt(rex2_t *t, uint32_t sample_ms) {
  rtt_update(&t->rex_rtt, sample_ms);
}
void rex2_update_ooo_rtt(rex2_t *t, uint32_t sample_ms) {
  rtt_update(&t->ooo_rtt, sample_ms);
}
int rex2_get_rex_rto(const rex2_t *t) {
  return rtt_get(&t->rex_rtt);
}
int rex2_get_ooo_rto(const rex2_t *t) {
  return rtt_get(&t->ooo_rtt);
}

uint32_t _default_rex_delay_function(const rex2_t *t) {
  const int d = rex2_get_ooo_rto(t) - rex2_get_rex_rto(t);
  return d > 0 ? static_cast<uint32_t>(d) : 0;
}

}  // namespace zsk
