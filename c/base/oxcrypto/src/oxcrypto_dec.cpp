// Trailers of encrypted files and their key slots, and streamed decryption
// of files and buffers.
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "oxcrypto/oxcrypto.h"
#include "oxcrypto/oxcrypto_file.h"
#include "oxcrypto_file_internal.h"
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxpath.h"
#include "oxplatform/oxplatform.h"
#include "oxplatform/oxstring.h"

namespace {

constexpr char kSrc[] = "c/base/oxcrypto/src/oxcrypto_dec";
constexpr uint8_t kRecordType = 0x81;
constexpr uint8_t kKindHeader = 6;
constexpr uint8_t kKindSlot = 7;
constexpr uint64_t kChunk = OXCRYPTO_CHUNK_SIZE;
constexpr uint64_t kByokFixed = 122;  // header and blob length before the blob
constexpr uint64_t kByokPrefix = 24;
constexpr uint64_t kMaxBlob = OXCRYPTO_BYOK_BLOB_LEN - 1;

constexpr char kCorrupt[] = "Input file is corrupt";
constexpr char kTooSmall[] = "Output buffer too small";

uint16_t Be16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint64_t Be64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
uint32_t Le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
bool IsMagic(const uint8_t *p) {
  const uint32_t m = Le32(p);
  return m == OXCRYPTO_MAGIC_1 || m == OXCRYPTO_MAGIC_2;
}
// The record length of the footer that ends at end.
uint64_t FooterLength(const uint8_t *end) {
  return ((end[-6] & 0x7Fu) << 8) | end[-5];
}

int Corrupt(oxcrypto_state_t *state) {
  return _oxcrypto_set_error(OXCRYPTO_CORRUPT, 0, nullptr, state, kCorrupt);
}

// Walks the trailer backwards from the end of buf: key-slot offsets go into
// slots (newest first), *header is the offset of the header record. Every
// record must hold its footer and lie inside the buffer, so the walk always
// moves and ends; 0 or 2.
int WalkTrailer(const uint8_t *buf, uint64_t len, uint64_t *slots, int *count, uint64_t *header) {
  if (len < OXCRYPTO_HEADER_LEN) return OXCRYPTO_CORRUPT;
  uint64_t end = len;
  bool found = false;
  while (end > OXCRYPTO_FOOTER_LEN && IsMagic(buf + end - 4)) {
    const uint8_t type = buf[end - 8], kind = buf[end - 7];
    const uint64_t length = FooterLength(buf + end);
    if (length < OXCRYPTO_FOOTER_LEN || length > end) return OXCRYPTO_CORRUPT;
    const uint64_t start = end - length;
    found = true;
    *header = start;
    if (type == kRecordType && kind == kKindHeader) break;
    if (type == kRecordType && kind == kKindSlot) {
      // The list keeps one entry for the header's own wrapped key.
      if (length != OXCRYPTO_KEY_SLOT_LEN || *count >= OXCRYPTO_MAX_SLOTS - 1)
        return OXCRYPTO_CORRUPT;
      slots[(*count)++] = start;
    }
    end = start;
  }
  if (!found) return OXCRYPTO_CORRUPT;
  const uint8_t *h = buf + *header;
  const bool header_ok = len - *header >= OXCRYPTO_HEADER_LEN && h[112] == kRecordType &&
                         h[113] == kKindHeader && FooterLength(h + 120) == OXCRYPTO_HEADER_LEN &&
                         IsMagic(h + 116);
  return header_ok ? 0 : OXCRYPTO_CORRUPT;
}

// Copies the header's fields into the state; check_len bytes of key check.
void StoreHeader(oxcrypto_state_t *state, const uint8_t *h, size_t check_len) {
  state->true_size = Be64(h);
  std::memcpy(state->nonce, h + 8, 16);
  std::memcpy(state->wrapped_key, h + 24, 16);
  std::memset(state->key_check, 0, sizeof state->key_check);
  std::memcpy(state->key_check, h + (check_len == 32 ? 24 : 40), check_len);
  std::memcpy(state->salt, h + 56, 16);
  std::memcpy(state->reserved1, h + 72, 16);
  std::memcpy(state->reserved2, h + 88, 16);
  state->hash_id = Be16(h + 104);
  state->extra1 = Be16(h + 106);
  state->extra2 = Be16(h + 108);
  state->protection = Be16(h + 110);
}

// Keys the state's cipher and readies it at plaintext offset 0.
int Ready(oxcrypto_state_t *state) {
  EVP_CIPHER_CTX_free(state->ecb);
  state->ecb = oxc::new_ecb(state->key, true);
  if (state->ecb == nullptr)
    return _oxcrypto_set_error(OXCRYPTO_NO_STATE, ENOMEM, nullptr, state, nullptr);
  state->remaining = state->true_size;
  std::memcpy(state->iv, state->nonce, sizeof state->iv);
  state->position = 0;
  state->buf_fill = state->buf_pos = 0;
  state->carry = 0;
  return 0;
}

// The path of a file's metadata companion into out (OX_PATH_MAX bytes);
// false when it does not fit.
bool CompanionPath(const char *path, char *out) {
  uint64_t off = 0;
  out[0] = '\0';
  return ox_str_to(out, path, OX_PATH_MAX, &off) == 0 &&
         ox_str_to(out, OXCRYPTO_METADATA_SUFFIX, OX_PATH_MAX, &off) == 0;
}

// The protection test of one path: 0 for a trailer (whatever its
// passphrase), 2 for none, 3 when the file cannot be opened or read.
int HasTrailer(const char *path, int *err) {
  oxcrypto_state_t *state = oxcrypto_file_decrypt_init();
  if (state == nullptr) return OXCRYPTO_NO_STATE;
  int rc = ox_file_openread(path, &state->file);
  if (rc != 0) {
    oxcrypto_file_decrypt_close(&state);
    return _oxcrypto_set_error(OXCRYPTO_IO, rc, err, nullptr, nullptr);
  }
  rc = oxcrypto_extract_blob(state, "", err);
  oxcrypto_file_decrypt_close(&state);
  return rc == OXCRYPTO_NO_MATCH ? 0 : rc;
}

// Recovers the key from the trailer of path's metadata companion, standing
// in for the file's own failed trailer (own_rc). The state's file stays the
// one the ciphertext is read from.
int ExtractFromCompanion(oxcrypto_state_t *state, const char *path, const char *passphrase,
                         int *err, int own_rc) {
  char companion[OX_PATH_MAX];
  if (!CompanionPath(path, companion)) return own_rc;
  const ox_file_t own = state->file;
  ox_file_init(&state->file);
  if (ox_file_openread(companion, &state->file) != 0) {
    state->file = own;
    return own_rc;
  }
  const int rc = oxcrypto_extract_blob(state, passphrase, err);
  ox_file_close(&state->file);
  state->file = own;
  if (rc != 0) return rc;
  // The status describes the file that is read, not its companion.
  if (const int st = ox_file_fstat(&state->file, &state->stat); st != 0)
    return _oxcrypto_set_error(OXCRYPTO_IO, st, err, state, "Cannot examine file: ");
  return 0;
}

// The ciphertext of one buffer-mode call as one stream, in plaintext order:
// the carry, then the input, then the part of the held tail that follows.
struct Stream {
  const uint8_t *part[3];
  uint64_t len[3];
  uint64_t Total() const { return len[0] + len[1] + len[2]; }
  // Copies n bytes from offset off of the stream into dst.
  void Copy(uint64_t off, uint64_t n, uint8_t *dst) const {
    for (int i = 0; i < 3 && n > 0; ++i) {
      if (off >= len[i]) {
        off -= len[i];
        continue;
      }
      const uint64_t take = std::min(n, len[i] - off);
      std::memcpy(dst, part[i] + off, take);
      dst += take;
      n -= take;
      off = 0;
    }
  }
  // The single part holding all of the first n bytes, or null.
  const uint8_t *Contiguous(uint64_t n) const {
    for (int i = 0; i < 3; ++i) {
      if (len[i] == 0) continue;
      return n <= len[i] ? part[i] : nullptr;
    }
    return nullptr;
  }
};

}  // namespace

