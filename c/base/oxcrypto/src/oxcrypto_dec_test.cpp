/*
 * Exercises decryption of protected data from a file path and from caller-supplied buffers, along
 * with the parsing and editing of the trailer that wraps the key. The oxc::testing helpers make
 * the input: Encrypt gives ciphertext as long as the plaintext, Header gives a trailer, and
 * Protected gives the two joined. A typical test opens a State, drains it through DrainFile or
 * Stream and compares the result with the plaintext. A state has to be opened successfully before
 * it is drained, because the open sets the key and the plaintext size that the later calls work
 * from. The external key tests replace the passphrase with callbacks to a fake Service.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "oxcrypto/oxcrypto_file.h"
#include "oxcrypto_test_file.h"
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxstring.h"
#include "zelt_testing/log_lines.h"

namespace {

using oxc::testing::Bytes;
using oxc::testing::Keys;
using oxc::testing::Random;

constexpr char kPass[] = "correct horse";

// A state that is closed when the test ends.
struct State {
  oxcrypto_state_t *s = oxcrypto_file_decrypt_init();
  // Close takes the address of the pointer, and the destructor closes whatever s holds at that
  // time. A test may therefore close the state early and store another one in s, as
  // DuplicateStatesGoOnAlone does.
  ~State() { oxcrypto_file_decrypt_close(&s); }
};

// A temporary file that is removed when the test ends.
struct TempFile {
  std::string path;
  explicit TempFile(const Bytes &data) {
    char name[] = "/tmp/oxcrypto_dec_test.XXXXXX";
    // mkstemp replaces the X characters in place, so the name must be a writable array and can be
    // copied to path only after this call.
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    path = name;
    // One write has to take the whole buffer. A short count fails here instead of turning up later
    // as a corrupt input file.
    EXPECT_EQ(static_cast<ssize_t>(data.size()), ::write(fd, data.data(), data.size()));
    ::close(fd);
  }
  ~TempFile() { ::unlink(path.c_str()); }
};

// Drains a file state with outputs of exactly cap bytes (so a write past them
// is caught by the sanitizer build).
Bytes DrainFile(oxcrypto_state_t *s, uint64_t cap, int *rc) {
  Bytes all;
  for (;;) {
    Bytes out(cap);
    uint64_t n = 0;
    *rc = oxcrypto_file_decrypt_some(s, out.data(), cap, &n);
    // An error and the normal end both stop the loop. The caller tells them apart by rc, which
    // keeps the result of the last call, and on an error it still gets the plaintext delivered
    // before it.
    if (*rc != 0 || n == 0) return all;
    EXPECT_LE(n, cap);
    all.insert(all.end(), out.begin(), out.begin() + static_cast<long>(n));
  }
}

// Feeds ciphertext to buffer mode in pieces of the given sizes (cycled) and
// collects the plaintext.
Bytes Stream(oxcrypto_state_t *s, const Bytes &cipher, const std::vector<size_t> &pieces,
             uint64_t cap) {
  Bytes all;
  size_t at = 0;
  // The loop is bounded by the plaintext size that the open stored in the state, so cipher may run
  // on into the trailer without the trailer being returned as plaintext.
  for (size_t i = 0; all.size() < s->true_size; ++i) {
    // Once the ciphertext is used up, n becomes 0 and the calls go on without input. That drains
    // what the state still carries or holds; a caller passing {} and {0} relies on this alone.
    const size_t n = std::min(pieces[i % pieces.size()], cipher.size() - at);
    Bytes out(cap);
    uint64_t got = 0;
    EXPECT_EQ(0, oxcrypto_buf_decrypt_some(s, cipher.data() + at, n, out.data(), cap, &got));
    at += n;
    all.insert(all.end(), out.begin(), out.begin() + static_cast<long>(got));
    // Without this a state that stalls would loop forever. A step that took input but gave nothing
    // must go on, since a small piece may not complete a chunk.
    if (n == 0 && got == 0) break;  // nothing more to give
  }
  return all;
}

TEST(Decrypt, FileRoundTripsOverSizesAndCapacities) {
  // The sizes lie on and beside the 16-byte block, the 128-byte chunk and 65536, where an
  // off-by-one in the handling of a last part would show. Size 0 has a trailer and no ciphertext.
  for (const size_t size : {0, 1, 15, 16, 127, 128, 129, 65535, 65536, 65537, 200001}) {
    Keys k;
    const Bytes plain = Random(size);
    TempFile f(oxc::testing::Protected(k, plain, kPass));
    // 128 is the smallest output accepted, as FileFailures shows with 127. 1000 is no multiple of
    // the chunk size: seven chunks fill 896 bytes and leave 104 over.
    for (const uint64_t cap : {128u, 1000u, 65536u, 1u << 20}) {
      SCOPED_TRACE("size " + std::to_string(size) + " cap " + std::to_string(cap));
      State st;
      int err = 0;
      ASSERT_EQ(0, oxcrypto_file_decrypt_open(kPass, f.path.c_str(), st.s, &err));
      int rc = -1;
      EXPECT_EQ(plain, DrainFile(st.s, cap, &rc));
      EXPECT_EQ(0, rc);
    }
  }
}

TEST(Decrypt, FileFailures) {
  Keys k;
  const Bytes plain = Random(1000);
  const Bytes whole = oxc::testing::Protected(k, plain, kPass);
  TempFile f(whole);
  // The same state goes through every failure below and is opened again after each, so a failed
  // open must leave it fit for another one.
  State st;
  int err = 0;
  EXPECT_EQ(OXCRYPTO_NO_MATCH, oxcrypto_file_decrypt_open("wrong", f.path.c_str(), st.s, &err));
  EXPECT_STREQ("Passphrase doesn't match", oxcrypto_file_decrypt_error(st.s));
  EXPECT_EQ(OXCRYPTO_IO, oxcrypto_file_decrypt_open(kPass, "/nonexistent/x", st.s, &err));
  EXPECT_EQ(ENOENT, err);
  // Only the 18 characters of the fixed prefix are compared, because the rest of the message
  // depends on the failure.
  EXPECT_EQ(0, std::strncmp("Cannot open file: ", oxcrypto_file_decrypt_error(st.s), 18));
  EXPECT_EQ(OXCRYPTO_NO_STATE, oxcrypto_file_decrypt_open(kPass, f.path.c_str(), nullptr, &err));

  // A plain file has no trailer; a short one not even room for a header.
  TempFile plain_file(Random(5000));
  EXPECT_EQ(OXCRYPTO_CORRUPT,
            oxcrypto_file_decrypt_open(kPass, plain_file.path.c_str(), st.s, &err));
  EXPECT_STREQ("Input file is corrupt", oxcrypto_file_decrypt_error(st.s));
  TempFile tiny(Random(50));
  EXPECT_EQ(OXCRYPTO_CORRUPT, oxcrypto_file_decrypt_open(kPass, tiny.path.c_str(), st.s, &err));

  // A header claiming more plaintext than the file holds.
  Bytes lying = oxc::testing::Encrypt(k, plain);
  // The file holds 1000 bytes of ciphertext and a 120-byte trailer, but this header claims 500000.
  // The passphrase still matches, so the open succeeds and the shortage appears only as a read
  // error while draining.
  const Bytes h = oxc::testing::Header(k, 500000, kPass);
  lying.insert(lying.end(), h.begin(), h.end());
  TempFile lie(lying);
  ASSERT_EQ(0, oxcrypto_file_decrypt_open(kPass, lie.path.c_str(), st.s, &err));
  int rc = 0;
  DrainFile(st.s, 4096, &rc);
  EXPECT_EQ(OXCRYPTO_IO, rc);
  EXPECT_STREQ("Read failed", oxcrypto_file_decrypt_error(st.s));

  ASSERT_EQ(0, oxcrypto_file_decrypt_open(kPass, f.path.c_str(), st.s, &err));
  // One byte less than a chunk. The starting value 9 in n shows that the refused call itself sets
  // the count to 0.
  uint8_t small[127];
  uint64_t n = 9;
  EXPECT_EQ(OXCRYPTO_NO_STATE, oxcrypto_file_decrypt_some(st.s, small, sizeof small, &n));
  EXPECT_EQ(0u, n);
  EXPECT_STREQ("Output buffer too small", oxcrypto_file_decrypt_error(st.s));
}

TEST(Decrypt, SeekingToChunkBoundaries) {
  ztest::LogLines log;
  Keys k;
  const Bytes plain = Random(100000);
  TempFile f(oxc::testing::Protected(k, plain, kPass));
  State st;
  int err = 0;
  ASSERT_EQ(0, oxcrypto_file_decrypt_open(kPass, f.path.c_str(), st.s, &err));
  uint8_t out[1024];
  uint64_t n = 0;
  ASSERT_EQ(0, oxcrypto_file_decrypt_some(st.s, out, 256, &n));  // leaves bytes buffered
  // 100 is inside the first chunk. Each chunk has its own IV and is chained within itself, so
  // decryption can start only at a multiple of 128.
  EXPECT_EQ(1, oxcrypto_state_set_offset(st.s, 100));
  EXPECT_EQ(1, log.Count("Crypto seeks can only be to 128 byte boundaries"));
  // 100096 is 782 times 128, so it passes the alignment rule and is refused only because the
  // plaintext ends at 100000.
  EXPECT_EQ(1, oxcrypto_state_set_offset(st.s, 100096)) << "past the end";
  // 99840 is 780 times 128 and leaves 160 bytes: one full chunk and a part of 32. The bytes
  // buffered by the earlier read must be dropped here, or they would come out ahead of the new
  // position.
  ASSERT_EQ(0, oxcrypto_state_set_offset(st.s, 99840));
  // The state's offset and the file's position are separate. Both have to move to the same place,
  // or the bytes read would be decrypted under the IV of another chunk.
  ASSERT_EQ(0, ox_file_seek(&st.s->file, 99840, SEEK_SET));
  int rc = 0;
  EXPECT_EQ(Bytes(plain.begin() + 99840, plain.end()), DrainFile(st.s, 4096, &rc));

  // Buffer mode over a held copy goes on from the new offset too.
  const Bytes whole = oxc::testing::Protected(k, plain, kPass);
  State b;
  ASSERT_EQ(0, oxcrypto_buf_decrypt_open(kPass, nullptr, whole.data(), whole.size(), b.s));
  // No file seek goes with this one, since the held copy is addressed by the state's own offset.
  // The 512 bytes read next are the third to the sixth chunk.
  ASSERT_EQ(0, oxcrypto_state_set_offset(b.s, 256));
  ASSERT_EQ(0, oxcrypto_buf_decrypt_some(b.s, nullptr, 0, out, 512, &n));
  ASSERT_EQ(512u, n);
  EXPECT_EQ(0, std::memcmp(out, plain.data() + 256, 512));
}

TEST(Decrypt, BufferModeFromAHeldCopy) {
  Keys k;
  const Bytes plain = Random(70000);
  const Bytes whole = oxc::testing::Protected(k, plain, kPass);
  // 300 does not divide into whole chunks, 65536 needs more than one call for 70000 bytes, and
  // 200000 has room for everything at once.
  for (const uint64_t cap : {128u, 300u, 65536u, 200000u}) {
    State st;
    ASSERT_EQ(0, oxcrypto_buf_decrypt_open(kPass, nullptr, whole.data(), whole.size(), st.s));
    uint64_t size = 0;
    EXPECT_EQ(0, oxcrypto_buf_decrypt_true_size(st.s, &size));
    EXPECT_EQ(plain.size(), size);
    EXPECT_EQ(plain, Stream(st.s, {}, {0}, cap)) << cap;
    uint8_t out[128];
    uint64_t n = 7;
    // At the end a call without input is still a success that delivers nothing, while offering
    // even one more byte is reported as EOF.
    EXPECT_EQ(0, oxcrypto_buf_decrypt_some(st.s, nullptr, 0, out, sizeof out, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(OXCRYPTO_EOF, oxcrypto_buf_decrypt_some(st.s, whole.data(), 1, out, 128, &n));
    EXPECT_STREQ("EOF reached", oxcrypto_file_decrypt_error(st.s));
  }
}

TEST(Decrypt, BufferModeStreamsAnyPieces) {
  Keys k;
  // 20077 is 156 chunks and 109 bytes, and 109 is six blocks and 13 bytes, so the stream ends in a
  // part chunk with a part block.
  const Bytes plain = Random(20000 + 77);
  const Bytes cipher = oxc::testing::Encrypt(k, plain);
  // Small outputs force the state to carry ciphertext over. With pieces of 77, 300 and 5000 and an
  // output of 128, all 20077 bytes go in over 12 calls that can give at most 1536, and the rest
  // comes out in calls without input. Pieces of 129 and 127 end alternately one byte past a chunk
  // boundary and on one.
  struct Case {
    std::vector<size_t> pieces;
    uint64_t cap;
  } cases[] = {
      {{1}, 128},      {{77, 300, 5000}, 128}, {{77, 300, 5000}, 1000},
      {{4096}, 65536}, {{100000}, 1u << 20},   {{129, 127}, 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("cap " + std::to_string(c.cap) + " first piece " + std::to_string(c.pieces[0]));
    State st;
    // This way of opening takes the key, nonce and plaintext size directly, so no trailer or
    // passphrase is involved and the stream is ciphertext alone.
    ASSERT_EQ(0, oxcrypto_buf_decrypt_open_micro(k.key.data(), k.nonce.data(), plain.size(), st.s));
    EXPECT_EQ(plain, Stream(st.s, cipher, c.pieces, c.cap));
  }
}

TEST(Decrypt, BufferModeRefusesWhatItCannotCarry) {
  Keys k;
  const Bytes plain = Random(300000);
  const Bytes cipher = oxc::testing::Encrypt(k, plain);
  State st;
  ASSERT_EQ(0, oxcrypto_buf_decrypt_open_micro(k.key.data(), k.nonce.data(), plain.size(), st.s));
  // 200,000 bytes offered to a 128-byte output would leave more than the
  // state can carry: refused, and nothing taken.
  Bytes out(128);
  uint64_t n = 5;
  EXPECT_EQ(OXCRYPTO_NO_STATE,
            oxcrypto_buf_decrypt_some(st.s, cipher.data(), 200000, out.data(), 128, &n));
  EXPECT_EQ(0u, n);
  // An unmoved position means the caller may offer the same bytes again in smaller pieces. The
  // full stream from the start on the same state confirms it. Each piece of 60000 is 468 chunks
  // and 96 bytes, so a part chunk is carried between calls.
  EXPECT_EQ(0u, st.s->position);
  EXPECT_EQ(plain, Stream(st.s, cipher, {60000}, 65536));
  EXPECT_EQ(OXCRYPTO_NO_STATE,
            oxcrypto_buf_decrypt_some(nullptr, cipher.data(), 1, out.data(), 128, &n));
}

TEST(Decrypt, DuplicateStatesGoOnAlone) {
  Keys k;
  const Bytes plain = Random(5000);
  const Bytes whole = oxc::testing::Protected(k, plain, kPass);
  State st;
  ASSERT_EQ(0, oxcrypto_buf_decrypt_open(kPass, nullptr, whole.data(), whole.size(), st.s));
  uint8_t out[1024];
  uint64_t n = 0;
  // Taking 1024 bytes first makes the duplicate prove that it copies the position as well as the
  // key and the held data.
  ASSERT_EQ(0, oxcrypto_buf_decrypt_some(st.s, nullptr, 0, out, 1024, &n));
  State copy;
  // State has already allocated a state of its own, which must be released before the pointer is
  // overwritten with the duplicate.
  oxcrypto_file_decrypt_close(&copy.s);
  copy.s = oxcrypto_file_decrypt_dupe(st.s);
  ASSERT_NE(nullptr, copy.s);
  // Both states are closed at the end of the test, so the cipher context and the held bytes must
  // be separate allocations. A shared one would be freed twice.
  EXPECT_NE(st.s->ecb, copy.s->ecb);
  EXPECT_NE(st.s->held, copy.s->held);
  EXPECT_EQ(-1, copy.s->file.fd);
  const Bytes rest(plain.begin() + 1024, plain.end());
  // The original is drained to its end before the copy is touched, and with another capacity, so
  // any shared position or buffer would spoil the second result.
  EXPECT_EQ(rest, Stream(st.s, {}, {0}, 4096));
  EXPECT_EQ(rest, Stream(copy.s, {}, {0}, 700));
}

Bytes ReadTestData(const std::string &name) {
  std::ifstream f(std::string(OXCRYPTO_TEST_DATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A stored file of three chunks (the last one ending in a part block) whose
// bytes pin the format: the key wrap, the chunk IVs (the nonce XORed with the
// big-endian chunk number) and the chained block mode with its addend. A
// change of any of them makes this file decrypt to other bytes.
TEST(StoredFormat, GoldenFileDecryptsInEveryMode) {
  constexpr char kGoldenPass[] = "golden test passphrase";
  const Bytes file = ReadTestData("golden.enc");
  const Bytes plain = ReadTestData("golden.txt");
  // 420 is 300 bytes of ciphertext and the 120-byte trailer. The size checks also stop the test
  // when a data file could not be read, since ReadTestData then returns no bytes.
  ASSERT_EQ(420u, file.size());
  ASSERT_EQ(300u, plain.size());
  TempFile f(file);
  int err = 0;
  EXPECT_EQ(0, oxcrypto_file_is_protected(f.path.c_str(), &err));
  for (const uint64_t cap : {128u, 4096u}) {
    State st;
    ASSERT_EQ(0, oxcrypto_file_decrypt_open(kGoldenPass, f.path.c_str(), st.s, &err));
    // Checking the unwrapped key by itself separates a change in the key wrap from a change in the
    // IVs or the block mode, which would show only in the plaintext.
    EXPECT_EQ(0, std::memcmp("golden-test-key!", st.s->key, 16)) << "the test file's own key";
    int rc = -1;
    EXPECT_EQ(plain, DrainFile(st.s, cap, &rc)) << cap;
    EXPECT_EQ(0, rc);
  }
  // Buffer mode on the whole file, and on its last 200 bytes with the file
  // streamed in from the start.
  State whole;
  ASSERT_EQ(0, oxcrypto_buf_decrypt_open(kGoldenPass, nullptr, file.data(), file.size(), whole.s));
  EXPECT_EQ(plain, Stream(whole.s, {}, {0}, 4096));
  State tail;
  // The last 200 bytes are 80 of ciphertext and the trailer. The held part starts at 220, which is
  // 92 bytes into the second chunk, so it can be decrypted only after the streamed bytes in front
  // of it have arrived.
  ASSERT_EQ(0, oxcrypto_buf_decrypt_open(kGoldenPass, nullptr, file.data() + 220, 200, tail.s));
  EXPECT_EQ(plain, Stream(tail.s, file, {100}, 4096));
}

TEST(Decrypt, BufferModeOpenedOnTheTail) {
  Keys k;
  const Bytes plain = Random(20000 + 77);
  const Bytes file = oxc::testing::Protected(k, plain, kPass);
  const size_t cipher_len = plain.size();
  // In each case fed must reach at least the start of the tail, file.size() - tail, or there would
  // be a gap that neither source fills. With a tail of the header and one byte, 20076 bytes are
  // streamed and the last byte of ciphertext comes from the held copy.
  struct Case {
    size_t tail;  // bytes of the end of the file given at open
    size_t fed;   // bytes of the file then streamed from its start
    size_t piece;
    uint64_t cap;
  } cases[] = {
      // The whole file streamed over the held tail (trailer included).
      {OXCRYPTO_TRAILER_READ, file.size(), 4096, 65536},
      {OXCRYPTO_TRAILER_READ, file.size(), 100, 128},
      // Streaming stops where the tail starts, or inside it; the held bytes
      // go on from there.
      {OXCRYPTO_TRAILER_READ, file.size() - OXCRYPTO_TRAILER_READ, 3000, 1000},
      {OXCRYPTO_TRAILER_READ, cipher_len - 77, 5000, 200000},
      {OXCRYPTO_HEADER_LEN + 1, cipher_len - 1, 999, 4096},
      {OXCRYPTO_HEADER_LEN, cipher_len, 7000, 4096},  // nothing held
      {file.size(), 0, 1, 4096},                      // the whole file held
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("tail " + std::to_string(c.tail) + " fed " + std::to_string(c.fed) + " piece " +
                 std::to_string(c.piece) + " cap " + std::to_string(c.cap));
    State st;
    const uint8_t *tail = file.data() + file.size() - c.tail;
    ASSERT_EQ(0, oxcrypto_buf_decrypt_open(kPass, nullptr, tail, c.tail, st.s));
    // The case that holds the whole file is left out, because its held bytes start at offset 0 and
    // can be delivered at once.
    if (c.fed > 0 && c.tail < file.size()) {
      // Before any input the held tail has nothing in front of it to go on
      // from: nothing is delivered, rather than wrong bytes.
      Bytes out(c.cap);
      uint64_t n = 9;
      ASSERT_EQ(0, oxcrypto_buf_decrypt_some(st.s, nullptr, 0, out.data(), c.cap, &n));
      EXPECT_EQ(0u, n);
    }
    // When the fed part ends before the ciphertext does, Stream goes on with empty input, and
    // those calls have to deliver the held remainder.
    EXPECT_EQ(plain, Stream(st.s, Bytes(file.begin(), file.begin() + c.fed), {c.piece}, c.cap));
  }
}

// A file whose trailer is kept apart, in its metadata companion.
TEST(Decrypt, MetadataCompanion) {
  Keys k;
  const Bytes plain = Random(5000);
  TempFile f(oxc::testing::Encrypt(k, plain));
  // The companion's name is part of the stored format.
  const std::string companion = f.path + ".oxmeta";
  const auto write_companion = [&](const Bytes &b) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // companion before the library reads it. Opening it truncates the file, so a second call
    // replaces the contents.
    std::ofstream(companion, std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  write_companion(oxc::testing::Header(k, plain.size(), kPass));
  int err = 0;
  EXPECT_EQ(0, oxcrypto_file_is_protected(f.path.c_str(), &err));
  {
    State st;
    ASSERT_EQ(0, oxcrypto_file_decrypt_open(kPass, f.path.c_str(), st.s, &err));
    // The key comes from the companion, but the size must be the 5000 bytes of the data file and
    // not the 120 of the trailer.
    EXPECT_EQ(plain.size(), st.s->stat.size) << "the status is the file's";
    int rc = -1;
    EXPECT_EQ(plain, DrainFile(st.s, 1000, &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(OXCRYPTO_NO_MATCH, oxcrypto_file_decrypt_open("wrong", f.path.c_str(), st.s, &err));
  }
  // A companion without a trailer: its own failure; no companion: the file's.
  write_companion(Random(300));
  State st;
  EXPECT_EQ(OXCRYPTO_NOT_PROTECTED, oxcrypto_file_is_protected(f.path.c_str(), &err));
  EXPECT_EQ(OXCRYPTO_CORRUPT, oxcrypto_file_decrypt_open(kPass, f.path.c_str(), st.s, &err));
  ::unlink(companion.c_str());
  // Cleared so that an ENOENT from looking for the companion would be noticed below.
  err = 0;
  EXPECT_EQ(OXCRYPTO_NOT_PROTECTED, oxcrypto_file_is_protected(f.path.c_str(), &err));
  EXPECT_EQ(0, err) << "a missing companion is no failure of the file";
  EXPECT_EQ(OXCRYPTO_CORRUPT, oxcrypto_file_decrypt_open(kPass, f.path.c_str(), st.s, &err));
  EXPECT_STREQ("Input file is corrupt", oxcrypto_file_decrypt_error(st.s));
}

TEST(Trailer, ParsingAndSizes) {
  Keys k;
  const Bytes whole = oxc::testing::Protected(k, Random(1000), kPass);
  uint64_t trailer = 0, size = 0;
  ASSERT_EQ(0, oxcrypto_get_blob_size(whole.data(), whole.size(), &trailer, &size));
  EXPECT_EQ(120u, trailer);
  EXPECT_EQ(1000u, size);
  State st;
  const uint8_t *header = nullptr;
  uint64_t slots[OXCRYPTO_MAX_SLOTS];
  // The 9 shows that matched is really written: it becomes 0 for the header's own slot, and -1
  // when no slot opens, which cannot be mistaken for an index.
  int count = 0, matched = 9;
  ASSERT_EQ(0, oxcrypto_extract_blob_mem(st.s, whole.data(), whole.size(), kPass, &header, slots,
                                         &count, &matched));
  // The returned header points into the caller's buffer, so it is valid only as long as that
  // buffer is.
  EXPECT_EQ(whole.data() + whole.size() - 120, header);
  EXPECT_EQ(1, count) << "the header's own slot only";
  EXPECT_EQ(0, matched);
  EXPECT_EQ(0, std::memcmp(st.s->key, k.key.data(), 16));
  EXPECT_EQ(4, st.s->hash_id);
  // A passphrase trailer sets protection to 1; the external key form sets it to 2, as
  // ExternalKeyForm checks.
  EXPECT_EQ(1, st.s->protection);
  EXPECT_EQ(OXCRYPTO_NO_MATCH, oxcrypto_extract_blob_mem(st.s, whole.data(), whole.size(), "x",
                                                         nullptr, nullptr, nullptr, &matched));
  EXPECT_EQ(-1, matched);
}

TEST(Trailer, CorruptTrailersAreRefused) {
  Keys k;
  const Bytes good = oxc::testing::Protected(k, Random(300), kPass);
  const size_t h = good.size() - 120;
  // Each case damages the footer, the last 8 of the 120 bytes: type at 112, kind at 113, length at
  // 114 and 115 with the high byte first, then the magic. The top bit of byte 114 is not part of
  // the length, so 0x80 followed by 0 means length 0. A high byte of 0x7F claims at least 32512
  // bytes in a buffer of 420.
  struct Case {
    const char *name;
    size_t at;  // offset of the byte to set
    uint8_t value;
  } cases[] = {
      {"record length 0", h + 114, 0x80},  // with 115 below: no endless loop
      {"length beyond the buffer", h + 114, 0x7F},
      {"no magic", h + 119, 0x00},
      {"wrong kind", h + 113, 5},
      {"wrong type", h + 112, 0x80},
  };
  for (const Case &c : cases) {
    Bytes bad = good;
    bad[c.at] = c.value;
    // The table sets one byte for each case, but a length of 0 needs the low byte cleared too.
    if (std::string(c.name) == "record length 0") bad[h + 115] = 0;
    State st;
    EXPECT_EQ(OXCRYPTO_CORRUPT, oxcrypto_extract_blob_mem(st.s, bad.data(), bad.size(), kPass,
                                                          nullptr, nullptr, nullptr, nullptr))
        << c.name;
    uint64_t size = 0;
    EXPECT_EQ(OXCRYPTO_CORRUPT, oxcrypto_get_blob_size(bad.data(), bad.size(), nullptr, &size))
        << c.name;
  }
  // A footer claiming 7 bytes (less than itself) and a buffer below 120.
  Bytes seven = good;
  seven[h + 115] = 7;
  seven[h + 114] = 0;
  EXPECT_EQ(OXCRYPTO_CORRUPT, oxcrypto_get_blob_size(seven.data(), seven.size(), nullptr, nullptr));
  EXPECT_EQ(OXCRYPTO_CORRUPT, oxcrypto_get_blob_size(good.data(), 119, nullptr, nullptr));

  // More key-slot records than the slot list holds beside the header's own.
  Bytes many = good;
  // One key-slot record of 26 bytes, with its footer at the end like the header's: the length 26
  // in bytes 20 and 21, and the magic in the last four.
  Bytes slot(26, 0);
  slot[16] = 0;
  slot[17] = 1;
  slot[18] = 0x81;
  slot[19] = 7;
  slot[20] = 0x80;
  slot[21] = 26;
  oxc::testing::PutMagic(slot.data() + 22, OXCRYPTO_MAGIC_2);
  // With the header's own slot this makes OXCRYPTO_MAX_SLOTS + 1 slots. Cutting off one record
  // below leaves exactly the maximum, which must be accepted.
  for (int i = 0; i < OXCRYPTO_MAX_SLOTS; ++i) many.insert(many.end(), slot.begin(), slot.end());
  EXPECT_EQ(OXCRYPTO_CORRUPT, oxcrypto_get_blob_size(many.data(), many.size(), nullptr, nullptr));
  many.resize(many.size() - 26);
  EXPECT_EQ(0, oxcrypto_get_blob_size(many.data(), many.size(), nullptr, nullptr));
}

TEST(Trailer, TamperedHeaderFieldsFailTheKeyCheck) {
  Keys k;
  const Bytes good = oxc::testing::Protected(k, Random(300), kPass);
  const size_t h = good.size() - 120;
  // The footer stays intact, so the trailer still parses and the damage is found only by the key
  // check. One flipped bit therefore gives the same answer as a wrong passphrase.
  for (const size_t field : {h + 24, h + 40, h + 56}) {  // wrapped key, check, salt
    Bytes bad = good;
    bad[field] ^= 1;
    State st;
    EXPECT_EQ(OXCRYPTO_NO_MATCH, oxcrypto_extract_blob_mem(st.s, bad.data(), bad.size(), kPass,
                                                           nullptr, nullptr, nullptr, nullptr))
        << field - h;
  }
}

TEST(Trailer, KeySlots) {
  Keys k;
  Bytes buf = oxc::testing::Protected(k, Random(300), "one");
  const uint64_t original = buf.size();
  // The spare 100 bytes have room for added records. The buffer's size is the capacity passed to
  // each change, while len is the length in use, which the call updates.
  buf.resize(original + 100);
  uint64_t len = original;
  const auto opens = [&](const char *pass) {
    State st;
    const int rc =
        oxcrypto_extract_blob_mem(st.s, buf.data(), len, pass, nullptr, nullptr, nullptr, nullptr);
    // Comparing the key matters as much as the result: each passphrase must unwrap the same file
    // key, since changing the protection leaves the ciphertext as it was.
    return rc == 0 && std::memcmp(st.s->key, k.key.data(), 16) == 0;
  };
  // Adding a passphrase appends a key slot; both open.
  ASSERT_EQ(0, oxcrypto_file_change_protection("one", "two", 0, buf.data(), buf.size(), &len));
  EXPECT_EQ(original + 26, len);
  EXPECT_TRUE(opens("one"));
  EXPECT_TRUE(opens("two"));
  // Removing one clears its slot.
  ASSERT_EQ(0, oxcrypto_file_change_protection("one", nullptr, 1, buf.data(), buf.size(), &len));
  EXPECT_FALSE(opens("one"));
  EXPECT_TRUE(opens("two"));
  EXPECT_EQ(original + 26, len);
  // A new one reuses the cleared slot.
  ASSERT_EQ(0, oxcrypto_file_change_protection("two", "three", 0, buf.data(), buf.size(), &len));
  EXPECT_EQ(original + 26, len);
  EXPECT_TRUE(opens("three"));
  // Replacing moves a passphrase's slot to another passphrase.
  ASSERT_EQ(0, oxcrypto_file_change_protection("two", "four", 1, buf.data(), buf.size(), &len));
  EXPECT_FALSE(opens("two"));
  EXPECT_TRUE(opens("four"));
  EXPECT_TRUE(opens("three"));
  // No room for another record; a wrong old passphrase changes nothing.
  ASSERT_EQ(0, oxcrypto_file_change_protection("four", "five", 0, buf.data(), buf.size(), &len));
  // "three" took the header's cleared slot and "four" took over the slot of "two", so no slot is
  // free and "five" needs a second record: 2 times 26 is 52.
  EXPECT_EQ(original + 52, len);
  EXPECT_EQ(OX_EBUFFER,
            oxcrypto_file_change_protection("four", "six", 0, buf.data(), len + 25, &len));
  EXPECT_EQ(OXCRYPTO_NO_MATCH,
            oxcrypto_file_change_protection("nope", "six", 0, buf.data(), buf.size(), &len));
  EXPECT_EQ(original + 52, len);
}

TEST(Trailer, ProtectionTest) {
  Keys k;
  TempFile enc(oxc::testing::Protected(k, Random(300), kPass));
  TempFile plain(Random(300));
  int err = 0;
  EXPECT_EQ(0, oxcrypto_file_is_protected(enc.path.c_str(), &err)) << "whatever the passphrase";
  EXPECT_EQ(OXCRYPTO_NOT_PROTECTED, oxcrypto_file_is_protected(plain.path.c_str(), &err));
  EXPECT_EQ(OXCRYPTO_IO, oxcrypto_file_is_protected("/nonexistent/x", &err));
  EXPECT_EQ(ENOENT, err);
}

// A key service that hands back a fixed key text, or refuses.
struct Service {
  std::string key_text;
  int answer = 0;
  // Static so that it fits a plain function pointer; the Service itself arrives through user,
  // which the test stores in the key record.
  static int Unwrap(void *user, const char *, char *key, uint64_t key_size, char *rewrapped,
                    uint64_t rewrapped_size) {
    auto *s = static_cast<Service *>(user);
    // A refusal returns the given code before either output is written, so the caller cannot count
    // on any key text.
    if (s->answer != 0) return s->answer;
    std::snprintf(key, key_size, "%s", s->key_text.c_str());
    std::snprintf(rewrapped, rewrapped_size, "rewrapped");
    return 0;
  }
  static int GetKey(void *user, char *key, uint64_t key_size, char *blob, uint64_t blob_size) {
    std::snprintf(key, key_size, "%s", static_cast<Service *>(user)->key_text.c_str());
    std::snprintf(blob, blob_size, "blob-from-service");
    return 0;
  }
};

std::string Base64(const Bytes &b) {
  // 64 bytes are ample for the 15- and 16-byte keys used here, which encode to 20 and 24
  // characters and a terminator.
  char text[64];
  EXPECT_EQ(0, ox_str_buf_to_base64(b.data(), b.size(), text, sizeof text));
  return text;
}

TEST(Decrypt, ExternalKeyForm) {
  Keys k;
  const Bytes plain = Random(3000);
  const Bytes cipher = oxc::testing::Encrypt(k, plain);
  for (const bool prefix : {false, true}) {
    SCOPED_TRACE(prefix ? "with prefix" : "without prefix");
    const Bytes head = oxc::testing::ExternalHeader(k, plain.size(), "opaque-blob", prefix);
    Service service{Base64(k.key)};
    ox_ear_byok_t byok{};
    byok.enabled = 1;
    byok.user = &service;
    byok.unwrap = Service::Unwrap;
    State st;
    // Only the header is given at open. The key comes from the unwrap callback instead of a
    // passphrase, and the ciphertext is streamed in afterwards.
    ASSERT_EQ(0, oxcrypto_buf_decrypt_open(nullptr, &byok, head.data(), head.size(), st.s));
    EXPECT_STREQ("opaque-blob", byok.blob);
    EXPECT_EQ(11u, byok.blob_len);
    EXPECT_EQ(2, st.s->protection);
    EXPECT_EQ(nullptr, st.s->held) << "a prefix is no ciphertext";
    EXPECT_EQ(plain, Stream(st.s, cipher, {1000}, 4096));
    const uint8_t *header = nullptr;
    ASSERT_EQ(0, oxcrypto_extract_byok_blob_mem(nullptr, head.data(), head.size(), &byok, &header));
    // The header pointer refers to the caller's buffer and skips the 24-byte prefix when there is
    // one.
    EXPECT_EQ(head.data() + (prefix ? 24 : 0), header);
  }
  // The service cannot unwrap, or hands back another key.
  const Bytes head = oxc::testing::ExternalHeader(k, plain.size(), "b", false);
  Service refusing{Base64(k.key), 11};
  // A well-formed key of the right length that is not the file's, so only the check against the
  // header can reject it. The two failures share one message and differ in their code.
  Service other{Base64(Random(16))};
  for (Service *s : {&refusing, &other}) {
    ox_ear_byok_t byok{};
    byok.enabled = 1;
    byok.user = s;
    byok.unwrap = Service::Unwrap;
    State st;
    EXPECT_EQ(s == &refusing ? OXCRYPTO_KEY_UNAVAILABLE : OXCRYPTO_KEY_MISMATCH,
              oxcrypto_buf_decrypt_open(nullptr, &byok, head.data(), head.size(), st.s));
    EXPECT_STREQ("Unable to unwrap file key", oxcrypto_file_decrypt_error(st.s));
  }
}

TEST(ExternalKey, MalformedHeaders) {
  Keys k;
  const Bytes good = oxc::testing::ExternalHeader(k, 10, "blob", false);
  ox_ear_byok_t byok{};
  // The blob's length is in bytes 120 and 121, high byte first, with the blob from 122 on. Setting
  // byte 121 to 200 claims an end at 322, and 0x30 in byte 120 claims at least 12288 bytes.
  struct Case {
    const char *name;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"blob longer than the buffer", 121, 200},
      {"blob above its field", 120, 0x30},
      {"record length off by one", 115, 127},
      {"wrong kind of protection", 111, 1},
      {"wrong magic", 116, 0xB1},
  };
  for (const Case &c : cases) {
    Bytes bad = good;
    bad[c.at] = c.value;
    EXPECT_EQ(OXCRYPTO_CORRUPT,
              oxcrypto_extract_byok_blob_mem(nullptr, bad.data(), bad.size(), &byok, nullptr))
        << c.name;
  }
  // 120 bytes stop just before the blob's length field, so the length must not be read.
  EXPECT_EQ(OXCRYPTO_CORRUPT,
            oxcrypto_extract_byok_blob_mem(nullptr, good.data(), 120, &byok, nullptr));
}

TEST(ExternalKey, RecordHelpers) {
  Service service{Base64(Random(16))};
  ox_ear_byok_t byok{};
  byok.user = &service;
  byok.get_key = Service::GetKey;
  byok.unwrap = Service::Unwrap;
  EXPECT_EQ(0, ox_ear_byok_is_enabled(&byok));
  EXPECT_EQ(0, ox_ear_byok_key_is_set(&byok));
  ASSERT_EQ(0, ox_ear_byok_get_key(&byok));
  EXPECT_EQ(1, ox_ear_byok_key_is_set(&byok));
  EXPECT_EQ(24u, byok.key_text_len);
  EXPECT_EQ(17u, byok.blob_len);
  ASSERT_EQ(0, ox_ear_byok_unwrap_key(&byok));
  EXPECT_EQ(1, ox_ear_byok_rewrapped_key_is_set(&byok));
  uint8_t header[140] = {};
  ASSERT_EQ(0, ox_ear_byok_key_rotate(&byok, header, sizeof header));
  EXPECT_EQ(0, header[120]);
  EXPECT_EQ(9, header[121]);
  EXPECT_EQ(0, std::memcmp(header + 122, "rewrapped", 9));
  // The rewrapped text is 9 bytes and starts at 122, so it ends at 131 and does not fit in 130.
  EXPECT_EQ(OX_EBUFFER, ox_ear_byok_key_rotate(&byok, header, 130));
  EXPECT_EQ(EINVAL, ox_ear_byok_get_key(nullptr));
  EXPECT_EQ(0, ox_ear_byok_ciphertext_blob_is_set(nullptr));

  // Decoding the key: too small a buffer and a key of the wrong length are
  // refused with the buffer wiped.
  uint8_t buf[32];
  // 24 base64 characters stand for 18 bytes before padding is counted, and the decoder wants one
  // byte more. So 19 is enough and 18 is refused, although the key itself has 16 bytes.
  ASSERT_EQ(0, ox_ear_byok_decode_base64_key_to_buf(&byok, buf, 19));
  // The 0xAA fill makes the wipe visible: a refused call must leave zeros, not the old contents or
  // part of a key.
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(OX_EBUFFER, ox_ear_byok_decode_base64_key_to_buf(&byok, buf, 18));
  EXPECT_EQ(Bytes(18, 0), Bytes(buf, buf + 18));
  service.key_text = Base64(Random(15));
  // The record keeps its own copy of the key text, so the 15-byte key reaches it only through
  // another unwrap.
  ASSERT_EQ(0, ox_ear_byok_unwrap_key(&byok));
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(EINVAL, ox_ear_byok_decode_base64_key_to_buf(&byok, buf, sizeof buf));
  EXPECT_EQ(Bytes(sizeof buf, 0), Bytes(buf, buf + sizeof buf));
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(EINVAL, ox_ear_byok_decode_base64_key_to_buf(nullptr, buf, sizeof buf));
  EXPECT_EQ(Bytes(sizeof buf, 0), Bytes(buf, buf + sizeof buf));
  // The service refusing: the key text is gone.
  service.answer = EAGAIN;
  // The service's code is passed on unchanged. The text from the earlier unwrap must be cleared,
  // or a stale key could be used after a refusal.
  EXPECT_EQ(EAGAIN, ox_ear_byok_unwrap_key(&byok));
  EXPECT_EQ(0, ox_ear_byok_ear_key_base64_is_set(&byok));
}

}  // namespace
