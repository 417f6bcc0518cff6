/*
 * Checks the checksums, the chunk cipher and the key handling against results worked out
 * separately in the tests. Expected checksums come from hashing the chosen byte ranges in memory
 * with DigestHex, while the code under test reads the same bytes through a DataFile. The cipher is
 * compared with its formula block by block, then by round trips, and keys are wrapped and
 * recovered with right and wrong passphrases. Inputs are random, so the tests rest on relations
 * between values, apart from the known MD5 of empty input.
 */
#include "oxcrypto/oxcrypto_file.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "oxcrypto_test_file.h"
#include "zelt_testing/log_lines.h"

namespace {

using oxc::testing::Bytes;
using oxc::testing::Random;

std::string Hex(const uint8_t *d, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[d[i] >> 4];
    s += kDigits[d[i] & 15];
  }
  return s;
}

// Hashes the data in one call, without the reading and sampling of the code under test, to serve
// as the reference.
std::string DigestHex(const EVP_MD *md, const Bytes &data) {
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
  return Hex(d, n);
}

// A temporary file holding data, open for reading.
class DataFile {
 public:
  explicit DataFile(const Bytes &data) {
    // mkstemp replaces the X characters in place, so the name must be a writable array and is
    // copied to path_ only afterwards.
    char name[] = "/tmp/oxcrypto_test.XXXXXX";
    const int fd = ::mkstemp(name);
    // EXPECT is used because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_GE(fd, 0);
    path_ = name;
    EXPECT_EQ(static_cast<ssize_t>(data.size()), ::write(fd, data.data(), data.size()));
    ::close(fd);
    EXPECT_EQ(0, ox_file_openread(path_.c_str(), &file_));
  }
  ~DataFile() {
    ox_file_close(&file_);
    ::unlink(path_.c_str());
  }
  ox_file_t *file() { return &file_; }

 private:
  std::string path_;
  ox_file_t file_{-1};
};

TEST(OxCryptoChecksum, WholeFilesAndLimits) {
  // Takes four reads: three of 65536 bytes and one of 3392, so joining full and short reads is
  // covered.
  const Bytes data = Random(200000);
  DataFile f(data);
  // Room for the 128 digits of SHA-512 and a terminator.
  char text[129];
  int error = 0;
  struct Case {
    int hash_id;
    const EVP_MD *md;
  } cases[] = {{1, EVP_md5()}, {2, EVP_sha1()}, {4, EVP_sha256()}, {6, EVP_sha512()}};
  for (const Case &c : cases) {
    // The checksum call writes no terminator, so the zeros set here end the string for the
    // comparison below. Clearing again for each case keeps digits of a longer digest from showing.
    std::memset(text, 0, sizeof text);
    ASSERT_EQ(0, oxcrypto_calc_csum_ex(f.file(), data.size(), 0, text, &error, c.hash_id));
    EXPECT_EQ(DigestHex(c.md, data), text) << c.hash_id;
  }
  // A size of 0 reads nothing: the digest of empty input.
  std::memset(text, 'x', sizeof text);
  // The file was read to its end above; each call seeks back to the start, so one DataFile serves
  // them all.
  ASSERT_EQ(0, oxcrypto_calc_csum(f.file(), 0, 0, text, &error));
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", std::string(text, 32));
  EXPECT_EQ('x', text[32]) << "no terminator is written";
  // The first bytes only.
  ASSERT_EQ(0, oxcrypto_calc_csum(f.file(), 1000, 0, text, &error));
  EXPECT_EQ(DigestHex(EVP_md5(), Bytes(data.begin(), data.begin() + 1000)), std::string(text, 32));
}

