/* File encryption helpers: whole-file checksums, the chunked file cipher
 * (128-byte chunks, each decryptable alone), the trailer an encrypted file
 * carries (the file key wrapped under one or more passphrases, or a reference
 * to an external key service) and streamed decryption of files and buffers.
 *
 * An encrypted file is the ciphertext followed by a trailer of records, read
 * backwards from the end; each record ends with an 8-byte footer: 0x81, the
 * kind (6 header, 7 key slot), the record length (15 bits, big-endian, the
 * top bit a flag) and a 4-byte magic. The 120-byte header is the oldest
 * record; multi-byte numbers in it are big-endian.
 *
 * The file and buffer calls return small codes of their own: 0 success, 1 no
 * slot matches the passphrase, 2 corrupt input, 3 input or output failure, 5
 * no trailer, 6 missing state or output below 128 bytes, 7 no memory for the
 * held ciphertext, 8 input after the end, 9 and 10 the external key does not
 * check out or cannot be unwrapped; 22 for missing arguments. A state
 * records the text of its last failure.
 *
 * The ciphertext is exactly as long as the plaintext: a final part shorter
 * than a 16-byte block is stored as the matching bytes of its block run
 * through the cipher (the cipher works byte by byte within a block, so what
 * follows it never matters). A file without a trailer of its own may keep it
 * in its metadata companion, the file's path with OXCRYPTO_METADATA_SUFFIX
 * appended. */
#ifndef OXCRYPTO_OXCRYPTO_FILE_H
#define OXCRYPTO_OXCRYPTO_FILE_H

#include <openssl/types.h>
#include <stdint.h>

#include "oxplatform/oxfile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the format. */
#define OXCRYPTO_CHUNK_SIZE 128
#define OXCRYPTO_HEADER_LEN 120
#define OXCRYPTO_KEY_SLOT_LEN 26
#define OXCRYPTO_FOOTER_LEN 8
#define OXCRYPTO_BUFFER_SIZE 65536
#define OXCRYPTO_TRAILER_READ 8192
#define OXCRYPTO_MAX_SLOTS 197
#define OXCRYPTO_ERROR_LEN 256
/* Sizes of the external key record's texts, NUL included. */
#define OXCRYPTO_BYOK_KEY_TEXT_LEN 25
#define OXCRYPTO_BYOK_BLOB_LEN 6145

/* The two constants of the format: the one-byte addend of the chained block
 * mode, and the suffix that names a file's metadata companion. Files written
 * with other values cannot be read. */
#define OXCRYPTO_CFBC_ADDEND 0x2B
#define OXCRYPTO_METADATA_SUFFIX ".oxmeta"

/* Result codes of the file and buffer calls. */
#define OXCRYPTO_NO_MATCH 1
#define OXCRYPTO_CORRUPT 2
#define OXCRYPTO_IO 3
#define OXCRYPTO_NOT_PROTECTED 5
#define OXCRYPTO_NO_STATE 6
#define OXCRYPTO_NO_MEMORY 7
#define OXCRYPTO_EOF 8
#define OXCRYPTO_KEY_MISMATCH 9
#define OXCRYPTO_KEY_UNAVAILABLE 10

/* The record magics, as the four bytes read as a little-endian u32:
 * B1 0B B1 0B and B2 0B B2 0B. */
#define OXCRYPTO_MAGIC_1 0x0BB10BB1u
#define OXCRYPTO_MAGIC_2 0x0BB20BB2u
extern const uint32_t oxcrypto_magic_1;
extern const uint32_t oxcrypto_magic_2;

/* One row of the digest table. */
typedef struct oxcrypto_hash_method {
  /* digest returns the crypto library's digest; null for rows without one. */
  const EVP_MD *(*digest)(void);
  /* magic is the record magic used with this digest; 0 for none. */
  uint32_t magic;
  /* size is the digest's size in bytes. */
  uint32_t size;
} oxcrypto_hash_method_t;

/* oxcrypto_hash_methods holds the rows of hash ids 0 to 6: none, MD5, SHA-1,
 * none, SHA-256, SHA-384 and SHA-512. */
extern const oxcrypto_hash_method_t oxcrypto_hash_methods[7];

