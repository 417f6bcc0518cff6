/* Random UUIDs and their text form. */
#ifndef OXPLATFORM_OXUUID_H
#define OXPLATFORM_OXUUID_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A UUID as 16 raw bytes. */
typedef uint8_t ox_uuid_t[16];

/* Length of the text form: lower-case hexadecimal grouped 8-4-4-4-12. */
#define OX_UUID_STR_LEN 36

/* Generates a new UUID into u; 0. */
int ox_uuid_init(ox_uuid_t u);
/* Writes the text of u and a terminating zero to buf (at least 37 bytes); 0. */
int ox_uuid_string(const ox_uuid_t u, char *buf);
/* Zeroes u; 0. */
int ox_uuid_destroy(ox_uuid_t u);
/* Appends the text of a new UUID and a zero at *off (0 when off is null) and
 * advances *off by 36: 0, EINVAL for a null buf, or OX_EBUFFER (nothing written) when
 * fewer than 37 bytes are left. */
int ox_uuid_to(char *buf, size_t cap, uint64_t *off);
/* Parses UUID text into 16 bytes, hyphens anywhere being skipped and text
 * after the 16th byte ignored: 0, EINVAL for null arguments or a character that
 * is no hexadecimal digit, 34 for empty or too short text. */
int ox_uuid_extract_raw(const char *text, uint8_t out[16]);

#ifdef __cplusplus
}
#endif

#endif
