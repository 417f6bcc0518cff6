// The packet dispatcher: routes each valid received datagram by kind and by
// the socket's role to the handshake, connection initialisation, the
// receiver, the sender, the control channel or the close exchange, creates a
// listener's children, starts the two data directions through the connection,
// queues established children for accept and starts the close exchange when
// both directions are done. A function of the socket's state, the datagram
// and its receive tick; answers go to the out list.
#pragma once

#include "dgram.h"
#include "zeltsk/zeltsk.h"

namespace zsk {

// Dispatches dg, received by s, with s's mutex held; dg is consumed (freed or
// kept), except when a valid cookie echo at a listener created a child: the
// child is returned with its mutex held and dg untouched, and the caller,
// having released the listener, hands dg to the child with this call.
// Otherwise null.
zeltsk_socket_t *zsk_handle_pkt(zeltsk_socket_t *s, dg_list_t *out, cmn_dg_t *dg);

}  // namespace zsk
