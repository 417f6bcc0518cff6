// How much unread data one connection may hold.
#pragma once

#include <cstdint>

namespace zsk {

// The receive window a byte stream starts with, in bytes:
// ZSK_RX_WINDOW_BYTES. It lives in a unit of its own, so that a test build
// can link a smaller one and show the bound without moving gigabytes.
uint64_t zsk_rx_window_bytes();

}  // namespace zsk
