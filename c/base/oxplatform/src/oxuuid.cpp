/*
 * Creates UUIDs with libuuid and converts them between 16 raw bytes and lowercase dashed hex text.
 * ox_uuid_to chains the generator and the formatter to append a fresh UUID at an offset in a
 * caller's buffer, while ox_uuid_extract_raw goes the other way. There is no shared state here,
 * and the memory belongs to the caller throughout. Failures come back as error numbers, with 0 for
 * success.
 */
#include "oxplatform/oxuuid.h"

#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "oxplatform/oxerrno.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

int ox_uuid_init(ox_uuid_t u) {
  uuid_generate(u);
  return 0;
}

// Writes OX_UUID_STR_LEN characters plus the terminating zero without checking buf, so the caller
// must provide that much room; ox_uuid_to does the check before it calls here.
int ox_uuid_string(const ox_uuid_t u, char *buf) {
  std::snprintf(buf, OX_UUID_STR_LEN + 1,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                u[15]);
  return 0;
}

int ox_uuid_destroy(ox_uuid_t u) {
  // The size is taken from the type because the parameter u has decayed to a pointer, whose own
  // size would clear too little.
  std::memset(u, 0, sizeof(ox_uuid_t));
  return 0;
}

int ox_uuid_to(char *buf, size_t cap, uint64_t *off) {
  if (buf == nullptr) return EINVAL;
  const uint64_t at = off != nullptr ? *off : 0;
  // Testing at > cap first keeps the unsigned cap - at from wrapping to a huge value. With at 13,
  // a cap of 49 leaves 36 bytes and is refused, while 50 leaves the 37 needed for text and zero. A
  // refusal leaves buf and *off as they were.
  if (at > cap || cap - at < OX_UUID_STR_LEN + 1) return OX_EBUFFER;
  ox_uuid_t u;
  ox_uuid_init(u);
  ox_uuid_string(u, buf + at);
  // The offset stops on the terminating zero, not after it, so the next append overwrites the zero
  // and continues the string.
  if (off != nullptr) *off = at + OX_UUID_STR_LEN;
  return 0;
}

// Parses 32 hex digits of either case, skipping dashes wherever they stand rather than checking
// their positions. On failure out may already hold the leading bytes, so callers must use it only
// after a 0 result.
int ox_uuid_extract_raw(const char *text, uint8_t out[16]) {
  if (text == nullptr || out == nullptr) return EINVAL;
  if (*text == '\0') return ERANGE;
  int nibbles = 0;
  // The count ends the loop as soon as 32 digits are read, so whatever follows them is not looked
  // at and out[15] is the last byte written.
  for (const char *p = text; *p != '\0' && nibbles < 32; p++) {
    if (*p == '-') continue;
    const int v = hex_value(*p);
    if (v < 0) return EINVAL;
    // An even count is the high half and assigns, which clears the byte's old content; an odd
    // count adds the low half. The text "3e" stores 0x30 and then 0x3e.
    if (nibbles % 2 == 0)
      out[nibbles / 2] = static_cast<uint8_t>(v << 4);
    else
      out[nibbles / 2] |= static_cast<uint8_t>(v);
    nibbles++;
  }
  // Text that ends early is a length error (ERANGE), unlike a bad character, which gives EINVAL in
  // the loop.
  return nibbles == 32 ? 0 : ERANGE;
}

}  // extern "C"