TEST(OxCryptoChecksum, FailuresAndShortFiles) {
  ztest::LogLines log;
  const Bytes data = Random(1000);
  DataFile f(data);
  char text[33] = {};
  // Three ways to be invalid: 0 is not taken as MD5 here, 3 has a table row without a digest, and
  // 7 is past the table.
  for (const int bad : {0, 3, 7}) {
    int error = 0;
    EXPECT_EQ(-1, oxcrypto_calc_csum_ex(f.file(), 10, 0, text, &error, bad));
    EXPECT_EQ(EINVAL, error);
    EXPECT_EQ(1, log.Count("Checksum error: invalid hash type: " + std::to_string(bad)));
  }
  // The 32 zero digits are written before the hash id is refused, and the 33rd byte is still zero
  // from the initialisation.
  EXPECT_EQ("00000000000000000000000000000000", std::string(text, 32));
  // Asking for more than the file holds digests what is there.
  int error = 77;
  ASSERT_EQ(0, oxcrypto_calc_csum(f.file(), 5000, 0, text, &error));
  // The starting value 77 survives because error is written only on failure.
  EXPECT_EQ(77, error);
  EXPECT_EQ(DigestHex(EVP_md5(), data), std::string(text, 32));
  EXPECT_EQ(1, log.Count("requested size is larger than the file 5000>1000"));
  ox_file_t closed{-1};
  // The hash id is valid here, so the failure comes from using the file, and its error code is
  // passed on unchanged.
  EXPECT_EQ(-1, oxcrypto_calc_csum(&closed, 10, 0, text, &error));
  EXPECT_EQ(EBADF, error);
}

TEST(OxCryptoChecksum, SampledKinds) {
  // Above 5 MiB, kind 4 digests 80 samples of 64 KiB, the k-th at
  // k * (64 KiB + step); kind 2 samples size / 79 apart and ends with the
  // last 64 KiB.
  const uint64_t size = 6 * 1024 * 1024 + 12345;
  const Bytes data = Random(size);
  DataFile f(data);
  const uint64_t sample = 65536;
  Bytes expect4;
  // The step is 13429, so samples start 78965 bytes apart; the 80th starts at 6238235 and ends at
  // 6303771, 30 bytes before the end.
  const uint64_t step4 = (size - 5242880) / 79;
  for (uint64_t k = 0; k < 80; ++k) {
    const uint64_t at = k * (sample + step4);
    expect4.insert(expect4.end(), data.begin() + at, data.begin() + at + sample);
  }
  Bytes expect2;
  // The step is 79794, so samples start 145330 bytes apart. The 44th starts at 6249190, where only
  // 54611 bytes remain, and n is cut to that.
  const uint64_t step2 = size / 79;
  for (uint64_t at = 0; at < size;) {
    const uint64_t n = std::min(sample, size - at);
    expect2.insert(expect2.end(), data.begin() + at, data.begin() + at + n);
    at += n;
    // Follows the same order of choices as the checksum code: a full step if it fits, else the
    // final 64 KiB, else whatever is left.
    if (at + step2 <= size) {
      at += step2;
    } else if (at + sample <= size) {
      at = size - sample;
    }
  }
  char text[33];
  int error = 0;
  ASSERT_EQ(0, oxcrypto_calc_csum(f.file(), size, 4, text, &error));
  EXPECT_EQ(DigestHex(EVP_md5(), expect4), std::string(text, 32));
  ASSERT_EQ(0, oxcrypto_calc_csum(f.file(), size, 2, text, &error));
  EXPECT_EQ(DigestHex(EVP_md5(), expect2), std::string(text, 32));
  // At 5 MiB or less, kind 4 digests every byte.
  ASSERT_EQ(0, oxcrypto_calc_csum(f.file(), 5242880, 4, text, &error));
  EXPECT_EQ(DigestHex(EVP_md5(), Bytes(data.begin(), data.begin() + 5242880)),
            std::string(text, 32));
}

