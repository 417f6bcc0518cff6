#include "oxplatform/oxtimer.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "oxplatform/oxbitmap.h"
#include "oxplatform/oxlog.h"

namespace {

constexpr int kLevels = OX_TIMERS_LEVELS;
constexpr unsigned kSlots = OX_TIMERS_SLOTS;
constexpr unsigned kNoPending = kLevels * kSlots;

void link_self(ox_timer_t *t) {
  t->next = t->prev = t;
}
bool list_empty(const ox_timer_t *head) {
  return head->next == head;
}

void link_back(ox_timer_t *head, ox_timer_t *t) {
  t->prev = head->prev;
  t->next = head;
  head->prev->next = t;
  head->prev = t;
}

void link_front(ox_timer_t *head, ox_timer_t *t) {
  t->next = head->next;
  t->prev = head;
  head->next->prev = t;
  head->next = t;
}

void set_bit(uint64_t *bits, int level, unsigned slot) {
  const unsigned bit = level * kSlots + slot;
  bits[bit / 64] |= uint64_t{1} << (bit % 64);
}

void clear_bit(uint64_t *bits, int level, unsigned slot) {
  const unsigned bit = level * kSlots + slot;
  bits[bit / 64] &= ~(uint64_t{1} << (bit % 64));
}

bool test_bit(const uint64_t *bits, int level, unsigned slot) {
  const unsigned bit = level * kSlots + slot;
  return (bits[bit / 64] >> (bit % 64)) & 1;
}

void set_pending(ox_timers_t *w, int level, unsigned slot) {
  set_bit(w->pending, level, slot);
}
void clear_pending(ox_timers_t *w, int level, unsigned slot) {
  clear_bit(w->pending, level, slot);
}

// The list's least entry follows every link: a new entry below it (or, put in
// front, not above it: it is then first among equals) takes its place, and an
// entry that breaks the order of expiry marks the list unordered. An unknown
// least entry stays unknown until ox_timers_next needs it.
void note_linked(ox_timers_t *w, int level, unsigned slot, ox_timer_t *head, ox_timer_t *t,
                 bool front) {
  ox_timer_t *&least = w->least[level][slot];
  if (t->next == head && t->prev == head) {
    least = t;
    clear_bit(w->unordered, level, slot);
    return;
  }
  const ox_timer_t *neighbour = front ? t->next : t->prev;
  if (front ? t->expires > neighbour->expires : t->expires < neighbour->expires)
    set_bit(w->unordered, level, slot);
  if (least != nullptr && (front ? t->expires <= least->expires : t->expires < least->expires))
    least = t;
}

// The list whose least entry t is, found among the lists t can be on: its
// expiry decides its slot on every level, and an entry already due waits at
// the cursor's slot of level 0. False when t is no list's least entry.
bool least_of_list(const ox_timers_t *w, const ox_timer_t *t, int *level, unsigned *slot) {
  const uint64_t e = t->expires;
  for (unsigned s :
       {static_cast<unsigned>(e % kSlots), static_cast<unsigned>(w->cursor % kSlots)}) {
    if (w->least[0][s] == t) {
      *level = 0;
      *slot = s;
      return true;
    }
  }
  for (int l = 1; l < kLevels; l++) {
    const unsigned s = ((e >> (5 * l)) - 1) % kSlots;
    if (w->least[l][s] == t) {
      *level = l;
      *slot = s;
      return true;
    }
  }
  return false;
}

// The least entry of a non-empty list. Only a list that lost its least entry
// while its entries were out of order is walked, once; the walk also notices
// when the list has come back in order.
ox_timer_t *list_least(ox_timers_t *w, int level, unsigned slot) {
  ox_timer_t *&least = w->least[level][slot];
  if (least != nullptr) return least;
  ox_timer_t *head = &w->lists[level][slot];
  least = head->next;
  if (!test_bit(w->unordered, level, slot)) return least;
  bool ordered = true;
  for (ox_timer_t *t = least->next; t != head; t = t->next) {
    ordered = ordered && t->expires >= t->prev->expires;
    if (t->expires < least->expires) least = t;
  }
  if (ordered) clear_bit(w->unordered, level, slot);
  return least;
}

unsigned first_pending(const ox_timers_t *w) {
  const uint32_t at = ox_bitmap_ff_val(w->pending, 0, kNoPending, true);
  return at;
}

// The list an entry expiring at e belongs to while the cursor is at k: level L
// holds distances 32^L .. 32^(L+1) - 1 (level 6 everything further), in the
// slot one below the entry's level-L digit, which is cascaded when the cursor
// reaches that digit.
ox_timer_t *list_for(ox_timers_t *w, uint64_t e, uint64_t k, int *level, unsigned *slot) {
  int l = 0;
  unsigned s;
  if (e <= k) {
    s = k % kSlots;
  } else {
    l = std::min(static_cast<int>(std::bit_width((e - k) / 2)) / 5, kLevels - 1);
    s = l == 0 ? e % kSlots : ((e >> (5 * l)) - 1) % kSlots;
  }
  *level = l;
  *slot = s;
  return &w->lists[l][s];
}

void place(ox_timers_t *w, ox_timer_t *t, bool front) {
  int level;
  unsigned slot;
  ox_timer_t *head = list_for(w, t->expires, w->cursor, &level, &slot);
  set_pending(w, level, slot);
  if (front)
    link_front(head, t);
  else
    link_back(head, t);
  note_linked(w, level, slot, head, t, front);
  if (w->earliest != nullptr && t->expires < w->earliest->expires) w->earliest = t;
}

void remove(ox_timers_t *w, ox_timer_t *t) {
  if (w->earliest == t) w->earliest = nullptr;
  int level = 0;
  unsigned slot = 0;
  const bool was_least = least_of_list(w, t, &level, &slot);
  t->prev->next = t->next;
  t->next->prev = t->prev;
  link_self(t);
  w->count--;
  if (was_least) {
    // In an ordered list the next entry is the least; otherwise it is found
    // when it is asked for.
    const ox_timer_t *head = &w->lists[level][slot];
    w->least[level][slot] =
        !list_empty(head) && !test_bit(w->unordered, level, slot) ? head->next : nullptr;
  }
}

// Re-places the entries of the lists whose digit the cursor has just reached.
// For one expiry tick, entries that were added earlier sit on higher levels,
// so lower levels are cascaded first and moved entries go to the front of
// their new list: that keeps entries of one tick in the order they were added.
void cascade(ox_timers_t *w) {
  const uint64_t c = w->cursor;
  const int f = ox_ffs64(c);
  const int depth = f > 34 ? kLevels - 1 : (f <= 4 ? 0 : f / 5);
  for (int level = 1; level <= depth; level++) {
    const unsigned slot = ((c >> (5 * level)) - 1) % kSlots;
    ox_timer_t *head = &w->lists[level][slot];
    clear_pending(w, level, slot);
    w->least[level][slot] = nullptr;
    clear_bit(w->unordered, level, slot);
    if (list_empty(head)) continue;
    ox_timer_t *first = head->next;
    ox_timer_t *t = head->prev;
    link_self(head);
    for (;;) {
      ox_timer_t *prev = t->prev;
      const bool done = t == first;
      place(w, t, true);
      if (done) break;
      t = prev;
    }
  }
}

// The first multiple of 32^level strictly above c, or all ones past the end.
uint64_t next_boundary(uint64_t c, int level) {
  const uint64_t low = (uint64_t{1} << (5 * level)) - 1;
  return (c | low) == UINT64_MAX ? UINT64_MAX : (c | low) + 1;
}

}  // namespace

