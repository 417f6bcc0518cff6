/* Option sets: the typed session parameters that the two ends of a transport
 * connection exchange during the handshake (the client's proposal and the
 * server's offer).
 *
 * A set is a list of TLV entries in one buffer. Every tag has one value type;
 * the typed readers and writers accept a tag only with its own type. A set
 * leaves this module raw (0x02 0x00, total length, entries) or as base64url
 * text ("Ag..."), and the decoder takes both and bare entries.
 *
 * Results are 0, ENOENT (tag absent), ENOMEM (out of memory), EINVAL (bad argument or
 * malformed value) or OX_EBUFFER (buffer too small); readers leave their
 * destination untouched on failure. */
#ifndef ZELTSK_ZELT_TLV_H
#define ZELTSK_ZELT_TLV_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "oxplatform/oxtlv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of entries a set can hold. */
#define ZELT_TLV_CAPACITY 65531
/* This end's version, written as tag 1 of every set built here (2.191). */
#define ZELT_TLV_VERSION 0x200BFu
/* First version whose socket addresses travel in the compact form (2.100). */
#define ZELT_TLV_VERSION_COMPACT_ADDR 0x20064u
/* Highest tag with typed access. */
#define ZELT_TLV_MAX_TAG 190
/* Buckets of the tag index. */
#define ZELT_TLV_BUCKETS 64
/* Encodings of zelt_tlv_encode. */
#define ZELT_TLV_ENC_RAW 0
#define ZELT_TLV_ENC_BASE64URL 1
/* Largest value text handed to a dump callback, NUL included. */
#define ZELT_TLV_VALUE_TEXT_MAX 4096

/* Value types of the tag table. */
#define ZELT_TLV_T_NONE (-1)
#define ZELT_TLV_T_UNREG 0
#define ZELT_TLV_T_U8 1
#define ZELT_TLV_T_U16 2
#define ZELT_TLV_T_STR 3
#define ZELT_TLV_T_U32 4
#define ZELT_TLV_T_ADDR4 5
#define ZELT_TLV_T_ADDR6 7
#define ZELT_TLV_T_U64 8
#define ZELT_TLV_T_BIN 9

/* One indexed entry. */
typedef struct zelt_tlv_entry_s {
  /* tag is the entry's tag. */
  uint32_t tag;
  /* offset is where the entry's header starts in the set's buffer. */
  uint64_t offset;
  /* next links the entries of one bucket in buffer order. */
  struct zelt_tlv_entry_s *next;
} zelt_tlv_entry_t;

/* One option set; created by zelt_tlv_create, freed by zelt_tlv_dispose. */
typedef struct zelt_tlv_s {
  /* read-only */
  /* log_prefix goes in front of every message about the set (not owned). */
  const char *log_prefix;
  /* buf holds the entries back to back (owned, zero-filled at creation). */
  uint8_t *buf;
  /* capacity is ZELT_TLV_CAPACITY. */
  uint32_t capacity;
  /* version is the value of the set's tag 1 (major << 16 | minor). */
  uint32_t version;
  /* private */
  /* head and tail are the bucket lists of the tag index (tag % 64). */
  zelt_tlv_entry_t *head[ZELT_TLV_BUCKETS];
  zelt_tlv_entry_t *tail[ZELT_TLV_BUCKETS];
  /* indexed is 1 while the index matches the buffer. */
  int indexed;
  /* written is how far into buf anything was ever put (decoded or written):
   * the part dispose wipes. */
  uint64_t written;
  /* ctx is the codec context over buf; its offset is where the next entry is
   * written. */
  ox_tlv_t ctx;
} zelt_tlv_t;

/* A dump callback: (user data, offset of the entry's header, tag, value
 * length, value text). */
typedef void (*zelt_tlv_scan_cb_t)(void *ud, uint16_t offset, unsigned tag, uint16_t vlen,
                                   const char *text);

/* Creates a set in *out (untouched on failure). Without bytes: an empty set
 * holding tag 1 = ZELT_TLV_VERSION. With bytes: decodes the raw or base64url
 * encapsulation or bare entries and indexes them. prefix is borrowed. 0, EINVAL
 * (malformed input, or bytes of length 0) or 12. */
int zelt_tlv_create(zelt_tlv_t **out, const char *prefix, const void *bytes, size_t len);
/* Frees the set and clears *set; a null pointer or set is ignored. */
void zelt_tlv_dispose(zelt_tlv_t **set);

