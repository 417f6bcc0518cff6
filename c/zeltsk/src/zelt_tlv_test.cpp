/*
 * Exercises option sets from end to end: sets are created empty or from bytes, filled by typed
 * writes, encoded raw or as base64url, decoded again and read back or dumped as text. Small
 * helpers own the sets and do the two-step encoding, and most tests compare exact bytes, return
 * codes or log lines. Faults in a set's content go through a process-wide counter that logs at
 * powers of two, so tests that expect a particular line set it to zero before the call. Other
 * cases cover buffer limits, failed allocations and the two address forms.
 */
#include "zeltsk/zelt_tlv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oxplatform/oxerrno.h"
#include "zelt_tlv_internal.h"
#include "zelt_testing/addr.h"
#include "zelt_testing/alloc_fail.h"
#include "zelt_testing/log_lines.h"

namespace {

using ztest::V4;
using ztest::V6;

using Bytes = std::vector<uint8_t>;

// Dispose takes the address of the caller's pointer, so it is given the address of the by-value
// parameter; whatever it does to that copy does not reach the unique_ptr. A unique_ptr skips its
// deleter when it holds null, so a failed create needs no special case.
struct SetDeleter {
  void operator()(zelt_tlv_t *s) const { zelt_tlv_dispose(&s); }
};
using SetPtr = std::unique_ptr<zelt_tlv_t, SetDeleter>;

// Without arguments this makes a fresh set, which already carries its version entry; with bytes it
// decodes them. The pointer starts as null, so after a failed create the result is an empty SetPtr
// that callers catch with ASSERT_TRUE. The "7:" prefix is what the expected log lines start with.
SetPtr Make(const void *bytes = nullptr, size_t len = 0, int *rc = nullptr) {
  zelt_tlv_t *s = nullptr;
  const int r = zelt_tlv_create(&s, "7:", bytes, len);
  if (rc) *rc = r;
  return SetPtr(s);
}

// Asks for the needed size first, because the encoder refuses a smaller buffer. n goes in as the
// capacity and comes back as the length written. For base64url that length includes the closing
// NUL, which callers strip when they want plain text.
Bytes Encode(zelt_tlv_t *s, int enc) {
  size_t n = zelt_tlv_encode_rqsz(s, enc);
  Bytes out(n);
  EXPECT_EQ(zelt_tlv_encode(s, enc, out.data(), &n), 0);
  out.resize(n);
  return out;
}

// Valid because sockaddr_storage is defined to be large and aligned enough to be viewed as any
// socket address type.
const sockaddr *SA(const sockaddr_storage &ss) {
  return reinterpret_cast<const sockaddr *>(&ss);
}

TEST(ZeltTlv, EmptySetIsTheGoldenTenBytes) {
  SetPtr s = Make();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->version, ZELT_TLV_VERSION);
  // Four header bytes, 02 00 and the total length 0x000A = 10, then one entry: tag 1, length 6
  // counting its own two header bytes, and the version 0x000200BF, which the dump shows as 2.191.
  // Lengths are big-endian.
  const Bytes want = {0x02, 0x00, 0x00, 0x0A, 0x01, 0x06, 0x00, 0x02, 0x00, 0xBF};
  EXPECT_EQ(Encode(s.get(), ZELT_TLV_ENC_RAW), want);
  const Bytes b64 = Encode(s.get(), ZELT_TLV_ENC_BASE64URL);
  ASSERT_GE(b64.size(), 3u);
  // The first byte 0x02 followed by 0x00 splits into the six-bit groups 0 and 32, which are 'A'
  // and 'g'. The text form can thus be told from the raw one by its first bytes, and Make is never
  // told which form it gets.
  EXPECT_EQ(b64[0], 'A');
  EXPECT_EQ(b64[1], 'g');
  EXPECT_EQ(b64.back(), 0);
  // Both forms decode to the same set.
  for (const Bytes &in : {want, b64}) {
    SetPtr d = Make(in.data(), in.size());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->version, ZELT_TLV_VERSION);
    EXPECT_EQ(Encode(d.get(), ZELT_TLV_ENC_RAW), want);
  }
}

