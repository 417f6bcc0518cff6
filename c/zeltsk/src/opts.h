// The option store of a transport socket (and the manager's template): the
// numbered transport options, the configuration record, the proposal and the
// offer of the handshake, the session UUID and the security parameters.
// Other modules read it only through the accessors below.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "oxrptr/zelt_errno.h"
#include "rate_params.h"
#include "security.h"
#include "zeltsk/zelt_tlv.h"
#include "zeltsk/zeltsk_conf.h"

namespace zsk {

// Flags of zeltsk_opts_t::flags.
constexpr uint32_t ZSK_OPT_PROPOSAL_SET = 1;
constexpr uint32_t ZSK_OPT_OFFER_SET = 2;
constexpr uint32_t ZSK_OPT_SEC_ADOPTED = 4;
constexpr uint32_t ZSK_OPT_UUID_FROM_SET = 8;

// Option numbers (level 6).
enum : int {
  ZSK_OPT_UUID = 1,
  ZSK_OPT_CIPHER = 3,
  ZSK_OPT_BIND_PORT = 4,
  ZSK_OPT_DGRAM_SZ = 5,
  ZSK_OPT_RATE_REQUEST = 6,
  ZSK_OPT_RATE_TARGET = 7,
  ZSK_OPT_RATE_TARGET_LOCK = 8,
  ZSK_OPT_RATE_MIN = 9,
  ZSK_OPT_RATE_MIN_LOCK = 10,
  ZSK_OPT_RATE_POLICY = 11,
  ZSK_OPT_RATE_POLICY_LOCK = 12,
  ZSK_OPT_RATE_AGGRESSIVENESS = 13,
  ZSK_OPT_TARGET_QUEUE = 14,
  ZSK_OPT_RTT_PREDICTOR = 15,
  ZSK_OPT_BWMEAS = 16,
  ZSK_OPT_CONF = 18,
  ZSK_OPT_BINDADDR = 19,
  ZSK_OPT_PROPOSAL = 20,
  ZSK_OPT_OFFER = 21,
  ZSK_OPT_PROBE_RATE = 22,
  ZSK_OPT_PORT_RANGE = 23,
  ZSK_OPT_PORT_REUSE = 24,
  ZSK_OPT_STATS_INTERVAL = 25,
  ZSK_OPT_ROLE = 26,
  ZSK_OPT_BINFMT = 27,
  ZSK_OPT_DELAY = 28,
  ZSK_OPT_RX_LOSS = 29,
  ZSK_OPT_TX_LOSS = 30,
  ZSK_OPT_VIOS = 31,
  ZSK_OPT_PASS_STRENGTH = 32,
};

// Roles (option 26).
constexpr int32_t ZSK_ROLE_SERVER = 1;
constexpr int32_t ZSK_ROLE_CLIENT = 2;

// Bytes of the UUID field: 36 characters and a NUL.
constexpr size_t ZSK_UUID_FIELD = 37;
// The datagram size used when nothing else decides.
constexpr uint32_t ZSK_DEFAULT_DGRAM_SZ = 1492;

struct zeltsk_opts_t {
  // prefix is the text in front of every message (not owned).
  const char *prefix;
  // udp_send_min is the UDP send-buffer minimum; -1 takes the configuration's.
  int32_t udp_send_min;
  // udp_send_req is the UDP send-buffer request; 0 takes the configuration's.
  uint32_t udp_send_req;
  // udp_recv_min is the UDP receive-buffer minimum; -1 takes the
  // configuration's.
  int32_t udp_recv_min;
  // udp_recv_req is the UDP receive-buffer request; 0 takes the
  // configuration's.
  uint32_t udp_recv_req;
  // bwmeas is option 16: 0 none, 1 send, 2 recv.
  uint8_t bwmeas;
  // rtt_autocorrect is 1 after initialisation; announced as tag 31.
  uint8_t rtt_autocorrect;
  // pass_strength is option 32, announced as tag 15.
  uint8_t pass_strength[5];
  // sec is the connection's security parameters.
  zelt_sec_params_t sec;
  // proposal is the client's set (owned), or null.
  zelt_tlv_t *proposal;
  // offer is the server's set (owned), or null.
  zelt_tlv_t *offer;
  // rate holds options 7 to 15.
  zsk_rate_params_t rate;
  // probe_rate is option 22 in kbit/s.
  int32_t probe_rate;
  // bindaddr is option 19 (owned), or null.
  char *bindaddr;
  // dgram_sz is option 5.
  int32_t dgram_sz;
  // bind_port is option 4.
  uint16_t bind_port;
  // cipher is option 3: 0 none, 1 aes-128, 2 aes-192, 3 aes-256.
  uint8_t cipher;
  // uuid is option 1, taken from a set or generated.
  char uuid[ZSK_UUID_FIELD];
  // port_range is option 23.
  uint16_t port_range;
  // port_reuse is option 24.
  uint8_t port_reuse;
  // stats_interval is option 25 in seconds.
  uint32_t stats_interval;
  // conf is the embedded configuration record.
  zeltsk_conf_t conf;
  // role is option 26: 1 server, 2 client.
  int32_t role;
  // binfmt is option 27: 0 raw, 1 base64url.
  int32_t binfmt;
  // delay is option 28.
  uint32_t delay;
  // rx_loss is option 29 in percent.
  uint32_t rx_loss;
  // tx_loss is option 30 in percent.
  uint32_t tx_loss;
  // vios is option 31, the chunk-mode provider.
  uint8_t vios[16];
  // flags holds the ZSK_OPT_* flags.
  uint32_t flags;
  // set_mask has bit n set once option n was set (bit 32 also when a
  // received proposal supplied tag 15).
  uint64_t set_mask;
  // seal_mutex and open_mutex are the two cipher mutexes of the packet
  // processing that uses sec (borrowed; null while none does): sec is
  // replaced only under both. Never cloned.
  ox_mutex_t *seal_mutex;
  ox_mutex_t *open_mutex;
  // cipher_on is raised, under both mutexes, when sec switches to a cipher
  // (borrowed with them; null while none uses sec): packet processing leaves
  // the mutexes alone until then.
  std::atomic<bool> *cipher_on;
};

// Clears the store; with a template it becomes a clone of it, else it gets
// the defaults. prefix is borrowed. 0, or ENOMEM.
int opts_init(zeltsk_opts_t *o, const zeltsk_opts_t *tmpl, const char *prefix);
// Copies src into dst with the new prefix and dst's own copies of the owned
// texts; never copies a proposal or offer. 0, or ENOMEM.
int opts_clone_to(const zeltsk_opts_t *src, zeltsk_opts_t *dst, const char *prefix);
// Allocates and initialises a store without template; null without memory.
zeltsk_opts_t *opts_create();
// Frees the owned texts, the proposal and the offer and finalises the
// security parameters.
void opts_fini(zeltsk_opts_t *o);
// opts_fini, then frees the store and clears *o; null is ignored.
void opts_dispose(zeltsk_opts_t **o);

// Sets option opt from value (len bytes); failures to record go into err
// (may be null). 0, EINVAL, OX_EUNIMPL, ENOMEM, or the UUID parser's code.
int opts_set(zelt_error_t *err, zeltsk_opts_t *o, int opt, const void *value, size_t len);
// Reads option opt into value (*len bytes in, bytes written out where the
// option says). 0, ENOENT (never set), EINVAL, OX_EUNIMPL or OX_EBUFFER.
int opts_get(zeltsk_opts_t *o, int opt, void *value, size_t *len);

// The local address to bind to, in the 128-byte storage. 0 or the parser's
// error.
int opts_bindaddr(sockaddr_storage *out, zeltsk_opts_t *o);
// The peer address to connect to, from the given address (len bytes).
void opts_connect_peer(sockaddr_storage *out, zeltsk_opts_t *o, const sockaddr *addr, size_t len);

// Dump callback of received sets: one level-4 line with the store's prefix;
// ud is the store.
void _tlv_scan_cb(void *ud, uint16_t offset, unsigned tag, uint16_t vlen, const char *text);

// Accessors.
int32_t opts_role(const zeltsk_opts_t *o);
uint16_t opts_bind_port(const zeltsk_opts_t *o);
uint16_t opts_port_range(const zeltsk_opts_t *o);
uint8_t opts_port_reuse(const zeltsk_opts_t *o);
uint32_t opts_udp_send_min(const zeltsk_opts_t *o);
uint32_t opts_udp_recv_min(const zeltsk_opts_t *o);
uint32_t opts_udp_send_max(const zeltsk_opts_t *o);
uint32_t opts_udp_recv_max(const zeltsk_opts_t *o);
const char *opts_bindaddr_str(const zeltsk_opts_t *o);
uint64_t opts_log_stats_interval(const zeltsk_opts_t *o);
uint32_t opts_probe_rate_kbps(const zeltsk_opts_t *o);
int32_t opts_negotiation_binfmt(const zeltsk_opts_t *o);
uint32_t opts_delay(const zeltsk_opts_t *o);
uint32_t opts_rx_loss(const zeltsk_opts_t *o);
uint32_t opts_tx_loss(const zeltsk_opts_t *o);
zeltsk_conf_t *opts_conf(zeltsk_opts_t *o);
uint8_t opts_disable_batching(const zeltsk_opts_t *o);
uint32_t opts_tx_batch_sz(const zeltsk_opts_t *o);
uint8_t opts_rtt_estimate_skew(const zeltsk_opts_t *o);
uint8_t opts_rtt_show_dist_on_congestion(const zeltsk_opts_t *o);
uint32_t opts_rex_table_sz(const zeltsk_opts_t *o);
uint32_t opts_rex_timer_sz(const zeltsk_opts_t *o);
uint32_t opts_rtt_histlen(const zeltsk_opts_t *o);
double opts_rtt_variation_index(const zeltsk_opts_t *o);

// The set from the other end: the offer on a client, the proposal otherwise
// (null when absent).
zelt_tlv_t *opts_peer_set(const zeltsk_opts_t *o);
// True when option n was set.
inline bool opts_isset(const zeltsk_opts_t *o, int n) {
  return (o->set_mask >> n) & 1u;
}
// The 16-byte value of option 31 (the chunk-mode providers), or null when it
// was never set.
inline const uint8_t *opts_chunk_providers(const zeltsk_opts_t *o) {
  return opts_isset(o, ZSK_OPT_VIOS) ? o->vios : nullptr;
}

// A client's set-up that starts over: the first attempt's offer and proposal
// go, and with them the parameters adopted; the next proposal draws a new
// key.
void opts_setup_restart(zeltsk_opts_t *o);
// Proposal and offer (built once per connection, then returned as stored).
zelt_tlv_t *opts_proposal(zeltsk_opts_t *o);
zelt_tlv_t *opts_offer(zeltsk_opts_t *o, const sockaddr *local);
// The security parameters, adopted from the peer set or drawn. A new record
// is made whole first and then switched in under o's two mutexes, so packet
// processing that already uses the store's record never sees it half made.
zelt_sec_params_t *opts_security_params(zeltsk_opts_t *o);
// The cipher code used when no set decides.
int32_t opts_cipher(const zeltsk_opts_t *o);
// The session UUID text.
const char *opts_uuid_str(zeltsk_opts_t *o);
// The datagram size, with the fallback used when the peer and the options
// give none.
uint32_t opts_dgram_sz(zeltsk_opts_t *o, uint32_t fallback);
// The peer's operating system and version texts inside the peer set, or
// null.
const char *opts_peer_os(zeltsk_opts_t *o);
const char *opts_peer_version(zeltsk_opts_t *o);

// Rate and virtual-link derivations.
zsk_rate_params_t opts_tx_rate_params(zeltsk_opts_t *o);
zsk_rate_params_t opts_rx_rate_params(zeltsk_opts_t *o);
zsk_rate_params_t opts_tx_rate_caps(const zeltsk_opts_t *o);
zsk_rate_params_t opts_rx_rate_caps(const zeltsk_opts_t *o);
uint64_t _tx_rate_target(zeltsk_opts_t *o);
uint64_t _rx_rate_target(zeltsk_opts_t *o);
zsk_vlink_conf_t opts_vlink_tx_local(zeltsk_opts_t *o);
zsk_vlink_conf_t opts_vlink_rx_local(zeltsk_opts_t *o);
zsk_vlink_conf_t opts_vlink_tx_remote(zeltsk_opts_t *o);
zsk_vlink_conf_t opts_vlink_rx_remote(zeltsk_opts_t *o);

}  // namespace zsk
