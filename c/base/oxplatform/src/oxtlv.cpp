// TLV writer and reader. The reader meets peer input (option sets, control
// messages), so every header and value is checked against the buffer before a
// single byte of it is read.
#include "oxplatform/oxtlv.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxstring.h"

namespace {

// Set by ox_tlv_write_hdr and ox_tlv_read_hdr, and cleared by the matching ox_tlv_write_end or
// ox_tlv_read_end.
constexpr int32_t kOpen = EINPROGRESS;  // status while an entry is open

// Names go to %s in the error texts, so a null one is printed as an empty string.
const char *nm(const char *name) {
  return name ? name : "";
}

// Records the code in the context as well as returning it. From then on sticky() makes the other
// calls hand back the same code, so a caller may run a chain of writes and check just the last
// result. The buffer and the offset are left as they were.
__attribute__((format(printf, 3, 4))) int fail(ox_tlv_t *t, int code, const char *fmt, ...) {
  t->status = code;
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    ox_str_vprintf_to(t->errstr, sizeof t->errstr, nullptr, fmt, ap);
    va_end(ap);
  }
  return code;
}

// For outcomes without a message; errstr keeps whatever it held.
int fail_plain(ox_tlv_t *t, int code) {
  t->status = code;
  return code;
}

// A status that blocks every operation: anything but ready (0) and open
// (EINPROGRESS).
bool sticky(const ox_tlv_t *t) {
  // OX_EEND counts as sticky too: once a reader has met the end, further reads and writes return
  // it until ox_tlv_read_end clears it.
  return t->status != 0 && t->status != kOpen;
}

// Narrows 64-bit sizes for %u. Larger values wrap in the message, while the checks themselves
// compare the full 64 bits.
unsigned u(uint64_t v) {
  return static_cast<unsigned>(v);
}

// The outcome of decoding the header at the current offset.
enum class Hdr { ok, end, short_hdr, bad_len, beyond };

// How much is filled in depends on kind: a short header leaves type, total and vlen at 0, a bad
// length leaves vlen at 0, and a value reaching beyond the buffer has every field set.
struct Header {
  Hdr kind;
  uint16_t type;
  uint32_t total;  // L, the length field
  uint16_t vlen;
  unsigned hlen;  // 2 or 4
};

// Reads the header without changing the context. The length field counts the header itself: bytes
// 05 04 give type 5, total 4 and a 2-byte value; bytes 81 02 00 07 give type 0x102, total 7 and a
// 3-byte value.
Header decode(const ox_tlv_t *t) {
  Header h{Hdr::ok, 0, 0, 0, 2};
  const uint64_t o = t->offset;
  if (o >= t->size) {
    h.kind = Hdr::end;
    return h;
  }
  const uint8_t *p = t->buf + o;
  const uint64_t left = t->size - o;
  // The top bit of the first byte selects the long form, leaving 15 bits for the type. The first
  // byte is known to exist here because the offset is below the size.
  if (p[0] & 0x80) {
    h.hlen = 4;
    if (left < 4) {
      h.kind = Hdr::short_hdr;
      return h;
    }
    h.type = static_cast<uint16_t>(((p[0] & 0x7f) << 8) | p[1]);
    h.total = (static_cast<uint32_t>(p[2]) << 8) | p[3];
  } else {
    if (left < 2) {
      h.kind = Hdr::short_hdr;
      return h;
    }
    h.type = p[0];
    h.total = p[1];
  }
  // Must come before the subtraction: a total of 1 with a 2-byte header would otherwise wrap to a
  // value length of 65535.
  if (h.total < h.hlen) {
    h.kind = Hdr::bad_len;
    return h;
  }
  h.vlen = static_cast<uint16_t>(h.total - h.hlen);
  // Tested last, so that type and vlen are already set for the error text.
  if (h.total > left) h.kind = Hdr::beyond;
  return h;
}

// Does no checks: the caller must have verified type, length and room. Moves the offset to the
// first value byte. Type 5 with 3 value bytes is written as 05 05, and type 0x102 with 3 value
// bytes as 81 02 00 07.
void put_header(ox_tlv_t *t, uint32_t type, uint64_t n, bool longform) {
  uint8_t *p = t->buf + t->offset;
  if (longform) {
    const uint64_t total = n + 4;
    p[0] = static_cast<uint8_t>(0x80 | (type >> 8));
    p[1] = static_cast<uint8_t>(type & 0xff);
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total & 0xff);
    t->offset += 4;
  } else {
    p[0] = static_cast<uint8_t>(type);
    p[1] = static_cast<uint8_t>(n + 2);
    t->offset += 2;
  }
}

