// The external key service record: its texts, the service's callbacks and
// the check of a file key it hands back.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "oxcrypto/oxcrypto.h"
#include "oxcrypto/oxcrypto_file.h"
#include "oxcrypto_file_internal.h"
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxstring.h"

namespace {

// The unwrap callback's one distinct failure code: file_byok_blob_extract_key reports it as an
// unavailable key, and each other nonzero code as a mismatch.
constexpr int kUnwrapUnavailable = 11;
// The least capacity the decoder below accepts, since it refuses 18 or less. A 16-byte key is 24
// base64 characters, and 24 / 4 * 3 = 18.
constexpr size_t kKeyBuffer = 19;

// Text and length must agree: a field whose length was reset to 0 counts as unset even if
// characters remain in it.
bool TextSet(const char *text, uint64_t len) {
  return text[0] != '\0' && len != 0;
}

// The length of a text the service filled; the field is terminated first so
// that a text without its NUL is cut to the field.
uint64_t FilledLength(char *field, size_t size) {
  field[size - 1] = '\0';
  return std::strlen(field);
}

// The length goes to 0 in either case, so the field reads as unset afterwards.
void WipeIfSet(char *text, uint64_t *len) {
  if (TextSet(text, *len)) oxcrypto_secure_zero(text, *len);
  *len = 0;
}

}  // namespace

extern "C" {

// Hands back the stored value as it is, so test it against 0 rather than 1.
int ox_ear_byok_is_enabled(const ox_ear_byok_t *byok) {
  return byok != nullptr ? byok->enabled : 0;
}

int ox_ear_byok_ear_key_base64_is_set(const ox_ear_byok_t *byok) {
  return byok != nullptr && TextSet(byok->key_text, byok->key_text_len) ? 1 : 0;
}

int ox_ear_byok_ciphertext_blob_is_set(const ox_ear_byok_t *byok) {
  return byok != nullptr && TextSet(byok->blob, byok->blob_len) ? 1 : 0;
}

int ox_ear_byok_rewrapped_key_is_set(const ox_ear_byok_t *byok) {
  return byok != nullptr && TextSet(byok->rewrapped, byok->rewrapped_len) ? 1 : 0;
}

int ox_ear_byok_key_is_set(const ox_ear_byok_t *byok) {
  return ox_ear_byok_ear_key_base64_is_set(byok) && ox_ear_byok_ciphertext_blob_is_set(byok);
}

// Asks the service only while the key text or the blob is missing; once both are set, later calls
// return 0 without a callback.
int ox_ear_byok_get_key(ox_ear_byok_t *byok) {
  if (byok == nullptr) return EINVAL;
  if (ox_ear_byok_key_is_set(byok)) return 0;
  if (byok->get_key == nullptr) return EINVAL;
  const int rc = byok->get_key(byok->user, byok->key_text, sizeof byok->key_text, byok->blob,
                               sizeof byok->blob);
  if (rc == 0) {
    byok->key_text_len = FilledLength(byok->key_text, sizeof byok->key_text);
    byok->blob_len = FilledLength(byok->blob, sizeof byok->blob);
  }
  return rc;
}

int ox_ear_byok_unwrap_key(ox_ear_byok_t *byok) {
  if (byok == nullptr || !ox_ear_byok_ciphertext_blob_is_set(byok) || byok->unwrap == nullptr)
    return EINVAL;
  // Old results go before the call, so after a failed unwrap both fields read as unset and no
  // stale key can be decoded.
  WipeIfSet(byok->key_text, &byok->key_text_len);
  WipeIfSet(byok->rewrapped, &byok->rewrapped_len);
  const int rc = byok->unwrap(byok->user, byok->blob, byok->key_text, sizeof byok->key_text,
                              byok->rewrapped, sizeof byok->rewrapped);
  if (rc == 0) {
    byok->key_text_len = FilledLength(byok->key_text, sizeof byok->key_text);
    byok->rewrapped_len = FilledLength(byok->rewrapped, sizeof byok->rewrapped);
  }
  return rc;
}

int ox_ear_byok_key_rotate(const ox_ear_byok_t *byok, uint8_t *header, uint64_t cap) {
  if (byok == nullptr || header == nullptr) return EINVAL;
  const uint64_t n = byok->rewrapped_len;
  // Bounding n by the field first keeps the copy inside it and the sum from wrapping.
  if (n > sizeof byok->rewrapped || 122 + n > cap) return OX_EBUFFER;
  // High byte first, as oxcrypto_extract_byok_blob_mem reads it: a length of 300 is stored as 1,
  // 44.
  header[120] = static_cast<uint8_t>(n >> 8);
  header[121] = static_cast<uint8_t>(n);
  std::memcpy(header + 122, byok->rewrapped, n);
  return 0;
}

int ox_ear_byok_decode_base64_key_to_buf(ox_ear_byok_t *byok, uint8_t *buf, uint64_t cap) {
  // Every refusal wipes the buffer first, so no part of an earlier key stays
  // behind in it.
  const auto refuse = [&](int rc) {
    if (buf != nullptr && cap > 0) oxcrypto_secure_zero(buf, cap);
    return rc;
  };
  if (buf == nullptr || cap == 0 || !ox_ear_byok_ear_key_base64_is_set(byok)) return refuse(EINVAL);
  if (cap <= 18) return refuse(OX_EBUFFER);
  size_t n = 0;
  const int rc = ox_str_base64_to_buf(byok->key_text, byok->key_text_len, buf, cap, &n);
  if (rc != 0) return rc;
  // Padding decides the size: 24 characters can decode to 16, 17 or 18 bytes, and only 16 make a
  // file key.
  if (n != 16) return refuse(EINVAL);
  return 0;
}

// Unwraps the blob through the service, decodes the resulting text and writes key only if its
// salted digest matches check; on failure key is left untouched.
int file_byok_blob_extract_key(ox_ear_byok_t *byok, const uint8_t *salt, const uint8_t *check,
                               int hash_id, uint8_t *key) {
  if (salt == nullptr || check == nullptr || key == nullptr) return OXCRYPTO_KEY_MISMATCH;
  const int unwrapped = ox_ear_byok_unwrap_key(byok);
  if (unwrapped == kUnwrapUnavailable) return OXCRYPTO_KEY_UNAVAILABLE;
  if (unwrapped != 0) return OXCRYPTO_KEY_MISMATCH;
  uint8_t decoded[kKeyBuffer];
  if (ox_ear_byok_decode_base64_key_to_buf(byok, decoded, sizeof decoded) != 0) {
    oxcrypto_secure_zero(decoded, sizeof decoded);
    return OXCRYPTO_KEY_MISMATCH;
  }
  // The check field holds 32 bytes: a longer digest cannot be checked.
  uint8_t h[EVP_MAX_MD_SIZE];
  const unsigned n = oxc::salted_digest(oxc::key_digest(hash_id), salt, decoded, 16, h);
  // A digest length of 0 counts as failure, as comparing no bytes would accept any key. The
  // comparison's time doesn't depend on where the bytes differ.
  const bool ok = n > 0 && n <= 32 && CRYPTO_memcmp(h, check, n) == 0;
  if (ok) std::memcpy(key, decoded, 16);
  oxcrypto_secure_zero(decoded, sizeof decoded);
  return ok ? 0 : OXCRYPTO_KEY_MISMATCH;
}

}  // extern "C"
