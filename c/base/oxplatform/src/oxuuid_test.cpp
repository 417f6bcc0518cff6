/*
 * Checks UUID creation, formatting, parsing and appending against each other and against fixed
 * strings. Generated values are random, so the tests compare round trips and fixed positions
 * instead of whole texts. The parser is also fed short, malformed and null input, and the append
 * function is tried on both sides of its exact space limit.
 */
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxuuid.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(OxUuid, TextRoundTrips) {
  ox_uuid_t a, b;
  ASSERT_EQ(ox_uuid_init(a), 0);
  ASSERT_EQ(ox_uuid_init(b), 0);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  // The high half of byte 6 holds the UUID version, and 4 marks a randomly generated one.
  EXPECT_EQ(a[6] >> 4, 4);  // random kind

  char text[OX_UUID_STR_LEN + 1];
  ASSERT_EQ(ox_uuid_string(a, text), 0);
  ASSERT_EQ(std::strlen(text), 36u);
  for (int dash : {8, 13, 18, 23}) EXPECT_EQ(text[dash], '-');
  uint8_t raw[16];
  ASSERT_EQ(ox_uuid_extract_raw(text, raw), 0);
  EXPECT_EQ(std::memcmp(raw, a, 16), 0);

  // The same UUID without dashes and in capitals must parse to the same bytes. The added text
  // starts with 't', which is no hex digit, so the parse would fail with EINVAL if it read past
  // the 32nd digit.
  std::string bare = text;
  std::erase(bare, '-');
  for (char &c : bare) c = static_cast<char>(std::toupper(c));
  ASSERT_EQ(ox_uuid_extract_raw((bare + "trailing text is ignored").c_str(), raw), 0);
  EXPECT_EQ(std::memcmp(raw, a, 16), 0);

  ox_uuid_destroy(a);
  EXPECT_EQ(a[0] | a[15], 0);
}

TEST(OxUuid, ParseRefusals) {
  struct Case {
    const char *text;
    int want;
  };
  // The valid text has to stay last: raw is shared by all the cases, and the byte checks after the
  // loop look at what the final parse left. The 'g' stands in the 32nd digit's place, so it is
  // still read and refused, and the space is refused right after eight good digits.
  const Case cases[] = {
      {"", ERANGE},
      {"123e4567-e89b-12d3-a456-42661417400", ERANGE},  // one digit short
      {"123e4567e89b12d3a45642661417", ERANGE},         // 28 digits
      {"123e4567-e89b-12d3-a456-42661417400g", EINVAL},
      {"123e4567 e89b-12d3-a456-426614174000", EINVAL},
      {"123e4567-e89b-12d3-a456-426614174000", 0},
  };
  uint8_t raw[16];
  for (const Case &c : cases) EXPECT_EQ(ox_uuid_extract_raw(c.text, raw), c.want) << c.text;
  EXPECT_EQ(raw[0], 0x12);
  EXPECT_EQ(raw[15], 0x00);
  EXPECT_EQ(ox_uuid_extract_raw(nullptr, raw), EINVAL);
}

TEST(OxUuid, AppendNeedsRoomForTextAndZero) {
  // 50 bytes are exactly 13 of prefix, 36 of text and one zero. The 'x' fill shows whether a
  // refused call wrote something and whether a successful one touched the byte before its offset.
  char buf[50];
  std::memset(buf, 'x', sizeof buf);
  uint64_t off = 13;
  EXPECT_EQ(ox_uuid_to(buf, 13 + 36, &off), OX_EBUFFER);
  EXPECT_EQ(off, 13u);
  EXPECT_EQ(buf[13], 'x');
  // One byte more than the refused call makes it fit; the offset moves from 13 to 49, the index of
  // the terminating zero.
  ASSERT_EQ(ox_uuid_to(buf, 13 + 37, &off), 0);
  EXPECT_EQ(off, 49u);
  EXPECT_EQ(buf[49], '\0');
  EXPECT_EQ(buf[12], 'x');
  uint8_t raw[16];
  EXPECT_EQ(ox_uuid_extract_raw(buf + 13, raw), 0);
  EXPECT_EQ(ox_uuid_to(buf, sizeof buf, &off), OX_EBUFFER);  // offset past what is left
  // Without an offset the text goes to the start of buf, so the full 50 bytes count as room and
  // the call succeeds where the one before it failed.
  EXPECT_EQ(ox_uuid_to(buf, sizeof buf, nullptr), 0);
}

}  // namespace