// Steps shared by ox_tlv_write and ox_tlv_write_hdr: form, range and room.
// Returns 0 with *longform set, or the failure already recorded.
int check_write(ox_tlv_t *t, uint32_t type, const char *name, uint64_t n, bool *longform,
                const char *past_end_fmt) {
  *longform = !(type <= 127 && n <= OX_TLV_MAX_SHORT_VALUE);
  // Types above 127 need the long form because the top bit of the first byte is its marker.
  if (*longform) {
    if (type > OX_TLV_MAX_TYPE)
      return fail(t, ERANGE, "TLV Error (ERANGE) writing invalid type %s:%hx", nm(name),
                  static_cast<unsigned short>(type));
    if (n > OX_TLV_MAX_VALUE)
      return fail(t, ERANGE, "TLV Error (ERANGE) writing type %s:%hx with invalid len %u", nm(name),
                  static_cast<unsigned short>(type), u(n));
  }
  const uint64_t h = *longform ? 4 : 2;
  // Has to precede the subtraction below, which would wrap for an offset past the size. A context
  // set up with a null buffer has size 0 and ends here.
  if (t->offset >= t->size)
    return fail(t, OX_EBUFFER, past_end_fmt, nm(name), static_cast<unsigned short>(type), u(n),
                u(t->offset), u(t->size));
  // An exact fit is accepted: at offset 5 of 10, a short entry with 3 value bytes needs 5 and has
  // 5.
  if (t->size - t->offset < n + h)
    return fail(t, OX_EBUFFER,
                "TLV Error (EBUFFER) insufficient space to write type %s:%hx "
                "with len %u at offset %u/%u",
                nm(name), static_cast<unsigned short>(type), u(n), u(t->offset), u(t->size));
  return 0;
}

// Writers may not start a new entry inside an open one: the open entry's
// declared length would no longer describe what follows its header.
int refuse_open_entry(ox_tlv_t *t) {
  // The refusal is sticky, so the open entry can no longer be appended to or closed either.
  return fail(t, EINVAL, "TLV Error (EINVAL) attempt to write while type %s:%hx is open",
              nm(t->open_type_name), t->open_type);
}

// How one reader describes a header it refuses. Every text gets the same
// arguments: a length (the header length for a short header; the value length,
// or the length field for the skip texts, otherwise), offset, size and type.
struct HeaderTexts {
  const char *short_hdr;
  const char *bad_len_short;  // nullptr: EINVAL without text
  const char *bad_len_long;
  const char *beyond;
  // Set for skipping, where the whole entry is stepped over and the length field is the useful
  // number.
  bool show_total;         // the texts show the length field, not the value length
  bool bad_len_as_beyond;  // a too-small length is reported as an overlong value
};

constexpr HeaderTexts kPeekTexts = {
    "TLV Error (EINVAL) insufficient space to peek header of len %u at offset %u/%u",
    nullptr,
    nullptr,
    "TLV Error (EINVAL) insufficient space to peek body of len %u at offset %u/%u for type %u",
    false,
    false};
// With bad_len_as_beyond set, the two null texts are not reached: a length field of 1 is reported
// through the last text, with 65535 as both length and type.
constexpr HeaderTexts kReadTexts = {
    "TLV Error (EINVAL) insufficient space to read hdr of len %u at offset %u/%u",
    nullptr,
    nullptr,
    "TLV Error (EINVAL) insufficient space to read body of len %u at offset %u/%u for type %u",
    false,
    true};
constexpr HeaderTexts kReadHdrTexts = {
    "TLV Error (EINVAL) Insufficient space in tlv to read header.",
    nullptr,
    nullptr,
    "TLV Error (EINVAL) insufficient space to read body of len %u at offset %u/%u for type %u",
    false,
    false};
// The texts take fewer arguments than fail_text passes; printf-style formatting ignores the
// surplus, so one call serves them all.
constexpr HeaderTexts kSkipTexts = {
    "TLV Error (EINVAL) insufficient space to read hdr of len %u at offset %u/%u",
    "TLV Error (EINVAL) invalid length in tlv header %u<2 at offset %u/%u",
    "TLV Error (EINVAL) invalid length in tlv header %u<4 at offset %u/%u",
    "TLV Error (EINVAL) insufficient space in tlv buffer to skip len %u at offset %u/%u",
    true,
    false};