/* Decryption state of one open file or buffer (oxcrypto_file_decrypt_init). */
typedef struct oxcrypto_state {
  /* private */
  /* file is the open file (file mode). */
  ox_file_t file;
  /* key is the file key. */
  uint8_t key[16];
  /* ecb is the AES-128-ECB encryption context keyed with the file key. */
  EVP_CIPHER_CTX *ecb;
  /* file2 is a second handle; these calls do not use it. */
  ox_file_t file2;
  /* stat is the open file's status (its size is read from it). */
  ox_stat_t stat;
  /* true_size is the plaintext length in bytes. */
  uint64_t true_size;
  /* nonce is the header's nonce. */
  uint8_t nonce[16];
  /* wrapped_key is the header's wrapped file key. */
  uint8_t wrapped_key[16];
  /* key_check is the key check: 16 bytes for passphrase files, 32 in the
   * external-key form. */
  uint8_t key_check[32];
  /* salt is the header's salt. */
  uint8_t salt[16];
  /* reserved1 and reserved2 are kept from the header, not interpreted. */
  uint8_t reserved1[16];
  uint8_t reserved2[16];
  /* hash_id is the header's hash id. */
  int32_t hash_id;
  /* extra1 and extra2 are kept from the header, not interpreted. */
  uint16_t extra1;
  uint16_t extra2;
  /* protection is 1 (passphrase slots) or 2 (external key service). */
  uint16_t protection;
  /* remaining is the number of plaintext bytes not yet delivered. */
  uint64_t remaining;
  /* iv is the IV base (the nonce). */
  uint8_t iv[16];
  /* position is the plaintext offset of the next chunk to decrypt. */
  uint64_t position;
  /* buf_fill and buf_pos are the fill and read position of file mode. */
  uint64_t buf_fill;
  uint64_t buf_pos;
  /* buffer holds the trailer, file mode's ciphertext, or buffer mode's
   * carry. */
  uint8_t buffer[OXCRYPTO_BUFFER_SIZE];
  /* carry is the number of carried ciphertext bytes of buffer mode. */
  uint64_t carry;
  /* error is the text of the last failure. */
  char error[OXCRYPTO_ERROR_LEN];
  /* held is buffer mode's heap copy of the ciphertext that stood before the
   * trailer, and held_len its length. It is the tail of the stream: it ends
   * at the true size (it starts at 0 when it is longer). */
  uint8_t *held;
  uint64_t held_len;
} oxcrypto_state_t;

/* Encryption state, filled by file_encryption_init_ex; the caller's. */
typedef struct file_encryption {
  /* digest is the hash id's digest. */
  const EVP_MD *digest;
  /* key_digest is the full digest of the salt followed by the file key. */
  uint8_t key_digest[64];
  /* wrapped_key is the file key wrapped under the passphrase. */
  uint8_t wrapped_key[16];
  /* salt is the salt. */
  uint8_t salt[16];
  /* key is the file key. */
  uint8_t key[16];
  /* ecb is the AES-128-ECB encryption context keyed with the file key. */
  EVP_CIPHER_CTX *ecb;
} file_encryption_t;

/* The key service's callbacks. get_key fills the key text and the blob with
 * NUL-terminated texts; unwrap fills the key text and a rewrapped key from a
 * blob, and answers EAGAIN when unwrapping is not available. 0 or an error. */
typedef int (*ox_ear_byok_get_key_t)(void *user, char *key_text, uint64_t key_size, char *blob,
                                     uint64_t blob_size);
typedef int (*ox_ear_byok_unwrap_t)(void *user, const char *blob, char *key_text, uint64_t key_size,
                                    char *rewrapped, uint64_t rewrapped_size);

/* An external key service record; the caller's. A text counts as set when
 * its first byte and its length are both non-zero. */
typedef struct ox_ear_byok {
  /* enabled selects the external-key form when non-zero. */
  int enabled;
  /* user is passed to both callbacks. */
  void *user;
  /* get_key and unwrap are the service's callbacks. */
  ox_ear_byok_get_key_t get_key;
  ox_ear_byok_unwrap_t unwrap;
  /* key_text is the file key in standard base64, key_text_len its length. */
  char key_text[OXCRYPTO_BYOK_KEY_TEXT_LEN];
  uint64_t key_text_len;
  /* blob is the service's wrapped form of the file key, blob_len its length. */
  char blob[OXCRYPTO_BYOK_BLOB_LEN];
  uint64_t blob_len;
  /* rewrapped is the key as the service rewrapped it, rewrapped_len its
   * length. */
  char rewrapped[OXCRYPTO_BYOK_BLOB_LEN];
  uint64_t rewrapped_len;
} ox_ear_byok_t;

