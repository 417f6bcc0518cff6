// Checksums, the chained block mode and chunk cipher of encrypted files, key
// wrapping and the encryption set-up.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "oxcrypto/oxcrypto.h"
#include "oxcrypto/oxcrypto_file.h"
#include "oxcrypto_file_internal.h"
#include "oxplatform/oxlog.h"

// Encrypts and decrypts data in chunks of 128 bytes, wraps the data key under a passphrase, and
// computes whole or sampled file digests as hex text. Both cipher directions end in Cfbc, which
// runs AES forwards only, so one encryption context serves both; chunks restarts it for each chunk
// with an IV made from the nonce and the chunk number. lock_key wraps a key under a salted
// passphrase digest, and file_extract_key undoes that for MD5 and SHA-256. file_encryption_init_ex
// ties these together in a file_encryption_t, which owns its cipher context until
// file_encryption_cleanup frees it.
const uint32_t oxcrypto_magic_1 = OXCRYPTO_MAGIC_1;
const uint32_t oxcrypto_magic_2 = OXCRYPTO_MAGIC_2;

// Indexed directly by hash id, so the order of the rows matters. Rows 0 and 3 have no digest
// function, and users of the table must test for that before calling it.
const oxcrypto_hash_method_t oxcrypto_hash_methods[7] = {
    {nullptr, 0, 0},
    {EVP_md5, OXCRYPTO_MAGIC_1, 16},
    {EVP_sha1, OXCRYPTO_MAGIC_2, 20},
    {nullptr, OXCRYPTO_MAGIC_2, 0},
    {EVP_sha256, OXCRYPTO_MAGIC_2, 32},
    {EVP_sha384, OXCRYPTO_MAGIC_2, 48},
    {EVP_sha512, OXCRYPTO_MAGIC_2, 64},
};

namespace {

constexpr char kSrc[] = "c/base/oxcrypto/src/oxcrypto";
constexpr size_t kWorkspace = 131072;
constexpr uint64_t kSample = 65536;
// Equals kSamples * kSample (80 * 65536), so a kind 4 checksum of a file up to this size covers it
// without gaps.
constexpr uint64_t kWholeBelow = 5242880;
constexpr int kSamples = 80;
constexpr int kBlock = 16;

// Shared by all threads and never reset, so the warning in chunks appears at most once per
// process.
std::atomic<bool> g_unaligned_logged{false};

struct MdCtxFree {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// One AES block of x under the ECB context.
bool EncryptBlock(EVP_CIPHER_CTX *ecb, const uint8_t *x, uint8_t *k) {
  // The context must have padding off and hold no partial block, as new_ecb leaves it; otherwise
  // the output count would not match one block.
  int n = 0;
  return EVP_EncryptUpdate(ecb, k, &n, x, kBlock) == 1 && n == kBlock;
}

// The chained block mode over whole blocks of len; see aes_encrypt_cfbc.
bool Cfbc(const uint8_t *in, uint8_t *out, const uint8_t *iv, uint8_t *mask, uint64_t len,
          EVP_CIPHER_CTX *ecb, bool decrypt) {
  uint8_t x[kBlock], m[kBlock], k[kBlock], c[kBlock];
  std::memcpy(x, iv, kBlock);
  std::memcpy(m, mask, kBlock);
  // Only whole blocks are handled: with len 40 the blocks at 0 and 16 are done and bytes 32 to 39
  // of out stay untouched.
  for (uint64_t off = 0; off + kBlock <= len; off += kBlock) {
    // AES output serves as a key stream here, so decryption needs the forward direction too. A
    // context made by new_ecb with encrypt false would give wrong plaintext.
    if (!EncryptBlock(ecb, x, k)) return false;
    // The ciphertext block feeds the next one; it is saved first because in
    // and out may be the same.
    if (decrypt) std::memcpy(c, in + off, kBlock);
    for (int j = 0; j < kBlock; ++j) out[off + j] = in[off + j] ^ m[j] ^ k[j];
    // When encrypting, the ciphertext exists only after the XOR, hence the copy from out here and
    // from in above.
    if (!decrypt) std::memcpy(c, out + off, kBlock);
    std::memcpy(x, c, kBlock);
    // The next mask depends on the old mask and the key stream, not on the direction, so
    // encryption and decryption end with the same mask. The addition wraps within each byte, with
    // no carry into the next.
    for (int j = 0; j < kBlock; ++j)
      m[j] = static_cast<uint8_t>((m[j] ^ k[j]) + OXCRYPTO_CFBC_ADDEND);
  }
  // Handing the mask back lets a caller continue the chain, as chunks does for a short tail. The
  // chaining block is not handed back: the caller must pass the last ciphertext block as the next
  // iv. After a cipher failure the caller's mask is unchanged.
  std::memcpy(mask, m, kBlock);
  return true;
}

// Checks the arguments for both exported directions. Null buffers are accepted only with a len of
// 0, and a failure inside the cipher is reported as EINVAL as well.
int PublicCfbc(const uint8_t *in, uint8_t *out, const uint8_t *iv, uint8_t *mask, uint32_t len,
               EVP_CIPHER_CTX *ecb, bool decrypt) {
  if (ecb == nullptr || iv == nullptr || mask == nullptr || (len > 0 && (!in || !out)))
    return EINVAL;
  return Cfbc(in, out, iv, mask, len, ecb, decrypt) ? 0 : EINVAL;
}

// The offset must lie on a chunk boundary because the IV and mask restart there. whole_tail is
// off, so up to 15 trailing bytes of len are neither processed nor written to out, though the call
// still returns 0.
int PublicChunks(EVP_CIPHER_CTX *ecb, const uint8_t *nonce, uint64_t offset, const uint8_t *in,
                 uint8_t *out, uint32_t len, bool decrypt) {
  if (ecb == nullptr || nonce == nullptr || (len > 0 && (!in || !out)) ||
      offset % OXCRYPTO_CHUNK_SIZE != 0) {
    return EINVAL;
  }
  return oxc::chunks(ecb, nonce, offset, in, out, len, decrypt, false) ? 0 : EINVAL;
}

// Writes exactly 2 * n characters and no terminator, high digit first: the byte 0x3A becomes "3a".
void ToHex(const uint8_t *d, unsigned n, char *text) {
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) {
    text[2 * i] = kDigits[d[i] >> 4];
    text[2 * i + 1] = kDigits[d[i] & 0xF];
  }
}

}  // namespace

