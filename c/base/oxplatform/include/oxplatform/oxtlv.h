/* Type-length-value entries in a caller's byte buffer.
 *
 * Entry forms (readers accept both for any type and length):
 *   short: [type 0..127] [total length = value + 2] value...
 *   long:  [0x80 | type >> 8] [type & 0xff] [total length = value + 4, big-endian u16] value...
 * Writers use the short form for types up to 127 with values up to 253 bytes.
 *
 * A context carries a sticky status: after the first error every operation
 * returns that error without touching the buffer, and errstr describes it. */
#ifndef OXPLATFORM_OXTLV_H
#define OXPLATFORM_OXTLV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest type number (long form). */
#define OX_TLV_MAX_TYPE 32767
/* Largest value of a short entry. */
#define OX_TLV_MAX_SHORT_VALUE 253
/* Largest value of a long entry. */
#define OX_TLV_MAX_VALUE 65531

/* A writer or reader over a buffer the caller owns and keeps alive. */
typedef struct ox_tlv_s {
  /* private */
  /* buf is the caller's buffer (not owned). */
  uint8_t *buf;
  /* size is the number of bytes in use (reading) or available (writing). */
  uint64_t size;
  /* offset is the next byte to read or write. */
  uint64_t offset;
  /* entry_end is the offset just past the value of the open entry. */
  uint64_t entry_end;
  /* status is 0, EINPROGRESS while an entry is open, or the first error. */
  int32_t status;
  /* open_type is the type of the entry opened by ox_tlv_write_hdr. */
  uint16_t open_type;
  /* open_type_name is that type's name, used in error texts. */
  const char *open_type_name;
  /* read-only */
  /* errstr describes the first error; empty until one happens. */
  char errstr[256];
} ox_tlv_t;

/* Zeroes ctx and sets it over buf (borrowed) of size bytes; 0, or EINVAL for a
 * null context. */
int ox_tlv_init(ox_tlv_t *ctx, void *buf, uint64_t size);
/* Does nothing: the context owns no memory. */
void ox_tlv_fini(ox_tlv_t *ctx);

/* Writes one whole entry of len bytes from value; name is used in error texts.
 * 0, or ERANGE (type or length out of range), OX_EBUFFER (no room), EINVAL. */
int ox_tlv_write(ox_tlv_t *ctx, uint32_t type, const char *name, uint64_t len, const void *value);
/* Writes text from *pos on (0 when pos is null) with its terminating zero as
 * one entry, cut to the room left; the cut value still ends in a zero byte.
 * *pos advances past the zero after a whole write, else by the characters
 * written, so a further call continues the text. 0, ERANGE, OX_EBUFFER or EINVAL. */
int ox_tlv_writestr_to(ox_tlv_t *ctx, uint32_t type, const char *name, const char *text,
                       uint64_t *pos);
/* Writes only the header of an entry of len value bytes and opens it
 * (status EINPROGRESS); fill it with ox_tlv_append, close it with ox_tlv_write_end. */
int ox_tlv_write_hdr(ox_tlv_t *ctx, uint32_t type, const char *name, uint64_t len);
/* Appends len bytes to the open entry; OX_EBUFFER when they pass its end, EINVAL when
 * no entry is open. */
int ox_tlv_append(ox_tlv_t *ctx, const void *bytes, uint32_t len);
/* Closes the open entry once it is exactly full; else EINVAL. */
int ox_tlv_write_end(ox_tlv_t *ctx);

/* Reads the next header without moving: its type and value length. OX_EEND at
 * the end of the data; 22 for a short, invalid or overlong entry. */
int ox_tlv_peek(ox_tlv_t *ctx, uint16_t *type, uint16_t *len);
/* ox_tlv_peek that also gives where the value starts in the buffer. */
int ox_tlv_peek2(ox_tlv_t *ctx, uint16_t *type, uint16_t *len, const uint8_t **value);
/* Reads a whole entry whose value is exactly dlen bytes into dst and moves
 * past it; 22 when the lengths differ (nothing is copied). */
int ox_tlv_read(ox_tlv_t *ctx, void *dst, uint64_t dlen);
/* Reads a whole entry without copying (value points into the buffer) and
 * moves past it. */
int ox_tlv_readp(ox_tlv_t *ctx, uint16_t *type, uint16_t *len, const uint8_t **value);
/* Reads the next header, moves past it and opens the entry (status EINPROGRESS). */
int ox_tlv_read_hdr(ox_tlv_t *ctx, uint16_t *type, uint16_t *len);
/* Copies the next len bytes of the open entry into dst and moves past them;
 * OX_EEND at the entry's end, EINVAL when fewer than len bytes are left in it. */
int ox_tlv_extract(ox_tlv_t *ctx, void *dst, uint64_t len);
/* Moves past the next entry. */
int ox_tlv_skip(ox_tlv_t *ctx);
/* Closes the open entry (also after OX_EEND), skipping what was not extracted;
 * 22 when no entry is open. */
int ox_tlv_read_end(ox_tlv_t *ctx);

#ifdef __cplusplus
}
#endif

#endif
