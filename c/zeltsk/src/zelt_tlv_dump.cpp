// The dump of an option set: one line per entry with a short text of its
// value. Values are read straight from the entry, whatever the tag table says,
// so a value whose length does not fit its tag's format shows "(bad length)".
#include <sys/un.h>

#include <cstdio>
#include <cstring>

#include "log_rate.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxsockaddr.h"
#include "oxplatform/oxstring.h"
#include "zelt_tlv_internal.h"

namespace zsk {

// The value indexes the table directly, so the order of the names is the numbering itself and the
// bound 6 has to follow the table's length. 3 gives "fd31"; 6 and above give "unknown".
const char *predictor_name(uint64_t v) {
  static const char *const names[] = {"unset", "none", "ab", "fd31", "bezier", "ets"};
  return v < 6 ? names[v] : "unknown";
}

// Numbered from 1 for real ciphers, with 0 for none; the crypto_set format prints the same numbers
// as bit position plus one.
const char *cipher_name(uint64_t v) {
  static const char *const names[] = {"none", "aes-128", "aes-192", "aes-256"};
  return v < 4 ? names[v] : "unknown";
}

const char *bwmeas_name(uint64_t v) {
  static const char *const names[] = {"none", "send", "recv"};
  return v < 3 ? names[v] : "invalid";
}

namespace {

// Folds n bytes, most significant first: 01 02 gives 258. It does no length check, so the caller
// must know that n bytes are there, and n may not exceed 8 or the high bytes are shifted out.
uint64_t be(const uint8_t *v, unsigned n) {
  uint64_t x = 0;
  for (unsigned i = 0; i < n; ++i) x = (x << 8) | v[i];
  return x;
}

// Any nonzero byte counts as yes. The caller prints the number beside the word, so a 2 shows as
// "yes(2)".
const char *yes_no(uint64_t v) {
  return v ? "yes" : "no";
}

const char *policy_name(uint64_t v) {
  switch (v) {
    // clang-format off
    case 0: return "fixed";
    case 1: return "fair";
    case 2: return "trickle";
    case 255: return "unset";
    default: return "invalid";
  }
  // clang-format on
}

const char *priority_name(uint64_t v) {
  switch (v) {
    // clang-format off
    case 0: return "unset";
    case 1: return "fair";
    case 2: return "regular";
    default: return "invalid";
  }
  // clang-format on
}

const char *rc_module_name(uint64_t v) {
  static const char *const names[] = {"none", "delay", "queue", "alpha", "laq"};
  return v < 5 ? names[v] : "unknown";
}

// The numbering has a gap at 3, which falls to "unknown", hence a switch and not a table. Both the
// four-byte hmac format and the one-byte csum format take their names from here.
const char *hmac_name(uint64_t v) {
  switch (v) {
    // clang-format off
    case 0: return "none";
    case 1: return "md5";
    case 2: return "sha1";
    case 4: return "sha2-256";
    case 5: return "sha2-384";
    case 6: return "sha2-512";
    default: return "unknown";
  }
  // clang-format on
}

// The named operations are single values, not a mask: 3 is "invalid", not send and recv together.
const char *data_op_name(uint64_t v) {
  switch (v) {
    // clang-format off
    case 0: return "none";
    case 1: return "send";
    case 2: return "recv";
    case 4: return "ctrl";
    default: return "invalid";
  }
  // clang-format on
}

// The format of a tag's value text.
enum class Fmt {
  skip,
  version,
  text,
  hex8,
  bytes_u8,
  cipher,
  bytes_u32,
  yes_no,
  hexbytes,
  // The text stays empty, so the dump line shows the entry's offset, length and name but not its
  // value.
  hidden,
  policy,
  rate,
  percent,
  u16,
  priority,
  factor,
  rc_module,
  hex32,
  u32,
  hmac,
  u8,
  addr,
  seconds,
  bwmeas,
  u64,
  data_op,
  hex16,
  csum,
  crypto_set,
  predictor
};

// This choice is separate from the tag table's types. A tag not listed here falls to skip and
// prints "-*-", so a new tag needs a case before its value appears in the dump.
Fmt fmt_of(unsigned tag) {
  switch (tag) {
    // clang-format off
    case 1: case 48: case 54: case 64: case 119: return Fmt::version;
    case 2: case 6: case 7: case 8: case 9: case 13: case 45: case 46: case 66: case 67:
    case 81: case 162: case 163: case 168: case 173: case 184: case 185: return Fmt::text;
    case 3: case 71: case 72: case 78: return Fmt::hex8;
    case 4: return Fmt::bytes_u8;
    case 10: return Fmt::cipher;
    case 11: case 12: return Fmt::bytes_u32;
    case 14: case 26: case 27: case 28: case 29: case 31: case 49: case 62: case 68: case 90:
    case 106: case 107: case 108: case 109: case 120: case 126: case 144: case 152: case 171:
    case 175: case 176: case 177: case 181: return Fmt::yes_no;
    case 15: return Fmt::hexbytes;
    case 35: case 36: case 40: return Fmt::hidden;
    case 16: case 19: case 96: case 99: return Fmt::policy;
    case 17: case 18: case 20: case 21: case 97: case 98: case 100: case 101: case 122:
    case 146: return Fmt::rate;
    case 22: case 23: case 102: case 103: return Fmt::percent;
    case 24: case 52: case 104: case 121: case 145: return Fmt::u16;
    case 25: case 63: case 105: case 127: return Fmt::priority;
    case 30: case 110: return Fmt::factor;
    case 32: case 125: return Fmt::rc_module;
    case 33: return Fmt::hex32;
    case 37: case 38: case 57: case 58: case 59: case 60: case 73: case 74: case 76: case 77:
    case 80: case 147: case 148: case 149: case 150: return Fmt::u32;
    case 39: return Fmt::hmac;
    case 117: case 155: case 189: case 190: return Fmt::u8;
    case 50: case 51: case 118: case 153: case 154: return Fmt::addr;
    case 53: return Fmt::seconds;
    case 55: case 56: return Fmt::bwmeas;
    case 61: case 178: return Fmt::u64;
    case 65: return Fmt::data_op;
    case 151: return Fmt::hex16;
    case 167: return Fmt::csum;
    case 174: return Fmt::crypto_set;
    case 187: case 188: return Fmt::predictor;
    default: return Fmt::skip;
  }
  // clang-format on
}

// The width a format reads, 0 for formats of any length.
unsigned width_of(Fmt f) {
  switch (f) {
    case Fmt::hex8:
    case Fmt::bytes_u8:
    case Fmt::cipher:
    case Fmt::yes_no:
    case Fmt::policy:
    case Fmt::u8:
    case Fmt::bwmeas:
    case Fmt::data_op:
    case Fmt::csum:
    case Fmt::crypto_set:
    case Fmt::predictor:
      return 1;
    case Fmt::u16:
    case Fmt::rc_module:
    case Fmt::seconds:
      return 2;
    case Fmt::version:
    case Fmt::bytes_u32:
    case Fmt::percent:
    case Fmt::priority:
    case Fmt::factor:
    case Fmt::hex32:
    case Fmt::u32:
    case Fmt::hmac:
    // Widths count the bytes of the value, not the digits printed: hex16 pads to four hex digits
    // but reads four bytes.
    case Fmt::hex16:
      return 4;
    case Fmt::rate:
    case Fmt::u64:
      return 8;
    // For skip, text, hexbytes, hidden and addr the length is not checked against a fixed width;
    // those that read the value work from vlen.
    default:
      return 0;
  }
}

void rate_text(uint64_t v, char *out, size_t cap) {
  // Tested before the conversion to double, since the all-ones value would otherwise print as a
  // rate of "18.45ebps".
  if (v == UINT64_MAX) {
    snprintf(out, cap, "unlimited");
    return;
  }
  static const struct {
    double div;
    const char *unit;
  } units[] = {{1e18, "e"}, {1e15, "p"}, {1e12, "t"}, {1e9, "g"}, {1e6, "m"}, {1e3, "k"}};
  const double d = static_cast<double>(v);
  // Units run from largest to smallest and the first divisor that fits wins, so the order of the
  // table matters: 2500000 skips "g" and prints "2.50mbps", while 999 matches none and prints
  // "999.00bps".
  for (const auto &u : units) {
    if (d >= u.div) {
      snprintf(out, cap, "%0.2f%sbps", d / u.div, u.unit);
      return;
    }
  }
  snprintf(out, cap, "%0.2fbps", d);
}

// Uses the same decoder as the typed reader, which picks the record or compact form by
// set->version. The version must therefore be known before any text is made; zelt_tlv_scan finds
// it in a first walk of its own.
void addr_text(const zelt_tlv_t *set, unsigned tag, const uint8_t *v, uint16_t vlen, char *out,
               size_t cap) {
  sockaddr_storage a{};
  if (tlv_decode_sockaddr(set, zelt_tag_type(tag) == ZELT_TLV_T_ADDR6, v, vlen, &a) != 0) {
    snprintf(out, cap, "(bad address)");
    return;
  }
  char text[160] = "";
  ox_sockaddr_str_to(reinterpret_cast<const sockaddr *>(&a), text, sizeof text, nullptr, 0);
  escape_text(text, sizeof text, out, cap);
}

}  // namespace

// Copies up to n bytes or the first NUL, turning control characters and double quotes into \xNN
// and doubling backslashes, so a peer's string cannot break up a log line. Bytes from 0x80 up pass
// unchanged. The result is terminated whenever cap is not zero.
void escape_text(const char *text, size_t n, char *out, size_t cap) {
  if (cap == 0) return;
  size_t o = 0;
  for (size_t i = 0; i < n && text[i]; ++i) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
    // would pass the test for control characters.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The longest piece is an escape such as \x1f: four characters and the NUL.
    char piece[5];
    if (c < 0x20 || c == 0x7f || c == '"')
      snprintf(piece, sizeof piece, "\\x%02x", c);
    else if (c == '\\')
      snprintf(piece, sizeof piece, "\\\\");
    else
      snprintf(piece, sizeof piece, "%c", c);
    const size_t len = strlen(piece);
    // A piece goes in whole or not at all, so an escape is never cut in half, and one byte is
    // always left for the NUL.
    if (o + len >= cap) break;
    memcpy(out + o, piece, len);
    o += len;
  }
  out[o] = '\0';
}

