#include "handshake.h"

#include <cstdlib>
#include <cstring>

#include "half_open_log.h"
#include "log_rate.h"
#include "oxplatform/oxlog.h"
#include "pkt.h"
#include "platform.h"
#include "sock.h"
#include "wire_be.h"

namespace zsk {
namespace {

constexpr size_t kHdr = 8;
// Room of a cookie ack: the offer must fit in what is left after the header.
constexpr uint32_t kAckRoom = 1024;

const sockaddr *from(const cmn_dg_t *dg) {
  return reinterpret_cast<const sockaddr *>(&dg->peer);
}

// A cookie echo from the stored cookie and the socket's proposal, or null.
cmn_dg_t *gen_cookie_echo(handshake_t *hs) {
  zeltsk_socket_t *s = hs->sock;
  zelt_tlv_t *prop = opts_proposal(&s->opts);
  const size_t plen = prop != nullptr ? zelt_tlv_encode_rqsz(prop, ZELT_TLV_ENC_RAW) : 0;
  cmn_dg_t *dg =
      cmn_dg_alloc(s, PROTOCOL_COOKIE_ECHO, static_cast<uint32_t>(kHdr + hs->cookie_len + plen));
  if (dg == nullptr) return nullptr;
  dg->start[2] = hs->cookie_len;
  be_put(dg->start + 4, hs->echo_count++, 4);
  cmn_dg_append(dg, hs->cookie, hs->cookie_len);
  if (prop != nullptr) {
    size_t len = cmn_dg_room(dg);
    if (zelt_tlv_encode(prop, ZELT_TLV_ENC_RAW, dg->data_end, &len) == 0) dg->data_end += len;
  }
  return dg;
}

// The client's init.
cmn_dg_t *gen_init(handshake_t *hs) {
  return cmn_dg_alloc(hs->sock, PROTOCOL_INIT, kHdr);
}

// The listener's answer to an init: an init-ack with a cookie bound to the
// init's sender.
void answer_init(handshake_t *hs, dg_list_t *out, const cmn_dg_t *dg, uint64_t now) {
  zeltsk_socket_t *l = hs->sock;
  OX_LOG(5, "%shandshake received init (sessid=%d)", l->prefix, dg->start[1]);
  if (l->children != nullptr && !ial_allow(&l->children->limit, from(dg), now)) {
    const uint64_t n = l->children->limit.refused;
    if (zsk_log_due(n))
      OX_LOG(2, "%sinit-ack rate limit: %lu inits left unanswered", l->prefix,
             static_cast<unsigned long>(n));
    return;
  }
  cmn_dg_t *ack = cmn_dg_alloc(l, PROTOCOL_INIT_ACK, kHdr + CKS_COOKIE_LEN);
  if (ack == nullptr) return;
  ack->start[1] = dg->start[1];
  ack->start[2] = CKS_COOKIE_LEN;
  cks_gen_cookie(&hs->keys, now, ack->data_end, from(dg));
  ack->data_end += CKS_COOKIE_LEN;
  cmn_dg_answer_to(ack, dg);
  const socklen_t len = sockaddr_len(dg->peer.ss_family);
  if (len == 0) ack->peer.ss_family = 0;
  dg_list_push_back(out, ack);
}

bool check_echo(handshake_t *hs, const cmn_dg_t *dg, uint64_t now) {
  zeltsk_socket_t *l = hs->sock;
  const size_t len = cmn_dg_len(dg);
  const uint8_t clen = dg->start[2];
  const char *verdict = len - kHdr < clen
                            ? "malformed"
                            : cks_vfy_cookie(&hs->keys, now, dg->start + kHdr, clen, from(dg));
  if (verdict == nullptr) {
    OX_LOG(5, "%shandshake %s cookie-echo %s%s%s(sessid=%d)", l->prefix, "accepted", "", "", "",
           dg->start[1]);
    return true;
  }
  OX_LOG(5, "%shandshake %s cookie-echo %s%s%s(sessid=%d)", l->prefix, "rejected", "[", verdict,
         "] ", dg->start[1]);
  return false;
}

// An init-ack is taken while an init waits for its answer: the first one
// of the handshake, and, once the echoes of the cookie held went unanswered,
// the first one after each init sent beside them. Taking one after that
// replaces the cookie and echoes it at once; the resend schedule goes on
// growing, so that forged init-acks cannot make the client send faster.
int client_init_ack(handshake_t *hs, dg_list_t *out, const cmn_dg_t *dg) {
  zeltsk_socket_t *s = hs->sock;
  OX_LOG(5, "%shandshake received init-ack (sessid=%d)", s->prefix, dg->start[1]);
  const uint8_t clen = dg->start[2];
  const bool waits = hs->state == HS_INIT_SENT || (hs->state == HS_ECHO_SENT && hs->reinit);
  if (!waits || cmn_dg_len(dg) - kHdr < clen) return HS_R_IGNORED;
  if (hs->cookie == nullptr) {
    hs->cookie = static_cast<uint8_t *>(malloc(HS_COOKIE_BUF));
    if (hs->cookie == nullptr) return HS_R_IGNORED;
  }
  memcpy(hs->cookie, dg->start + kHdr, clen);
  hs->cookie_len = clen;
  if (cmn_dg_t *echo = gen_cookie_echo(hs)) dg_list_push_back(out, echo);
  if (hs->state == HS_INIT_SENT) {
    hs->resend = HS_RESEND_START;
    hs->echo_resends = 0;
  }
  hs->state = HS_ECHO_SENT;
  hs->reinit = false;
  return HS_R_TAKEN;
}

int child_cookie_echo(handshake_t *hs, dg_list_t *out, const cmn_dg_t *dg, uint64_t now) {
  zeltsk_socket_t *s = hs->sock;
  OX_LOG(5, "%shandshake received cookie-echo (sessid=%d) (len=%d)", s->prefix, dg->start[1],
         static_cast<int>(cmn_dg_len(dg)));
  const bool first = hs->state == HS_IDLE;
  // A child whose close has begun returned to idle: it neither takes a second
  // proposal nor starts again.
  if (first && (s->opts.flags & ZSK_OPT_PROPOSAL_SET) != 0) return HS_R_IGNORED;
  if (first) {
    const size_t clen = dg->start[2];
    const size_t skip = kHdr + clen;
    const size_t len = cmn_dg_len(dg);
    if (len > skip) opts_set(s->errp, &s->opts, ZSK_OPT_PROPOSAL, dg->start + skip, len - skip);
  }
  // A repeat at an established child is answered sparingly: anyone who
  // knows the client's address can send one, and each answer goes to the
  // client. It moves nothing: a client whose cookie ack was lost sends it.
  if (!first && !handshake_repeat_answer(hs, now)) return HS_R_IGNORED;
  sockaddr_storage local{};
  dg_name(&s->dgio, &local);
  if (s->dgio.local.ss_family != 0) {
    // A listener on a wildcard address answers from the address the peer
    // reached; that address is the one to offer.
    const uint16_t port = reinterpret_cast<const sockaddr_in *>(&local)->sin_port;
    local = s->dgio.local;
    reinterpret_cast<sockaddr_in *>(&local)->sin_port = port;
  }
  zelt_tlv_t *offer = opts_offer(&s->opts, reinterpret_cast<const sockaddr *>(&local));
  cmn_dg_t *ack = cmn_dg_alloc(s, PROTOCOL_COOKIE_ACK, kAckRoom);
  if (ack != nullptr) {
    size_t room = cmn_dg_room(ack) - PKT_TRAILER_LEN;
    if (offer != nullptr && zelt_tlv_encode(offer, ZELT_TLV_ENC_RAW, ack->data_end, &room) == 0)
      ack->data_end += room;
    cmn_dg_answer_to(ack, dg);
    dg_list_push_back(out, ack);
  }
  hs->state = HS_ESTABLISHED;
  return first ? HS_R_ESTABLISHED : HS_R_IGNORED;
}

// True when the offer that cookie ack dg carries names the session UUID of
// the client's proposal, as the child that adopted the proposal offers it
// back. Nobody who did not see the cookie echo knows it; on a connection
// without protection nothing else tells a forged cookie ack from the child's.
bool offer_names_our_session(zeltsk_socket_t *s, const cmn_dg_t *dg) {
  const size_t len = cmn_dg_len(dg);
  zelt_tlv_t *offer = nullptr;
  if (len <= kHdr || zelt_tlv_create(&offer, s->prefix, dg->start + kHdr, len - kHdr) != 0)
    return false;
  char uuid[ZSK_UUID_FIELD] = "";
  const bool ours = zelt_tlv_read_str_(offer, 2, uuid, sizeof uuid) == 0 &&
                    strcmp(uuid, opts_uuid_str(&s->opts)) == 0;
  zelt_tlv_dispose(&offer);
  return ours;
}

// A cookie ack is taken while the client echoes its cookie: before the
// handshake is established, and after it was established by a packet under
// the key, for the offer that the lost cookie ack carried.
int client_cookie_ack(handshake_t *hs, const cmn_dg_t *dg) {
  zeltsk_socket_t *s = hs->sock;
  OX_LOG(5, "%shandshake received cookie-ack (sessid=%d)", s->prefix, dg->start[1]);
  const bool offer_only = hs->state == HS_ESTABLISHED && hs->cookie != nullptr;
  if (hs->state != HS_ECHO_SENT && !offer_only) return HS_R_IGNORED;
  if (!offer_names_our_session(s, dg)) {
    if (zsk_log_due(++hs->foreign_acks))
      OX_LOG(2, "%shandshake cookie ack whose offer is not of this session, %lu dropped", s->prefix,
             static_cast<unsigned long>(hs->foreign_acks));
    return HS_R_IGNORED;
  }
  const size_t len = cmn_dg_len(dg);
  if (len > kHdr) opts_set(s->errp, &s->opts, ZSK_OPT_OFFER, dg->start + kHdr, len - kHdr);
  free(hs->cookie);
  hs->cookie = nullptr;
  zsk_timer_disarm(&hs->tmr);
  if (offer_only) {
    OX_LOG(4, "%shandshake the far side's offer came after its first packet under the key",
           s->prefix);
    return HS_R_OFFER;
  }
  OX_LOG(4, "%shandshake established", s->prefix);
  hs->state = HS_ESTABLISHED;
  return HS_R_ESTABLISHED;
}

// The next firing of the client's resends, within its deadline; the next
// interval grows.
void rearm(handshake_t *hs, uint64_t now) {
  const uint64_t left = hs->deadline - now;
  zsk_timer_arm(&hs->tmr, now + (hs->resend < left ? hs->resend : left));
  hs->resend += HS_RESEND_STEP;
}

// An established client without the far side's offer echoes its cookie
// again, as it did before the handshake was established: the child answers
// an echo with a cookie ack whenever it is up, and the first that comes
// brings the offer. Past the handshake's deadline it stops asking, and the
// connection runs with the rates of this side's own options.
void ask_for_offer(handshake_t *hs, dg_list_t *out, uint64_t now) {
  zeltsk_socket_t *s = hs->sock;
  if (hs->deadline <= now) {
    OX_LOG(4, "%shandshake no offer came from the far side: the rates are this side's own",
           s->prefix);
    free(hs->cookie);
    hs->cookie = nullptr;
    return;
  }
  if (cmn_dg_t *echo = gen_cookie_echo(hs)) dg_list_push_back(out, echo);
  OX_LOG(5, "%shandshake sent cookie-echoed for the offer", s->prefix);
  rearm(hs, now);
}

}  // namespace

void handshake_init(handshake_t *hs, zeltsk_socket_t *s, uint64_t now, const zsk_rand_t *rand) {
  memset(static_cast<void *>(hs), 0, sizeof *hs);
  hs->sock = s;
  zsk_timer_init(&hs->tmr, s, hs, "HANDSHAKE", handshake_client_handle_tmr);
  zsk_timer_init(&hs->secret_tmr, s, hs, "HS_SECRET", handshake_server_handle_tmr);
  cks_init(&hs->keys, now, rand);
}

void handshake_client_start(handshake_t *hs, uint64_t timeout, uint64_t now) {
  hs->deadline = now + timeout;
  OX_LOG(4, "%shandshake _start, timeout in %lu", hs->sock->prefix,
         static_cast<unsigned long>(timeout));
  hs->resend = HS_RESEND_START;
  zsk_timer_arm(&hs->tmr, now);
}

void handshake_client_restart(handshake_t *hs, uint64_t now) {
  free(hs->cookie);
  hs->cookie = nullptr;
  hs->cookie_len = 0;
  hs->state = HS_INIT_SENT;
  hs->resend = HS_RESEND_START;
  hs->echo_count = 0;
  hs->echo_resends = 0;
  hs->reinit = false;
  hs->repeat_next = 0;
  zsk_timer_arm(&hs->tmr, now);
}

void handshake_server_start(handshake_t *hs, uint64_t now) {
  hs->rotating = true;
  dg_list_t out;
  dg_list_init(&out);
  handshake_server_handle_tmr(hs, &out, &hs->secret_tmr, now);
}

bool handshake_listener_handle_pkt(handshake_t *hs, dg_list_t *out, cmn_dg_t *dg, uint64_t now) {
  const uint8_t kind = dg->start[0];
  if (kind == PROTOCOL_INIT) {
    answer_init(hs, out, dg, now);
    return false;
  }
  if (kind == PROTOCOL_COOKIE_ECHO) return check_echo(hs, dg, now);
  return false;
}

int handshake_handle_pkt(handshake_t *hs, dg_list_t *out, cmn_dg_t *dg, uint64_t now) {
  switch (dg->start[0]) {
    case PROTOCOL_INIT_ACK:
      return client_init_ack(hs, out, dg);
    case PROTOCOL_COOKIE_ECHO:
      return child_cookie_echo(hs, out, dg, now);
    case PROTOCOL_COOKIE_ACK:
      return client_cookie_ack(hs, dg);
    default:
      return HS_R_IGNORED;
  }
}

bool handshake_take_as_ack(handshake_t *hs, uint64_t now) {
  if (hs->state != HS_ECHO_SENT) return false;
  zeltsk_socket_t *s = hs->sock;
  OX_LOG(4,
         "%shandshake established by the far side's first packet under the key (its cookie ack "
         "was lost)",
         s->prefix);
  hs->state = HS_ESTABLISHED;
  hs->resend = HS_RESEND_START;
  zsk_timer_arm(&hs->tmr, now);
  return true;
}

void handshake_late(handshake_t *hs, const cmn_dg_t *dg) {
  const uint64_t n = ++hs->late;
  if (zsk_log_due(n))
    OX_LOG(4, "%shandshake %s no longer awaited, dropped (%lu so far)", hs->sock->prefix,
           pkt_name(dg->start[0]), static_cast<unsigned long>(n));
}

bool handshake_repeat_answer(handshake_t *hs, uint64_t now) {
  if (now >= hs->repeat_next) {
    hs->repeat_next = now + HS_REPEAT_ANSWER_MS;
    return true;
  }
  ++hs->repeat_held;
  if (zsk_ho_log_t *ho = hs->sock->pprocess.ho_log.load(std::memory_order_relaxed)) {
    zsk_ho_note(ho, ZSK_HO_REPEAT);
  } else if (zsk_log_due(hs->repeat_held)) {
    // A true peer's repeats held back are the normal run of a set-up whose
    // answers came late (dozens at once when its side read them seconds
    // late under load); only many more say that someone else sends them.
    OX_LOG(hs->repeat_held >= HS_REPEATS_WARN ? 2 : 4,
           "%shandshake repeats at a live connection: %lu left unanswered", hs->sock->prefix,
           static_cast<unsigned long>(hs->repeat_held));
  }
  return false;
}

void handshake_stop(handshake_t *hs) {
  hs->rotating = false;
  zsk_timer_disarm(&hs->tmr);
  zsk_timer_disarm(&hs->secret_tmr);
  hs->state = HS_IDLE;
}

void handshake_fini(handshake_t *hs) {
  handshake_stop(hs);
  free(hs->cookie);
  hs->cookie = nullptr;
}

void handshake_client_handle_tmr(void *ud, dg_list_t *out, zsk_timer_t *, uint64_t now) {
  auto *hs = static_cast<handshake_t *>(ud);
  zeltsk_socket_t *s = hs->sock;
  // An established handshake has nothing left to resend but the echo that
  // asks for an offer still missing: a firing that was already on its way
  // when the cookie ack came does nothing.
  if (hs->state == HS_ESTABLISHED) {
    if (hs->cookie != nullptr) ask_for_offer(hs, out, now);
    return;
  }
  if (hs->deadline <= now) {
    OX_LOG(4, "%shandshake handshake (timeout %s)", s->prefix,
           sock_flag_test(s, ZSK_SF_SERVER) ? "Server" : "Client");
    hs->state = HS_IDLE;
    const int code = s->refused != 0 ? ZELT_ERRNO_RECV : ZELT_ERRNO_TIMEOUT;
    zsk_finish(s, code, nullptr);
    return;
  }
  if (hs->state == HS_ECHO_SENT) {
    if (cmn_dg_t *echo = gen_cookie_echo(hs)) dg_list_push_back(out, echo);
    OX_LOG(5, "%shandshake sent cookie-echoed", s->prefix);
    if (++hs->echo_resends >= HS_REINIT_RESENDS) {
      if (cmn_dg_t *init = gen_init(hs)) dg_list_push_back(out, init);
      OX_LOG(5, "%shandshake sent init beside the echo", s->prefix);
      hs->reinit = true;
    }
    if (hs->echo_resends >= HS_PROBE_AHEAD_RESENDS && sock_flag_test(s, ZSK_SF_PROTECTED)) {
      connini_probe_ahead(&s->connini, out, opts_uuid_str(&s->opts), now);
      OX_LOG(5, "%shandshake sent a probe beside the echo", s->prefix);
    }
  } else {
    if (cmn_dg_t *init = gen_init(hs)) dg_list_push_back(out, init);
    OX_LOG(5, "%shandshake sent init", s->prefix);
    hs->state = HS_INIT_SENT;
  }
  rearm(hs, now);
}

void handshake_server_handle_tmr(void *ud, dg_list_t *, zsk_timer_t *, uint64_t now) {
  auto *hs = static_cast<handshake_t *>(ud);
  if (!hs->rotating) return;
  cks_rotate(&hs->keys, now);
  zsk_timer_arm(&hs->secret_tmr, now + CKS_ROTATE_MS);
}

uint64_t handshake_echo_age(const handshake_t *hs, const cmn_dg_t *echo, uint64_t now) {
  return cks_cookie_age(&hs->keys, now, echo->start + kHdr);
}

}  // namespace zsk
