/*
 * Tests a type-length-value buffer library by writing entries into small buffers, reading them
 * back, and comparing return codes, offsets and exact error texts. Writer and Reader each pair a
 * byte vector with an ox_tlv_t set up over its storage, and the tests watch the state through the
 * offset, status and errstr of that struct. A write test usually passes the bytes from
 * Writer::written() to one or more Readers. Errors mostly stick to the struct they occurred on, so
 * most failing cases get a fresh Writer or Reader. Entries can be handled in one call, or
 * piecewise in the order header, append or extract, end.
 */
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxtlv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The 0xEE fill makes untouched bytes visible: a refused write must leave buf[0] at 0xEE. The
// struct t works directly on buf's storage, so buf must not be resized or replaced while t is in
// use.
struct Writer {
  Bytes buf;
  ox_tlv_t t;
  explicit Writer(size_t n) : buf(n, 0xEE) { ox_tlv_init(&t, buf.data(), buf.size()); }
  // Takes t.offset as the end of the finished output, so the fill behind it is left out.
  Bytes written() const { return Bytes(buf.begin(), buf.begin() + t.offset); }
};

// Owns its bytes, and buf has exactly the input's size. Pointers returned by peek2 or readp point
// into buf and are good only as long as the Reader lives.
struct Reader {
  Bytes buf;
  ox_tlv_t t;
  explicit Reader(Bytes b) : buf(std::move(b)) { ox_tlv_init(&t, buf.data(), buf.size()); }
};

// The length in the header counts the header itself. Types up to 127 with at most 253 value bytes
// take the two-byte form: 253 + 2 = 255 = 0xFF. Anything larger takes four bytes, with the top bit
// of the first byte set and both numbers big-endian: 254 + 4 = 258 gives 0x01 0x02, and type 200
// gives 0x80 0xC8. The last row is the limit, 65531 + 4 = 65535.
TEST(OxTlv, WriteChoosesFormAndReadsBack) {
  struct Case {
    uint32_t type;
    size_t len;
    Bytes header;
  } cases[] = {
      {5, 0, {0x05, 0x02}},
      {5, 253, {0x05, 0xFF}},
      {5, 254, {0x80, 0x05, 0x01, 0x02}},
      {127, 10, {0x7F, 0x0C}},
      {128, 0, {0x80, 0x80, 0x00, 0x04}},
      {200, 1, {0x80, 0xC8, 0x00, 0x05}},
      {32767, 3, {0xFF, 0xFF, 0x00, 0x07}},
      {9, 65531, {0x80, 0x09, 0xFF, 0xFF}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " len " << c.len);
    Bytes value(c.len);
    // The step of 7 runs through all 256 byte values before repeating, so a value that is shifted
    // or cut shows up in the comparison.
    for (size_t i = 0; i < c.len; ++i) value[i] = static_cast<uint8_t>(i * 7 + 1);
    // Four spare bytes are enough for either header form; with a short header two of them stay
    // unused, which is why out is taken from the offset and not from the buffer size.
    Writer w(c.len + 4);
    ASSERT_EQ(0, ox_tlv_write(&w.t, c.type, "t", c.len, value.data()));
    Bytes out = w.written();
    ASSERT_EQ(c.header.size() + c.len, out.size());
    EXPECT_EQ(c.header, Bytes(out.begin(), out.begin() + c.header.size()));

    // Each reader gets the same entry back.
    Reader r(out);
    uint16_t type = 0, len = 0;
    const uint8_t *p = nullptr;
    // Peeking reports the value length without the header and must leave the offset at 0, so that
    // the read below still finds the same entry.
    ASSERT_EQ(0, ox_tlv_peek2(&r.t, &type, &len, &p));
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.len, len);
    EXPECT_EQ(0u, r.t.offset);
    Bytes got(c.len);
    ASSERT_EQ(0, ox_tlv_read(&r.t, got.data(), got.size()));
    EXPECT_EQ(value, got);
    // The first read consumed the only entry, so this one finds nothing left and returns a code of
    // its own, not the one for malformed data.
    EXPECT_EQ(28692, ox_tlv_read(&r.t, got.data(), got.size()));

    Reader r2(out);
    ASSERT_EQ(0, ox_tlv_readp(&r2.t, &type, &len, &p));
    EXPECT_EQ(value, Bytes(p, p + len));
    // Skipping must land exactly behind header and value, where a following entry would begin.
    Reader r3(out);
    ASSERT_EQ(0, ox_tlv_skip(&r3.t));
    EXPECT_EQ(out.size(), r3.t.offset);
  }
}

