/* Text utilities beside the bounded appends of oxstring.h: numbers to text and
 * back (four input bases, sizes with power-of-two suffixes), case mapping,
 * character counting and replacement, suffix tests, shell-style wildcards, a
 * command-line tokenizer with quotes and a comma-list splitter. Calls that
 * report errors return 0, an errno value or an extended code of oxerrno.h; a
 * missing required pointer answers EINVAL. None of them logs. */
#ifndef OXPLATFORM_OXSTRUTIL_H
#define OXPLATFORM_OXSTRUTIL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Buffer sizes, NUL included, of the longest text of each number type. */
#define OX_STR_ITOA_SIZE 12
#define OX_STR_UITOA_SIZE 11
#define OX_STR_LLTOA_SIZE 21
#define OX_STR_ULLTOA_SIZE 21
#define OX_STR_FTOA_SIZE 318

/* Decimal text ("%f" for a double) into buf, which must have room for the
 * longest text of the type (the sizes above); each returns buf. */
char *ox_str_itoa(int32_t value, char *buf);
char *ox_str_uitoa(uint32_t value, char *buf);
char *ox_str_lltoa(int64_t value, char *buf);
char *ox_str_ulltoa(uint64_t value, char *buf);
char *ox_str_ftoa(double value, char *buf);

/* strtol / strtoll / strtod of base 10; no error is reported (0 for a null
 * text). */
int ox_str_atoi(const char *text);
long ox_str_atol(const char *text);
long long ox_str_atoll(const char *text);
double ox_str_atof(const char *text);

/* Parses an optionally negative number after leading white space: "0x" or
 * "0X" hexadecimal, "0" and a digit octal, "%" base 2, else decimal; it ends at
 * the first character that is no digit of its base. *end (optional) is where
 * parsing stopped, also on failure. 0; EINVAL when no digit came (also "0x"
 * alone); 34 beyond the signed 64-bit range. */
int ox_str_ahtoll_err(const char *text, int64_t *value, const char **end);
/* ox_str_ahtoll_err, then ERANGE when the value does not fit the 32-bit type. */
int ox_str_ahtoi_err(const char *text, int32_t *value, const char **end);
int ox_str_ahtou_err(const char *text, uint32_t *value, const char **end);
/* The value of ox_str_ahtoll_err, or 0 when it fails. */
int64_t ox_str_ahtoll(const char *text);
/* The value of ox_str_ahtoll when it fits a signed 32-bit int, else 0. */
int32_t ox_str_ahtoi(const char *text);

/* A decimal size with an optional unit: K, M, G, T, P or E (either case) for
 * 2^10 to 2^60; what follows the unit letter is not examined; white space or
 * the end after the number means bytes. 0; 22 for a missing or empty text, a
 * text without digits or another character after the number; 34 when the
 * size would exceed 2^63 - 1 bytes (or the number overflows). */
int ox_str_to_si_binary(const char *text, uint64_t *value);

/* How many of the first n bytes occur in set; a NUL byte counts as occurring. */
size_t ox_str_nspn(const char *bytes, size_t n, const char *set);
/* A new allocation (freed by the caller) holding text mapped through the C
 * library's lower- or upper-case table; null for a null text or no memory. */
char *ox_str_tolower(const char *text);
char *ox_str_toupper(const char *text);
/* The same mapping in place; returns text (null for a null text). */
char *ox_str_lowerize(char *text);
char *ox_str_upperize(char *text);
/* The number of bytes of text equal to c (0 for a null text). */
size_t ox_str_cntchr(const char *text, int c);
/* Replaces every byte c of text by r in place; a null text is left alone. */
void ox_str_repchr(char *text, int c, int r);
/* 0 when text ends with tail, else 1 (also for a null argument or a tail
 * longer than the text). */
int ox_str_tail_cmp(const char *text, const char *tail);

/* 0 when pattern matches the whole text, else 1. "?" matches one byte, a
 * backslash makes the next pattern byte literal, "*" as the last pattern byte
 * matches any rest; "*" with more pattern after it matches when that rest
 * matches from the current or a later byte of the text. A text that ends
 * while pattern remains matches only if exactly "*" remains (so "a**" does
 * not match "a"). Case-sensitive. Time is at most pattern length times text
 * length. */
int ox_str_wildcard_strcmp(const char *pattern, const char *text);
/* 1 when text holds a "*" or "?" that a backslash does not escape, else 0. */
int ox_str_wildcards_present(const char *text);

/* Splits a command line at blanks (byte 32) into at most 999 tokens; a token
 * starting with a double or single quote runs to the matching quote (quotes
 * dropped; an empty pair is an empty token), text right after a closing quote
 * starts a new token. *tokens is null and *count 0 when there are none;
 * otherwise both are the caller's until ox_str_tokcleanup. 0; EINVAL for a missing
 * argument; ENOMEM without memory; OX_ETOKENIZER for an unclosed quote or a
 * 1,000th token (nothing is kept on failure). */
int ox_str_tokenize(const char *text, char ***tokens, int *count);
/* Frees the tokens of ox_str_tokenize; null is ignored. */
void ox_str_tokcleanup(char **tokens);
/* strtok_r. */
char *ox_str_tok(char *text, const char *delimiters, char **save);
/* Splits text in place at commas (empty pieces skipped) and stores a pointer
 * to each piece in array, which has slots entries. *count is the number of
 * pieces. 0; EINVAL for a missing argument or no slots (array untouched); OX_EBUFFER
 * (EBUFFER) when there are more pieces than slots (*count stays 0). */
int ox_str_csv_list_to_array(char *text, char **array, int slots, int *count);

#ifdef __cplusplus
}
#endif

#endif
