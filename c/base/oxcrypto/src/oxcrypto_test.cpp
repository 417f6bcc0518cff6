/*
 * Checks the AES-128-GCM wrappers, the random-byte and wiping helpers and the AES capability
 * query. Hex vectors are decoded to bytes, passed to the wrappers with OpenSSL contexts that
 * already hold a key, and the results compared with the expected ciphertext and tag. A context
 * gets its key once while the IV comes with every wrapper call, so several tests reuse one context
 * to show that nothing carries over between messages. Output buffers often have a spare byte of
 * 0xEE, which must survive the call.
 */
#include "oxcrypto/oxcrypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Two digits make one byte, so "58e2" gives 0x58, 0xe2. An odd last digit is dropped by the
// division, and a pair such as "zz" makes std::stoul throw.
Bytes hex(const std::string &h) {
  Bytes b(h.size() / 2);
  for (size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<uint8_t>(std::stoul(h.substr(2 * i, 2), nullptr, 16));
  return b;
}

// Owns one OpenSSL cipher context and frees it at the end of the scope, also when an ASSERT leaves
// the test early.
struct Ctx {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> p{EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free};
  // Selects AES-128-GCM and sets the key, as the packet layer does once.
  explicit Ctx(const Bytes &key, bool encrypt) {
    // The IV stays null because each message brings its own. EXPECT is needed here: ASSERT returns
    // from the function, which a constructor does not allow.
    EXPECT_EQ(1, EVP_CipherInit_ex(p.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr,
                                   encrypt ? 1 : 0));
  }
  // Leaves the context without cipher or key, for tests that set it up through OpenSSL themselves.
  Ctx() = default;
  EVP_CIPHER_CTX *get() { return p.get(); }
};

// Published AES-128-GCM vectors (test cases 1 to 4 of the GCM mode's original test set).
struct Vector {
  // All but name are hex text for hex(), with "" for an absent part. The length passed to the
  // wrappers is that of plain, so cipher must be equally long.
  const char *name, *key, *iv, *aad, *plain, *cipher, *tag;
} const kVectors[] = {
    {"empty", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"one block", "00000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"four blocks", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e244"
     "9a6b525b16aedf5aa0de657ba637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aa"
     "c84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"with additional data", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e244"
     "9a6b525b16aedf5aa0de657ba637b39",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aa"
     "c84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
};

TEST(OxCrypto, GcmPublishedVectors) {
  for (const auto &v : kVectors) {
    SCOPED_TRACE(v.name);
    const Bytes key = hex(v.key), iv = hex(v.iv), aad = hex(v.aad), plain = hex(v.plain),
                cipher = hex(v.cipher), tag = hex(v.tag);
    Ctx enc(key, true), dec(key, false);
    const auto len = static_cast<uint32_t>(plain.size());
    // The spare byte at index len detects a write past the data, and keeps data() non-null for the
    // empty vector.
    Bytes out(plain.size() + 1, 0xEE), back(plain.size() + 1, 0xEE);
    uint8_t got_tag[16];
    // Each message is encrypted twice on the same context: the IV is set anew.
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(0, aes_encrypt_gcm_aad(plain.data(), out.data(), iv.data(), aad.data(), got_tag,
                                       len, static_cast<uint32_t>(aad.size()), enc.get()));
      EXPECT_EQ(cipher, Bytes(out.begin(), out.begin() + len));
      EXPECT_EQ(0xEE, out[len]) << "nothing written past the data";
      EXPECT_EQ(tag, Bytes(got_tag, got_tag + 16));
      ASSERT_EQ(
          0, aes_decrypt_gcm_aad(cipher.data(), back.data(), iv.data(), aad.data(), tag.data(), len,
                                 static_cast<uint32_t>(aad.size()), dec.get()));
      EXPECT_EQ(plain, Bytes(back.begin(), back.begin() + len));
    }
    // The data in two pieces to two places (split at no block boundary)
    // gives the same ciphertext and tag.
    const uint32_t cut = len / 3;
    // The 64-byte vector is cut at 21, five bytes into its second block, so the key stream must
    // continue mid-block from one piece to the next. The empty vector gives two empty pieces.
    Bytes out2(len - cut + 1, 0xEE);
    ASSERT_EQ(0, aes_encrypt_gcm_aad2(plain.data(), out.data(), cut, plain.data() + cut,
                                      out2.data(), len - cut, iv.data(), aad.data(),
                                      static_cast<uint32_t>(aad.size()), got_tag, enc.get()));
    Bytes joined(out.begin(), out.begin() + cut);
    joined.insert(joined.end(), out2.begin(), out2.begin() + (len - cut));
    EXPECT_EQ(cipher, joined);
    EXPECT_EQ(0xEE, out2[len - cut]) << "nothing written past the second piece";
    EXPECT_EQ(tag, Bytes(got_tag, got_tag + 16));
    // The calls without additional data must give the same tag as those given an empty one, so
    // only vectors with no aad can be used here.
    if (aad.empty()) {
      ASSERT_EQ(0, aes_encrypt_gcm(plain.data(), out.data(), iv.data(), got_tag, len, enc.get()));
      EXPECT_EQ(tag, Bytes(got_tag, got_tag + 16));
      EXPECT_EQ(0,
                aes_decrypt_gcm(cipher.data(), back.data(), iv.data(), tag.data(), len, dec.get()));
    }
  }
}

TEST(OxCrypto, GcmRefusesTamperedMessages) {
  // This entry has additional data as well as ciphertext, so each of the three authenticated
  // inputs has a byte to alter.
  const auto &v = kVectors[3];
  const Bytes key = hex(v.key), iv = hex(v.iv), aad = hex(v.aad), cipher = hex(v.cipher),
              tag = hex(v.tag);
  const auto len = static_cast<uint32_t>(cipher.size());
  const auto alen = static_cast<uint32_t>(aad.size());
  Ctx dec(key, false);
  Bytes out(cipher.size());
  struct Case {
    const char *what;
    Bytes c, a, t;
  } cases[] = {{"tag", cipher, aad, tag}, {"aad", cipher, aad, tag}, {"data", cipher, aad, tag}};
  // Each case flips a single bit in one input and leaves the other two intact. The ciphertext is
  // 60 bytes long, so its last byte, index 59, lies in the partial final block.
  cases[0].t[15] ^= 1;
  cases[1].a[0] ^= 0x80;
  cases[2].c[len - 1] ^= 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EINVAL, aes_decrypt_gcm_aad(c.c.data(), out.data(), iv.data(), c.a.data(), c.t.data(),
                                          len, alen, dec.get()));
  }
  // The context is still good for the next (genuine) message.
  EXPECT_EQ(0, aes_decrypt_gcm_aad(cipher.data(), out.data(), iv.data(), aad.data(), tag.data(),
                                   len, alen, dec.get()));
}