// Types have 15 bits because the top bit marks the long form, so 32767 is the largest and 32768 is
// refused. The text prints the type in hexadecimal, hence 8000.
TEST(OxTlv, WriteErrorsAreSticky) {
  Writer w(16);
  uint8_t v = 1;
  EXPECT_EQ(34, ox_tlv_write(&w.t, 32768, "big", 1, &v));
  EXPECT_STREQ("TLV Error (ERANGE) writing invalid type big:8000", w.t.errstr);
  // This write would succeed on a fresh struct. It returns the earlier 34 because the first error
  // sticks, and neither offset nor buffer changes.
  EXPECT_EQ(34, ox_tlv_write(&w.t, 1, "ok", 1, &v));
  EXPECT_EQ(0u, w.t.offset);
  EXPECT_EQ(0xEE, w.buf[0]);

  // The buffer has ample room, so only the length field can be the cause: 65532 + 4 = 65536 no
  // longer fits in 16 bits.
  Writer w2(70000);
  Bytes big(65532);
  EXPECT_EQ(34, ox_tlv_write(&w2.t, 1, "v", big.size(), big.data()));
  EXPECT_STREQ("TLV Error (ERANGE) writing type v:1 with invalid len 65532", w2.t.errstr);
}

// A five-byte value with its two-byte header needs exactly 7 bytes. After that even an entry
// without a value is refused, with a text for "past end" that differs from the one for an entry
// that is merely too big.
TEST(OxTlv, WriteFillsBufferExactlyThenFails) {
  Writer w(7);
  uint8_t v[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(0, ox_tlv_write(&w.t, 3, "x", 5, v));
  EXPECT_EQ(7u, w.t.offset);
  EXPECT_EQ(28677, ox_tlv_write(&w.t, 4, "y", 0, nullptr));
  EXPECT_STREQ(
      "TLV Error (EBUFFER) attempt to write type y:4 with len 0 at past end "
      "of buffer at offset 7/7",
      w.t.errstr);

  // One byte too few. The space check comes before the header is stored, so buf[0] keeps its fill.
  Writer w2(6);
  EXPECT_EQ(28677, ox_tlv_write(&w2.t, 3, "x", 5, v));
  EXPECT_STREQ(
      "TLV Error (EBUFFER) insufficient space to write type x:3 with len 5 at "
      "offset 0/6",
      w2.t.errstr);
  EXPECT_EQ(0xEE, w2.buf[0]);
}

// Piecewise writing: the header announces the value length, the appends must supply exactly that
// many bytes, and write_end closes the entry. The status stays EINPROGRESS in between.
TEST(OxTlv, HeaderAppendAndEnd) {
  Writer w(16);
  ASSERT_EQ(0, ox_tlv_write_hdr(&w.t, 300, "h", 4));
  EXPECT_EQ(EINPROGRESS, w.t.status);
  EXPECT_EQ(22, ox_tlv_write(&w.t, 1, "nested", 0, nullptr)) << "no entry inside an open one";

  // Closing is refused here because none of the 4 announced bytes has been appended.
  Writer a(16);
  ASSERT_EQ(0, ox_tlv_write_hdr(&a.t, 300, "h", 4));
  EXPECT_EQ(EINVAL, ox_tlv_write_end(&a.t));
  EXPECT_STREQ(
      "TLV Error (OX_EINVAL) Trying to close a tlv entry when haven't written "
      "enough bytes.",
      a.t.errstr);

  // While an entry is open the limit is its own end, not the end of the 16-byte buffer: 4 header
  // bytes + 4 value bytes = 8. After "ab" the offset is 6, so three more bytes would reach 9 and
  // are refused. The empty append in between is fine because the entry still has room.
  Writer b(16);
  ASSERT_EQ(0, ox_tlv_write_hdr(&b.t, 300, "h", 4));
  ASSERT_EQ(0, ox_tlv_append(&b.t, "ab", 2));
  ASSERT_EQ(0, ox_tlv_append(&b.t, "", 0));
  EXPECT_EQ(OX_EBUFFER, ox_tlv_append(&b.t, "cde", 3));
  EXPECT_STREQ("TLV Error (EBUFFER) insufficient space to append with len 3 at offset 6/8",
               b.t.errstr);

  Writer c(16);
  ASSERT_EQ(0, ox_tlv_write_hdr(&c.t, 300, "h", 4));
  ASSERT_EQ(0, ox_tlv_append(&c.t, "abcd", 4));
  EXPECT_EQ(OX_EBUFFER, ox_tlv_append(&c.t, "", 0)) << "even an empty append into a full entry";
  EXPECT_STREQ(
      "TLV Error (EBUFFER) attempt to append len 0 past end of buffer at offset "
      "8/8",
      c.t.errstr);

  Writer d(16);
  ASSERT_EQ(0, ox_tlv_write_hdr(&d.t, 300, "h", 4));
  ASSERT_EQ(0, ox_tlv_append(&d.t, "abcd", 4));
  ASSERT_EQ(0, ox_tlv_write_end(&d.t));
  // Type 300 is 0x012C, and with the top bit set the first byte becomes 0x81. The length is 4 + 4
  // = 8. The type alone forces the long form, although the value is short.
  EXPECT_EQ((Bytes{0x81, 0x2C, 0x00, 0x08, 'a', 'b', 'c', 'd'}), d.written());

  // Append and end both need an open entry; without one they return EINVAL.
  Writer e(16);
  EXPECT_EQ(EINVAL, ox_tlv_append(&e.t, "a", 1));
  EXPECT_STREQ(
      "TLV Error (EINVAL) attempt to append value with len 1 without writing "
      "header at offset 0/16",
      e.t.errstr);
  Writer f(16);
  EXPECT_EQ(EINVAL, ox_tlv_write_end(&f.t));
  EXPECT_STREQ("TLV Error (EINVAL) Trying to close a tlv entry when not in progress.", f.t.errstr);
}

// Reads back every entry as a string value.
std::vector<std::string> strings_of(const Bytes &b) {
  Reader r(b);
  std::vector<std::string> out;
  uint16_t type, len;
  const uint8_t *p;
  // Any non-zero result ends the loop, malformed data as well as the normal end, so callers check
  // how many strings came back.
  while (ox_tlv_readp(&r.t, &type, &len, &p) == 0) {
    EXPECT_GT(len, 0);
    EXPECT_EQ(0, p[len - 1]) << "value ends with a zero byte";
    // The text is copied without its zero byte because p points into r, which is gone when the
    // function returns.
    out.emplace_back(reinterpret_cast<const char *>(p), len - 1);
  }
  return out;
}

TEST(OxTlv, WriteStringWholeAndCut) {
  struct Case {
    uint32_t type;
    size_t buf;
    std::string text;
    // Counts the characters consumed from the text. When the whole text was written the zero byte
    // counts too, so "abc" gives 4, one more than its size. A cut text gives only the characters
    // that went in: 7 bytes of buffer less 2 of header hold 4 characters and the zero byte.
    size_t pos_after;
    size_t entry_len;  // header + value
  } cases[] = {
      // clang-format off
      {1, 10, "abc", 4, 6},             // whole, short
      {1, 7, "abcdef", 4, 7},           // cut to room - 2 = 5 value bytes
      {200, 8, "abcdef", 3, 8},         // long type, cut to room - 4
      {1, 3, "abcdef", 0, 3},           // only the zero byte fits
      {1, 300, std::string(260, 'x'), 261, 265},       // whole, long because of length
      {1, 200, std::string(260, 'x'), 197, 200},       // short cut: 198 value bytes
      {1, 258, std::string(300, 'y'), 253, 258},       // 258 > 257 left: long cut
      {1, 257, std::string(300, 'y'), 252, 255},       // short cut, at most 253 value bytes
      // clang-format on
      {1, 70000, std::string(65535, 'z'), 65530, 65535},  // limited to 65,531 value bytes
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "type " << c.type << " buf " << c.buf << " text " << c.text.size());
    Writer w(c.buf);
    uint64_t pos = 0;
    ASSERT_EQ(0, ox_tlv_writestr_to(&w.t, c.type, "s", c.text.c_str(), &pos));
    EXPECT_EQ(c.pos_after, pos);
    EXPECT_EQ(c.entry_len, w.t.offset);
    auto strs = strings_of(w.written());
    ASSERT_EQ(1u, strs.size());
    // The smaller number is needed because after a whole write pos is one past the text's size.
    EXPECT_EQ(c.text.substr(0, std::min(c.text.size(), c.pos_after)), strs[0]);
  }

  // A cut text continues in the next buffer from where it stopped.
  const std::string text = "the quick brown fox";
  std::string joined;
  uint64_t pos = 0;
  // Each 9-byte buffer holds 2 header bytes, 6 characters and a zero byte, so pos runs 6, 12, 18
  // and then 20. It exceeds the size of 19 only once the end of the text has been written, and
  // that stops the loop.
  while (pos <= text.size()) {
    Writer w(9);
    ASSERT_EQ(0, ox_tlv_writestr_to(&w.t, 2, "s", text.c_str(), &pos));
    joined += strings_of(w.written()).at(0);
  }
  EXPECT_EQ(text, joined);

  // Position 4 is what a complete write of "abc" leaves behind. Calling again with it is an error,
  // so a caller must stop as the loop above does.
  Writer past(16);
  uint64_t beyond = 4;
  EXPECT_EQ(EINVAL, ox_tlv_writestr_to(&past.t, 1, "s", "abc", &beyond));
  EXPECT_EQ(0u, past.t.offset);

  // Two bytes hold the header but not even the zero byte; three is the minimum. A null position is
  // accepted.
  Writer small(2);
  EXPECT_EQ(OX_EBUFFER, ox_tlv_writestr_to(&small.t, 1, "s", "a", nullptr));
  Writer bigtype(100);
  EXPECT_EQ(ERANGE, ox_tlv_writestr_to(&bigtype.t, 40000, "s", "a", nullptr));
}

