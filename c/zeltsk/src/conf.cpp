// The configuration record: defaults, and copies that own their texts.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zeltsk/zeltsk_conf.h"

namespace {

void rate_defaults(zeltsk_rate_conf_t *r) {
  r->cap_target = UINT64_MAX;
  r->target = ZELTSK_CONF_TARGET_RATE;
  r->cap_min = UINT64_MAX;
  r->min = 0;
  r->policy = 4;
  r->net_alg = 4;
}

// Replaces *text, a pointer copied from another record, with its own copy
// (allocated with malloc, as the library's other memory is).
bool dup_text(char **text) {
  if (!*text) return true;
  const size_t n = strlen(*text) + 1;
  char *copy = static_cast<char *>(malloc(n));
  if (copy) memcpy(copy, *text, n);
  *text = copy;
  return copy != nullptr;
}

void free_text(char **text) {
  free(*text);
  *text = nullptr;
}

}  // namespace

extern "C" {

zeltsk_conf_t *zeltsk_conf_init(zeltsk_conf_t *c) {
  if (!c) return c;
  memset(c, 0, sizeof *c);
  rate_defaults(&c->rx);
  rate_defaults(&c->tx);
  c->rtt_show_dist_on_congestion = 1;
  c->udp_port = ZELTSK_CONF_UDP_PORT;
  c->stats_interval = 20;
  return c;
}

void zeltsk_conf_fini(zeltsk_conf_t *c) {
  if (!c) return;
  free_text(&c->bind_addr);
  free_text(&c->vlink_rx.local_addr);
  free_text(&c->vlink_rx.addr);
  free_text(&c->vlink_tx.local_addr);
  free_text(&c->vlink_tx.addr);
}

void zeltsk_conf_reset(zeltsk_conf_t *c) {
  zeltsk_conf_fini(c);
  zeltsk_conf_init(c);
}

int zeltsk_conf_dup_dynamic(zeltsk_conf_t *dst, const zeltsk_conf_t *src) {
  if (!dst) return EINVAL;
  (void)src;  // dst's pointers were copied from src; each is replaced in turn
  char **texts[] = {&dst->bind_addr, &dst->vlink_rx.local_addr, &dst->vlink_rx.addr,
                    &dst->vlink_tx.local_addr, &dst->vlink_tx.addr};
  bool ok = true;
  for (char **t : texts) {
    if (ok) {
      ok = dup_text(t);
    } else {
      *t = nullptr;  // never free a text that still belongs to src
    }
  }
  if (!ok) {
    zeltsk_conf_fini(dst);
    return ENOMEM;
  }
  return 0;
}

int zeltsk_conf_copy(zeltsk_conf_t *dst, const zeltsk_conf_t *src) {
  if (!dst || !src) return EINVAL;
  if (dst == src) return 0;
  // The copy is made before dst lets go of its texts: src may share them
  // (a record copied byte for byte from dst), and a failed copy leaves dst
  // as it was.
  zeltsk_conf_t copy;
  memcpy(&copy, src, sizeof copy);
  if (int rc = zeltsk_conf_dup_dynamic(&copy, src)) return rc;
  zeltsk_conf_fini(dst);
  memcpy(dst, &copy, sizeof *dst);
  return 0;
}

}  // extern "C"