namespace oxc {

bool chunks(EVP_CIPHER_CTX *ecb, const uint8_t *nonce, uint64_t offset, const uint8_t *in,
            uint8_t *out, uint64_t len, bool decrypt, bool whole_tail) {
  alignas(8) uint8_t aligned[OXCRYPTO_CHUNK_SIZE];
  // The chunk number counts from the start of the data, not of this call: offset 384 starts at
  // chunk 3, so a chunk can be decrypted without those before it.
  uint64_t k = offset / OXCRYPTO_CHUNK_SIZE;
  for (uint64_t done = 0; done < len; done += OXCRYPTO_CHUNK_SIZE, ++k) {
    const uint64_t n = len - done < OXCRYPTO_CHUNK_SIZE ? len - done : OXCRYPTO_CHUNK_SIZE;
    uint8_t iv[kBlock];
    std::memcpy(iv, nonce, kBlock);
    // XORs the chunk number, big-endian, into the first 8 bytes of the nonce. For chunk 3 only
    // iv[7] changes, by XOR with 3; chunk 256 changes iv[6] instead.
    for (int b = 0; b < 8; ++b) iv[b] ^= static_cast<uint8_t>(k >> (56 - 8 * b));
    // Each chunk starts from a zero mask; carrying one over would tie a chunk to its predecessor.
    uint8_t mask[kBlock] = {};
    const uint8_t *src = in + done;
    if (decrypt && (reinterpret_cast<uintptr_t>(src) & 7) != 0) {
      // exchange returns the previous value, so only the first thread to get here logs, even when
      // several arrive together.
      if (!g_unaligned_logged.exchange(true)) {
        ox_log_msg(3, kSrc, __LINE__, "Efficiency warning: non-aligned decryption");
      }
      // The copy holds a single chunk, and src points at it for the rest of this round, including
      // the tail.
      std::memcpy(aligned, src, n);
      src = aligned;
    }
    // For a last chunk of 40 bytes, whole is 32 and the remaining 8 go through pad if whole_tail
    // is set.
    const uint64_t whole = n - n % kBlock;
    const bool tail = whole_tail && whole < n;
    // The last part of a chunk shorter than a block goes on from the chunk's
    // last ciphertext block, taken before an in-place run overwrites it.
    uint8_t x[kBlock], pad[kBlock] = {};
    // With no whole block before it, the tail chains from the chunk's IV. When encrypting after
    // whole blocks, the value set here is replaced below, once the last ciphertext block has been
    // written.
    std::memcpy(x, whole > 0 && decrypt ? src + whole - kBlock : iv, kBlock);
    if (tail) std::memcpy(pad, src + whole, n - whole);
    if (!Cfbc(src, out + done, iv, mask, whole, ecb, decrypt)) return false;
    if (tail) {
      if (whole > 0 && !decrypt) std::memcpy(x, out + done + whole - kBlock, kBlock);
      // Uses the mask that the call above left behind, so the tail continues the same chain. Only
      // the first n - whole bytes of pad are copied out; the others come from the zero filling.
      if (!Cfbc(pad, pad, x, mask, kBlock, ecb, decrypt)) return false;
      std::memcpy(out + done + whole, pad, n - whole);
    }
  }
  return true;
}

unsigned salted_digest(const EVP_MD *md, const uint8_t *salt, const void *data, size_t n,
                       uint8_t *out) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned len = 0;
  // A null md is refused here, so callers can pass the result of key_digest unchecked and just
  // test the returned size.
  if (!ctx || md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), salt, 16) != 1 ||
      (n > 0 && EVP_DigestUpdate(ctx.get(), data, n) != 1) ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
    return 0;
  }
  return len;
}