TEST(OxTlv, ComponentReadWithExtractAndEnd) {
  // Entry 1 holds two u16 fields; the reader knows three. Entry 2 holds four
  // fields; the reader takes one and skips the rest.
  Writer w(64);
  // The fields are copied as raw bytes in both directions, so the comparisons do not depend on the
  // machine's byte order.
  const uint16_t two[2] = {0x1111, 0x2222};
  const uint16_t four[4] = {1, 2, 3, 4};
  ASSERT_EQ(0, ox_tlv_write(&w.t, 10, "a", sizeof two, two));
  ASSERT_EQ(0, ox_tlv_write(&w.t, 11, "b", sizeof four, four));
  Reader r(w.written());

  uint16_t type, len;
  // 0x7777 stands for a default set by the reader; it must survive when the entry is too short to
  // hold the third field.
  uint16_t f[3] = {0, 0, 0x7777};
  ASSERT_EQ(0, ox_tlv_read_hdr(&r.t, &type, &len));
  EXPECT_EQ(10, type);
  EXPECT_EQ(4, len);
  EXPECT_EQ(EINVAL, ox_tlv_read_hdr(&r.t, &type, &len)) << "double header read";
  EXPECT_STREQ("TLV Error (EINVAL) Double header read.", r.t.errstr);

  Reader r2(w.written());
  ASSERT_EQ(0, ox_tlv_read_hdr(&r2.t, &type, &len));
  EXPECT_EQ(0, ox_tlv_extract(&r2.t, &f[0], 2));
  EXPECT_EQ(0, ox_tlv_extract(&r2.t, &f[1], 2));
  // Running out of fields gives OX_EEND, and a further try gives EINVAL. Neither spoils the
  // reader: read_end still succeeds, and the next header can be read.
  EXPECT_EQ(OX_EEND, ox_tlv_extract(&r2.t, &f[2], 2));
  EXPECT_EQ(EINVAL, ox_tlv_extract(&r2.t, &f[2], 2)) << "after the end, extract refuses";
  EXPECT_EQ(0x1111, f[0]);
  EXPECT_EQ(0x2222, f[1]);
  EXPECT_EQ(0x7777, f[2]) << "missing field keeps its old value";
  EXPECT_EQ(0, ox_tlv_read_end(&r2.t));

  ASSERT_EQ(0, ox_tlv_read_hdr(&r2.t, &type, &len));
  EXPECT_EQ(11, type);
  uint16_t first = 0;
  // An extract of length 0 consumes nothing; the next one still gets the first field.
  EXPECT_EQ(0, ox_tlv_extract(&r2.t, &first, 0));
  EXPECT_EQ(0, ox_tlv_extract(&r2.t, &first, 2));
  EXPECT_EQ(1, first);
  uint8_t toomany[8];
  // Wanting 9 bytes when 8 are left is an error, unlike OX_EEND when none are left. The offset 8
  // is the first entry's 6 bytes plus the second header's 2.
  Reader r3(w.written());
  ASSERT_EQ(0, ox_tlv_skip(&r3.t));
  ASSERT_EQ(0, ox_tlv_read_hdr(&r3.t, &type, &len));
  EXPECT_EQ(EINVAL, ox_tlv_extract(&r3.t, toomany, 9));
  EXPECT_STREQ("TLV Error (EINVAL) insufficient space to read value (9>8) at offset 8/16",
               r3.t.errstr);

  // Only 2 of the 8 value bytes were taken; read_end moves over the other 6 to the end of the
  // data.
  EXPECT_EQ(0, ox_tlv_read_end(&r2.t));
  EXPECT_EQ(r2.buf.size(), r2.t.offset);
  EXPECT_EQ(OX_EEND, ox_tlv_read_hdr(&r2.t, &type, &len)) << "end of the data ends the loop";

  Reader idle(w.written());
  EXPECT_EQ(EINVAL, ox_tlv_read_end(&idle.t));
  EXPECT_EQ(0, idle.t.status) << "read_end without an entry leaves the status at 0";
  EXPECT_EQ(EINVAL, ox_tlv_extract(&idle.t, &first, 2));
}

