// Packet processing: stands between the wire and the protocol code of one
// transport socket. Received datagrams are validated and unprotected; datagrams
// about to be sent get the session-id byte and the protection.
#pragma once

#include <atomic>
#include <cstdint>

#include "dgram.h"
#include "oxplatform/oxsynchron.h"
#include "security.h"
#include "zeltsk/zeltsk.h"

namespace zsk {

struct zsk_ho_log_t;

// The drop counters of a socket, by reason: a wrong session-id byte, a packet
// before the direction it belongs to is ready, anything else invalid.
constexpr int ZSK_DROP_SESSID = 0;
constexpr int ZSK_DROP_NOT_READY = 1;
constexpr int ZSK_DROP_INVALID = 2;
constexpr int ZSK_DROP_COUNT = 3;

// Packet processing of one transport socket, embedded in it.
struct pprocess_t {
  /* private */
  // prefix begins the log lines (the socket's, borrowed).
  const char *prefix;
  // sec is the connection's security parameters (borrowed from its options;
  // null: no protection); switched under both mutexes below, read under
  // either.
  zelt_sec_params_t *sec;
  // seal_mutex serialises the uses of sec's sealing context and its packet
  // counter (the send thread's), open_mutex those of its opening context
  // (the receive thread's), so that the two never wait for each other. A new
  // sec is switched in under both (sealing's first).
  ox_mutex_t seal_mutex;
  ox_mutex_t open_mutex;
  // cipher_on is raised (never lowered) under both mutexes once sec has a
  // cipher. Until then there is nothing to protect, and sec and the mutexes
  // are left alone: a packet handled before the switch is handled as it
  // would have been with the mutexes taken before the switch.
  std::atomic<bool> cipher_on;
  // drops points to the socket's three drop counters.
  std::atomic<uint32_t> *drops;
  // sessid is the session-id byte; 0 means none (not checked, not written).
  std::atomic<uint8_t> sessid;
  // drop_count counts rejected datagrams for the power-of-two log.
  std::atomic<uint64_t> drop_count;
  // ho_log, while set (a listener's child not in use yet), takes the
  // rejections in place of their lines (half_open_log.h).
  std::atomic<zsk_ho_log_t *> ho_log;
};

// Initialises pp with its log prefix and the socket's drop counters (both
// borrowed; ZSK_DROP_ indexes them): no protection, no session-id byte. 0 or
// the mutex's error.
int pprocess_init(pprocess_t *pp, const char *prefix, std::atomic<uint32_t> *drops);
// Releases the cipher mutex.
void pprocess_fini(pprocess_t *pp);
// Adopts the security parameters sec (borrowed; null: none) and the
// session-id byte of the UUID text (XOR of its first 8 characters). True
// when a cipher other than 0 protects the packets from now on.
bool pprocess_setup_sec(pprocess_t *pp, const char *uuid, zelt_sec_params_t *sec);
// Sets the session-id byte alone (a responder adopts its peer's).
void pprocess_set_sessid(pprocess_t *pp, uint8_t sessid);
// Validates and unprotects a received datagram: 0 accepts it (payload then
// follows the header), EINVAL rejects it (counted and, at powers of two, logged).
int pprocess_in(pprocess_t *pp, cmn_dg_t *dg);

// What received datagrams are validated under: the session-id byte and
// whether a cipher protects them. Handling a packet may change it (the
// establishment switches both on), so the datagrams of a run validated
// before it are validated again when it did.
struct pprocess_rx_state_t {
  uint8_t sessid;
  bool cipher;
  bool operator==(const pprocess_rx_state_t &) const = default;
};
// The state pp validates under now.
pprocess_rx_state_t pprocess_rx_state(const pprocess_t *pp);
// pprocess_in under st (taken from pp by pprocess_rx_state) rather than the
// state now.
int pprocess_in_as(pprocess_t *pp, cmn_dg_t *dg, pprocess_rx_state_t st);
// Validates dg again under now after pprocess_in_as accepted it under was:
// the whole check when was had no cipher (its bytes are still as received),
// else the session-id check alone (it was unprotected already; a cipher is
// never switched off). 0 or EINVAL as pprocess_in.
int pprocess_in_again(pprocess_t *pp, cmn_dg_t *dg, pprocess_rx_state_t was,
                      pprocess_rx_state_t now);
// Prepares a datagram for sending: the session-id byte and protection for
// the kinds that carry them. A data packet's payload source stays where it
// is (the send gathers it behind the header) unless the packet is
// protected: then the protection encrypts it from there into the packet. 0,
// or EINVAL when the block or the protection did not fit: the datagram must
// then not be sent.
int pprocess_out(pprocess_t *pp, cmn_dg_t *dg);

}  // namespace zsk
