// The relative one-way-transit estimator. The skew is the slope of the
// longest edge of the lower convex hull of (send time, receive - send time)
// over the last 300 observations; the transit times are corrected for it.
#include "zeltrc/r_ott.h"

#include <cstdlib>

#include "oxplatform/oxlog.h"
#include "rate_modules.h"

namespace {

int wrap(int i) {
  return ((i % R_OTT_RING_LEN) + R_OTT_RING_LEN) % R_OTT_RING_LEN;
}

// The send time corrected for skew, measured from ref_send.
int32_t corrected_send(int32_t send, uint32_t ref_send, float skew) {
  if (skew == 0) return send;
  const double shift = (static_cast<double>(send) - static_cast<double>(ref_send)) * skew;
  return static_cast<int32_t>(static_cast<int64_t>(send) + static_cast<int64_t>(shift));
}

// Span of the slots from a to b inclusive, going forward around the ring.
int span_between(int a, int b) {
  return b > a ? b - a + 1 : b - a + R_OTT_RING_LEN + 1;
}

// Estimates the skew from the lower hull between the oldest (s) and the
// newest (e) observation.
void estimate_skew(r_ott_t *o, int s, int e) {
  r_ott_entry_t *ring = o->ring;
  OX_LOG(OX_LOG_TRACE, "r_ott_skew_qhull: start_idx=%d, end_idx=%d, obs_len=%d", s, e,
         R_OTT_RING_LEN);
  ring[s].on_hull = 1;
  ring[e].on_hull = 1;
  ring[s].next = e;
  ring[e].next = e;
  r_ott_skew_qhull_core(ring, s, e, R_OTT_RING_LEN);

  // Walk the hull to its end (the vertex pointing at itself), keeping the
  // edge with the largest send-time span; the walk is bounded by the ring.
  int best_a = s, best_b = s;
  int64_t best_span = 0;
  bool have_edge = false;
  int a = s;
  for (int steps = 0; steps < R_OTT_RING_LEN; ++steps) {
    const int b = ring[a].next;
    if (b < 0 || b >= R_OTT_RING_LEN || b == a) break;
    const int64_t span = static_cast<int64_t>(ring[b].send) - ring[a].send;
    if (!have_edge || span > best_span) {
      best_span = span;
      best_a = a;
      best_b = b;
      have_edge = true;
    }
    a = b;
  }

  double raw = 0;
  const r_ott_entry_t &A = ring[best_a];
  const r_ott_entry_t &B = ring[best_b];
  if (A.send == B.send) {
    OX_LOG(OX_LOG_ERR, "Warning: unable to detect skew, points too close!");
  } else {
    const double dx = static_cast<double>(B.send) - A.send;
    raw = ((static_cast<double>(B.recv) - A.recv) - dx) / dx;
  }
  o->skew = static_cast<float>((raw + o->skew_raw) / 2);
  o->skew_raw = static_cast<float>(raw);
  OX_LOG(OX_LOG_TRACE, "r_ott_estimate_skew: skew %.6f, skew_n %.6f", o->skew, raw);
}

}  // namespace