// A read must ask for exactly the stored length. Both a larger and a smaller destination are
// refused, without copying or moving the offset.
TEST(OxTlv, ReadLengthMismatch) {
  Writer w(16);
  const uint32_t v = 0xA1B2C3D4;
  ASSERT_EQ(0, ox_tlv_write(&w.t, 7, "v", 4, &v));
  uint32_t got = 0;
  Reader ok(w.written());
  EXPECT_EQ(0, ox_tlv_read(&ok.t, &got, 4));
  EXPECT_EQ(v, got);

  uint8_t eight[8] = {};
  Reader big(w.written());
  EXPECT_EQ(22, ox_tlv_read(&big.t, eight, 8));
  EXPECT_STREQ("TLV Error (EINVAL) buffer supplied to large (8>4) at offset 0/6 for type 7",
               big.t.errstr);
  uint8_t two[2] = {0x55, 0x55};
  Reader small(w.written());
  EXPECT_EQ(22, ox_tlv_read(&small.t, two, 2));
  EXPECT_EQ(0x55, two[0]) << "nothing copied";
  EXPECT_EQ(0u, small.t.offset);
}

// Malformed input: every reader refuses, reads nothing outside the buffer and
// leaves a sticky 22.
TEST(OxTlv, MalformedInputTable) {
  enum Op { kPeek, kPeek2, kRead, kReadp, kReadHdr, kSkip };
  // The lengths in the bytes include the header. In {0x80, 0x05, 0x01, 0x30} the total is 0x130 =
  // 304, so the text speaks of 300 value bytes. A total smaller than its header cannot be valid;
  // read and readp then report 65535 for both length and type, while skip names the two numbers,
  // as in 2<4.
  struct Case {
    const char *what;
    Bytes data;
    Op op;
    int rc;
    const char *text;  // nullptr: no text
  } cases[] = {
      {"one byte short header",
       {0x05},
       kPeek,
       22,
       "TLV Error (EINVAL) insufficient space to peek header of len 2 at offset 0/1"},
      {"three bytes long header",
       {0x80, 1, 0},
       kPeek2,
       22,
       "TLV Error (EINVAL) insufficient space to peek header of len 4 at offset 0/3"},
      {"short length 1", {0x05, 0x01, 0}, kPeek, EINVAL, nullptr},
      {"peek value past end",
       {0x05, 0x09, 1},
       kPeek2,
       22,
       "TLV Error (EINVAL) insufficient space to peek body of len 7 at offset 0/3 for type 5"},
      {"read short header",
       {0x05},
       kRead,
       22,
       "TLV Error (EINVAL) insufficient space to read hdr of len 2 at offset 0/1"},
      {"read length 1",
       {0x05, 0x01, 0},
       kRead,
       22,
       "TLV Error (EINVAL) insufficient space to read body of len 65535 at offset 0/3 for "
       "type 65535"},
      {"readp long length 3",
       {0x80, 0x05, 0x00, 0x03},
       kReadp,
       22,
       "TLV Error (EINVAL) insufficient space to read body of len 65535 at offset 0/4 for "
       "type 65535"},
      {"readp value past end",
       {0x80, 0x05, 0x01, 0x30, 0},
       kReadp,
       22,
       "TLV Error (EINVAL) insufficient space to read body of len 300 at offset 0/5 for "
       "type 5"},
      {"read_hdr short header",
       {0x80},
       kReadHdr,
       22,
       "TLV Error (EINVAL) Insufficient space in tlv to read header."},
      {"read_hdr length 1", {0x05, 0x01}, kReadHdr, EINVAL, nullptr},
      {"read_hdr 300 bytes in 20",
       Bytes{0x80, 0x01, 0x01, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kReadHdr, 22,
       "TLV Error (EINVAL) insufficient space to read body of len 300 at offset 0/20 for "
       "type 1"},
      {"skip short header",
       {0x01},
       kSkip,
       22,
       "TLV Error (EINVAL) insufficient space to read hdr of len 2 at offset 0/1"},
      {"skip long length 2",
       {0x80, 0x01, 0x00, 0x02},
       kSkip,
       22,
       "TLV Error (EINVAL) invalid length in tlv header 2<4 at offset 0/4"},
      {"skip short length 0",
       {0x01, 0x00},
       kSkip,
       22,
       "TLV Error (EINVAL) invalid length in tlv header 0<2 at offset 0/2"},
      {"skip past end",
       {0x01, 0x05, 0},
       kSkip,
       22,
       "TLV Error (EINVAL) insufficient space in tlv buffer to skip len 5 at offset 0/3"},
      {"empty", {}, kReadHdr, OX_EEND, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A heap copy of exactly the input's size lets ASan catch any overread.
    Reader r(c.data);
    uint16_t type = 1, len = 1;
    const uint8_t *p = nullptr;
    uint8_t dst[4];
    int rc = 0;
    switch (c.op) {
      // clang-format off
      case kPeek: rc = ox_tlv_peek(&r.t, &type, &len); break;
      case kPeek2: rc = ox_tlv_peek2(&r.t, &type, &len, &p); break;
      case kRead: rc = ox_tlv_read(&r.t, dst, sizeof dst); break;
      case kReadp: rc = ox_tlv_readp(&r.t, &type, &len, &p); break;
      case kReadHdr: rc = ox_tlv_read_hdr(&r.t, &type, &len); break;
      case kSkip: rc = ox_tlv_skip(&r.t); break;
    }
    // clang-format on
    EXPECT_EQ(c.rc, rc);
    // Rows without a text require errstr to stay empty, so this also checks that no message is
    // set.
    EXPECT_EQ(c.text ? c.text : "", std::string(r.t.errstr));
    EXPECT_EQ(0u, r.t.offset);
    // A refused peek2 or readp must not hand out a pointer; for the other operations p is simply
    // unused.
    EXPECT_EQ(nullptr, p);
    // Sticky: the next operation answers the same without looking.
    EXPECT_EQ(c.rc, ox_tlv_skip(&r.t));
  }
}

}  // namespace