// Every value type, with short and long headers, survives both encodings.
TEST(ZeltTlv, RoundTripOfEveryTypeInBothForms) {
  // Each integer width is written once under a tag below 128 and once above, so both header forms
  // are covered with the same reader.
  SetPtr s = Make();
  const std::string long_text(300, 'x');
  // 254 is the first size that needs a long header: the short length byte counts the two header
  // bytes as well, so 253 + 2 = 255 still fits and 254 + 2 = 256 does not.
  Bytes key5 = {1, 2, 3, 4, 5}, key254(254, 0xAB);
  const sockaddr_storage a4 = V4("192.0.2.7", 33001), a6 = V6("2001:db8::9", 4242);
  sockaddr_storage un{};
  un.ss_family = AF_UNIX;
  strcpy(reinterpret_cast<sockaddr_un *>(&un)->sun_path, "/tmp/zsk.sock");
  ASSERT_EQ(zelt_tlv_write_8_(s.get(), 3, 0x7F), 0);  // short header
  ASSERT_EQ(zelt_tlv_write_8_(s.get(), 187, 3), 0);   // long header (tag > 127)
  ASSERT_EQ(zelt_tlv_write_16_(s.get(), 24, 0xBEEF), 0);
  ASSERT_EQ(zelt_tlv_write_16_(s.get(), 145, 7), 0);
  ASSERT_EQ(zelt_tlv_write_32_(s.get(), 11, 1400), 0);
  ASSERT_EQ(zelt_tlv_write_32_(s.get(), 147, 0xFFFFFFFF), 0);
  ASSERT_EQ(zelt_tlv_write_64_(s.get(), 17, 5000000000ull), 0);
  ASSERT_EQ(zelt_tlv_write_64_(s.get(), 146, UINT64_MAX), 0);
  ASSERT_EQ(zelt_tlv_write_str_(s.get(), 2, "6f1c2b1e-0d4b-4a8e-9d53-6f3a9b7c2d10"), 0);
  ASSERT_EQ(zelt_tlv_write_str_(s.get(), 46, long_text.c_str()), 0);  // long: > 253 bytes
  ASSERT_EQ(zelt_tlv_write_(s.get(), 15, key5.data(), key5.size()), 0);
  ASSERT_EQ(zelt_tlv_write_(s.get(), 36, key254.data(), key254.size()), 0);  // long
  ASSERT_EQ(zelt_tlv_write_sockaddr_(s.get(), 50, SA(a4)), 0);
  ASSERT_EQ(zelt_tlv_write_sockaddr_(s.get(), 153, SA(a6)), 0);
  // Tag 51 has type T_ADDR4, yet a Unix domain address is accepted under it; the family is carried
  // in the value and not fixed by the tag.
  ASSERT_EQ(zelt_tlv_write_sockaddr_(s.get(), 51, SA(un)), 0);

  // Taken before any decoding, as the reference that each decoded set must reproduce byte for
  // byte, which also fixes the order of the entries.
  const Bytes raw = Encode(s.get(), ZELT_TLV_ENC_RAW);
  for (int enc : {ZELT_TLV_ENC_RAW, ZELT_TLV_ENC_BASE64URL}) {
    SCOPED_TRACE(enc);
    const Bytes in = Encode(s.get(), enc);
    SetPtr d = Make(in.data(), in.size());
    ASSERT_TRUE(d);
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    EXPECT_EQ(zelt_tlv_read_8_(d.get(), 3, &u8), 0);
    EXPECT_EQ(u8, 0x7F);
    EXPECT_EQ(zelt_tlv_read_8_(d.get(), 187, &u8), 0);
    EXPECT_EQ(u8, 3);
    EXPECT_EQ(zelt_tlv_read_16_(d.get(), 24, &u16), 0);
    EXPECT_EQ(u16, 0xBEEF);
    EXPECT_EQ(zelt_tlv_read_16_(d.get(), 145, &u16), 0);
    EXPECT_EQ(u16, 7);
    EXPECT_EQ(zelt_tlv_read_32_(d.get(), 11, &u32), 0);
    EXPECT_EQ(u32, 1400u);
    EXPECT_EQ(zelt_tlv_read_32_(d.get(), 147, &u32), 0);
    EXPECT_EQ(u32, 0xFFFFFFFFu);
    EXPECT_EQ(zelt_tlv_read_64_(d.get(), 17, &u64), 0);
    EXPECT_EQ(u64, 5000000000ull);
    EXPECT_EQ(zelt_tlv_read_64_(d.get(), 146, &u64), 0);
    EXPECT_EQ(u64, UINT64_MAX);
    char text[400];
    EXPECT_EQ(zelt_tlv_read_str_(d.get(), 2, text, sizeof text), 0);
    EXPECT_STREQ(text, "6f1c2b1e-0d4b-4a8e-9d53-6f3a9b7c2d10");
    EXPECT_EQ(std::string(zelt_tlv_str_(d.get(), 46)), long_text);
    Bytes got(300);
    size_t n = got.size();
    EXPECT_EQ(zelt_tlv_read_(d.get(), 15, got.data(), &n), 0);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + n), key5);
    // n is the capacity on the way in and the length on the way out. The previous read left it at
    // 5, so without this reset the 254-byte key would not fit.
    n = got.size();
    EXPECT_EQ(zelt_tlv_read_(d.get(), 36, got.data(), &n), 0);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + n), key254);
    sockaddr_storage r{};
    EXPECT_EQ(zelt_tlv_read_sockaddr_(d.get(), 50, &r), 0);
    // Compares the full sockaddr_in, padding included, so the reader must fill in the whole
    // structure and not just family, port and address.
    EXPECT_EQ(memcmp(&r, &a4, sizeof(sockaddr_in)), 0);
    EXPECT_EQ(zelt_tlv_read_sockaddr_(d.get(), 153, &r), 0);
    EXPECT_EQ(memcmp(&r, &a6, sizeof(sockaddr_in6)), 0);
    EXPECT_EQ(zelt_tlv_read_sockaddr_(d.get(), 51, &r), 0);
    EXPECT_EQ(r.ss_family, AF_UNIX);
    EXPECT_STREQ(reinterpret_cast<sockaddr_un *>(&r)->sun_path, "/tmp/zsk.sock");
    // Decoding and encoding raw again gives the same bytes.
    EXPECT_EQ(Encode(d.get(), ZELT_TLV_ENC_RAW), raw);
  }
  // Tags above 127 and values above 253 bytes use four-byte headers.
  const uint8_t *h = zelt_tlv_find_tag(s.get(), 187, nullptr);
  ASSERT_TRUE(h);
  // A long header is the marker 0x80, the tag in a byte of its own and a two-byte length. In the
  // short one the first byte is the tag itself, which is why it cannot exceed 127; the second is
  // the length, here 2 + 1 = 3 for a one-byte value.
  EXPECT_EQ(h[0], 0x80);
  EXPECT_EQ(h[1], 187);
  h = zelt_tlv_find_tag(s.get(), 3, nullptr);
  EXPECT_EQ(h[0], 3);
  EXPECT_EQ(h[1], 3);
}