// Returns a pointer into the tag's own name, past the prefix; nothing is copied.
const char *tlv_dump_name(unsigned tag) {
  const char *n = zelt_tag2str(tag);
  return strncmp(n, "SESS_", 5) == 0 ? n + 5 : n;
}

void tlv_value_text(const zelt_tlv_t *set, unsigned tag, const uint8_t *v, uint16_t vlen, char *out,
                    size_t cap) {
  if (cap == 0) return;
  out[0] = '\0';
  // Only logged: these tags have no case in fmt_of, so the text still comes out as "-*-".
  if (tag == 0 || tag == 5 || (tag >= 128 && tag <= 143))
    ZSK_LOG_COUNTED(zsk::tlv_content_faults, 1,
                    "%szelt_tlv Non-session tag value. Should not be here.", pfx(set));
  const Fmt f = fmt_of(tag);
  const unsigned w = width_of(f);
  // The length must match exactly. This has to come before be() below, which reads w bytes and
  // would run past a shorter value.
  if (w && vlen != w) {
    snprintf(out, cap, "(bad length)");
    return;
  }
  const uint64_t x = w ? be(v, w) : 0;
  switch (f) {
    case Fmt::skip:
      snprintf(out, cap, "-*-");
      break;
    case Fmt::version:
      // The major number is the upper 16 bits and the minor the lowest byte: 0x00010002 prints
      // "1.2".
      snprintf(out, cap, "%u.%u", static_cast<unsigned>(x >> 16), static_cast<unsigned>(x & 0xff));
      break;
    case Fmt::text:
      escape_text(reinterpret_cast<const char *>(v), vlen, out, cap);
      break;
    case Fmt::hex8:
      snprintf(out, cap, "0x%.2x", static_cast<unsigned>(x));
      break;
    case Fmt::bytes_u8:
    case Fmt::bytes_u32:
      snprintf(out, cap, "%uB", static_cast<unsigned>(x));
      break;
    case Fmt::cipher:
      snprintf(out, cap, "%s", cipher_name(x));
      break;
    case Fmt::yes_no:
      snprintf(out, cap, "%s(%u)", yes_no(x), static_cast<unsigned>(x));
      break;
    case Fmt::hexbytes: {
      size_t o = 0;
      // Each byte needs two digits and room for the NUL, so output ends on a whole byte: a cap of
      // 8 holds three bytes.
      for (uint16_t i = 0; i < vlen && o + 3 <= cap; ++i)
        o += snprintf(out + o, cap - o, "%02x", v[i]);
      break;
    }
    case Fmt::hidden:
      break;
    case Fmt::policy:
      snprintf(out, cap, "%s(%u)", policy_name(x), static_cast<unsigned>(x));
      break;
    case Fmt::rate:
      rate_text(x, out, cap);
      break;
    case Fmt::percent:
      snprintf(out, cap, "%u%%", static_cast<unsigned>(x));
      break;
    case Fmt::u16:
    case Fmt::u32:
    case Fmt::u8:
      snprintf(out, cap, "%u", static_cast<unsigned>(x));
      break;
    case Fmt::priority:
      snprintf(out, cap, "%s(%u)", priority_name(x), static_cast<unsigned>(x));
      break;
    case Fmt::factor:
      // The value counts thousandths: 1250 prints "1.25".
      snprintf(out, cap, "%.2f", static_cast<double>(x) / 1000.0);
      break;
    case Fmt::rc_module:
      snprintf(out, cap, "%s(%hu)", rc_module_name(x), static_cast<unsigned short>(x));
      break;
    // clang-format off
    case Fmt::hex32: snprintf(out, cap, "%x", static_cast<unsigned>(x)); break;
    case Fmt::hmac: snprintf(out, cap, "%s", hmac_name(x)); break;
    case Fmt::addr: addr_text(set, tag, v, vlen, out, cap); break;
    case Fmt::seconds: snprintf(out, cap, "%hus", static_cast<unsigned short>(x)); break;
    case Fmt::bwmeas: snprintf(out, cap, "%s", bwmeas_name(x)); break;
    case Fmt::u64: snprintf(out, cap, "%lu", static_cast<unsigned long>(x)); break;
    // clang-format on
    case Fmt::data_op:
      snprintf(out, cap, "%s(%u)", data_op_name(x), static_cast<unsigned>(x));
      break;
    case Fmt::hex16:
      snprintf(out, cap, "0x%.4x", static_cast<unsigned>(x));
      break;
    case Fmt::csum:
      snprintf(out, cap, "%s(%d)", hmac_name(x), static_cast<int>(x));
      break;
    // One bit per cipher, listed after the raw mask: 0x05 has bits 0 and 2 set and prints
    // "0x05:aes-128(1),aes-256(3)".
    case Fmt::crypto_set: {
      uint64_t o = 0;
      ox_str_printf_to(out, cap, &o, "0x%.2x:", static_cast<unsigned>(x));
      for (unsigned i = 0; i <= 6; ++i) {
        if (!(x & (1u << i))) continue;
        const char *n = i == 0 ? "aes-128" : i == 1 ? "aes-192" : i == 2 ? "aes-256" : "unknown";
        const bool more = (x >> (i + 1)) & 0x7f;
        ox_str_printf_to(out, cap, &o, "%s(%d)%s", n, static_cast<int>(i + 1), more ? "," : "");
      }
      break;
    }
    case Fmt::predictor:
      snprintf(out, cap, "%s(%u)", predictor_name(x), static_cast<unsigned>(x));
      break;
  }
}

}  // namespace zsk