extern "C" {

int r_ott_init(r_ott_t *o, int skew_off) {
  o->estimate_skew = 0;
  o->ref_send = 0;
  o->ring = static_cast<r_ott_entry_t *>(std::calloc(R_OTT_RING_LEN, sizeof(r_ott_entry_t)));
  if (o->ring == nullptr) {
    OX_LOG(OX_LOG_ERR, "Cannot allocate memory for r_ott list !");
    return -1;
  }
  if (skew_off == 0) o->estimate_skew = 1;
  return 0;
}

void r_ott_fini(r_ott_t *o) {
  if (o == nullptr || o->ring == nullptr) return;
  std::free(o->ring);
  o->ring = nullptr;
}

void r_ott_record_new(r_ott_t *o, uint32_t send_ms, uint32_t recv_ms) {
  if (o == nullptr || o->ring == nullptr) return;
  r_ott_entry_t &x = o->ring[o->head];
  x.valid = 1;
  x.on_hull = 0;
  x.next = -1;
  x.send = x.corrected = static_cast<int32_t>(send_ms);
  x.recv = static_cast<int32_t>(recv_ms);
  o->count++;
}

void r_ott_update(r_ott_t *o) {
  if (o == nullptr || o->ring == nullptr) return;
  if (o->count > R_OTT_RING_LEN) {
    r_ott_entry_t *ring = o->ring;
    const int ei = o->head;
    const int si = wrap(o->head + 1);
    r_ott_entry_t &E = ring[ei];
    r_ott_entry_t &S = ring[si];
    if (static_cast<int64_t>(E.send) - static_cast<int64_t>(o->last_estimate) >
        R_OTT_REESTIMATE_MS) {
      o->ref_send = static_cast<uint32_t>(S.send);
      if (o->estimate_skew) estimate_skew(o, si, ei);
      int64_t m = static_cast<int64_t>(S.recv) - S.corrected;
      for (int k = 1; k <= R_OTT_RING_LEN - 2; ++k) {
        r_ott_entry_t &x = ring[wrap(si + k)];
        x.next = -1;
        x.valid = 1;
        x.on_hull = 0;
        x.corrected = corrected_send(x.send, o->ref_send, o->skew);
        const int64_t t = static_cast<int64_t>(x.recv) - x.corrected;
        if (t < m) m = t;
      }
      S.next = -1;
      S.valid = 1;
      S.on_hull = 0;
      o->last_estimate = static_cast<uint32_t>(E.send);
      o->min_ott = m;
    }
    E.corrected = corrected_send(E.send, o->ref_send, o->skew);
    o->cur_ott = static_cast<int64_t>(E.recv) - E.corrected;
    if (o->cur_ott < o->min_ott) o->min_ott = o->cur_ott;
  }
  o->head = wrap(o->head + 1);
}

void r_ott_skew_qhull_core(r_ott_entry_t *ring, int s, int e, int n) {
  // The tail call on the hull's right part is a loop, so the recursion depth
  // only grows with the left parts.
  for (;;) {
    OX_LOG(OX_LOG_TRACE, "r_ott_skew_qhull_core: start_idx=%d, end_idx=%d, obs_len=%d", s, e, n);
    r_ott_entry_t &S = ring[s];
    const r_ott_entry_t &E = ring[e];
    if (S.send == E.send) return;
    if (n <= 2) {
      OX_LOG(OX_LOG_TRACE, "r_ott_skew_qhull_core: processed %d valid points", 0);
      return;
    }
    // Points in the plane x = send, d = recv - send; u - w is twice the signed
    // area of (S, E, i): not negative means the point is not below S-E.
    const double xs = S.send, ds = static_cast<double>(S.recv) - S.send;
    const double xe = E.send, de = static_cast<double>(E.recv) - E.send;
    int count = 0;
    int far = -1;
    double far_dist = 0;
    for (int k = s + 1; k != s + n - 1; ++k) {
      r_ott_entry_t &x = ring[wrap(k)];
      if (!x.valid) continue;
      const double xi = x.send, di = static_cast<double>(x.recv) - x.send;
      const double u = xe * di + ds * xi + xs * de;
      const double w = di * xs + xi * de + xe * ds;
      if (u >= w) {
        x.valid = 0;
        continue;
      }
      ++count;
      if (far < 0 || w - u > far_dist) {
        far = wrap(k);
        far_dist = w - u;
      }
    }
    if (far < 0) return;
    ring[far].on_hull = 1;
    ring[far].next = e;
    S.next = far;
    OX_LOG(OX_LOG_TRACE, "r_ott_skew_qhull_core: processed %d valid points", count);
    if (count < 2) return;
    const int left = span_between(s, far);
    if (left > 2) r_ott_skew_qhull_core(ring, s, far, left);
    const int right = span_between(far, e);
    if (e - far == 1 || right <= 2) return;
    s = far;
    n = right;
  }
}

int64_t r_ott_get_cur(const r_ott_t *o) {
  return o != nullptr ? o->cur_ott : 0;
}
int64_t r_ott_get_min(const r_ott_t *o) {
  return o != nullptr ? o->min_ott : 0;
}
float r_ott_get_skew(const r_ott_t *o) {
  return o != nullptr ? o->skew : 0;
}

}  // extern "C"