extern "C" {

int _oxcrypto_set_error(int code, int err, int *err_out, oxcrypto_state_t *state,
                        const char *message) {
  if (err != 0 && err_out != nullptr) *err_out = err;
  if (state != nullptr) {
    uint64_t off = 0;
    state->error[0] = '\0';
    if (message != nullptr) ox_str_to(state->error, message, sizeof state->error, &off);
    if (err != 0) {
      char text[128];
      ox_str_to(state->error, ox_platform_errstr_inline(err, text, sizeof text),
                sizeof state->error, &off);
    }
  }
  return code;
}

int oxcrypto_extract_blob_mem(oxcrypto_state_t *state, const uint8_t *buf, uint64_t len,
                              const char *passphrase, const uint8_t **header, uint64_t *slots,
                              int *slot_count, int *matched) {
  uint64_t local_slots[OXCRYPTO_MAX_SLOTS];
  int local_count = 0, local_matched = -1;
  uint64_t *list = slots != nullptr ? slots : local_slots;
  int *count = slot_count != nullptr ? slot_count : &local_count;
  int *match = matched != nullptr ? matched : &local_matched;
  *count = 0;
  *match = -1;
  if (buf == nullptr) return EINVAL;
  uint64_t at = 0;
  if (WalkTrailer(buf, len, list, count, &at) != 0) return Corrupt(state);
  if (header != nullptr) *header = buf + at;
  if (state == nullptr) return 0;
  StoreHeader(state, buf + at, 16);
  list[(*count)++] = at + 24;
  // The header's own slot is tried first, then the key slots from the one
  // next to the header to the newest.
  for (int i = *count - 1; passphrase != nullptr && i >= 0; --i) {
    if (file_extract_key(passphrase, state->salt, buf + list[i], state->key_check, state->key) ==
        0) {
      *match = i;
      return 0;
    }
  }
  return _oxcrypto_set_error(OXCRYPTO_NO_MATCH, 0, nullptr, state,
                             oxc::fips_mode() ? "Passphrase doesn't match or file was encrypted "
                                                "using out of date software"
                                              : "Passphrase doesn't match");
}

int oxcrypto_extract_byok_blob_mem(oxcrypto_state_t *state, const uint8_t *buf, uint64_t len,
                                   ox_ear_byok_t *byok, const uint8_t **header) {
  if (buf == nullptr || byok == nullptr) return EINVAL;
  if (len <= OXCRYPTO_HEADER_LEN) return Corrupt(state);
  const uint64_t at = len >= 8 && std::memcmp(buf, "EarMagic", 8) == 0 ? kByokPrefix : 0;
  if (len < at + kByokFixed) return Corrupt(state);
  const uint8_t *h = buf + at;
  if (Le32(h + 116) != OXCRYPTO_MAGIC_2 || h[112] != kRecordType || h[113] != kKindHeader ||
      Be16(h + 110) != 2) {
    return Corrupt(state);
  }
  // The blob must fit its field and the buffer, and the record must end
  // where the blob does.
  const uint64_t n = Be16(h + 120);
  if (n > kMaxBlob || n > len - at - kByokFixed || FooterLength(h + 120) != kByokFixed + n)
    return Corrupt(state);
  if (ox_ear_byok_ciphertext_blob_is_set(byok)) oxcrypto_secure_zero(byok->blob, byok->blob_len);
  std::memcpy(byok->blob, h + kByokFixed, n);
  byok->blob[n] = '\0';
  byok->blob_len = n;
  if (header != nullptr) *header = h;
  if (state == nullptr) return 0;
  StoreHeader(state, h, 32);
  const int rc =
      file_byok_blob_extract_key(byok, state->salt, state->key_check, state->hash_id, state->key);
  if (rc != 0) return _oxcrypto_set_error(rc, 0, nullptr, state, "Unable to unwrap file key");
  return 0;
}

int oxcrypto_extract_blob(oxcrypto_state_t *state, const char *passphrase, int *err) {
  if (state == nullptr) return EINVAL;
  if (const int rc = ox_file_fstat(&state->file, &state->stat); rc != 0)
    return _oxcrypto_set_error(OXCRYPTO_IO, rc, err, state, "Cannot examine file: ");
  const uint64_t size = state->stat.size;
  if (size < OXCRYPTO_HEADER_LEN) return Corrupt(state);
  const uint64_t n = std::min<uint64_t>(size, OXCRYPTO_TRAILER_READ);
  if (const int rc = ox_file_seek(&state->file, size - n, SEEK_SET); rc != 0)
    return _oxcrypto_set_error(OXCRYPTO_IO, rc, err, state, "Cannot seek in file: ");
  uint64_t got = 0;
  if (const int rc = oxc::read_fully(&state->file, state->buffer, n, &got); rc != 0)
    return _oxcrypto_set_error(OXCRYPTO_IO, rc, err, state, "Cannot read file: ");
  if (got != n) return Corrupt(state);
  return oxcrypto_extract_blob_mem(state, state->buffer, n, passphrase, nullptr, nullptr, nullptr,
                                   nullptr);
}

int oxcrypto_get_blob_size(const uint8_t *buf, uint64_t len, uint64_t *trailer_size,
                           uint64_t *true_size) {
  const uint8_t *header = nullptr;
  const int rc =
      oxcrypto_extract_blob_mem(nullptr, buf, len, nullptr, &header, nullptr, nullptr, nullptr);
  if (rc != 0) return rc;
  if (trailer_size != nullptr) *trailer_size = len - static_cast<uint64_t>(header - buf);
  if (true_size != nullptr) *true_size = Be64(header);
  return 0;
}

int oxcrypto_file_change_protection(const char *old_passphrase, const char *new_passphrase,
                                    int replace, uint8_t *buf, uint64_t cap, uint64_t *len) {
  if (buf == nullptr || len == nullptr || *len > cap) return EINVAL;
  oxcrypto_state_t *state = oxcrypto_file_decrypt_init();
  if (state == nullptr) return OXCRYPTO_NO_STATE;
  uint64_t slots[OXCRYPTO_MAX_SLOTS];
  int count = 0, matched = -1;
  int rc =
      oxcrypto_extract_blob_mem(state, buf, *len, old_passphrase, nullptr, slots, &count, &matched);
  if (rc == 0) {
    state->protection = 1;
    const int hash_id = state->hash_id == 0 ? 1 : state->hash_id;
    uint8_t wrapped[16];
    if (new_passphrase != nullptr)
      rc = lock_key(new_passphrase, state->salt, state->key, wrapped, hash_id);
    if (rc == 0 && replace) {
      std::memset(buf + slots[matched], 0, 16);
      if (new_passphrase != nullptr) std::memcpy(buf + slots[matched], wrapped, 16);
    } else if (rc == 0 && new_passphrase != nullptr) {
      static const uint8_t kZero[16] = {};
      int free_slot = -1;
      for (int i = 0; i < count && free_slot < 0; ++i) {
        if (std::memcmp(buf + slots[i], kZero, 16) == 0) free_slot = i;
      }
      if (free_slot >= 0) {
        std::memcpy(buf + slots[free_slot], wrapped, 16);
      } else if (cap - *len < OXCRYPTO_KEY_SLOT_LEN) {
        rc = OX_EBUFFER;
      } else {
        const uint32_t magic = oxcrypto_method_for_hash(hash_id) != nullptr
                                   ? oxcrypto_method_for_hash(hash_id)->magic
                                   : OXCRYPTO_MAGIC_2;
        uint8_t *r = buf + *len;
        std::memcpy(r, wrapped, 16);
        const uint8_t tail[10] = {0x00,
                                  0x01,
                                  kRecordType,
                                  kKindSlot,
                                  0x80,
                                  OXCRYPTO_KEY_SLOT_LEN,
                                  static_cast<uint8_t>(magic),
                                  static_cast<uint8_t>(magic >> 8),
                                  static_cast<uint8_t>(magic >> 16),
                                  static_cast<uint8_t>(magic >> 24)};
        std::memcpy(r + 16, tail, sizeof tail);
        *len += OXCRYPTO_KEY_SLOT_LEN;
      }
    }
    oxcrypto_secure_zero(wrapped, sizeof wrapped);
  }
  oxcrypto_file_decrypt_close(&state);
  return rc;
}

int oxcrypto_file_is_protected(const char *path, int *err) {
  if (path == nullptr) return EINVAL;
  const int rc = HasTrailer(path, err);
  if (rc == 0) return 0;
  if (rc != OXCRYPTO_CORRUPT) return rc == OXCRYPTO_NO_STATE ? rc : OXCRYPTO_IO;
  // A file without a trailer of its own may keep it in its companion; the
  // companion's failures (a missing one included) only mean "not protected".
  char companion[OX_PATH_MAX];
  return CompanionPath(path, companion) && HasTrailer(companion, nullptr) == 0
             ? 0
             : OXCRYPTO_NOT_PROTECTED;
}

oxcrypto_state_t *oxcrypto_file_decrypt_init(void) {
  auto *state = static_cast<oxcrypto_state_t *>(std::calloc(1, sizeof(oxcrypto_state_t)));
  if (state == nullptr) return nullptr;
  ox_file_init(&state->file);
  ox_file_init(&state->file2);
  return state;
}

int oxcrypto_file_decrypt_open(const char *passphrase, const char *path, oxcrypto_state_t *state,
                               int *err) {
  if (state == nullptr) return OXCRYPTO_NO_STATE;
  if (path == nullptr) return EINVAL;
  ox_file_close(&state->file);
  if (const int rc = ox_file_openread(path, &state->file); rc != 0)
    return _oxcrypto_set_error(OXCRYPTO_IO, rc, err, state, "Cannot open file: ");
  if (const int rc = oxcrypto_extract_blob(state, passphrase, err); rc != 0) {
    if (const int crc = ExtractFromCompanion(state, path, passphrase, err, rc); crc != 0)
      return crc;
  }
  if (const int rc = Ready(state); rc != 0) return rc;
  if (const int rc = ox_file_seek(&state->file, 0, SEEK_SET); rc != 0)
    return _oxcrypto_set_error(OXCRYPTO_IO, rc, err, state, "Cannot seek in file: ");
  return 0;
}

int oxcrypto_file_decrypt_some(oxcrypto_state_t *state, uint8_t *out, uint64_t cap,
                               uint64_t *delivered) {
  if (delivered != nullptr) *delivered = 0;
  if (state == nullptr) return OXCRYPTO_NO_STATE;
  if (out == nullptr || delivered == nullptr) return EINVAL;
  if (cap < kChunk) return _oxcrypto_set_error(OXCRYPTO_NO_STATE, 0, nullptr, state, kTooSmall);
  if (state->buf_pos >= state->buf_fill) {
    if (state->remaining == 0) return 0;
    uint64_t got = 0;
    if (const int rc = oxc::read_fully(&state->file, state->buffer, OXCRYPTO_BUFFER_SIZE, &got);
        rc != 0)
      return _oxcrypto_set_error(OXCRYPTO_IO, rc, nullptr, state, "Cannot read file: ");
    if (got != OXCRYPTO_BUFFER_SIZE && got < state->remaining)
      return _oxcrypto_set_error(OXCRYPTO_IO, 0, nullptr, state, "Read failed");
    // The trailer behind the ciphertext is never delivered.
    state->buf_fill = std::min(got, state->remaining);
    state->buf_pos = 0;
    state->remaining -= state->buf_fill;
  }
  if (state->buf_pos > 0) {
    const uint64_t n = std::min(state->buf_fill - state->buf_pos, cap);
    std::memcpy(out, state->buffer + state->buf_pos, n);
    state->buf_pos += n;
    *delivered = n;
    return 0;
  }
  // Fresh ciphertext: straight into the output when it has room for all of
  // it, else in place, handing out what fits.
  const uint64_t fill = state->buf_fill;
  const bool direct = cap >= fill;
  if (!oxc::chunks(state->ecb, state->iv, state->position, state->buffer,
                   direct ? out : state->buffer, fill, true, true)) {
    return _oxcrypto_set_error(OXCRYPTO_IO, 0, nullptr, state, "Cannot decrypt");
  }
  state->position += fill;
  if (direct) {
    state->buf_pos = fill;
    *delivered = fill;
  } else {
    std::memcpy(out, state->buffer, cap);
    state->buf_pos = cap;
    *delivered = cap;
  }
  return 0;
}

int oxcrypto_buf_decrypt_open(const char *passphrase, ox_ear_byok_t *byok, const uint8_t *buf,
                              uint64_t len, oxcrypto_state_t *state) {
  if (state == nullptr) return OXCRYPTO_NO_STATE;
  if (buf == nullptr) return EINVAL;
  const uint8_t *header = nullptr;
  const bool external = ox_ear_byok_is_enabled(byok) != 0;
  const int rc = external ? oxcrypto_extract_byok_blob_mem(state, buf, len, byok, &header)
                          : oxcrypto_extract_blob_mem(state, buf, len, passphrase, &header, nullptr,
                                                      nullptr, nullptr);
  if (rc != 0) return rc;
  if (const int r = Ready(state); r != 0) return r;
  std::free(state->held);
  state->held = nullptr;
  state->held_len = 0;
  // In the external-key form the bytes before the header are its prefix, not
  // ciphertext.
  const auto before = external ? 0 : static_cast<uint64_t>(header - buf);
  if (before > 0) {
    state->held = static_cast<uint8_t *>(std::malloc(before));
    if (state->held == nullptr)
      return _oxcrypto_set_error(OXCRYPTO_NO_MEMORY, ENOMEM, nullptr, state, nullptr);
    std::memcpy(state->held, buf, before);
    state->held_len = before;
  }
  return 0;
}

int oxcrypto_buf_decrypt_open_micro(const uint8_t *key, const uint8_t *nonce, uint64_t true_size,
                                    oxcrypto_state_t *state) {
  if (state == nullptr) return OXCRYPTO_NO_STATE;
  if (key == nullptr || nonce == nullptr) return EINVAL;
  std::memcpy(state->key, key, sizeof state->key);
  std::memcpy(state->nonce, nonce, sizeof state->nonce);
  state->true_size = true_size;
  std::free(state->held);
  state->held = nullptr;
  state->held_len = 0;
  return Ready(state);
}

int oxcrypto_buf_decrypt_some(oxcrypto_state_t *state, const uint8_t *in, uint64_t in_len,
                              uint8_t *out, uint64_t cap, uint64_t *delivered) {
  if (delivered != nullptr) *delivered = 0;
  if (state == nullptr) return OXCRYPTO_NO_STATE;
  if (delivered == nullptr || (in == nullptr && in_len > 0)) return EINVAL;
  if (state->remaining == 0) {
    return in_len != 0 ? _oxcrypto_set_error(OXCRYPTO_EOF, 0, nullptr, state, "EOF reached") : 0;
  }
  if (out == nullptr || cap < kChunk)
    return _oxcrypto_set_error(OXCRYPTO_NO_STATE, 0, nullptr, state, kTooSmall);
  const uint64_t rest = state->remaining;
  const uint64_t carry = state->carry;  // never more than rest
  const uint64_t m = std::min(in_len, rest - carry);
  // The held copy is the stream's tail, ending at the true size; input always
  // follows on from the carry. Input that reaches into the tail takes its
  // place, and a call without input goes on with the tail where the carry
  // ends, once the input given so far has reached its start (before that it
  // has nothing to go on from, and nothing is delivered). Calls with input
  // never use the tail, so the next input still follows on from this one.
  const uint64_t end = state->position + rest;
  const uint64_t frontier = state->position + carry + m;
  const uint64_t held_start = state->held_len <= end ? end - state->held_len : 0;
  const uint8_t *held = nullptr;
  uint64_t held_n = 0;
  if (m == 0 && state->held_len > 0 && held_start <= frontier &&
      frontier - held_start < state->held_len) {
    held = state->held + (frontier - held_start);
    held_n = std::min(state->held_len - (frontier - held_start), end - frontier);
  }
  const Stream s{{state->buffer, in, held}, {carry, m, held_n}};
  const uint64_t total = s.Total();
  // Whole chunks until the end, where the rest (a partial block included)
  // comes out at once.
  const bool last = total >= rest && cap >= rest;
  const uint64_t d = last ? rest : std::min(cap, total) / kChunk * kChunk;
  // What is not delivered of the carry and the input is carried; the held
  // tail keeps its own bytes.
  const uint64_t leftover = !last && carry + m > d ? carry + m - d : 0;
  if (leftover > OXCRYPTO_BUFFER_SIZE)
    return _oxcrypto_set_error(OXCRYPTO_NO_STATE, 0, nullptr, state, kTooSmall);
  bool ok = true;
  if (const uint8_t *p = s.Contiguous(d); p != nullptr || d == 0) {
    ok = d == 0 || oxc::chunks(state->ecb, state->iv, state->position, p, out, d, true, last);
  } else {
    alignas(8) uint8_t chunk[kChunk];
    for (uint64_t off = 0; ok && off < d; off += kChunk) {
      const uint64_t n = std::min(kChunk, d - off);
      s.Copy(off, n, chunk);
      ok = oxc::chunks(state->ecb, state->iv, state->position + off, chunk, out + off, n, true,
                       last);
    }
  }
  if (!ok) return _oxcrypto_set_error(OXCRYPTO_IO, 0, nullptr, state, "Cannot decrypt");
  if (leftover > 0) {
    // The new carry starts within the old carry or within the input.
    const uint64_t kept = std::min(d, carry);
    std::memmove(state->buffer, state->buffer + kept, carry - kept);
    const uint64_t from_input = d - kept;
    if (m > from_input) std::memcpy(state->buffer + carry - kept, in + from_input, m - from_input);
  }
  state->carry = leftover;
  state->position += d;
  state->remaining -= d;
  *delivered = d;
  return 0;
}

int oxcrypto_buf_decrypt_true_size(const oxcrypto_state_t *state, uint64_t *size) {
  if (state == nullptr || size == nullptr) return EINVAL;
  *size = state->true_size;
  return 0;
}

int oxcrypto_state_set_offset(oxcrypto_state_t *state, uint64_t offset) {
  if (state == nullptr) return 1;
  if (offset % kChunk != 0) {
    ox_log_msg(1, kSrc, __LINE__, "Crypto seeks can only be to 128 byte boundaries");
    return 1;
  }
  if (offset > state->position + state->remaining) return 1;
  state->remaining = state->position + state->remaining - offset;
  state->position = offset;
  // Buffered and carried bytes belong to the old position; the held tail is
  // found again from the new one.
  state->buf_fill = state->buf_pos = 0;
  state->carry = 0;
  return 0;
}

oxcrypto_state_t *oxcrypto_file_decrypt_dupe(const oxcrypto_state_t *state) {
  if (state == nullptr) return nullptr;
  auto *copy = static_cast<oxcrypto_state_t *>(std::malloc(sizeof(oxcrypto_state_t)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, state, sizeof *copy);
  ox_file_init(&copy->file);
  ox_file_init(&copy->file2);
  copy->ecb = nullptr;
  copy->held = nullptr;
  if (state->ecb != nullptr) copy->ecb = oxc::new_ecb(state->key, true);
  if (state->held_len > 0) copy->held = static_cast<uint8_t *>(std::malloc(state->held_len));
  if ((state->ecb != nullptr && copy->ecb == nullptr) ||
      (state->held_len > 0 && copy->held == nullptr)) {
    oxcrypto_file_decrypt_close(&copy);
    return nullptr;
  }
  if (copy->held != nullptr) std::memcpy(copy->held, state->held, state->held_len);
  return copy;
}

const char *oxcrypto_file_decrypt_error(const oxcrypto_state_t *state) {
  return state != nullptr ? state->error : "";
}

void oxcrypto_file_decrypt_close(oxcrypto_state_t **state) {
  if (state == nullptr || *state == nullptr) return;
  oxcrypto_state_t *s = *state;
  std::free(s->held);
  EVP_CIPHER_CTX_free(s->ecb);
  if (ox_file_valid(&s->file)) ox_file_close(&s->file);
  // The state held the file key and plaintext: nothing of it stays in memory.
  oxcrypto_secure_free(s, sizeof *s);
  *state = nullptr;
}

void oxcrypto_buf_decrypt_close(oxcrypto_state_t **state) {
  oxcrypto_file_decrypt_close(state);
}

}  // extern "C"