namespace {

// Columns are offset, value length, tag in hex, name padded to 40, then the text.
// zelt_tlv_scan_cb_stderr repeats this format, so a change of layout belongs in both.
void print_line(int level, uint16_t offset, unsigned tag, uint16_t vlen, const char *text) {
  OX_LOG(level, "%5d %5d (%.2x) %-40s%s", offset, vlen, tag, zsk::tlv_dump_name(tag), text);
}

}  // namespace

extern "C" {

// Passed to zelt_tlv_scan as its callback; the user pointer is ignored. It differs from the _log
// variant only in the level, 4 against 3.
void zelt_tlv_scan_cb_dbg(void *, uint16_t offset, unsigned tag, uint16_t vlen, const char *text) {
  print_line(4, offset, tag, vlen, text);
}

void zelt_tlv_scan_cb_log(void *, uint16_t offset, unsigned tag, uint16_t vlen, const char *text) {
  print_line(3, offset, tag, vlen, text);
}

// Writes to stderr directly, not through OX_LOG, and so takes no level and ends the line itself.
void zelt_tlv_scan_cb_stderr(void *, uint16_t offset, unsigned tag, uint16_t vlen,
                             const char *text) {
  fprintf(stderr, "%5d %5d (%.2x) %-40s%s\n", offset, vlen, tag, zsk::tlv_dump_name(tag), text);
}

}  // extern "C"