TEST(OxCryptoCipher, ChainedBlockModeAgainstItsDefinition) {
  oxc::testing::Keys k;
  EVP_CIPHER_CTX *ecb = oxc::new_ecb(k.key.data(), true);
  const Bytes plain = Random(40);  // two blocks and a tail
  // The filler 0xEE shows whether the 8 bytes after the second block were written.
  Bytes cipher(40, 0xEE);
  uint8_t mask[16] = {};
  ASSERT_EQ(0, aes_encrypt_cfbc(plain.data(), cipher.data(), k.nonce.data(), mask, 40, ecb));
  // Block 0: P ^ AES(IV); block 1: P ^ M ^ AES(C0) with M = AES(IV) + addend
  // byte by byte; the tail is left alone.
  uint8_t k0[16], k1[16];
  int n = 0;
  EVP_EncryptUpdate(ecb, k0, &n, k.nonce.data(), 16);
  // The second key stream block comes from the first ciphertext block, so this relies on the
  // encryption above having filled cipher.
  EVP_EncryptUpdate(ecb, k1, &n, cipher.data(), 16);
  for (int j = 0; j < 16; ++j) {
    EXPECT_EQ(plain[j] ^ k0[j], cipher[j]);
    const uint8_t m = static_cast<uint8_t>(k0[j] + OXCRYPTO_CFBC_ADDEND);
    EXPECT_EQ(plain[16 + j] ^ m ^ k1[j], cipher[16 + j]);
    // The mask handed back is the one a third block would use, which is what lets a caller
    // continue the chain.
    EXPECT_EQ(static_cast<uint8_t>((m ^ k1[j]) + OXCRYPTO_CFBC_ADDEND), mask[j]);
  }
  EXPECT_EQ(Bytes(8, 0xEE), Bytes(cipher.begin() + 32, cipher.end()));
  // In place, back again.
  uint8_t mask2[16] = {};
  // Reuses the encryption context, since decryption runs AES forwards too. The fresh zero mask
  // must match the one encryption started from.
  ASSERT_EQ(0, aes_decrypt_cfbc(cipher.data(), cipher.data(), k.nonce.data(), mask2, 32, ecb));
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 32), Bytes(cipher.begin(), cipher.begin() + 32));
  // Both directions update the mask from the key stream alone, so they must finish with the same
  // value.
  EXPECT_EQ(0, std::memcmp(mask, mask2, 16));
  EVP_CIPHER_CTX_free(ecb);
}

TEST(OxCryptoCipher, ChunksStandAlone) {
  ztest::LogLines log;
  oxc::testing::Keys k;
  EVP_CIPHER_CTX *ecb = oxc::new_ecb(k.key.data(), true);
  const Bytes plain = Random(1024);
  Bytes cipher(plain.size());
  ASSERT_EQ(0, file_encrypt_block(ecb, k.nonce.data(), 0, plain.data(), cipher.data(), 1024));
  Bytes whole(plain.size());
  ASSERT_EQ(0, file_decrypt_block(ecb, k.nonce.data(), 0, cipher.data(), whole.data(), 1024));
  EXPECT_EQ(plain, whole);
  // Any chunk decrypts on its own from its offset, also from unaligned input.
  Bytes shifted(cipher.size() + 1);
  std::memcpy(shifted.data() + 1, cipher.data(), cipher.size());
  // These are chunks 1, 3 and 7, each decrypted without the chunks before it.
  for (const uint64_t off : {128u, 384u, 896u}) {
    uint8_t one[128];
    ASSERT_EQ(0, file_decrypt_block(ecb, k.nonce.data(), off, shifted.data() + 1 + off, one, 128));
    EXPECT_EQ(0, std::memcmp(one, plain.data() + off, 128)) << off;
  }
  // Once per process: an earlier test may have logged it already.
  EXPECT_GE(1, log.Count("Efficiency warning: non-aligned decryption"));
  // The same bytes at another chunk number differ.
  Bytes moved(128);
  // Offset 128 is chunk 1, whose IV differs from that of chunk 0 in byte 7, so the same plaintext
  // encrypts differently.
  ASSERT_EQ(0, file_encrypt_block(ecb, k.nonce.data(), 128, plain.data(), moved.data(), 128));
  EXPECT_NE(0, std::memcmp(moved.data(), cipher.data(), 128));
  // 100 is not a multiple of 128, so the call is refused before any decryption.
  EXPECT_EQ(EINVAL, file_decrypt_block(ecb, k.nonce.data(), 100, cipher.data(), whole.data(), 128));
  EVP_CIPHER_CTX_free(ecb);
}