const EVP_MD *key_digest(int hash_id) {
  // Ids outside 0 to 6 give no row and id 3 gives a row without a digest; both end as null.
  const oxcrypto_hash_method_t *row = oxcrypto_method_for_hash(hash_id);
  return row != nullptr && row->digest != nullptr ? row->digest() : nullptr;
}

EVP_CIPHER_CTX *new_ecb(const uint8_t *key, bool encrypt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  // Padding is turned off because the library would otherwise hold back the last block when
  // decrypting, and file_extract_key needs its single block from one update call.
  if (EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool fips_mode() {
  return EVP_default_properties_is_fips_enabled(nullptr) == 1;
}

int read_fully(ox_file_t *file, uint8_t *buf, uint64_t n, uint64_t *got) {
  *got = 0;
  while (*got < n) {
    uint64_t c = 0;
    const int rc = ox_file_read(file, buf + *got, n - *got, &c);
    if (rc != 0) return rc;
    // A successful read of 0 bytes means the end of the file; without this stop the loop would
    // never finish.
    if (c == 0) break;
    *got += c;
  }
  return 0;
}

}  // namespace oxc

extern "C" {

// Id 0 shares the row of id 1, MD5. Id 3 yields a non-null row whose digest is null, so a non-null
// result alone does not mean the hash is usable.
const oxcrypto_hash_method_t *oxcrypto_method_for_hash(int hash_id) {
  if (hash_id < 0 || hash_id > 6) return nullptr;
  return &oxcrypto_hash_methods[hash_id == 0 ? 1 : hash_id];
}

// Returns 0 or -1, and sets *error only on failure. Kind 4 samples large files, kind 2 skips
// between samples at any size from 79 bytes up, and other kinds read all of size. text gets two
// digits per digest byte without a terminator, so SHA-512 needs room for 128 characters. The file
// position is moved.
int oxcrypto_calc_csum_ex(ox_file_t *file, uint64_t size, int kind, char *text, int *error,
                          int hash_id) {
  int ignored = 0;
  int *err = error != nullptr ? error : &ignored;
  if (file == nullptr || text == nullptr) {
    *err = EINVAL;
    return -1;
  }
  std::unique_ptr<uint8_t, decltype(&std::free)> work(
      static_cast<uint8_t *>(std::malloc(kWorkspace)), &std::free);
  if (!work) {
    *err = ENOMEM;
    ox_log_msg(1, kSrc, __LINE__, "Checksum error: can't allocate workspace ");
    return -1;
  }
  // Done before the hash id is checked, so the failures from here on leave 32 zero digits instead
  // of old contents.
  std::memset(text, '0', 32);
  const EVP_MD *md = nullptr;
  // Unlike key_digest, id 0 is refused here and does not stand for MD5.
  if (hash_id >= 1 && hash_id <= 6 && oxcrypto_hash_methods[hash_id].digest != nullptr) {
    md = oxcrypto_hash_methods[hash_id].digest();
  }
  if (md == nullptr) {
    *err = EINVAL;
    ox_log_msg(1, kSrc, __LINE__, "Checksum error: invalid hash type: %d", hash_id);
    return -1;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    *err = ENOMEM;
    return -1;
  }
  if (const int rc = ox_file_seek(file, 0, SEEK_SET); rc != 0) {
    *err = rc;
    ox_log_msg(1, kSrc, __LINE__, "Checksum error: can't seek to beginning of file (error=%d)", rc);
    return -1;
  }
  uint64_t step = 0;
  if (kind == 4 && size > kWholeBelow) {
    // 80 samples have 79 gaps, which share the bytes not sampled. For a size of 6303801 the step
    // is 1060921 / 79 = 13429, and the last sample ends 30 bytes before the end because of the
    // rounding.
    step = (size - kWholeBelow) / 79;
  } else if (kind == 2) {
    step = size / 79;
  }
  uint64_t pos = 0;
  for (int reads = 0; pos < size;) {
    const uint64_t want = size - pos < kSample ? size - pos : kSample;
    uint64_t got = 0;
    if (const int rc = oxc::read_fully(file, work.get(), want, &got); rc != 0) {
      *err = rc;
      ox_log_msg(1, kSrc, __LINE__, "Checksum error: can't read file (error=%d)", rc);
      return -1;
    }
    EVP_DigestUpdate(ctx.get(), work.get(), got);
    // A file shorter than size is logged but is no error: the digest covers what was read and the
    // call returns 0.
    if (got < want) {
      ox_log_msg(1, kSrc, __LINE__,
                 "Checksum calculation error: requested size is larger than the file %lu>%lu",
                 static_cast<unsigned long>(size), static_cast<unsigned long>(pos + got));
      break;
    }
    ++reads;
    pos += got;
    // Ends the sampling after the 80th sample, since rounding the step down can leave a few bytes
    // that would otherwise be read as one more.
    if (kind == 4 && reads == kSamples) break;
    if (step == 0) continue;
    // The step is skipped from the end of the last sample, not its start. If it would pass the
    // end, the next sample is the final 64 KiB; if less than that is left, next stays at pos and
    // the rest is read without a seek.
    uint64_t next = pos;
    if (pos + step <= size) {
      next = pos + step;
    } else if (pos + kSample <= size) {
      next = size - kSample;
    }
    if (next != pos) {
      pos = next;
      if (const int rc = ox_file_seek(file, pos, SEEK_SET); rc != 0) {
        *err = rc;
        ox_log_msg(1, kSrc, __LINE__, "Checksum error: can't seek to %lu (error=%d)",
                   static_cast<unsigned long>(pos), rc);
        return -1;
      }
    }
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &n);
  ToHex(digest, n, text);
  return 0;
}

int oxcrypto_calc_csum(ox_file_t *file, uint64_t size, int kind, char *text, int *error) {
  return oxcrypto_calc_csum_ex(file, size, kind, text, error, 1);
}

int aes_encrypt_cfbc(const uint8_t *in, uint8_t *out, const uint8_t *iv, uint8_t *mask,
                     uint32_t len, EVP_CIPHER_CTX *ecb) {
  return PublicCfbc(in, out, iv, mask, len, ecb, false);
}

int aes_decrypt_cfbc(const uint8_t *in, uint8_t *out, const uint8_t *iv, uint8_t *mask,
                     uint32_t len, EVP_CIPHER_CTX *ecb) {
  return PublicCfbc(in, out, iv, mask, len, ecb, true);
}

int file_encrypt_block(EVP_CIPHER_CTX *ecb, const uint8_t *nonce, uint64_t offset,
                       const uint8_t *in, uint8_t *out, uint32_t len) {
  return PublicChunks(ecb, nonce, offset, in, out, len, false);
}

int file_decrypt_block(EVP_CIPHER_CTX *ecb, const uint8_t *nonce, uint64_t offset,
                       const uint8_t *in, uint8_t *out, uint32_t len) {
  return PublicChunks(ecb, nonce, offset, in, out, len, true);
}

// Wraps one 16-byte key by encrypting it as a single AES block under the first 16 bytes of the
// salted passphrase digest. wrapped takes 16 bytes.
int lock_key(const char *passphrase, const uint8_t *salt, const uint8_t *key, uint8_t *wrapped,
             int hash_id) {
  if (passphrase == nullptr || salt == nullptr || key == nullptr || wrapped == nullptr)
    return EINVAL;
  uint8_t k[EVP_MAX_MD_SIZE];
  if (oxc::salted_digest(oxc::key_digest(hash_id), salt, passphrase, std::strlen(passphrase), k) <
      16) {
    return EINVAL;
  }
  EVP_CIPHER_CTX *ctx = oxc::new_ecb(k, true);
  // The context has its own key schedule by now, so the derived key can be wiped before any
  // return.
  oxcrypto_secure_zero(k, sizeof k);
  if (ctx == nullptr) return EINVAL;
  const bool ok = EncryptBlock(ctx, key, wrapped);
  EVP_CIPHER_CTX_free(ctx);
  return ok ? 0 : EINVAL;
}

// The digest used for wrapping is not passed in: MD5 is tried first, then SHA-256, and the one
// whose salted digest of the unwrapped key agrees with check in its first 16 bytes wins. Keys
// wrapped with another digest give -1. key is written only on a match.
int file_extract_key(const char *passphrase, const uint8_t *salt, const uint8_t *wrapped,
                     const uint8_t *check, uint8_t *key) {
  if (passphrase == nullptr || salt == nullptr || wrapped == nullptr || check == nullptr ||
      key == nullptr) {
    return -1;
  }
  for (const EVP_MD *md : {EVP_md5(), EVP_sha256()}) {
    if (md == EVP_md5() && oxc::fips_mode()) continue;
    uint8_t k[EVP_MAX_MD_SIZE], candidate[kBlock], h[EVP_MAX_MD_SIZE];
    if (oxc::salted_digest(md, salt, passphrase, std::strlen(passphrase), k) < 16) continue;
    EVP_CIPHER_CTX *ctx = oxc::new_ecb(k, false);
    int n = 0;
    const bool unwrapped = ctx != nullptr &&
                           EVP_DecryptUpdate(ctx, candidate, &n, wrapped, kBlock) == 1 &&
                           n == kBlock;
    EVP_CIPHER_CTX_free(ctx);
    const bool match = unwrapped && oxc::salted_digest(md, salt, candidate, kBlock, h) >= 16 &&
                       CRYPTO_memcmp(h, check, 16) == 0;
    if (match) std::memcpy(key, candidate, kBlock);
    oxcrypto_secure_zero(k, sizeof k);
    oxcrypto_secure_zero(candidate, sizeof candidate);
    if (match) return 0;
  }
  return -1;
}

// With no_wrap set, passphrase may be null and wrapped_key stays zero. A null key asks for a
// random one. Whatever fe held is overwritten without being freed, so a structure in use must go
// through file_encryption_cleanup first.
int file_encryption_init_ex(const char *passphrase, int no_wrap, const uint8_t *salt,
                            file_encryption_t *fe, const uint8_t *key, int hash_id) {
  if (salt == nullptr || fe == nullptr || (!no_wrap && passphrase == nullptr)) return EINVAL;
  std::memset(fe, 0, sizeof *fe);
  fe->digest = oxc::key_digest(hash_id);
  if (fe->digest == nullptr) return EINVAL;
  if (key != nullptr) {
    std::memcpy(fe->key, key, sizeof fe->key);
  } else {
    oxcrypto_generate_random_bytes(fe->key, sizeof fe->key);
  }
  // Made for encryption even if the file is only to be read, as the chunk cipher needs the forward
  // direction both ways.
  fe->ecb = oxc::new_ecb(fe->key, true);
  if (fe->ecb == nullptr) return ENOMEM;
  std::memcpy(fe->salt, salt, sizeof fe->salt);
  if (oxc::salted_digest(fe->digest, fe->salt, fe->key, sizeof fe->key, fe->key_digest) == 0) {
    file_encryption_cleanup(fe);
    return EINVAL;
  }
  if (!no_wrap) {
    const int rc = lock_key(passphrase, fe->salt, fe->key, fe->wrapped_key, hash_id);
    if (rc != 0) {
      file_encryption_cleanup(fe);
      return rc;
    }
  }
  return 0;
}

int file_encryption_init(const char *passphrase, const uint8_t *salt, file_encryption_t *fe,
                         const uint8_t *key) {
  // Id 4 is SHA-256, one of the two digests file_extract_key tries.
  return file_encryption_init_ex(passphrase, 0, salt, fe, key, 4);
}

// Frees fe->ecb, so fe must have been set up before. Clearing the pointer makes a second call
// harmless; the salt and the wrapped key are kept.
void file_encryption_cleanup(file_encryption_t *fe) {
  if (fe == nullptr) return;
  EVP_CIPHER_CTX_free(fe->ecb);
  fe->ecb = nullptr;
  oxcrypto_secure_zero(fe->key, sizeof fe->key);
  oxcrypto_secure_zero(fe->key_digest, sizeof fe->key_digest);
}

}  // extern "C"
