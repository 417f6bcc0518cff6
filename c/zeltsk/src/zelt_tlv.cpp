// Option sets: tag table, decoder, tag index, typed readers and writers and
// the two encapsulations. Sets arrive from peers during the handshake, so
// every length is checked against the buffer before a value is read.
#include "zeltsk/zelt_tlv.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log_rate.h"
#include "oxcrypto/oxcrypto.h"
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxstring.h"
#include "zelt_tlv_internal.h"

namespace {

using namespace zsk::tlv_type;

using zsk::pfx;

// Reader and writer names as the messages give them.
const char *type_word(int type, bool writer) {
  switch (type) {
    // clang-format off
    case T_U8: return "u8";
    case T_U16: return "u16";
    case T_U32: return "u32";
    case T_U64: return "u64";
    case T_BIN: return "binary";
    case T_STR: return writer ? "string" : "str";
    default: return "sockaddr";
  }
  // clang-format on
}

bool addr_type(int t) {
  return t == T_ADDR4 || t == T_ADDR6;
}

// Checks that a typed reader may touch tag; logs the programming error.
int check_read(const zelt_tlv_t *s, unsigned tag, int want) {
  if (tag > ZELT_TLV_MAX_TAG) {
    OX_LOG(1, "%szelt_tlv [Internal] attempt to read unregistered tag %d as %s", pfx(s),
           static_cast<int>(tag), type_word(want, false));
    return EINVAL;
  }
  const int t = zelt_tag_type(tag);
  if (want == T_ADDR4 ? !addr_type(t) : t != want) {
    OX_LOG(1, "%szelt_tlv [Internal] attempt to read incorrect tag-value %d is not %s", pfx(s),
           static_cast<int>(tag), type_word(want, false));
    return EINVAL;
  }
  return 0;
}

int check_write(const zelt_tlv_t *s, unsigned tag, int want) {
  if (tag > ZELT_TLV_MAX_TAG) {
    OX_LOG(1, "%szelt_tlv [Internal] attempt to write unregistered tag 0x%.2x as %s", pfx(s), tag,
           type_word(want, true));
    return EINVAL;
  }
  const int t = zelt_tag_type(tag);
  if (want == T_ADDR4 ? !addr_type(t) : t != want) {
    OX_LOG(1, "%szelt_tlv [Internal] attempt to write incorrect tag-value 0x%.2x is not %s", pfx(s),
           tag, type_word(want, true));
    return EINVAL;
  }
  return 0;
}

void free_index(zelt_tlv_t *s) {
  for (int b = 0; b < ZELT_TLV_BUCKETS; ++b) {
    zelt_tlv_entry_t *e = s->head[b];
    while (e) {
      zelt_tlv_entry_t *n = e->next;
      free(e);
      e = n;
    }
    s->head[b] = s->tail[b] = nullptr;
  }
  s->indexed = 0;
}

// One entry as the scan sees it.
struct Entry {
  uint64_t offset;
  uint16_t tag;
  uint16_t vlen;
  const uint8_t *value;
};

// Walks the entries from the start of the set's data: stops at the end, at a
// zero byte where a header would begin, or at the first malformed header.
// fn returns false to stop early. Returns the offset where the walk stopped.
template <class Fn>
uint64_t walk(const zelt_tlv_t *s, Fn fn) {
  ox_tlv_t c;
  ox_tlv_init(&c, s->buf, s->ctx.size);
  while (c.offset < c.size && s->buf[c.offset] != 0) {
    Entry e{c.offset, 0, 0, nullptr};
    if (ox_tlv_peek2(&c, &e.tag, &e.vlen, &e.value) != 0) break;
    if (!fn(e)) break;
    if (ox_tlv_skip(&c) != 0) break;
  }
  return c.offset;
}

// The header of the first entry of tag (or of the next after *it), through
// the index, which is rebuilt first when a write made it stale. 0, 2 when
// there is none, or the rebuild's error (ENOMEM without memory): a set that
// cannot be indexed must not look as if it lacked the tag.
int find(zelt_tlv_t *s, unsigned tag, zelt_tlv_entry_t **it, const uint8_t **header) {
  if (!s->indexed) {
    if (int rc = zelt_tlv_scan(s, nullptr, nullptr)) return rc;
  }
  zelt_tlv_entry_t *e = it && *it ? (*it)->next : s->head[tag % ZELT_TLV_BUCKETS];
  for (; e; e = e->next) {
    if (e->tag != tag) continue;
    if (it) *it = e;
    *header = s->buf + e->offset;
    return 0;
  }
  return ENOENT;
}

// The value of the first entry of tag: 0, 2, or find's error.
int locate(zelt_tlv_t *s, unsigned tag, const uint8_t **value, uint16_t *vlen) {
  const uint8_t *h = nullptr;
  if (int rc = find(s, tag, nullptr, &h)) return rc;
  ox_tlv_t c;
  ox_tlv_init(&c, s->buf, s->ctx.size);
  c.offset = static_cast<uint64_t>(h - s->buf);
  uint16_t t = 0;
  return ox_tlv_peek2(&c, &t, vlen, value) == 0 ? 0 : ENOENT;
}

// Reads an integer of width n: the value must be exactly n bytes.
int read_uint(zelt_tlv_t *s, unsigned tag, int type, unsigned n, uint64_t *out) {
  if (int rc = check_read(s, tag, type)) return rc;
  const uint8_t *v = nullptr;
  uint16_t vlen = 0;
  if (int rc = locate(s, tag, &v, &vlen)) return rc;
  if (vlen > n) {
    ZSK_LOG_COUNTED(zsk::tlv_content_faults, 1, "%szelt_tlv TLV length exceeds buffer %d > %d",
                    pfx(s), vlen, static_cast<int>(n));
    return EINVAL;
  }
  if (vlen < n) {
    ZSK_LOG_COUNTED(zsk::tlv_content_faults, 1, "%szelt_tlv Bad length in TLV, L=%d N=%d", pfx(s),
                    vlen, static_cast<int>(n));
    return EINVAL;
  }
  uint64_t x = 0;
  for (unsigned i = 0; i < n; ++i) x = (x << 8) | v[i];
  *out = x;
  return 0;
}

// Raises the mark of how far into the buffer anything was put to `end`.
void note_written(zelt_tlv_t *s, uint64_t end) {
  s->written = std::max(s->written, std::min<uint64_t>(end, s->capacity + 3));
}

// Writes one entry through the codec; a codec failure is logged and returned.
int put(zelt_tlv_t *s, unsigned tag, const void *value, size_t len) {
  const char *name = zelt_tag2str(tag);
  const int rc = ox_tlv_write(&s->ctx, tag, name, len, value);
  note_written(s, s->ctx.offset);
  if (rc != 0) {
    OX_LOG(1, "%serror writing tlv value %s e=%s(%d)", pfx(s), name, ox_errno2str(rc), rc);
    return rc;
  }
  s->indexed = 0;
  return 0;
}

int write_uint(zelt_tlv_t *s, unsigned tag, int type, unsigned n, uint64_t v) {
  if (!s) return EINVAL;
  if (int rc = check_write(s, tag, type)) return rc;
  uint8_t b[8];
  for (unsigned i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  if (int rc = put(s, tag, b, n)) return rc;
  if (tag == 1) s->version = static_cast<uint32_t>(v);
  return 0;
}

uint16_t be16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool is_blank(uint8_t c) {
  return c == 0 || c == ' ' || (c >= '\t' && c <= '\r');
}

// Exact byte count of an unpadded base64url text of n characters.
size_t b64url_bytes(size_t n) {
  return n / 4 * 3 + (n % 4 >= 2 ? n % 4 - 1 : 0);
}

// Fills a zero-filled set from the input; 0 or 22. *bare tells whether the
// data is bare entries (the codec then spans exactly the given length).
int decode_into(zelt_tlv_t *s, const uint8_t *in, size_t len, bool *bare) {
  const char *p = pfx(s);
  *bare = false;
  if (len >= 2 && in[0] == 0x02 && in[1] == 0x00) {
    OX_LOG(4, "%szelt_tlv Parsing encapsulated raw format.", p);
    const unsigned total = len >= 4 ? be16(in + 2) : 0;
    if (len < 4 || total != len) {
      ZSK_LOG_COUNTED(zsk::tlv_content_faults, 1, "%szelt_tlv Malformed input. bsz(%zu) != ln(%hu)",
                      p, len, static_cast<unsigned short>(total));
      return EINVAL;
    }
    memcpy(s->buf, in + 4, len - 4);
    note_written(s, len - 4);
    return 0;
  }
  if (len >= 2 && in[0] == 'A' && in[1] == 'g') {
    OX_LOG(4, "%szelt_tlv Parsing encapsulated base64url format.", p);
    size_t n = len;
    while (n > 0 && is_blank(in[n - 1])) --n;
    uint8_t hdr[6];
    size_t got = 0;
    const char *text = reinterpret_cast<const char *>(in);
    if (n < 8 || ox_str_base64url_to_buf(text, 8, hdr, sizeof hdr, &got) != 0 || got != 6) {
      ZSK_LOG_COUNTED(zsk::tlv_content_faults, 1, "%szelt_tlv Malformed input %zu != %u.", p, n,
                      8u);
      return EINVAL;
    }
    const uint32_t want = be32(hdr + 2);
    if (want > n) {
      ZSK_LOG_COUNTED(zsk::tlv_content_faults, 1, "%szelt_tlv Malformed input %zu != %u.", p, n,
                      want);
      return EINVAL;
    }
    // A body too large for the buffer is not decoded: the set stays empty,
    // with version 0, as peers of this protocol expect.
    const size_t body = n - 8;
    if (b64url_bytes(body) > s->capacity) return 0;
    // The buffer has three bytes of slack beyond the capacity, so the
    // decoder's whole-group room check passes for every body that fits.
    if (ox_str_base64url_to_buf(text + 8, body, s->buf, s->capacity + 3, &got) != 0) {
      // Whatever the decoder wrote of its groups goes with the rest.
      memset(s->buf, 0, s->capacity + 3);
      ZSK_LOG_COUNTED(zsk::tlv_content_faults, 1, "%szelt_tlv Malformed input %zu != %u.", p, n,
                      want);
      return EINVAL;
    }
    note_written(s, got);
    return 0;
  }
  OX_LOG(4, "%szelt_tlv Parsing raw, un-encapsulated format.", p);
  if (len > s->capacity) {
    ZSK_LOG_COUNTED(zsk::tlv_content_faults, 1, "%szelt_tlv Input buffer exceeds maximum size.", p);
    return EINVAL;
  }
  memcpy(s->buf, in, len);
  note_written(s, len);
  *bare = true;
  return 0;
}

}  // namespace

namespace zsk {

std::atomic<uint64_t> tlv_content_faults{0};

int tlv_decode_sockaddr(const zelt_tlv_t *set, bool v6, const uint8_t *v, uint16_t vlen,
                        sockaddr_storage *dst) {
  sockaddr_storage a{};
  if (set->version < ZELT_TLV_VERSION_COMPACT_ADDR) {
    // The record form: the platform's own address record as it lay in memory.
    const size_t need = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (vlen < need) {
      ZSK_LOG_COUNTED(zsk::tlv_content_faults, 1, "%szelt_tlv Bad length in TLV, L=%d N=%d",
                      pfx(set), vlen, static_cast<int>(need));
      return EINVAL;
    }
    memcpy(&a, v, vlen < sizeof a ? vlen : sizeof a);
    a.ss_family = v6 ? AF_INET6 : AF_INET;
    *dst = a;
    return 0;
  }
  const uint8_t code = vlen ? v[0] : 0;
  if (code == 1 && vlen == 7) {
    auto *in = reinterpret_cast<sockaddr_in *>(&a);
    in->sin_family = AF_INET;
    memcpy(&in->sin_port, v + 1, 2);
    memcpy(&in->sin_addr, v + 3, 4);
  } else if (code == 2 && vlen == 19) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&a);
    in6->sin6_family = AF_INET6;
    memcpy(&in6->sin6_port, v + 1, 2);
    memcpy(&in6->sin6_addr, v + 3, 16);
  } else if (code == 3) {
    auto *un = reinterpret_cast<sockaddr_un *>(&a);
    if (vlen < 2 || vlen >= 110) {
      ZSK_LOG_COUNTED(zsk::tlv_content_faults, 1,
                      "Unix domain address path too long for local definition.");
      return EINVAL;
    }
    un->sun_family = AF_UNIX;
    // The value is the code byte, the path and its NUL; the copy is always
    // terminated inside sun_path.
    memcpy(un->sun_path, v + 1, vlen - 2u);
    un->sun_path[vlen - 2] = '\0';
  } else {
    ZSK_LOG_COUNTED(zsk::tlv_content_faults, 1, "%szelt_tlv Invalid TLV entry.", pfx(set));
    return EINVAL;
  }
  *dst = a;
  return 0;
}

}  // namespace zsk