// The packet layer keeps one context per key that seals and opens in turn,
// a new IV every message. Every message on it must come out as a fresh
// context keyed and given the IV alone makes it: the IV, the direction and
// the tag of the one before must not carry over, nor a refused message.
TEST(OxCrypto, GcmOneContextSealsAndOpensInTurn) {
  const Bytes key = hex(kVectors[3].key), aad = {0x58, 0x07};
  // Keyed for encryption but also used to decrypt below, so the wrappers have to set the direction
  // on each call.
  Ctx both(key, true);
  // Covers no data, one exact block (16), a block and one byte (17), and long messages with a
  // partial end: 1452 is 90 blocks and 12 bytes. A long message also follows shorter ones.
  const uint32_t lens[] = {1452, 0, 17, 1452, 16, 300};
  for (uint8_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    Bytes iv = hex(kVectors[3].iv), plain(lens[i]);
    // Replaces the last of the 12 IV bytes, so each round has its own IV under the shared key.
    // Sealing and opening within a round use the same one because they handle the same message.
    iv[11] = i;
    for (size_t b = 0; b < plain.size(); ++b) plain[b] = static_cast<uint8_t>(b * 7 + i);
    // The message and its tag from a context of their own.
    Ctx fresh;
    // The spare byte keeps want.data() non-null for the empty message, since OpenSSL takes a null
    // output to mean that the input is additional data. The resize below removes it.
    Bytes want(plain.size() + 1), want_tag(16);
    int n = 0;
    ASSERT_EQ(1,
              EVP_EncryptInit_ex(fresh.get(), EVP_aes_128_gcm(), nullptr, key.data(), iv.data()));
    ASSERT_EQ(1, EVP_EncryptUpdate(fresh.get(), nullptr, &n, aad.data(), 2));
    ASSERT_EQ(1, EVP_EncryptUpdate(fresh.get(), want.data(), &n, plain.data(),
                                   static_cast<int>(plain.size())));
    // In GCM this writes no data, so passing the start of want overwrites nothing, but it must run
    // before the tag can be read.
    ASSERT_EQ(1, EVP_EncryptFinal_ex(fresh.get(), want.data(), &n));
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(fresh.get(), EVP_CTRL_GCM_GET_TAG, 16, want_tag.data()));
    want.resize(plain.size());
    const auto len = static_cast<uint32_t>(plain.size());
    // An ASSERT that fails in here returns from the lambda only, and the round goes on.
    const auto seal = [&] {
      Bytes out(plain.size()), tag(16);
      ASSERT_EQ(0, aes_encrypt_gcm_aad(plain.data(), out.data(), iv.data(), aad.data(), tag.data(),
                                       len, 2, both.get()));
      EXPECT_EQ(want, out);
      EXPECT_EQ(want_tag, tag);
    };
    const auto open = [&] {
      Bytes back(plain.size()), forged = want_tag;
      // Flips a bit in tag byte i, a different byte each round. The forged tag is tried first, so
      // the genuine open after it shows that a refusal leaves the context usable.
      forged[i] ^= 0x10;
      EXPECT_EQ(EINVAL, aes_decrypt_gcm_aad(want.data(), back.data(), iv.data(), aad.data(),
                                            forged.data(), len, 2, both.get()));
      ASSERT_EQ(0, aes_decrypt_gcm_aad(want.data(), back.data(), iv.data(), aad.data(),
                                       want_tag.data(), len, 2, both.get()));
      EXPECT_EQ(plain, back);
    };
    // Seal then open, then open then seal: every change of direction and
    // every repeat of one.
    if (i % 2 == 0) {
      // Rounds 0 to 2 thus run seal, open, open, seal, seal, open on the one context.
      seal();
      open();
    } else {
      open();
      seal();
    }
  }
}

