/* UTF-8 and UTF-16 text: measuring, validation, repair, conversion, character
 * positioning and shortening with an ellipsis; and the syntax checks that tell
 * a URI from a file path. UTF-8 texts are NUL-terminated bytes, UTF-16 texts
 * NUL-terminated arrays of 16-bit units in host order. Well-formed UTF-8 is
 * that of RFC 3629 (no overlong forms, no surrogates, nothing above U+10FFFF).
 * Counting and positioning step over characters by their first byte alone
 * (below 0xC0 one byte, then 2, 3, 4, 5 or 6), so they accept any bytes.
 * None of these calls logs. */
#ifndef OXPLATFORM_OXUTF8_H
#define OXPLATFORM_OXUTF8_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The length of text in bytes; 0 for a null text. */
size_t ox_utf8_len(const char *text);
/* The number of units before the 0 unit; 0 for a null text. */
size_t ox_utf16_len(const uint16_t *units);
/* The number of characters by stepping; 0 for a null text. */
size_t ox_utf8_charlength(const char *text);
/* The position after count characters by stepping, or the position of the NUL
 * when the text ends first; text itself for count 0. Null for a null or empty
 * text. The result points into text. */
char *ox_utf8_jump_to_char(const char *text, size_t count);

/* 1 when text up to its NUL is well-formed and no character reaches beyond
 * length bytes from the start, else 0. 1 for an empty text, 0 for a null one.
 * Reads at most length + 1 bytes. */
int ox_utf8_is_valid(const char *text, size_t length);
/* The length of the longest prefix of whole well-formed characters that ends
 * at or before length and at or before the NUL; 0 for a null text. */
size_t ox_utf8_well_formed_length(const char *text, size_t length);
/* Null when the character at seq is well-formed and complete within avail
 * bytes; otherwise the last byte of its broken start: the first byte for a bad
 * lead byte, a missing or wrong second byte; the second for a missing or wrong
 * third; the third for a missing or wrong fourth. Null for avail 0 or a null
 * seq. */
const char *ox_utf8c_find_invalid_byte(const char *seq, size_t avail);

/* Copies text into out, whose size (NUL included) is *size, replacing each
 * ill-formed sequence with repl (repl_len bytes; null repl: U+FFFD). *size
 * becomes the length written (NUL not counted). 0; OX_EILLUTFSTR when
 * something was replaced; OX_EBUFFER when a piece did not fit (out holds
 * what fitted, terminated); 22 for a null out, text or size, or *size 0. */
int ox_utf8_replace_invalid_sequence(char *out, const char *text, size_t *size, const char *repl,
                                     size_t repl_len);

/* Converts text and its NUL into units; *size is the room in bytes (out may be
 * null when it is 0). 0 with *size the bytes written without the 0 unit; ERANGE
 * with *size the bytes needed, 0 unit included; EINVAL for ill-formed
 * text or missing arguments. The lenient flag has no effect in this
 * direction. */
int ox_utf8_to_utf16(const char *text, int lenient, uint16_t *out, size_t *size);
/* Converts units and their 0 unit into UTF-8; *size is the room in bytes (out
 * may be null when it is 0). 0 (*size unchanged); 34 with *size the bytes
 * needed, NUL included; 22 for missing arguments, or in strict mode (lenient
 * 0) for a lone surrogate, which lenient mode writes as three bytes. */
int ox_utf16_to_utf8(const uint16_t *units, int lenient, char *out, size_t *size);

/* A text of at most width characters: text itself when it is that short,
 * else with "..." in place of what is removed: mode < 0 keeps the end, mode >
 * 0 the start, mode 0 both ends. Written into out when given (the caller
 * sizes it: the bytes kept plus 4 suffice), else into a new allocation the
 * caller frees. Null for a null or empty text, width 2 or less, text that is
 * not well-formed, or no memory. */
char *ox_utf8_compress_string_with_ellipsis(const char *text, char *out, size_t width, int mode);

/* 1 when the first length bytes form a URI scheme (a letter, then letters,
 * digits, '+', '-' or '.'), else 0; 0 for length 0 or a null text. */
int ox_uri_valid_scheme(const char *text, size_t length);
/* ox_uri_valid_scheme of the whole text. */
int ox_uri_valid_scheme_term(const char *text);
/* 1 when text starts with a scheme of at least two characters followed
 * directly by "://", else 0 (so "C:/x" is no URI). */
int ox_uri_valid_uri(const char *text);

#ifdef __cplusplus
}
#endif

#endif