// The argument order here is fixed as length, offset, size, type. A new text may stop early but
// must keep that order.
int fail_text(ox_tlv_t *t, const char *fmt, unsigned len, unsigned type) {
  if (!fmt) return fail_plain(t, EINVAL);
  return fail(t, EINVAL, fmt, len, u(t->offset), u(t->size), type);
}

// Decodes the header at the offset; refuses it with the reader's texts when it
// is short, has a length field below the header size, or reaches past the end.
int header_or_fail(ox_tlv_t *t, Header *h, const HeaderTexts &tx) {
  *h = decode(t);
  switch (h->kind) {
    case Hdr::end:
      // The normal way for a read loop to finish. It is recorded in the status, so even a peek at
      // the end leaves the context at OX_EEND.
      return fail_plain(t, OX_EEND);
    case Hdr::short_hdr:
      return fail_text(t, tx.short_hdr, h->hlen, 0);
    case Hdr::bad_len:
      if (tx.bad_len_as_beyond) return fail_text(t, tx.beyond, 0xffff, 0xffff);
      // For a bad length the length field itself is shown, giving for example "1<2".
      return fail_text(t, h->hlen == 4 ? tx.bad_len_long : tx.bad_len_short, h->total, 0);
    case Hdr::beyond:
      return fail_text(t, tx.beyond, tx.show_total ? h->total : h->vlen, h->type);
    case Hdr::ok:
      break;
  }
  return 0;
}

}  // namespace