extern "C" {

void ox_timers_init(ox_timers_t *w, uint64_t start) {
  std::memset(w, 0, sizeof *w);
  w->start = start;
  w->cursor = start;
  for (auto &level : w->lists)
    for (ox_timer_t &head : level) link_self(&head);
}

void ox_timers_fini(ox_timers_t *) {}

void ox_timer_init(ox_timer_t *t) {
  link_self(t);
  t->expires = UINT64_MAX;
}

int ox_timer_is_init(const ox_timer_t *t) {
  return t->next == t;
}

int ox_timer_add(ox_timers_t *w, ox_timer_t *t, uint64_t expires) {
  // Linking a pending entry a second time would corrupt its list and count it
  // twice; arming it again means moving it, in every build.
  const int rearmed = ox_timer_del(w, t);
  t->expires = expires;
  w->count++;
  place(w, t, false);
  return rearmed;
}

int ox_timer_del(ox_timers_t *w, ox_timer_t *t) {
  if (ox_timer_is_init(t)) return 0;
  remove(w, t);
  return 1;
}

int ox_timers_empty(const ox_timers_t *w) {
  return w->count == 0;
}

ox_timer_t *ox_timers_expired(ox_timers_t *w) {
  ox_timer_t *head = &w->lists[0][w->cursor % kSlots];
  return list_empty(head) ? nullptr : head->next;
}

ox_timer_t *ox_timers_next(ox_timers_t *w) {
  if (w->count == 0) return nullptr;
  if (w->earliest != nullptr) return w->earliest;
  if (ox_timer_t *due = ox_timers_expired(w)) return w->earliest = due;

  const unsigned p = first_pending(w);
  ox_timer_t *cand = nullptr;
  for (int level = p / kSlots; level < kLevels; level++) {
    const uint64_t digit = level == 0 ? w->cursor : (w->cursor >> (5 * level)) - 1;
    const unsigned first = (digit + 1) % kSlots;
    // Past this slot the level's entries lie beyond the next boundary of the
    // level above, where entries of that level may be earlier.
    const unsigned wrap_slot = level == 0 ? 0 : kSlots - 1;
    // The top level holds entries of several turns, so its slot order says
    // nothing about expiry order: it is searched whole.
    const bool whole = level == kLevels - 1;
    bool wrapped = false;
    for (unsigned i = 0; i < kSlots; i++) {
      const unsigned slot = (first + i) % kSlots;
      wrapped |= slot == wrap_slot;
      ox_timer_t *head = &w->lists[level][slot];
      if (list_empty(head)) {
        if (cand != nullptr && !whole) break;
        continue;
      }
      ox_timer_t *least = list_least(w, level, slot);
      if (cand == nullptr || least->expires < cand->expires) cand = least;
      if (!whole) break;
    }
    if (cand != nullptr && !wrapped) break;
  }
  return w->earliest = cand;
}

ox_timer_t *ox_timers_expire(ox_timers_t *w, uint64_t now) {
  if (now < w->cursor) {
    if (!w->went_back) {
      ox_log_msg(2, __FILE__, __LINE__, "timers_expire now(%lu) < cursor(%lu) by %lu",
                 static_cast<unsigned long>(now), static_cast<unsigned long>(w->cursor),
                 static_cast<unsigned long>(w->cursor - now));
      w->went_back = 1;
    }
    return nullptr;
  }
  w->went_back = 0;
  if (w->count == 0) {
    w->cursor = now;
    return nullptr;
  }
  for (;;) {
    const unsigned s = w->cursor % kSlots;
    ox_timer_t *head = &w->lists[0][s];
    if (!list_empty(head)) {
      ox_timer_t *t = head->next;
      remove(w, t);
      if (list_empty(head)) clear_pending(w, 0, s);
      return t;
    }
    clear_pending(w, 0, s);
    if (w->cursor == now) return nullptr;
    // No list of a level below the lowest pending one can fill before that
    // level's next boundary, so the cursor may jump there (or to now).
    const uint64_t next = next_boundary(w->cursor, first_pending(w) / kSlots);
    if (now < next) {
      w->cursor = now;
      continue;
    }
    w->cursor = next;
    cascade(w);
  }
}

}  // extern "C"
