// Pieces of the option-set module shared between its units and its tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <sys/socket.h>

#include "log_prefix.h"
#include "zeltsk/zelt_tlv.h"

namespace zsk {

// Short names of the value types, for the tag table and the typed readers.
namespace tlv_type {
constexpr int T_NONE = ZELT_TLV_T_NONE;
constexpr int T_UNREG = ZELT_TLV_T_UNREG;
constexpr int T_U8 = ZELT_TLV_T_U8;
constexpr int T_U16 = ZELT_TLV_T_U16;
constexpr int T_STR = ZELT_TLV_T_STR;
constexpr int T_U32 = ZELT_TLV_T_U32;
constexpr int T_ADDR4 = ZELT_TLV_T_ADDR4;
constexpr int T_ADDR6 = ZELT_TLV_T_ADDR6;
constexpr int T_U64 = ZELT_TLV_T_U64;
constexpr int T_BIN = ZELT_TLV_T_BIN;
}  // namespace tlv_type

// The faults found in the content of option sets, counted across the
// process. Sets arrive from peers (a proposal in a cookie echo, an offer in a
// cookie ack), and anyone can send cookie echoes: a fault is logged at the
// 1st, 2nd, 4th ... one, with the count, never once per set.
extern std::atomic<uint64_t> tlv_content_faults;

inline const char *pfx(const zelt_tlv_t *s) {
  return pfx(s != nullptr ? s->log_prefix : nullptr);
}

// Writes the value text of one entry (the dump's form for its tag) into out
// (capacity cap, always terminated). The set gives the prefix of the
// diagnostic messages and the address form.
void tlv_value_text(const zelt_tlv_t *set, unsigned tag, const uint8_t *value, uint16_t vlen,
                    char *out, size_t cap);

// Decodes an address value in the set's form (record form for versions
// before 2.100, else compact); v6 tells a tag of type 7. 0 or EINVAL, logged.
int tlv_decode_sockaddr(const zelt_tlv_t *set, bool v6, const uint8_t *value, uint16_t vlen,
                        sockaddr_storage *dst);

// Copies at most n bytes of text (stopping at a NUL) into out (capacity cap,
// always terminated), writing control characters, DEL, double quote and
// backslash as escapes so that a peer's text can neither break a log line
// nor end a quoted field early.
void escape_text(const char *text, size_t n, char *out, size_t cap);

// Names of option values, shared by the dump and the option messages:
// the cipher (0 "none" to 3 "aes-256"), the RTT predictor (0 "unset" to
// 5 "ets") and the bandwidth measurement (0 "none" to 2 "recv"); a value out
// of range gives "unknown" ("invalid" for the measurement).
const char *cipher_name(uint64_t v);
const char *predictor_name(uint64_t v);
const char *bwmeas_name(uint64_t v);

// The dump name of a tag: its name without a leading "SESS_".
const char *tlv_dump_name(unsigned tag);

}  // namespace zsk