extern "C" {

// Keeps the pointer without copying, so the buffer must outlive the context. Zeroing the context
// makes the status ready.
int ox_tlv_init(ox_tlv_t *ctx, void *buf, uint64_t size) {
  if (!ctx) return EINVAL;
  std::memset(ctx, 0, sizeof *ctx);
  ctx->buf = static_cast<uint8_t *>(buf);
  // A null buffer becomes an empty one: the first read then gives OX_EEND and the first write
  // OX_EBUFFER, with no access through the pointer.
  ctx->size = buf ? size : 0;
  return 0;
}

// The context owns nothing; the buffer stays with the caller.
void ox_tlv_fini(ox_tlv_t *) {}

// Writes a complete entry in one call. The checks come before the first byte is stored, so a
// failed call leaves no partial entry behind.
int ox_tlv_write(ox_tlv_t *ctx, uint32_t type, const char *name, uint64_t len, const void *value) {
  if (!ctx) return EINVAL;
  if (sticky(ctx)) return ctx->status;
  if (ctx->status == kOpen) return refuse_open_entry(ctx);
  // A null value is fine with length 0, which writes a bare header.
  if (len && !value)
    return fail(ctx, EINVAL, "TLV Error (EINVAL) writing type %s:%hx without value", nm(name),
                static_cast<unsigned short>(type));
  bool longform = false;
  int rc = check_write(ctx, type, name, len, &longform,
                       "TLV Error (EBUFFER) attempt to write type %s:%hx with "
                       "len %u at past end of buffer at offset %u/%u");
  if (rc) return rc;
  put_header(ctx, type, len, longform);
  if (len) std::memcpy(ctx->buf + ctx->offset, value, len);
  ctx->offset += len;
  ctx->status = 0;
  return 0;
}

// Writes text as a zero-terminated value, cutting it to the room left. With pos, a long text can
// be continued: "hello" with 6 bytes of room stores "hel" and sets *pos to 3; the next call, given
// room, stores "lo" and sets *pos to 6, one past the text length, meaning done. Without pos the
// caller is not told of a cut.
int ox_tlv_writestr_to(ox_tlv_t *ctx, uint32_t type, const char *name, const char *text,
                       uint64_t *pos) {
  if (!ctx) return EINVAL;
  if (sticky(ctx)) return ctx->status;
  if (ctx->status == kOpen) return refuse_open_entry(ctx);
  if (!text)
    return fail(ctx, EINVAL, "TLV Error (EINVAL) writing type %s:%hx without text", nm(name),
                static_cast<unsigned short>(type));
  const uint64_t start = pos ? *pos : 0;
  const uint64_t total = std::strlen(text);
  // A start equal to the length is allowed and writes a lone zero byte, which is also how an empty
  // text is stored. The finished position, length plus one, is refused.
  if (start > total)
    return fail(ctx, EINVAL,
                "TLV Error (EINVAL) writing type %s:%hx from position %u past "
                "the end of the text",
                nm(name), static_cast<unsigned short>(type), u(start));
  const uint64_t chars = total - start;
  const char *s = text + start;
  // Counts the closing zero byte.
  uint64_t n = chars + 1;
  const bool long_needed = type > 127 || n > OX_TLV_MAX_SHORT_VALUE;
  if (long_needed) {
    if (type > OX_TLV_MAX_TYPE)
      return fail(ctx, ERANGE, "TLV Error (ERANGE) writing invalid type %s:%hx", nm(name),
                  static_cast<unsigned short>(type));
    // Capping makes n differ from chars + 1, which sends the call down the partial path below.
    if (n > OX_TLV_MAX_VALUE) n = OX_TLV_MAX_VALUE;
  }
  if (ctx->offset >= ctx->size)
    return fail(ctx, OX_EBUFFER,
                "TLV Error (EBUFFER) attempt to write type %s:%hx with len %u "
                "at past end of buffer at offset %u/%u",
                nm(name), static_cast<unsigned short>(type), u(n), u(ctx->offset), u(ctx->size));
  const uint64_t room = ctx->size - ctx->offset;
  // Requires the header plus at least one value byte for the zero. It tests the type rather than
  // long_needed because a long text with a small type can still be cut to fit the short form.
  if (room <= (type <= 127 ? 2u : 4u))
    return fail(ctx, OX_EBUFFER,
                "TLV Error (EBUFFER) insufficient space to write type %s:%hx "
                "with len %u at offset %u/%u",
                nm(name), static_cast<unsigned short>(type), u(n), u(ctx->offset), u(ctx->size));
  const uint64_t h = long_needed ? 4 : 2;
  bool longform = long_needed;
  uint64_t vlen = n;
  if (n != chars + 1 || h + n > room) {
    // The text does not fit whole (or passes the long-form limit): write the
    // part that fits, still ending the value with a zero byte.
    longform = type > 127 || room > 257;
    vlen = longform ? room - 4 : room - 2;
    // Matters when the text was capped at the long-form limit and the room is larger than that.
    if (vlen > n) vlen = n;
    if (!longform && vlen > OX_TLV_MAX_SHORT_VALUE) vlen = OX_TLV_MAX_SHORT_VALUE;
  }
  // The room check guarantees vlen is at least 1, so this cannot wrap.
  const uint64_t copied = vlen - 1;
  put_header(ctx, type, vlen, longform);
  std::memcpy(ctx->buf + ctx->offset, s, copied);
  ctx->buf[ctx->offset + copied] = 0;
  ctx->offset += vlen;
  ctx->status = 0;
  // Reaching the end adds one for the zero byte, so that "finished" differs from "only the zero
  // byte is still to be written".
  if (pos) *pos = start + (copied == chars ? chars + 1 : copied);
  return 0;
}

// Opens an entry whose length is declared up front; ox_tlv_append then supplies the value and
// ox_tlv_write_end closes it. Room for the whole value is checked here. The name pointer is kept
// for error texts, so it must stay valid while the entry is open.
int ox_tlv_write_hdr(ox_tlv_t *ctx, uint32_t type, const char *name, uint64_t len) {
  if (!ctx) return EINVAL;
  if (sticky(ctx)) return ctx->status;
  if (ctx->status == kOpen) return refuse_open_entry(ctx);
  bool longform = false;
  int rc = check_write(ctx, type, name, len, &longform,
                       "TLV Error (EBUFFER) attempt to write type %s:%hx with "
                       "len %u past end of buffer at offset %u/%u");
  if (rc) return rc;
  put_header(ctx, type, len, longform);
  // Computed after put_header, when the offset already stands at the first value byte.
  ctx->entry_end = ctx->offset + len;
  ctx->open_type = static_cast<uint16_t>(type);
  ctx->open_type_name = name;
  ctx->status = kOpen;
  return 0;
}

// May be called repeatedly; the pieces must add up to the declared length.
int ox_tlv_append(ox_tlv_t *ctx, const void *bytes, uint32_t len) {
  if (!ctx) return EINVAL;
  if (sticky(ctx)) return ctx->status;
  if (ctx->status != kOpen)
    return fail(ctx, EINVAL,
                "TLV Error (EINVAL) attempt to append value with len %u without "
                "writing header at offset %u/%u",
                len, u(ctx->offset), u(ctx->size));
  // Comes before the length is looked at, so even an empty append to a full entry fails. An entry
  // declared with length 0 must go straight to ox_tlv_write_end.
  if (ctx->offset >= ctx->entry_end)
    return fail(ctx, OX_EBUFFER,
                "TLV Error (EBUFFER) attempt to append len %hu past end of "
                "buffer at offset %u/%u",
                static_cast<unsigned short>(len), u(ctx->offset), u(ctx->entry_end));
  if (ctx->entry_end - ctx->offset < len)
    return fail(ctx, OX_EBUFFER,
                "TLV Error (EBUFFER) insufficient space to append with len %hu "
                "at offset %u/%u",
                static_cast<unsigned short>(len), u(ctx->offset), u(ctx->entry_end));
  if (len && !bytes)
    return fail(ctx, EINVAL, "TLV Error (EINVAL) attempt to append len %u without value", len);
  if (len) std::memcpy(ctx->buf + ctx->offset, bytes, len);
  ctx->offset += len;
  return 0;
}

int ox_tlv_write_end(ox_tlv_t *ctx) {
  if (!ctx) return EINVAL;
  if (sticky(ctx)) return ctx->status;
  if (ctx->status != kOpen)
    return fail(ctx, EINVAL,
                "TLV Error (EINVAL) Trying to close a tlv entry when not in "
                "progress.");
  // The header already carries the declared length, so a value that falls short cannot be closed;
  // the failure is sticky.
  if (ctx->offset != ctx->entry_end)
    return fail(ctx, EINVAL,
                "TLV Error (OX_EINVAL) Trying to close a tlv entry when haven't "
                "written enough bytes.");
  ctx->status = 0;
  return 0;
}

// Reports the next entry without moving the offset; value points into the caller's buffer. An open
// entry is not refused: decoding then starts at the current offset, inside that entry's value.
// Although nothing is consumed, a bad header or the end still changes the status.
int ox_tlv_peek2(ox_tlv_t *ctx, uint16_t *type, uint16_t *len, const uint8_t **value) {
  if (!ctx) return EINVAL;
  if (sticky(ctx)) return ctx->status;
  Header h{};
  if (int rc = header_or_fail(ctx, &h, kPeekTexts)) return rc;
  if (type) *type = h.type;
  if (len) *len = h.vlen;
  if (value) *value = ctx->buf + ctx->offset + h.hlen;
  return 0;
}

int ox_tlv_peek(ox_tlv_t *ctx, uint16_t *type, uint16_t *len) {
  return ox_tlv_peek2(ctx, type, len, nullptr);
}

namespace {

// The header checks of ox_tlv_read and ox_tlv_readp; on success the value
// lies inside the buffer.
int read_whole(ox_tlv_t *t, Header *h) {
  if (t->status == kOpen)
    return fail(t, EINVAL,
                "TLV Error (EINVAL) attempt to read an entry while "
                "one is open");
  return header_or_fail(t, h, kReadTexts);
}

}  // namespace

// Copies a value whose length the caller must know exactly, for instance from ox_tlv_peek. A
// mismatch in either direction is a sticky failure that leaves the offset on the header.
int ox_tlv_read(ox_tlv_t *ctx, void *dst, uint64_t dlen) {
  if (!ctx) return EINVAL;
  if (sticky(ctx)) return ctx->status;
  Header h{};
  if (int rc = read_whole(ctx, &h)) return rc;
  if (dlen > h.vlen)
    return fail(ctx, EINVAL,
                "TLV Error (EINVAL) buffer supplied to large (%u>%hu) at offset "
                "%u/%u for type %hu",
                u(dlen), h.vlen, u(ctx->offset), u(ctx->size), h.type);
  if (dlen < h.vlen)
    return fail(ctx, EINVAL,
                "TLV Error (EINVAL) buffer supplied too small (%u<%hu) at offset "
                "%u/%u for type %hu",
                u(dlen), h.vlen, u(ctx->offset), u(ctx->size), h.type);
  if (dlen && !dst)
    return fail(ctx, EINVAL, "TLV Error (EINVAL) read of type %hu without buffer", h.type);
  if (dlen) std::memcpy(dst, ctx->buf + ctx->offset + h.hlen, dlen);
  // The length field includes the header, so this lands on the next entry.
  ctx->offset += h.total;
  ctx->status = 0;
  return 0;
}

// Reads an entry of any length without copying; the returned pointer is good only as long as the
// buffer. For an empty value it may point one past the buffer's end, so check len before reading
// through it.
int ox_tlv_readp(ox_tlv_t *ctx, uint16_t *type, uint16_t *len, const uint8_t **value) {
  if (!ctx) return EINVAL;
  if (sticky(ctx)) return ctx->status;
  Header h{};
  if (int rc = read_whole(ctx, &h)) return rc;
  if (type) *type = h.type;
  if (len) *len = h.vlen;
  if (value) *value = ctx->buf + ctx->offset + h.hlen;
  ctx->offset += h.total;
  ctx->status = 0;
  return 0;
}

// Opens an entry for piecewise reading: ox_tlv_extract takes the value in parts and
// ox_tlv_read_end moves on to the next entry.
int ox_tlv_read_hdr(ox_tlv_t *ctx, uint16_t *type, uint16_t *len) {
  if (!ctx) return EINVAL;
  if (sticky(ctx)) return ctx->status;
  if (ctx->status == kOpen) return fail(ctx, EINVAL, "TLV Error (EINVAL) Double header read.");
  Header h{};
  if (int rc = header_or_fail(ctx, &h, kReadHdrTexts)) return rc;
  ctx->offset += h.hlen;
  // Relies on the offset having just been moved past the header.
  ctx->entry_end = ctx->offset + h.vlen;
  ctx->status = kOpen;
  if (type) *type = h.type;
  if (len) *len = h.vlen;
  return 0;
}

int ox_tlv_extract(ox_tlv_t *ctx, void *dst, uint64_t len) {
  if (!ctx) return EINVAL;
  // OX_EEND is reported once: the extract that finds the value used up returns it, and a further
  // one gets EINVAL. Neither case here changes the status.
  if (ctx->status == 0 || ctx->status == OX_EEND) return EINVAL;
  if (sticky(ctx)) return ctx->status;
  // Tested before the end check, so a zero-length extract succeeds even on a used-up value.
  if (len == 0) return 0;
  if (ctx->offset >= ctx->entry_end) return fail_plain(ctx, OX_EEND);
  const uint64_t left = ctx->entry_end - ctx->offset;
  // A partial rest is not delivered: after 2 bytes of a 3-byte value, asking for 2 more fails, and
  // ox_tlv_read_end will then return that error instead of closing the entry.
  if (left < len)
    return fail(ctx, EINVAL,
                "TLV Error (EINVAL) insufficient space to read value (%u>%u) at "
                "offset %u/%u",
                u(len), u(left), u(ctx->offset), u(ctx->entry_end));
  if (!dst) return fail(ctx, EINVAL, "TLV Error (EINVAL) extract of len %u without buffer", u(len));
  std::memcpy(dst, ctx->buf + ctx->offset, len);
  ctx->offset += len;
  return 0;
}

// Steps over a whole entry, with the same bounds checks as a read.
int ox_tlv_skip(ox_tlv_t *ctx) {
  if (!ctx) return EINVAL;
  if (sticky(ctx)) return ctx->status;
  if (ctx->status == kOpen)
    return fail(ctx, EINVAL,
                "TLV Error (EINVAL) attempt to skip an entry while "
                "one is open");
  Header h{};
  if (int rc = header_or_fail(ctx, &h, kSkipTexts)) return rc;
  ctx->offset += h.total;
  ctx->status = 0;
  return 0;
}

// Closes the entry wherever reading stopped and passes over the unread rest: with a 10-byte short
// entry at offset 0 and 3 value bytes extracted, the offset goes from 5 to 10. It also clears
// OX_EEND; other errors stay.
int ox_tlv_read_end(ox_tlv_t *ctx) {
  if (!ctx) return EINVAL;
  if (ctx->status == 0) return EINVAL;
  if (ctx->status != kOpen && ctx->status != OX_EEND) return ctx->status;
  // Only ever move forward: after an end met outside an entry, entry_end may
  // be stale, and going back would make a parser read entries again.
  if (ctx->entry_end > ctx->offset) ctx->offset = ctx->entry_end;
  ctx->status = 0;
  return 0;
}

}  // extern "C"
