/*
 * Hands out the stream window through a call, so linking decides its value.
 */
#include "rx_window.h"

#include "stream.h"

namespace zsk {

uint64_t zsk_rx_window_bytes() {
  return ZSK_RX_WINDOW_BYTES;
}

}  // namespace zsk
