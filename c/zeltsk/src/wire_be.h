// Big-endian fields of the wire protocol: reading from and writing to byte
// buffers whose bounds the caller has checked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zsk {

// The n-byte big-endian unsigned value at p (n up to 8).
inline uint64_t be_get(const uint8_t *p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
inline uint16_t be_get16(const uint8_t *p) {
  return static_cast<uint16_t>(be_get(p, 2));
}
inline uint32_t be_get32(const uint8_t *p) {
  return static_cast<uint32_t>(be_get(p, 4));
}
inline uint64_t be_get64(const uint8_t *p) {
  return be_get(p, 8);
}

// Writes the low n bytes of v at p, most significant first.
inline void be_put(uint8_t *p, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0; v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Appends big-endian fields at a position that only moves forward.
struct be_writer_t {
  // p is where the next field goes.
  uint8_t *p;
  void u8(uint8_t v) { *p++ = v; }
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void put(uint64_t v, size_t n) {
    be_put(p, v, n);
    p += n;
  }
};

}  // namespace zsk