// Builds the first eight characters of a base64url set: 02 00 and a 32-bit big-endian total,
// unlike the 16-bit total of the raw form. Six bytes make exactly eight characters, so a body
// encoded separately can be appended as it is. The total counts characters, these eight included:
// a body of "AQYAAgC_" needs 16.
std::string B64Header(uint32_t total) {
  const uint8_t hdr[6] = {0x02,
                          0x00,
                          static_cast<uint8_t>(total >> 24),
                          static_cast<uint8_t>(total >> 16),
                          static_cast<uint8_t>(total >> 8),
                          static_cast<uint8_t>(total)};
  static const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (int i = 0; i < 6; i += 3) {
    // Packs three bytes into 24 bits, then the inner loop takes six bits at a time from the top.
    // 02 00 00 gives 0, 32, 0, 0, that is "AgAA"; a total of 16 ends in 00 00 10 and gives "AAAQ".
    const uint32_t v = hdr[i] << 16 | hdr[i + 1] << 8 | hdr[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += a[(v >> k) & 63];
  }
  return out;
}

// A set may carry a connection's key, and disposing of it wipes only the part
// of its buffer anything was ever put in (the rest is the zeroes it was made
// with, most of it pages never touched): so every byte past that mark must
// still be zero, however the set was filled. Sets written, decoded from each
// form, written after decoding, and filled until a write no longer fits.
TEST(ZeltTlv, NothingPutInASetLiesPastWhatDisposeWipes) {
  const Bytes key(16, 0xAB);
  // The ASSERT macros in a lambda leave just the lambda, so after a failed write the test itself
  // carries on with a partly filled set.
  auto fill = [&](zelt_tlv_t *s) {
    ASSERT_EQ(zelt_tlv_write_(s, 36, key.data(), key.size()), 0);
    ASSERT_EQ(zelt_tlv_write_str_(s, 2, "6f1c2b1e-0d4b-4a8e-9d53-6f3a9b7c2d10"), 0);
    const sockaddr_storage a6 = V6("2001:db8::9", 4242);
    ASSERT_EQ(zelt_tlv_write_sockaddr_(s, 153, SA(a6)), 0);
  };
  SetPtr written = Make();
  fill(written.get());
  const Bytes raw = Encode(written.get(), ZELT_TLV_ENC_RAW);
  const Bytes b64 = Encode(written.get(), ZELT_TLV_ENC_BASE64URL);
  // Drops the four-byte raw header, leaving the entries alone, a third input form that the decoder
  // accepts.
  const Bytes bare(raw.begin() + 4, raw.end());
  struct Case {
    const char *name;
    Bytes in;
    bool write_after;
  };
  const Case cases[] = {
      {"written", {}, false},           {"raw", raw, false},
      {"base64url", b64, false},        {"bare", bare, false},
      {"raw, then written", raw, true}, {"base64url, then written", b64, true},
  };
  auto check = [](const zelt_tlv_t *s) {
    // The buffer is taken to be capacity + 3 bytes long here; this bound must hold before the loop
    // below may index up to it.
    ASSERT_LE(s->written, s->capacity + 3u);
    size_t stray = 0;
    for (size_t i = s->written; i < s->capacity + 3u; ++i) stray += s->buf[i] != 0;
    EXPECT_EQ(stray, 0u) << "bytes put past the mark " << s->written;
    // The mark may lie beyond the append position but never before it, otherwise entry bytes would
    // escape the wipe.
    EXPECT_GE(s->written, s->ctx.offset);
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // An empty input stands for the set filled by hand above. It is moved out, so just one case
    // may use it: a second would get a null pointer and stop at the ASSERT_TRUE.
    SetPtr s = c.in.empty() ? std::move(written) : Make(c.in.data(), c.in.size());
    ASSERT_TRUE(s);
    if (c.write_after) fill(s.get());
    check(s.get());
  }
  SetPtr full = Make();
  const Bytes chunk(1000, 0xCD);
  // The refused write is what ends the loop. Each pass adds 1000 bytes under the same tag, which
  // is allowed because writes append and do not replace.
  while (zelt_tlv_write_(full.get(), 36, chunk.data(), chunk.size()) == 0) {
  }
  check(full.get());
  // Shows that the loop stopped for lack of room and not through an early error: less than one
  // more chunk and its header can be left.
  EXPECT_GT(full->written, full->capacity - chunk.size() - 8);
}

TEST(ZeltTlv, DecoderTable) {
  SetPtr golden = Make();
  const Bytes b64 = Encode(golden.get(), ZELT_TLV_ENC_BASE64URL);
  // The NUL is removed so that the cases can append blanks or their own number of NULs directly
  // after the last character.
  const std::string text(b64.begin(), b64.end() - 1);  // without the NUL
  struct Case {
    const char *name;
    Bytes in;
    int rc;
    const char *message;
  };
  auto bytes = [](const std::string &s) { return Bytes(s.begin(), s.end()); };
  const std::vector<Case> cases = {
      {"raw total too small",
       {0x02, 0x00, 0x00, 0x09, 0x01, 0x06, 0x00, 0x02, 0x00, 0xBF},
       22,
       "Malformed input. bsz(10) != ln(9)"},
      {"raw shorter than its header", {0x02, 0x00, 0x00}, EINVAL, "Malformed input."},
      {"base64url shorter than its header", bytes("Ag"), EINVAL, "Malformed input"},
      {"base64url header announces more", bytes(B64Header(40) + "AQYAAgC_"), 22,
       "Malformed input 16 != 40."},
      {"base64url with a bad character", bytes(B64Header(16) + "AQYA*gC_"), EINVAL,
       "Malformed input"},
      {"base64url with trailing blanks", bytes(text + " \r\n\t"), 0, nullptr},
      {"base64url with trailing NULs", bytes(text + std::string(3, '\0')), 0, nullptr},
      {"bare entries too long", Bytes(65532, 0x01), EINVAL, "Input buffer exceeds maximum size."},
      {"bare entries at the limit", Bytes(65531, 0x00), 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ztest::LogLines log;
    // The first fault after zero is logged with the count 1, which the check for " (1 so far)"
    // relies on; a count left over from an earlier case could suppress the line.
    zsk::tlv_content_faults = 0;
    // A non-null address that is compared and never followed. With null as the start value, a
    // create that cleared the pointer on failure would go unnoticed.
    zelt_tlv_t *s = reinterpret_cast<zelt_tlv_t *>(&log);  // must stay untouched on failure
    zelt_tlv_t *const before = s;
    const int rc = zelt_tlv_create(&s, "7:", c.in.data(), c.in.size());
    EXPECT_EQ(rc, c.rc);
    if (rc == 0) {
      // The 65531 zero bytes are all padding, so that set has no version entry and reports 0. The
      // other inputs that decode carry the usual version.
      EXPECT_EQ(s->version, c.in.size() == 65531 ? 0u : ZELT_TLV_VERSION);
      zelt_tlv_dispose(&s);
    } else {
      EXPECT_EQ(s, before);
    }
    if (c.message) {
      // The set's bytes come from a peer: the fault is counted, and its
      // first one logged with the count.
      EXPECT_EQ(log.Count(std::string("7:zelt_tlv ") + c.message, 1), 1);
      EXPECT_EQ(log.Count(" (1 so far)", 1), 1);
    }
  }
  zelt_tlv_t *s = nullptr;
  // A non-null pointer with length 0 is an error, whereas the null pointer with length 0 that Make
  // passes by default asks for an empty set.
  EXPECT_EQ(zelt_tlv_create(&s, nullptr, "x", 0), EINVAL);
  EXPECT_EQ(s, nullptr);
}

// Unlike bare entries that are one byte too long, which create refuses with EINVAL, an oversized
// base64url body gives success and a set without entries, not even a version. Callers cannot
// detect this from the return code.
TEST(ZeltTlv, Base64urlBodyTooLargeGivesAnEmptySet) {
  // 87,376 characters decode to 65,532 bytes: one more than a set holds.
  const std::string body(87376, 'A');
  // The announced total must match the real length, or the input would be refused for that and the
  // size limit never reached. 87376 / 4 * 3 = 65532; for the 87375 characters below, 21843 full
  // groups give 65529 bytes and the last three characters two more, 65531.
  const std::string in = B64Header(static_cast<uint32_t>(body.size() + 8)) + body;
  int rc = -1;
  SetPtr s = Make(in.data(), in.size(), &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(s->version, 0u);
  EXPECT_EQ(zelt_tlv_find_tag(s.get(), 1, nullptr), nullptr);
  // 87,375 characters (65,531 bytes) still fit and are decoded.
  const std::string fits = B64Header(87375 + 8) + "AQYAAgC_" + std::string(87375 - 8, 'A');
  SetPtr t = Make(fits.data(), fits.size(), &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(t->version, ZELT_TLV_VERSION);
}

TEST(ZeltTlv, TypedAccessIsChecked) {
  ztest::LogLines log;
  // Bare entries: tag 11 of two bytes (short integer), tag 12 of eight
  // (long integer), tag 45 without its NUL, tag 2 twice, then padding zeros
  // and an entry after them that must stay unseen.
  const Bytes in = {11,  4, 0x05, 0x78, 12, 10, 0, 0,   0, 0, 0, 0, 0,  1, 45, 5, 'a', 'b',
                    'c', 2, 4,    'x',  0,  2,  4, 'y', 0, 0, 0, 0, 64, 6, 0,  4, 0,   0};
  SetPtr s = Make(in.data(), in.size());
  ASSERT_TRUE(s);
  // Marker value: the failing reads below share this variable, and the check after the loop shows
  // that none of them wrote to it.
  uint32_t u32 = 99;
  uint8_t u8 = 0;
  char text[8];
  // The tag's type is checked against the table before the set is searched: tag 10 is not in the
  // input at all, yet reading it as u32 gives EINVAL and not the 2 (ENOENT) of an absent tag.
  struct Case {
    const char *name;
    int rc;
    std::function<int()> call;
    const char *message;
  };
  const Case cases[] = {
      {"short integer", EINVAL, [&] { return zelt_tlv_read_32_(s.get(), 11, &u32); },
       "Bad length in TLV, L=2 N=4"},
      {"long integer", EINVAL, [&] { return zelt_tlv_read_32_(s.get(), 12, &u32); },
       "TLV length exceeds buffer 8 > 4"},
      {"string without NUL", 22, [&] { return zelt_tlv_read_str_(s.get(), 45, text, sizeof text); },
       "Invalid TLV entry."},
      {"wrong type", EINVAL, [&] { return zelt_tlv_read_32_(s.get(), 10, &u32); },
       "tag-value 10 is not u32"},
      {"unregistered tag", 22, [&] { return zelt_tlv_read_8_(s.get(), 191, &u8); },
       "read unregistered tag 191 as u8"},
      {"absent tag", 2, [&] { return zelt_tlv_read_8_(s.get(), 3, &u8); }, nullptr},
      {"after the padding", 2, [&] { return zelt_tlv_read_32_(s.get(), 64, &u32); }, nullptr},
      {"write of wrong type", 22, [&] { return zelt_tlv_write_32_(s.get(), 10, 1); },
       "write incorrect tag-value 0x0a is not u32"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Faults of a set's content are logged at powers of two of their count:
    // each case starts the count anew so that its line shows.
    zsk::tlv_content_faults = 0;
    EXPECT_EQ(c.call(), c.rc);
    if (c.message) {
      EXPECT_EQ(log.Count(c.message, 1), 1);
    }
  }
  EXPECT_EQ(u32, 99u);
  EXPECT_EQ(zelt_tlv_str_(s.get(), 45), nullptr);
  // Two entries of one tag: readers see the first, the iterator the second.
  EXPECT_EQ(zelt_tlv_read_str_(s.get(), 2, text, sizeof text), 0);
  EXPECT_STREQ(text, "x");
  // A null iterator starts at the first entry, and each call moves it on to the next one with that
  // tag, until null says there are no more. Index 2 of the returned entry is the value's first
  // byte, as the header is a short one.
  zelt_tlv_entry_t *it = nullptr;
  const uint8_t *first = zelt_tlv_find_tag(s.get(), 2, &it);
  const uint8_t *second = zelt_tlv_find_tag(s.get(), 2, &it);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second[2], 'y');
  EXPECT_EQ(zelt_tlv_find_tag(s.get(), 2, &it), nullptr);
  // A string longer than the destination is cut and terminated.
  const std::string uuid(40, 'a');
  SetPtr w = Make();
  ASSERT_EQ(zelt_tlv_write_str_(w.get(), 2, uuid.c_str()), 0);
  // Room for 36 characters and the NUL. Reading the 40-character string returns 0 although it is
  // cut, so the code does not tell a caller that text was lost.
  char small[37];
  EXPECT_EQ(zelt_tlv_read_str_(w.get(), 2, small, sizeof small), 0);
  EXPECT_EQ(std::string(small), std::string(36, 'a'));
}

// A write leaves the index stale; when rebuilding it runs out of memory every
// reader says so (12) instead of calling the tag absent (2), and reads work
// again once memory is back.
TEST(ZeltTlv, ReadersReportMemoryWhenTheIndexCannotBeRebuilt) {
  SetPtr s = Make();
  ASSERT_EQ(zelt_tlv_write_32_(s.get(), 11, 1400), 0);
  ASSERT_EQ(zelt_tlv_write_str_(s.get(), 2, "u"), 0);
  ASSERT_EQ(zelt_tlv_write_(s.get(), 36, "k", 1), 0);
  uint32_t v = 0;
  char text[8];
  uint8_t key[4];
  size_t n = sizeof key;
  {
    // The inner block ends the shortage: the reads after it run with normal allocation on the same
    // set, which must not have been damaged by the failed rebuild.
    ztest::FailAllocs fail(1);  // the first entry's index record, then nothing
    EXPECT_EQ(zelt_tlv_read_32_(s.get(), 11, &v), ENOMEM);
    EXPECT_EQ(zelt_tlv_read_str_(s.get(), 2, text, sizeof text), ENOMEM);
    EXPECT_EQ(zelt_tlv_read_(s.get(), 36, key, &n), ENOMEM);
    EXPECT_EQ(zelt_tlv_str_(s.get(), 2), nullptr);
    // find_tag returns null both for an absent tag and for a failed rebuild, so errno alone tells
    // them apart. Clearing it first keeps a value left by an earlier call from passing for the
    // answer.
    errno = 0;
    EXPECT_EQ(zelt_tlv_find_tag(s.get(), 11, nullptr), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    // Guards the test itself: had no allocation been refused, the errors above would have come
    // from something else.
    EXPECT_GT(fail.refused(), 0);
  }
  EXPECT_EQ(zelt_tlv_read_32_(s.get(), 11, &v), 0);
  EXPECT_EQ(v, 1400u);
  EXPECT_EQ(zelt_tlv_read_32_(s.get(), 12, &v), ENOENT);
  errno = 0;
  EXPECT_EQ(zelt_tlv_find_tag(s.get(), 12, nullptr), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(ZeltTlv, AddressForms) {
  const sockaddr_storage a4 = V4("10.1.2.3", 80);
  // An old peer (version below 2.100) uses the platform's records.
  const Bytes old_version = {0x02, 0x00, 0x00, 0x0A, 1, 6, 0x00, 0x02, 0x00, 0x10};
  SetPtr old = Make(old_version.data(), old_version.size());
  ASSERT_EQ(old->version, 0x20010u);
  ASSERT_EQ(zelt_tlv_write_sockaddr_(old.get(), 50, SA(a4)), 0);
  const sockaddr_storage a6 = V6("::1", 1);
  EXPECT_EQ(zelt_tlv_write_sockaddr_(old.get(), 50, SA(a6)), EINVAL);  // needs a type-7 tag
  SetPtr now = Make();
  ASSERT_EQ(zelt_tlv_write_sockaddr_(now.get(), 50, SA(a4)), 0);
  // The record form stores the 16 bytes of a sockaddr_in; the compact one takes 7, a code byte,
  // two for the port and four for the address. Both lengths include the two header bytes.
  EXPECT_EQ(zelt_tlv_find_tag(old.get(), 50, nullptr)[1], 16 + 2);
  EXPECT_EQ(zelt_tlv_find_tag(now.get(), 50, nullptr)[1], 7 + 2);
  sockaddr_storage r{};
  ASSERT_EQ(zelt_tlv_read_sockaddr_(old.get(), 50, &r), 0);
  EXPECT_EQ(memcmp(&r, &a4, sizeof(sockaddr_in)), 0);
  sockaddr_storage bad{};
  bad.ss_family = AF_APPLETALK;
  EXPECT_EQ(zelt_tlv_write_sockaddr_(now.get(), 50, SA(bad)), EINVAL);

  // Compact values that are short, of an unknown code, or a Unix path of 110
  // bytes and more are refused.
  ztest::LogLines log;
  struct Case {
    Bytes value;
    int rc;
  };
  // One code byte, 108 characters and a NUL. Path and NUL need 109 bytes, one more than sun_path
  // has on Linux, so this is the shortest path that must be refused there.
  Bytes long_path(110, 'p');
  long_path[0] = 3;
  long_path.back() = 0;
  const Case cases[] = {{{1, 0, 80, 10, 1, 2}, 22},
                        {{9, 0, 80, 10, 1, 2, 3}, EINVAL},
                        {long_path, EINVAL},
                        {{3, 'a', 0}, 0},
                        {{1, 0, 80, 10, 1, 2, 3}, 0}};
  for (const Case &c : cases) {
    // The version entry 2.191 comes first because it decides how addresses are decoded; with an
    // old version, or none, these values would not be read as compact ones.
    Bytes in = {1, 6, 0x00, 0x02, 0x00, 0xBF, 50};
    in.push_back(static_cast<uint8_t>(c.value.size() + (c.value.size() > 253 ? 4 : 2)));
    if (c.value.size() > 253)
      in = {1, 6, 0x00, 0x02, 0x00, 0xBF, 0x80, 50, 0, static_cast<uint8_t>(c.value.size() + 4)};
    in.insert(in.end(), c.value.begin(), c.value.end());
    SetPtr s = Make(in.data(), in.size());
    ASSERT_TRUE(s);
    // Without the reset the long path could be the third fault in a row, which is not a power of
    // two, and the line counted after the loop would be missing.
    zsk::tlv_content_faults = 0;
    EXPECT_EQ(zelt_tlv_read_sockaddr_(s.get(), 50, &r), c.rc) << c.value.size();
  }
  EXPECT_EQ(log.Count("Unix domain address path too long for local definition."), 1);
}

TEST(ZeltTlv, EncodeNeedsExactlyTheRequiredSize) {
  SetPtr s = Make();
  ASSERT_EQ(zelt_tlv_write_str_(s.get(), 46, "1.1.1."), 0);
  for (int enc : {ZELT_TLV_ENC_RAW, ZELT_TLV_ENC_BASE64URL}) {
    const size_t need = zelt_tlv_encode_rqsz(s.get(), enc);
    // Filled with a marker so that the comparison after the refused call shows that nothing was
    // written, not even a partial result.
    Bytes out(need, 0xEE);
    size_t n = need - 1;
    EXPECT_EQ(zelt_tlv_encode(s.get(), enc, out.data(), &n), OX_EBUFFER);
    EXPECT_EQ(out, Bytes(need, 0xEE));
    // Set again because the encoder may change n, even in a call that fails.
    n = need;
    EXPECT_EQ(zelt_tlv_encode(s.get(), enc, out.data(), &n), 0);
    EXPECT_EQ(n, need);
  }
  size_t n = 100;
  uint8_t out[100];
  // 2 is neither of the two encodings: encode refuses it, and the size query, which has no error
  // code to return, answers 0.
  EXPECT_EQ(zelt_tlv_encode(s.get(), 2, out, &n), EINVAL);
  EXPECT_EQ(zelt_tlv_encode_rqsz(s.get(), 2), 0u);
}

// Hands tag and bytes to the formatter directly, without storing them in the set. That allows
// values a typed write would not produce, such as one byte for the 32-bit tag 11, which gives
// "(bad length)". The fresh set supplies version 2.191 and with it the compact address form.
std::string ValueText(unsigned tag, const Bytes &v) {
  SetPtr s = Make();
  char out[ZELT_TLV_VALUE_TEXT_MAX];
  zsk::tlv_value_text(s.get(), tag, v.data(), static_cast<uint16_t>(v.size()), out, sizeof out);
  return out;
}

// Formatting goes by tag and not just by type. Tags 15, 35, 36 and 40 are all T_BIN, but the first
// is shown in hex while the key tags give empty text, so that keys stay out of logs. Rates are
// scaled by thousands: 0x12A05F200 is 5000000000, shown as "5.00gbps". For tag 174 each bit is a
// cipher: 0x05 has bits 0 and 2 set, giving ciphers 1 and 3.
TEST(ZeltTlvDump, ValueTexts) {
  const Bytes all_ones(8, 0xFF);
  const struct {
    unsigned tag;
    Bytes value;
    const char *text;
  } cases[] = {
      {1, {0x00, 0x02, 0x00, 0xBF}, "2.191"},
      {46, {'1', '.', '1', '.', '1', '.', 0}, "1.1.1."},
      {45, {'L', 'i', '\n', 'x', 0}, "Li\\x0ax"},  // control characters escaped
      {3, {0x0A}, "0x0a"},
      {4, {9}, "9B"},
      {10, {2}, "aes-192"},
      {10, {7}, "unknown"},
      {11, {0, 0, 0x05, 0x78}, "1400B"},
      {31, {1}, "yes(1)"},
      {31, {0}, "no(0)"},
      {15, {0xDE, 0xAD, 0, 1, 2}, "dead000102"},
      {35, {1, 2, 3}, ""},
      {36, {1, 2, 3}, ""},
      {40, {1, 2, 3}, ""},
      {16, {1}, "fair(1)"},
      {96, {255}, "unset(255)"},
      {17, all_ones, "unlimited"},
      {17, {0, 0, 0, 1, 0x2A, 0x05, 0xF2, 0x00}, "5.00gbps"},
      {97, {0, 0, 0, 0, 0, 0, 0x03, 0xE7}, "999.00bps"},
      {122, {0, 0, 0, 0, 0x02, 0xFA, 0xF0, 0x80}, "50.00mbps"},
      {22, {0, 0, 0, 5}, "5%"},
      {24, {0x01, 0x00}, "256"},
      {25, {0, 0, 0, 2}, "regular(2)"},
      {30, {0, 0, 0x05, 0xDC}, "1.50"},
      {32, {0, 4}, "laq(4)"},
      {33, {0, 0, 0xA1, 0x28}, "a128"},
      {39, {0, 0, 0, 4}, "sha2-256"},
      {50, {1, 0x80, 0xE9, 10, 0, 0, 1}, "10.0.0.1:33001"},
      {53, {0, 30}, "30s"},
      {55, {2}, "recv"},
      {61, {0, 0, 0, 0, 0, 0, 1, 0}, "256"},
      {65, {4}, "ctrl(4)"},
      {151, {0, 0, 0x12, 0x34}, "0x1234"},
      {167, {5}, "sha2-384(5)"},
      {174, {0x05}, "0x05:aes-128(1),aes-256(3)"},
      {187, {3}, "fd31(3)"},
      {188, {9}, "unknown(9)"},
      {169, {0, 0, 0, 0, 0, 0, 0, 1}, "-*-"},
      {11, {1}, "(bad length)"},
  };
  for (const auto &c : cases) EXPECT_EQ(ValueText(c.tag, c.value), c.text) << "tag " << c.tag;
}

TEST(ZeltTlvDump, ScanCallsBackOncePerEntryInOrder) {
  SetPtr s = Make();
  ASSERT_EQ(zelt_tlv_write_str_(s.get(), 46, "1.1.1."), 0);
  ASSERT_EQ(zelt_tlv_write_8_(s.get(), 187, 0), 0);
  struct Seen {
    uint16_t offset;
    unsigned tag;
    uint16_t vlen;
    std::string text;
  };
  std::vector<Seen> seen;
  ASSERT_EQ(zelt_tlv_scan(
                s.get(),
                [](void *ud, uint16_t off, unsigned tag, uint16_t vlen, const char *text) {
                  // Copies the text into a std::string, so nothing here depends on how long the
                  // scan keeps its buffer valid.
                  static_cast<std::vector<Seen> *>(ud)->push_back({off, tag, vlen, text});
                },
                &seen),
            0);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].offset, 0);
  EXPECT_EQ(seen[0].text, "2.191");
  // Offsets count from the first entry, without the raw header. The version entry takes 6 bytes;
  // the next has a 2-byte header and 7 bytes of value, the NUL included, so the third starts at 6
  // + 9 = 15.
  EXPECT_EQ(seen[1].offset, 6);
  EXPECT_EQ(seen[1].vlen, 7);
  EXPECT_EQ(seen[2].offset, 15);
  EXPECT_EQ(seen[2].text, "unset(0)");
  ztest::LogLines log;
  zelt_tlv_scan(s.get(), zelt_tlv_scan_cb_dbg, nullptr);
  // The columns are offset, value length, tag in hex (2e is 46, bb is 187), name without "SESS_"
  // and value text. The spacing is part of the expected line, so a change of the dump format shows
  // up here.
  EXPECT_EQ(log.Count("    6     7 (2e) OX_VERSION                              1.1.1.", 4), 1);
  EXPECT_EQ(log.Count("   15     1 (bb) TX_PREDICTOR", 4), 1);
  // A scan leaves later writes appending after the last entry.
  ASSERT_EQ(zelt_tlv_write_8_(s.get(), 3, 1), 0);
  uint8_t v = 0;
  EXPECT_EQ(zelt_tlv_read_8_(s.get(), 3, &v), 0);
  EXPECT_EQ(v, 1);
  // Reading the entry before the new one as well shows that the append neither overwrote it nor
  // left it out of the rebuilt index.
  EXPECT_EQ(zelt_tlv_read_8_(s.get(), 187, &v), 0);
  EXPECT_EQ(v, 0);
}

}  // namespace