/* Re-reads the version, rebuilds the index and, with a callback, calls it
 * once per entry with the entry's value text. 0, EINVAL or ENOMEM. */
int zelt_tlv_scan(zelt_tlv_t *set, zelt_tlv_scan_cb_t cb, void *ud);
/* The header of the first entry of tag (or, with *it set by an earlier call,
 * the next one); null when there is none (errno 2) or when the set's index
 * could not be rebuilt (errno ENOMEM). *it, when given, becomes the match. The
 * typed readers answer ENOMEM in that case, never "absent". */
const uint8_t *zelt_tlv_find_tag(zelt_tlv_t *set, unsigned tag, zelt_tlv_entry_t **it);

/* The first entry of tag as an unsigned integer of the reader's width; the
 * value must be exactly that wide. */
int zelt_tlv_read_8_(zelt_tlv_t *set, unsigned tag, uint8_t *dst);
int zelt_tlv_read_16_(zelt_tlv_t *set, unsigned tag, uint16_t *dst);
int zelt_tlv_read_32_(zelt_tlv_t *set, unsigned tag, uint32_t *dst);
int zelt_tlv_read_64_(zelt_tlv_t *set, unsigned tag, uint64_t *dst);
/* Copies a binary value whole; *len is the capacity in and the value's length
 * out. OX_EBUFFER when the value is longer than *len. */
int zelt_tlv_read_(zelt_tlv_t *set, unsigned tag, void *dst, size_t *len);
/* Copies a string value, cut to cap - 1 characters, always terminated. A value
 * without its NUL is refused (EINVAL). */
int zelt_tlv_read_str_(zelt_tlv_t *set, unsigned tag, char *dst, size_t cap);
/* The string value inside the set's buffer, or null (absent, malformed, wrong
 * type). */
const char *zelt_tlv_str_(zelt_tlv_t *set, unsigned tag);
/* The address value of a tag of type 5 or 7 in the set's form into the
 * 128-byte storage. */
int zelt_tlv_read_sockaddr_(zelt_tlv_t *set, unsigned tag, struct sockaddr_storage *dst);

/* Append one entry, integers big-endian; writing tag 1 sets the version. */
int zelt_tlv_write_8_(zelt_tlv_t *set, unsigned tag, uint8_t v);
int zelt_tlv_write_16_(zelt_tlv_t *set, unsigned tag, uint16_t v);
int zelt_tlv_write_32_(zelt_tlv_t *set, unsigned tag, uint32_t v);
int zelt_tlv_write_64_(zelt_tlv_t *set, unsigned tag, uint64_t v);
/* Appends a binary entry of len bytes. */
int zelt_tlv_write_(zelt_tlv_t *set, unsigned tag, const void *bytes, size_t len);
/* Appends a string entry: the text and its NUL. */
int zelt_tlv_write_str_(zelt_tlv_t *set, unsigned tag, const char *text);
/* Appends an address entry (AF_UNIX, AF_INET or AF_INET6) in the set's
 * form. */
int zelt_tlv_write_sockaddr_(zelt_tlv_t *set, unsigned tag, const struct sockaddr *addr);

/* Bytes zelt_tlv_encode needs for the encoding, NUL included for base64url;
 * 0 for an unknown encoding. */
size_t zelt_tlv_encode_rqsz(const zelt_tlv_t *set, int encoding);
/* Writes the encapsulated set into out; *len is the capacity in and the bytes
 * written out (base64url: the text and its NUL). OX_EBUFFER when *len is below
 * zelt_tlv_encode_rqsz (nothing written), EINVAL for another encoding. */
int zelt_tlv_encode(const zelt_tlv_t *set, int encoding, void *out, size_t *len);

/* The tag's name ("UNKNOWN" for a number without one); never null. */
const char *zelt_tag2str(unsigned tag);
/* The tag's value type (ZELT_TLV_T_*); ZELT_TLV_T_NONE above 191. */
int zelt_tag_type(unsigned tag);

/* Dump callbacks ("%5d %5d (%.2x) %-40s%s"): level 4, level 3, standard
 * error. */
void zelt_tlv_scan_cb_dbg(void *ud, uint16_t offset, unsigned tag, uint16_t vlen, const char *text);
void zelt_tlv_scan_cb_log(void *ud, uint16_t offset, unsigned tag, uint16_t vlen, const char *text);
void zelt_tlv_scan_cb_stderr(void *ud, uint16_t offset, unsigned tag, uint16_t vlen,
                             const char *text);

#ifdef __cplusplus
}
#endif

#endif