TEST(OxCrypto, GcmAuthenticatesAdditionalDataAlone) {
  const Bytes key = hex(kVectors[3].key), iv = hex(kVectors[3].iv), aad = hex(kVectors[3].aad);
  Ctx enc(key, true), dec(key, false);
  // Starts as zeros so that the comparison below can tell that a tag was written, even with null
  // data pointers and length 0.
  uint8_t tag[16] = {};
  ASSERT_EQ(0, aes_encrypt_gcm_aad(nullptr, nullptr, iv.data(), aad.data(), tag, 0,
                                   static_cast<uint32_t>(aad.size()), enc.get()));
  EXPECT_NE(Bytes(16, 0), Bytes(tag, tag + 16));
  EXPECT_EQ(0, aes_decrypt_gcm_aad(nullptr, nullptr, iv.data(), aad.data(), tag, 0,
                                   static_cast<uint32_t>(aad.size()), dec.get()));
  Bytes other = aad;
  other[3] ^= 1;
  EXPECT_EQ(EINVAL, aes_decrypt_gcm_aad(nullptr, nullptr, iv.data(), other.data(), tag, 0,
                                        static_cast<uint32_t>(other.size()), dec.get()));
}

TEST(OxCrypto, GcmWithoutKeyOrContextFails) {
  const Bytes iv(12, 0), data(16, 1);
  Bytes out(16);
  uint8_t tag[16];
  Ctx nokey;
  // Chooses the cipher but passes no key, so OpenSSL accepts the call while the context cannot yet
  // process a message.
  ASSERT_EQ(1, EVP_EncryptInit_ex(nokey.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr));
  EXPECT_EQ(EINVAL, aes_encrypt_gcm_aad(data.data(), out.data(), iv.data(), data.data(), tag, 16,
                                        16, nokey.get()));
  EXPECT_EQ(EINVAL, aes_decrypt_gcm_aad(data.data(), out.data(), iv.data(), data.data(), tag, 16,
                                        16, nokey.get()));
  EXPECT_EQ(EINVAL, aes_encrypt_gcm(data.data(), out.data(), iv.data(), tag, 16, nullptr));
}