TEST(OxCryptoKeys, WrapAndRecover) {
  const Bytes salt = Random(16), key = Random(16);
  uint8_t check[EVP_MAX_MD_SIZE];
  // Ids 0 and 1 both wrap with MD5 and are recovered on the first try; id 4 is recovered only
  // after the MD5 try has failed.
  for (const int id : {0, 1, 4}) {
    SCOPED_TRACE(id);
    const EVP_MD *md = id == 4 ? EVP_sha256() : EVP_md5();
    // The check value must use the same digest as the wrap, because recovery uses one digest for
    // both steps.
    ASSERT_GE(oxc::salted_digest(md, salt.data(), key.data(), 16, check), 16u);
    uint8_t wrapped[16], back[16];
    ASSERT_EQ(0, lock_key("secret", salt.data(), key.data(), wrapped, id));
    ASSERT_EQ(0, file_extract_key("secret", salt.data(), wrapped, check, back));
    EXPECT_EQ(0, std::memcmp(back, key.data(), 16));
    EXPECT_EQ(-1, file_extract_key("Secret", salt.data(), wrapped, check, back));
  }
  uint8_t wrapped[16];
  EXPECT_EQ(EINVAL, lock_key("secret", salt.data(), key.data(), wrapped, 3));
  EXPECT_EQ(EINVAL, lock_key("secret", salt.data(), key.data(), wrapped, 7));

  // A SHA-384 wrap is not among the digests tried when recovering.
  ASSERT_EQ(0, lock_key("secret", salt.data(), key.data(), wrapped, 5));
  uint8_t back[16];
  EXPECT_EQ(-1, file_extract_key("secret", salt.data(), wrapped, check, back));
}

TEST(OxCryptoKeys, EncryptionSetUp) {
  const Bytes salt = Random(16), key = Random(16);
  file_encryption_t fe;
  ASSERT_EQ(0, file_encryption_init("pw", salt.data(), &fe, key.data()));
  EXPECT_EQ(0, std::memcmp(fe.key, key.data(), 16));
  uint8_t h[EVP_MAX_MD_SIZE];
  ASSERT_EQ(32u, oxc::salted_digest(EVP_sha256(), salt.data(), key.data(), 16, h));
  EXPECT_EQ(0, std::memcmp(fe.key_digest, h, 32));
  uint8_t back[16];
  // The structure's own fields are enough for recovery: key_digest serves as the check value, of
  // which the first 16 bytes are compared.
  ASSERT_EQ(0, file_extract_key("pw", salt.data(), fe.wrapped_key, fe.key_digest, back));
  EXPECT_EQ(0, std::memcmp(back, key.data(), 16));
  file_encryption_cleanup(&fe);
  EXPECT_EQ(nullptr, fe.ecb);

  // A random key without wrapping; SHA-512 fills the whole digest field.
  ASSERT_EQ(0, file_encryption_init_ex(nullptr, 1, salt.data(), &fe, nullptr, 6));
  EXPECT_EQ(Bytes(16, 0), Bytes(fe.wrapped_key, fe.wrapped_key + 16));
  // fe.key holds the random key and must be hashed before the cleanup below wipes it.
  ASSERT_EQ(64u, oxc::salted_digest(EVP_sha512(), salt.data(), fe.key, 16, h));
  EXPECT_EQ(0, std::memcmp(fe.key_digest, h, 64));
  file_encryption_cleanup(&fe);
  // Both refusals come before a context is created, so there is nothing to clean up: id 3 has no
  // digest, and wrapping needs a passphrase.
  EXPECT_EQ(EINVAL, file_encryption_init_ex("pw", 0, salt.data(), &fe, nullptr, 3));
  EXPECT_EQ(EINVAL, file_encryption_init_ex(nullptr, 0, salt.data(), &fe, nullptr, 4));

  // Compares addresses: id 0 must give the very row of id 1, not the empty row 0.
  EXPECT_EQ(&oxcrypto_hash_methods[1], oxcrypto_method_for_hash(0));
  EXPECT_EQ(nullptr, oxcrypto_method_for_hash(7));
  EXPECT_EQ(OXCRYPTO_MAGIC_1, oxcrypto_method_for_hash(1)->magic);
  EXPECT_EQ(48u, oxcrypto_method_for_hash(5)->size);
}

}  // namespace
