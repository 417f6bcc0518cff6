/*
 * Supplies the connect time limit from the handshake's constant.
 */
#include "connect_deadline.h"

#include "handshake.h"

namespace zsk {

// Linking a substitute leaves connini.cpp's direct use of HS_CONNECT_TIMEOUT unchanged.
uint64_t zsk_connect_deadline_ms() {
  return HS_CONNECT_TIMEOUT;
}

}  // namespace zsk