TEST(OxCrypto, RandomBytesAndWiping) {
  oxcrypto_seed_random("some entropy", 12);
  oxcrypto_seed_random(nullptr, 0);
  uint8_t a[32] = {}, b[32] = {};
  oxcrypto_generate_random_bytes(a, sizeof a);
  oxcrypto_generate_random_bytes(b, sizeof b);
  // Two independent draws of 32 bytes agree with a chance of 1 in 2^256, so equality means the
  // generator repeated itself.
  EXPECT_NE(0, std::memcmp(a, b, sizeof a));
  EXPECT_NE(Bytes(32, 0), Bytes(a, a + 32));

  void *block = nullptr;
  ASSERT_EQ(0, oxcrypto_create_random_bytes(&block, 64));
  ASSERT_NE(nullptr, block);
  oxcrypto_destroy_random_bytes(block, 64);
  // A marker that is compared but never dereferenced: a refused size must leave the caller's
  // pointer as it was.
  void *untouched = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(EINVAL, oxcrypto_create_random_bytes(&untouched, -1));
  EXPECT_EQ(reinterpret_cast<void *>(0x1), untouched);

  // Wiping 4 of 8 bytes shows that the length is respected. The null pointer and the zero length
  // that follow must both do nothing, so secret[4] is still 5.
  uint8_t secret[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  oxcrypto_secure_zero(secret, 4);
  EXPECT_EQ((Bytes{0, 0, 0, 0, 5, 6, 7, 8}), Bytes(secret, secret + 8));
  oxcrypto_secure_zero(nullptr, 8);
  oxcrypto_secure_zero(secret, 0);
  EXPECT_EQ(5, secret[4]);
}

TEST(OxCrypto, AesCapabilityMatchesTheProcessor) {
  // The answer is the CPUID bit itself, so it agrees with what the kernel
  // reports for this machine.
  FILE *f = fopen("/proc/cpuinfo", "r");
  if (!f) GTEST_SKIP() << "no /proc/cpuinfo";
  std::string all;
  // A longer line arrives in several reads, but appending them restores it, so a flag name cut by
  // the buffer is still found.
  char line[4096];
  while (fgets(line, sizeof line, f)) all += line;
  fclose(f);
  // The leading space keeps longer names such as "vaes" from matching, and the second form finds
  // the flag at the end of its line.
  const bool listed =
      all.find(" aes ") != std::string::npos || all.find(" aes\n") != std::string::npos;
  const int has = oxcrypto_has_aesni();
  EXPECT_EQ(listed, has != 0);
  if (has) {
    // The result is the masked bit left in its place, not 1, so callers should test it against
    // zero.
    EXPECT_EQ(1 << 25, has);
  }
}

}  // namespace