/* Checksums. */
/* The row of a hash id (0 gives row 1), or null above 6. */
const oxcrypto_hash_method_t *oxcrypto_method_for_hash(int hash_id);
/* Digest of the first size bytes of file, as lower-case hex written over the
 * start of text (its first 32 characters are set to '0' first; text must hold
 * twice the digest size; no NUL is written). Kind 4: at most 80 samples of
 * 65,536 bytes; kind 2: samples size / 79 bytes apart and the last 65,536
 * bytes; else every byte. 0, or -1 with *error set (logged); a file shorter
 * than size gives the digest of what is there (logged) and 0. Hash ids 0 and
 * 3 name no digest here. */
int oxcrypto_calc_csum_ex(ox_file_t *file, uint64_t size, int kind, char *text, int *error,
                          int hash_id);
/* oxcrypto_calc_csum_ex with MD5. */
int oxcrypto_calc_csum(ox_file_t *file, uint64_t size, int kind, char *text, int *error);

/* Chunk cipher and keys. */
/* One run of the chained block mode over the whole 16-byte blocks of len
 * (a shorter tail is left alone): each block is XORed with the mask and the
 * AES encryption (ecb) of the previous ciphertext block (first: iv); mask
 * is updated in place, iv is not. in and out may be the same. 0 or 22. */
int aes_encrypt_cfbc(const uint8_t *in, uint8_t *out, const uint8_t *iv, uint8_t *mask,
                     uint32_t len, EVP_CIPHER_CTX *ecb);
int aes_decrypt_cfbc(const uint8_t *in, uint8_t *out, const uint8_t *iv, uint8_t *mask,
                     uint32_t len, EVP_CIPHER_CTX *ecb);
/* The chunk cipher from plaintext offset (a multiple of 128) on: chunk k is
 * run with the nonce's first 8 bytes XORed with k (big-endian) and a zero
 * mask. Whole 16-byte blocks only: a writer stores a shorter end as the
 * first bytes of its zero-padded block's output. 0 or 22 (offset not a
 * multiple of 128). */
int file_encrypt_block(EVP_CIPHER_CTX *ecb, const uint8_t *nonce, uint64_t offset,
                       const uint8_t *in, uint8_t *out, uint32_t len);
int file_decrypt_block(EVP_CIPHER_CTX *ecb, const uint8_t *nonce, uint64_t offset,
                       const uint8_t *in, uint8_t *out, uint32_t len);
/* Wraps the file key under the passphrase: AES-128-ECB with the first 16
 * bytes of the digest (hash id; 0 is MD5) of salt and passphrase. 0 or 22. */
int lock_key(const char *passphrase, const uint8_t *salt, const uint8_t *key, uint8_t *wrapped,
             int hash_id);
/* Unwraps with MD5 (not in FIPS mode) and SHA-256 in turn; 0 with the key
 * when the first 16 bytes of the digest of salt and candidate match check,
 * else -1. */
int file_extract_key(const char *passphrase, const uint8_t *salt, const uint8_t *wrapped,
                     const uint8_t *check, uint8_t *key);
/* Fills fe: digest, file key (key, or 16 random bytes when null), its ECB
 * context, salt, the key digest and (unless no_wrap) the wrapped key. 0, EINVAL
 * (unknown hash id or missing argument) or 12. Release with
 * file_encryption_cleanup. */
int file_encryption_init_ex(const char *passphrase, int no_wrap, const uint8_t *salt,
                            file_encryption_t *fe, const uint8_t *key, int hash_id);
/* file_encryption_init_ex with wrapping and SHA-256. */
int file_encryption_init(const char *passphrase, const uint8_t *salt, file_encryption_t *fe,
                         const uint8_t *key);
/* Frees fe's context and wipes its key material. */
void file_encryption_cleanup(file_encryption_t *fe);

