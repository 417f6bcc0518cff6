/* Bounded text in caller buffers, and the base16, base64 and base64url codecs.
 *
 * Every *_to call appends to a NUL-terminated text in buf, whose size (NUL
 * included) is cap. The optional offset *off is the length of the text already
 * there; a piece is written at buf + *off and *off is advanced past it (with no
 * offset the call starts at 0 and reports nothing back). A piece that does not
 * fit is cut back to a whole UTF-8 character and the result is OX_EBUFFER; the text
 * stays NUL-terminated and *off matches it. A missing buffer or text, or an
 * offset at or beyond cap, answers EINVAL (and empties the text when cap >= 1).
 * A capacity of 0 never gets a byte written. */
#ifndef OXPLATFORM_OXSTRING_H
#define OXPLATFORM_OXSTRING_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Appends at most n bytes of text (stopping at its NUL); 0, EINVAL or OX_EBUFFER. */
int ox_str_nto(char *buf, const char *text, size_t n, size_t cap, uint64_t *off);
/* Appends the whole text; 0, EINVAL or OX_EBUFFER. */
int ox_str_to(char *buf, const char *text, size_t cap, uint64_t *off);
/* Copies text to the start of buf; 0, EINVAL or OX_EBUFFER. */
int ox_str_ncpy(char *buf, const char *text, size_t cap);
/* Appends text after buf's current NUL; 0, EINVAL or OX_EBUFFER (also when buf is
 * already full). */
int ox_str_ncat(char *buf, const char *text, size_t cap);

/* Growing forms: *buf (allocated when null, owned by the caller, released with
 * free) is doubled with realloc until the piece fits; a capacity of 0 means
 * 1,024. 0, EINVAL for a missing pointer, or ENOMEM with the old buffer kept. */
int ox_str_nto_resize(char **buf, const char *text, size_t n, size_t *cap, uint64_t *off);
int ox_str_to_resize(char **buf, const char *text, size_t *cap, uint64_t *off);
int ox_str_ncat_resize(char **buf, const char *text, size_t *cap);

/* Appends text without leading and trailing white space; when that does not
 * fit, what fits of the text without its leading white space, and OX_EBUFFER. */
int ox_trimmed_str_to(char *buf, const char *text, size_t cap, uint64_t *off);

/* Appends up to nine texts in order, stopping at the first null text or the
 * first error (whose result is returned); end must be null, else EINVAL before
 * anything is written. Use through ox_str_multito and ox_str_multicat. */
int _ox_str_multito_IMPL(char *buf, size_t cap, uint64_t *off, const char *t1, const char *t2,
                         const char *t3, const char *t4, const char *t5, const char *t6,
                         const char *t7, const char *t8, const char *t9, const char *end);
/* The same, appending after buf's current text. */
int _ox_str_multicat_IMPL(char *buf, size_t cap, const char *t1, const char *t2, const char *t3,
                          const char *t4, const char *t5, const char *t6, const char *t7,
                          const char *t8, const char *t9, const char *end);

#define OX_STR_PICK10_(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, ...) \
  a1, a2, a3, a4, a5, a6, a7, a8, a9, a10
#define OX_STR_PAD10_(...) \
  OX_STR_PICK10_(__VA_ARGS__, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)
/* ox_str_multito(buf, cap, off, "a", "b", ...): up to nine texts. */
#define ox_str_multito(buf, cap, off, ...) \
  _ox_str_multito_IMPL((buf), (cap), (off), OX_STR_PAD10_(__VA_ARGS__))
/* ox_str_multicat(buf, cap, "a", "b", ...): up to nine texts. */
#define ox_str_multicat(buf, cap, ...) \
  _ox_str_multicat_IMPL((buf), (cap), OX_STR_PAD10_(__VA_ARGS__))

/* strnlen. */
size_t ox_str_nlen(const char *text, size_t n);
/* A new copy (released with free) of at most n bytes of text and a NUL; null
 * when text is null or memory is short. */
char *ox_str_ndup(const char *text, size_t n);

/* Appends formatted text; 0, EINVAL, OX_EBUFFER or the errno of a failed formatting. */
int ox_str_printf_to(char *buf, size_t cap, uint64_t *off, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int ox_str_vprintf_to(char *buf, size_t cap, uint64_t *off, const char *fmt, va_list ap);
/* Growing forms (see ox_str_to_resize); 22 for a missing pointer or format. */
int ox_str_printf_to_resize(char **buf, size_t *cap, uint64_t *off, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int ox_str_vprintf_to_resize(char **buf, size_t *cap, uint64_t *off, const char *fmt, va_list ap);

/* Removes an incomplete UTF-8 character from the end of text (of length *len,
 * or strlen(text) when len is null), updating *len. 0, or EINVAL when the end is a
 * run of continuation bytes without a lead byte (nothing changed). */
int ox_utf8_trim_trailing_partial(char *text, uint64_t *len);

/* Upper-case base16 of len bytes into buf; 0, EINVAL, or OX_EBUFFER when cap < 2*len+1. */
int ox_str_buf_to_base16(const void *data, size_t len, char *buf, size_t cap);
/* Decodes base16 of either case (len SIZE_MAX: up to the NUL) into buf; *out_len
 * is len/2. 0, EINVAL (odd length or a non-hex character), OX_EBUFFER. */
int ox_str_base16_to_buf(const char *text, size_t len, void *buf, size_t cap, size_t *out_len);

/* Standard base64 with "=" padding and a NUL; 0, EINVAL, OX_EBUFFER. *out_len is the
 * text length. */
int ox_str_buf_to_base64(const void *data, size_t len, char *buf, size_t cap);
int ox_str_buf_to_base64_with_len(const void *data, size_t len, char *buf, size_t cap,
                                  size_t *out_len);
/* Strict base64 decoding (white space skipped, padding checked); 0, ENOMEM, EINVAL or
 * OX_EBUFFER; *out_len is the number of bytes written. */
int ox_str_base64_to_buf(const char *text, size_t len, void *buf, size_t cap, size_t *out_len);
/* Lenient base64 decoding that skips every character outside the alphabet. */
int ox_str_mime_base64_to_buf(const char *text, size_t len, void *buf, size_t cap, size_t *out_len);
/* 1 when c is one of the 64 characters of the standard alphabet. */
int ox_str_base64_valid_char(int c);

/* Buffer size, NUL included, of the base64url text of n bytes. */
size_t ox_str_base64url_rqlen(size_t n);
/* base64url without padding, then a NUL; 0, EINVAL, or OX_EBUFFER when cap is below
 * ox_str_base64url_rqlen(len). *out_len is the number of characters. */
int ox_str_buf_to_base64url(const void *data, size_t len, char *buf, size_t cap);
int ox_str_buf_to_base64url_with_len(const void *data, size_t len, char *buf, size_t cap,
                                     size_t *out_len);
/* Decodes unpadded base64url of len characters; 0, EINVAL (a character outside the
 * alphabet, or len 1), or OX_EBUFFER when cap < 3*((len+2)/4). *out_len is the
 * number of bytes written. */
int ox_str_base64url_to_buf(const char *text, size_t len, void *buf, size_t cap, size_t *out_len);

#ifdef __cplusplus
}
#endif

#endif