extern "C" {

int zelt_tlv_create(zelt_tlv_t **out, const char *prefix, const void *bytes, size_t len) {
  if (!out || (bytes && len == 0)) {
    OX_LOG(1, "zelt_tlv_create bad arguments");
    return EINVAL;
  }
  auto *s = static_cast<zelt_tlv_t *>(calloc(1, sizeof(zelt_tlv_t)));
  if (!s) return ENOMEM;
  s->buf = static_cast<uint8_t *>(calloc(1, ZELT_TLV_CAPACITY + 3));
  if (!s->buf) {
    free(s);
    return ENOMEM;
  }
  s->capacity = ZELT_TLV_CAPACITY;
  s->log_prefix = prefix;
  if (!bytes) {
    ox_tlv_init(&s->ctx, s->buf, s->capacity);
    if (int rc = zelt_tlv_write_32_(s, 1, ZELT_TLV_VERSION)) {
      zelt_tlv_dispose(&s);
      return rc;
    }
    *out = s;
    return 0;
  }
  bool bare = false;
  if (int rc = decode_into(s, static_cast<const uint8_t *>(bytes), len, &bare)) {
    zelt_tlv_dispose(&s);
    return rc;
  }
  ox_tlv_init(&s->ctx, s->buf, bare ? len : s->capacity);
  if (int rc = zelt_tlv_scan(s, nullptr, nullptr)) {
    zelt_tlv_dispose(&s);
    return rc;
  }
  *out = s;
  return 0;
}

void zelt_tlv_dispose(zelt_tlv_t **set) {
  if (!set || !*set) return;
  zelt_tlv_t *s = *set;
  free_index(s);
  // A proposal or an offer carries the connection's key. Only what was ever
  // put in the buffer is wiped: the rest is still the zeroes it was made
  // with, most of it pages never touched, which wiping would make resident
  // (a quarter of a listener's receive thread in a burst of set-ups).
  oxcrypto_secure_zero(s->buf, s->written);
  free(s->buf);
  free(s);
  *set = nullptr;
}

int zelt_tlv_scan(zelt_tlv_t *set, zelt_tlv_scan_cb_t cb, void *ud) {
  if (!set) return EINVAL;
  uint32_t version = 0;
  walk(set, [&](const Entry &e) {
    if (e.tag == 1 && e.vlen == 4) version = be32(e.value);
    return true;
  });
  set->version = version;
  free_index(set);
  int rc = 0;
  char text[ZELT_TLV_VALUE_TEXT_MAX];
  const uint64_t end = walk(set, [&](const Entry &e) {
    auto *n = static_cast<zelt_tlv_entry_t *>(malloc(sizeof(zelt_tlv_entry_t)));
    if (!n) {
      rc = ENOMEM;
      return false;
    }
    *n = {e.tag, e.offset, nullptr};
    const unsigned b = e.tag % ZELT_TLV_BUCKETS;
    if (set->tail[b])
      set->tail[b]->next = n;
    else
      set->head[b] = n;
    set->tail[b] = n;
    if (cb) {
      zsk::tlv_value_text(set, e.tag, e.value, e.vlen, text, sizeof text);
      cb(ud, static_cast<uint16_t>(e.offset), e.tag, e.vlen, text);
    }
    return true;
  });
  if (rc != 0) {
    free_index(set);
    return rc;
  }
  // Later writes append after the last entry read.
  if (set->ctx.status == 0) set->ctx.offset = end;
  set->indexed = 1;
  return 0;
}

const uint8_t *zelt_tlv_find_tag(zelt_tlv_t *set, unsigned tag, zelt_tlv_entry_t **it) {
  if (!set) return nullptr;
  const uint8_t *h = nullptr;
  if (int rc = find(set, tag, it, &h)) {
    errno = rc;
    return nullptr;
  }
  return h;
}

int zelt_tlv_read_8_(zelt_tlv_t *set, unsigned tag, uint8_t *dst) {
  uint64_t v = 0;
  if (!set || !dst) return EINVAL;
  if (int rc = read_uint(set, tag, T_U8, 1, &v)) return rc;
  *dst = static_cast<uint8_t>(v);
  return 0;
}

int zelt_tlv_read_16_(zelt_tlv_t *set, unsigned tag, uint16_t *dst) {
  uint64_t v = 0;
  if (!set || !dst) return EINVAL;
  if (int rc = read_uint(set, tag, T_U16, 2, &v)) return rc;
  *dst = static_cast<uint16_t>(v);
  return 0;
}

int zelt_tlv_read_32_(zelt_tlv_t *set, unsigned tag, uint32_t *dst) {
  uint64_t v = 0;
  if (!set || !dst) return EINVAL;
  if (int rc = read_uint(set, tag, T_U32, 4, &v)) return rc;
  *dst = static_cast<uint32_t>(v);
  return 0;
}

int zelt_tlv_read_64_(zelt_tlv_t *set, unsigned tag, uint64_t *dst) {
  if (!set || !dst) return EINVAL;
  return read_uint(set, tag, T_U64, 8, dst);
}

int zelt_tlv_read_(zelt_tlv_t *set, unsigned tag, void *dst, size_t *len) {
  if (!set || !len || (!dst && *len)) return EINVAL;
  if (int rc = check_read(set, tag, T_BIN)) return rc;
  const uint8_t *v = nullptr;
  uint16_t vlen = 0;
  if (int rc = locate(set, tag, &v, &vlen)) return rc;
  if (vlen > *len) return OX_EBUFFER;
  if (vlen) memcpy(dst, v, vlen);
  *len = vlen;
  return 0;
}

const char *zelt_tlv_str_(zelt_tlv_t *set, unsigned tag) {
  if (!set) return nullptr;
  if (tag > ZELT_TLV_MAX_TAG) {
    OX_LOG(1, "%szelt_tlv [Internal] attempt to access unregistered tag %d as str", pfx(set),
           static_cast<int>(tag));
    return nullptr;
  }
  if (zelt_tag_type(tag) != T_STR) {
    OX_LOG(1, "%szelt_tlv [Internal] attempt to access incorrect tag-value %d is not str", pfx(set),
           static_cast<int>(tag));
    return nullptr;
  }
  const uint8_t *v = nullptr;
  uint16_t vlen = 0;
  if (locate(set, tag, &v, &vlen) != 0) return nullptr;
  // A string must carry its NUL inside its own length.
  if (vlen == 0 || !memchr(v, 0, vlen)) {
    ZSK_LOG_COUNTED(zsk::tlv_content_faults, 1, "%sInvalid TLV entry.", pfx(set));
    return nullptr;
  }
  return reinterpret_cast<const char *>(v);
}

int zelt_tlv_read_str_(zelt_tlv_t *set, unsigned tag, char *dst, size_t cap) {
  if (!set || !dst || cap == 0) return EINVAL;
  if (int rc = check_read(set, tag, T_STR)) return rc;
  const uint8_t *v = nullptr;
  uint16_t vlen = 0;
  if (int rc = locate(set, tag, &v, &vlen)) return rc;
  const void *nul = vlen ? memchr(v, 0, vlen) : nullptr;
  if (!nul) {
    ZSK_LOG_COUNTED(zsk::tlv_content_faults, 1, "%sInvalid TLV entry.", pfx(set));
    return EINVAL;
  }
  size_t n = static_cast<size_t>(static_cast<const uint8_t *>(nul) - v);
  if (n > cap - 1) n = cap - 1;
  memcpy(dst, v, n);
  dst[n] = '\0';
  return 0;
}

int zelt_tlv_read_sockaddr_(zelt_tlv_t *set, unsigned tag, struct sockaddr_storage *dst) {
  if (!set || !dst) return EINVAL;
  if (int rc = check_read(set, tag, T_ADDR4)) return rc;
  const uint8_t *v = nullptr;
  uint16_t vlen = 0;
  if (int rc = locate(set, tag, &v, &vlen)) return rc;
  return zsk::tlv_decode_sockaddr(set, zelt_tag_type(tag) == T_ADDR6, v, vlen, dst);
}

int zelt_tlv_write_8_(zelt_tlv_t *set, unsigned tag, uint8_t v) {
  return write_uint(set, tag, T_U8, 1, v);
}
int zelt_tlv_write_16_(zelt_tlv_t *set, unsigned tag, uint16_t v) {
  return write_uint(set, tag, T_U16, 2, v);
}
int zelt_tlv_write_32_(zelt_tlv_t *set, unsigned tag, uint32_t v) {
  return write_uint(set, tag, T_U32, 4, v);
}
int zelt_tlv_write_64_(zelt_tlv_t *set, unsigned tag, uint64_t v) {
  return write_uint(set, tag, T_U64, 8, v);
}

int zelt_tlv_write_(zelt_tlv_t *set, unsigned tag, const void *bytes, size_t len) {
  if (!set || (!bytes && len)) return EINVAL;
  if (int rc = check_write(set, tag, T_BIN)) return rc;
  return put(set, tag, bytes, len);
}

int zelt_tlv_write_str_(zelt_tlv_t *set, unsigned tag, const char *text) {
  if (!set || !text) return EINVAL;
  if (int rc = check_write(set, tag, T_STR)) return rc;
  return put(set, tag, text, strlen(text) + 1);
}

int zelt_tlv_write_sockaddr_(zelt_tlv_t *set, unsigned tag, const struct sockaddr *addr) {
  if (!set || !addr) return EINVAL;
  if (tag > ZELT_TLV_MAX_TAG) {
    OX_LOG(1, "%szelt_tlv [Internal] attempt to write unregistered tag 0x%.2x as sockaddr",
           pfx(set), tag);
    return EINVAL;
  }
  const int type = zelt_tag_type(tag);
  const char *name = zelt_tag2str(tag);
  auto fail = [&](int rc) {
    OX_LOG(1, "%serror writing sockaddr tlv value %s e=%s(%d)", pfx(set), name, ox_errno2str(rc),
           rc);
    return rc;
  };
  uint8_t b[112];
  size_t n = 0;
  if (set->version >= ZELT_TLV_VERSION_COMPACT_ADDR) {
    if (!addr_type(type)) {
      OX_LOG(1, "%szelt_tlv [Internal] attempt to write incorrect tag-value 0x%.2x is not sockaddr",
             pfx(set), tag);
      return EINVAL;
    }
    if (addr->sa_family == AF_INET) {
      const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
      b[0] = 1;
      memcpy(b + 1, &in->sin_port, 2);
      memcpy(b + 3, &in->sin_addr, 4);
      n = 7;
    } else if (addr->sa_family == AF_INET6) {
      const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
      b[0] = 2;
      memcpy(b + 1, &in6->sin6_port, 2);
      memcpy(b + 3, &in6->sin6_addr, 16);
      n = 19;
    } else if (addr->sa_family == AF_UNIX) {
      const auto *un = reinterpret_cast<const sockaddr_un *>(addr);
      const size_t plen = ox_str_nlen(un->sun_path, sizeof un->sun_path);
      b[0] = 3;
      memcpy(b + 1, un->sun_path, plen);
      b[1 + plen] = 0;
      n = plen + 2;
    } else {
      OX_LOG(1, "%szelt_tlv Attempt to write sockaddr with bad family 0x%.2x", pfx(set),
             static_cast<unsigned>(addr->sa_family));
      return fail(EINVAL);
    }
  } else if (addr->sa_family == AF_INET) {
    if (type != T_ADDR4) {
      OX_LOG(1, "%szelt_tlv [Internal] attempt to write incorrect tag-value 0x%.2x is not sockaddr",
             pfx(set), tag);
      return fail(EINVAL);
    }
    memcpy(b, addr, sizeof(sockaddr_in));
    n = sizeof(sockaddr_in);
  } else if (addr->sa_family == AF_INET6) {
    if (type != T_ADDR6) {
      OX_LOG(1,
             "%szelt_tlv [Internal] attempt to write incorrect tag-value 0x%.2x is not sockaddr6",
             pfx(set), tag);
      return fail(EINVAL);
    }
    memcpy(b, addr, sizeof(sockaddr_in6));
    n = sizeof(sockaddr_in6);
  } else {
    OX_LOG(1, "%szelt_tlv Attempt to write sockaddr with bad family 0x%.2x", pfx(set),
           static_cast<unsigned>(addr->sa_family));
    return fail(EINVAL);
  }
  const int rc = ox_tlv_write(&set->ctx, tag, name, n, b);
  note_written(set, set->ctx.offset);
  if (rc != 0) return fail(rc);
  set->indexed = 0;
  return 0;
}

size_t zelt_tlv_encode_rqsz(const zelt_tlv_t *set, int encoding) {
  if (!set) return 0;
  const size_t n = set->ctx.offset;
  if (encoding == ZELT_TLV_ENC_RAW) return 4 + n;
  if (encoding == ZELT_TLV_ENC_BASE64URL) return 8 + (n * 4 + 2) / 3 + 1;
  return 0;
}

int zelt_tlv_encode(const zelt_tlv_t *set, int encoding, void *out, size_t *len) {
  if (!set || !out || !len) return EINVAL;
  if (encoding != ZELT_TLV_ENC_RAW && encoding != ZELT_TLV_ENC_BASE64URL) return EINVAL;
  const size_t need = zelt_tlv_encode_rqsz(set, encoding);
  if (*len < need) {
    OX_LOG(1, "get_proposal: insufficient buffer %d", static_cast<int>(*len));
    return OX_EBUFFER;
  }
  const size_t n = set->ctx.offset;
  auto *o = static_cast<uint8_t *>(out);
  if (encoding == ZELT_TLV_ENC_RAW) {
    o[0] = 0x02;
    o[1] = 0x00;
    o[2] = static_cast<uint8_t>((n + 4) >> 8);
    o[3] = static_cast<uint8_t>(n + 4);
    memcpy(o + 4, set->buf, n);
    *len = n + 4;
    return 0;
  }
  const size_t c = (n * 4 + 2) / 3;
  const uint32_t total = static_cast<uint32_t>(c + 8);
  const uint8_t hdr[6] = {0x02,
                          0x00,
                          static_cast<uint8_t>(total >> 24),
                          static_cast<uint8_t>(total >> 16),
                          static_cast<uint8_t>(total >> 8),
                          static_cast<uint8_t>(total)};
  char *t = static_cast<char *>(out);
  ox_str_buf_to_base64url(hdr, sizeof hdr, t, 9);
  if (n) ox_str_buf_to_base64url(set->buf, n, t + 8, c + 1);
  t[8 + c] = '\0';
  *len = c + 9;
  OX_LOG(5, "%szelt_tlv strlen:%d bln:%d end:%d", pfx(set), static_cast<int>(strlen(t)),
         static_cast<int>(*len), static_cast<int>(n));
  return 0;
}

}  // extern "C"