/* Trailers and key slots. */
/* Parses the trailer at the end of buf. *header (optional) points at the
 * header record; slots (optional, OXCRYPTO_MAX_SLOTS entries) get the buffer
 * offsets of the wrapped keys, the key-slot records newest first and the
 * header's own field last; *slot_count and *matched (both optional) their
 * number and the index that opened. With a state, the header's fields and
 * the recovered file key go into it. 0, 1 (no slot matches) or 2 (corrupt:
 * no header, a record length of 0, below its footer or beyond the buffer,
 * more slots than the list holds). */
int oxcrypto_extract_blob_mem(oxcrypto_state_t *state, const uint8_t *buf, uint64_t len,
                              const char *passphrase, const uint8_t **header, uint64_t *slots,
                              int *slot_count, int *matched);
/* Parses the external-key form at the start of buf (after a 24-byte prefix
 * starting "EarMagic" when there is one), copies its blob into byok and,
 * with a state, recovers and checks the file key through the service. 0, 2,
 * 9 or 10. */
int oxcrypto_extract_byok_blob_mem(oxcrypto_state_t *state, const uint8_t *buf, uint64_t len,
                                   ox_ear_byok_t *byok, const uint8_t **header);
/* Reads the last 8,192 bytes of the state's open file (all of a shorter one)
 * and parses them; 2 for a file below 120 bytes or a short read, 3 when the
 * file cannot be examined, sought or read (*err, optional, gets the errno). */
int oxcrypto_extract_blob(oxcrypto_state_t *state, const char *passphrase, int *err);
/* The trailer's size (from the header's start to the end) and the true size,
 * both optional; 0 or the parse result. */
int oxcrypto_get_blob_size(const uint8_t *buf, uint64_t len, uint64_t *trailer_size,
                           uint64_t *true_size);
/* Changes the passphrases of the trailer at the end of buf (*len bytes, cap
 * bytes of room) in place: with replace set, the slot the old passphrase
 * opens is cleared, then given the key wrapped under the new one (if any);
 * otherwise the new one goes into the first cleared slot, or into a key-slot
 * record appended at the end (*len grows by 26). 0, the parse result, 6 when
 * no state can be had, OX_EBUFFER when the record does not fit cap. */
int oxcrypto_file_change_protection(const char *old_passphrase, const char *new_passphrase,
                                    int replace, uint8_t *buf, uint64_t cap, uint64_t *len);
/* 0 when the file, or else its metadata companion, carries a trailer
 * (whatever its passphrase), 5 when neither does, 3 when the file cannot be
 * opened or read (*err, optional, gets the errno), 6 without memory. */
int oxcrypto_file_is_protected(const char *path, int *err);

/* Decryption. */
/* A zeroed state with its file handles closed, or null. */
oxcrypto_state_t *oxcrypto_file_decrypt_init(void);
/* Opens path, recovers the key from its trailer (or, when that fails, from
 * its metadata companion's; the ciphertext is read from path either way) and
 * readies file mode. 0, 6 for a missing state, or the failure's code (the
 * file's own when there is no companion; *err, optional, gets an errno). */
int oxcrypto_file_decrypt_open(const char *passphrase, const char *path, oxcrypto_state_t *state,
                               int *err);
/* The next plaintext bytes into out (cap bytes, at least 128); *delivered is
 * their number, 0 at the end. 0, 3 (read failure or a short file) or 6. */
int oxcrypto_file_decrypt_some(oxcrypto_state_t *state, uint8_t *out, uint64_t cap,
                               uint64_t *delivered);
/* Recovers the key from buf (the external-key form when byok is enabled,
 * else the trailer at its end) and readies buffer mode. The ciphertext
 * standing before the trailer is held as the stream's tail: buf may be a
 * whole file or only its last bytes, the rest then being streamed in. 0, 6,
 * 7 or the parse result. */
int oxcrypto_buf_decrypt_open(const char *passphrase, ox_ear_byok_t *byok, const uint8_t *buf,
                              uint64_t len, oxcrypto_state_t *state);
/* Readies buffer mode with a known key and nonce; 0 or 6. */
int oxcrypto_buf_decrypt_open_micro(const uint8_t *key, const uint8_t *nonce, uint64_t true_size,
                                    oxcrypto_state_t *state);
