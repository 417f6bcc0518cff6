/* The transport library's configuration record: built-in defaults and
 * administrative limits. Every option store embeds one; option 18 replaces it
 * whole. A record owns its texts (bind address, virtual-link addresses); a
 * copy gets its own duplicates. */
#ifndef ZELTSK_ZELTSK_CONF_H
#define ZELTSK_ZELTSK_CONF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Default UDP port of a server, and of a connect address without port. */
#define ZELTSK_CONF_UDP_PORT 33001
/* Default target rate in bit/s. */
#define ZELTSK_CONF_TARGET_RATE 5000000000ull
/* Most entries of one retransmission request: a fixed limit of the
 * library, not a setting. */
#define ZELTSK_REX_REQ_MAX_ENTRIES 240
/* Bytes of the capacity text of a virtual-link section, NUL included. */
#define ZELTSK_CONF_CAPACITY_TEXT 32

/* The rate settings of one direction. */
typedef struct zeltsk_rate_conf_s {
  /* cap_target is the administrative limit of the target rate (bit/s); also
   * the ceiling of a server's target. */
  uint64_t cap_target;
  /* target is the target rate (bit/s) when option 7 is not set. */
  uint64_t target;
  /* target_lock forbids the negotiation to change the target. */
  uint8_t target_lock;
  /* cap_min is the administrative limit of the minimum rate. */
  uint64_t cap_min;
  /* min is the minimum rate when option 9 is not set. */
  uint64_t min;
  /* min_lock forbids the negotiation to change the minimum. */
  uint8_t min_lock;
  /* cap_policy is the administrative policy limit: 0 none, 3 high, 4 fair,
   * 5 low. */
  uint32_t cap_policy;
  /* policy is the policy code when option 11 is not set: 0 fixed, 3 high,
   * 4 fair, 5 low. */
  uint32_t policy;
  /* policy_lock forbids the negotiation to change the policy. */
  uint8_t policy_lock;
  /* priority_lock forbids the negotiation to change the priority. */
  uint8_t priority_lock;
  /* cap_aggressiveness limits the aggressiveness factor (0: none). */
  double cap_aggressiveness;
  /* aggressiveness is the aggressiveness factor. */
  double aggressiveness;
  /* net_alg is the network rate-control algorithm (4: delay with
   * loss-adjusted queue). */
  uint32_t net_alg;
  /* tcp_fair is the TCP-fair flag. */
  uint8_t tcp_fair;
  /* predictor is the RTT predictor when option 15 is not set (0: the peer or
   * the defaults decide). */
  uint32_t predictor;
  /* tq_mode is the target-queue mode. */
  uint32_t tq_mode;
} zeltsk_rate_conf_t;

/* The virtual-link configuration of one direction. */
typedef struct zeltsk_vlink_sect_s {
  /* id is the link id (16 bits used). */
  uint32_t id;
  /* enabled turns the link on. */
  uint8_t enabled;
  /* any_direction makes the link match sessions of both directions. */
  uint8_t any_direction;
  /* default_capacity makes the capacity 50,000,000 bit/s whatever the text
   * says. */
  uint8_t default_capacity;
  /* capacity_text is the capacity in kbit/s as a decimal number. */
  char capacity_text[ZELTSK_CONF_CAPACITY_TEXT];
  /* capacity_given is non-zero when capacity_text is to be used. */
  uint32_t capacity_given;
  /* local_addr is the address text of the link's local address (owned, or
   * null). */
  char *local_addr;
  /* addr is the address text of the link's address (owned, or null). */
  char *addr;
  /* port is the port of the link's local address. */
  uint16_t port;
  /* param is the link parameter (16 bits used). */
  uint32_t param;
  /* qmax is the queue maximum (0: 100 is used). */
  uint32_t qmax;
  /* qmin is the queue minimum. */
  uint32_t qmin;
  /* k_inner is the inner gain (0: 500 is used). */
  double k_inner;
  /* k_outer is the outer gain (0: 1,000 is used). */
  double k_outer;
  /* qb_factor is the queue-bound factor (0: 1.2 is used). */
  double qb_factor;
} zeltsk_vlink_sect_t;

/* The configuration record. */
typedef struct zeltsk_conf_s {
  /* rx is the receive rate section. */
  zeltsk_rate_conf_t rx;
  /* rex_table_sz is the size of the retransmission table. */
  uint32_t rex_table_sz;
  /* rex_timer_sz is the size of the retransmission timer table. */
  uint32_t rex_timer_sz;
  /* rtt_histlen is the base-RTT history length. */
  uint32_t rtt_histlen;
  /* rtt_variation_index is the RTT variation index. */
  double rtt_variation_index;
  /* rtt_estimate_skew turns on the skew estimate. */
  uint8_t rtt_estimate_skew;
  /* rtt_show_dist_on_congestion logs the RTT distribution on congestion. */
  uint8_t rtt_show_dist_on_congestion;
  /* tx is the transmit rate section. */
  zeltsk_rate_conf_t tx;
  /* disable_batching turns off batched sending. */
  uint8_t disable_batching;
  /* tx_batch_sz is the send batch size. */
  uint32_t tx_batch_sz;
  /* bind_addr is the bind-address text used when option 19 is not set (owned,
   * or null). */
  char *bind_addr;
  /* udp_port is a server's bind port and the port of a connect address
   * without one. */
  uint16_t udp_port;
  /* port_reuse is a server's port-reuse flag when option 24 is not set. */
  uint8_t port_reuse;
  /* udp_buf_max is the UDP buffer maximum (0: the accessors' defaults). */
  uint32_t udp_buf_max;
  /* udp_buf_min is the UDP buffer minimum. */
  uint32_t udp_buf_min;
  /* stats_interval is the statistics interval in seconds. */
  uint32_t stats_interval;
  /* vlink_rx is the receive virtual-link section. */
  zeltsk_vlink_sect_t vlink_rx;
  /* vlink_tx is the transmit virtual-link section. */
  zeltsk_vlink_sect_t vlink_tx;
} zeltsk_conf_t;

/* Clears the record and sets the defaults; returns the record. */
zeltsk_conf_t *zeltsk_conf_init(zeltsk_conf_t *conf);
/* Frees every owned text and clears its pointer; harmless twice. */
void zeltsk_conf_fini(zeltsk_conf_t *conf);
/* zeltsk_conf_fini, then zeltsk_conf_init. */
void zeltsk_conf_reset(zeltsk_conf_t *conf);
/* Gives dst, whose fields were copied from src, its own duplicate of each of
 * src's owned texts (null stays null). 0, or ENOMEM with dst's texts null. */
int zeltsk_conf_dup_dynamic(zeltsk_conf_t *dst, const zeltsk_conf_t *src);
/* Copies src over dst with dst's own duplicates of the texts, then releases
 * the texts dst held before (src may share them). 0, or ENOMEM with dst
 * unchanged. */
int zeltsk_conf_copy(zeltsk_conf_t *dst, const zeltsk_conf_t *src);

#ifdef __cplusplus
}
#endif

#endif