/* Decrypts streamed ciphertext into out (cap bytes, at least 128): what
 * earlier calls carried, then in (in_len bytes following on from the input
 * given before; input past the true size is ignored). A call without input
 * goes on with the held tail once the input given so far has reached it;
 * after such a call no more input is expected. *delivered is the plaintext
 * count: whole 128-byte chunks until the end, where the rest comes at once;
 * 0 with result 0 when more input is needed. Carried input waits in the
 * state (at most
 * OXCRYPTO_BUFFER_SIZE bytes: a call whose leftover would not fit is refused
 * with 6 before anything changes). 0, 6 or 8 (input after the end). */
int oxcrypto_buf_decrypt_some(oxcrypto_state_t *state, const uint8_t *in, uint64_t in_len,
                              uint8_t *out, uint64_t cap, uint64_t *delivered);
/* *size := the true size; 0 (EINVAL for missing arguments). */
int oxcrypto_buf_decrypt_true_size(const oxcrypto_state_t *state, uint64_t *size);
/* Moves the cipher to plaintext offset (a multiple of 128, at most the true
 * size) and drops anything buffered or carried; the caller positions the
 * file or input. 0, or 1 (logged for an unaligned offset). */
int oxcrypto_state_set_offset(oxcrypto_state_t *state, uint64_t offset);
/* A copy with its own context and held ciphertext and closed file handles;
 * null when something cannot be allocated. */
oxcrypto_state_t *oxcrypto_file_decrypt_dupe(const oxcrypto_state_t *state);
/* The state's last failure text. */
const char *oxcrypto_file_decrypt_error(const oxcrypto_state_t *state);
/* Wipes and frees the state (closing its file) and sets *state to null; a
 * null reference or state does nothing. */
void oxcrypto_file_decrypt_close(oxcrypto_state_t **state);
void oxcrypto_buf_decrypt_close(oxcrypto_state_t **state);
/* Records a failure: a non-zero err goes to *err_out (optional); with a
 * state, its error text becomes message (optional) followed by err's text.
 * Returns code. */
int _oxcrypto_set_error(int code, int err, int *err_out, oxcrypto_state_t *state,
                        const char *message);

/* External key service. */
/* The enabled field; 0 for null. */
int ox_ear_byok_is_enabled(const ox_ear_byok_t *byok);
/* 1 when that field is set, else 0 (also for null). */
int ox_ear_byok_ear_key_base64_is_set(const ox_ear_byok_t *byok);
int ox_ear_byok_ciphertext_blob_is_set(const ox_ear_byok_t *byok);
int ox_ear_byok_rewrapped_key_is_set(const ox_ear_byok_t *byok);
/* 1 when both the key text and the blob are set. */
int ox_ear_byok_key_is_set(const ox_ear_byok_t *byok);
/* 0 when the key is set already, else the get-key callback's result (EINVAL for
 * null or no callback). */
int ox_ear_byok_get_key(ox_ear_byok_t *byok);
/* Wipes the key text and the rewrapped key, then runs the unwrap callback on
 * the blob and returns its result; EINVAL for null, no blob or no callback. */
int ox_ear_byok_unwrap_key(ox_ear_byok_t *byok);
/* Writes the rewrapped key's length (u16, big-endian) at header offset 120
 * and its bytes from offset 122 into header (cap bytes). 0, EINVAL, or OX_EBUFFER
 * when they do not fit. */
int ox_ear_byok_key_rotate(const ox_ear_byok_t *byok, uint8_t *header, uint64_t cap);
/* Decodes the key text (strict base64) into buf, which must hold more than
 * 18 bytes; the key must be 16 bytes. 0; a decoding error as it is; EINVAL (no
 * buffer, no key text, a length other than 16) or OX_EBUFFER (cap 18 or less),
 * both after wiping buf. */
int ox_ear_byok_decode_base64_key_to_buf(ox_ear_byok_t *byok, uint8_t *buf, uint64_t cap);
/* Recovers the file key through the service and checks the digest (hash id;
 * 0 is MD5; at most 32 bytes) of salt and key against check. 0, 9 (does not
 * check out) or 10 (the service cannot unwrap). */
int file_byok_blob_extract_key(ox_ear_byok_t *byok, const uint8_t *salt, const uint8_t *check,
                               int hash_id, uint8_t *key);

#ifdef __cplusplus
}
#endif

#endif
