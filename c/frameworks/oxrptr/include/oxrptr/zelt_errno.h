/* Session error codes, their texts and conversions, and the error record. */
#ifndef OXRPTR_ZELT_ERRNO_H
#define OXRPTR_ZELT_ERRNO_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Why a transport session failed: 0 means no error; 0 to 135 index the text
 * table; a value whose low 16 bits are 67 carries a system errno in its upper
 * 16 bits. */
typedef int zelt_errno_t;

/* Code 67: a system error number without a session code of its own. */
#define ZELT_ERRNO_UNTRANSLATED 67
/* Highest code of the text table. */
#define ZELT_ERRNO_MAX 135

/* The session codes: X(code, text). Codes 38 to 42, 80 and 94 have no row. */
#define ZELT_ERRNO_TABLE(X) \
  X(0, "No error") \
  X(1, "Bad version") \
  X(2, "Bad protocol") \
  X(3, "Source path check failed") \
  X(4, "Destination path check failed") \
  X(5, "ZELT module protocol versions incompatible") \
  X(6, "ZELT pipeline depths incompatible") \
  X(7, "Session initiation stopped by application") \
  X(8, "Unable to connect UDP socket") \
  X(9, "Unable to send STOP message") \
  X(10, "Unable to recv STOP message") \
  X(11, "Client unable to connect to server (check UDP port and firewall)") \
  X(12, "Server unable to hear from client (check UDP port and firewall)") \
  X(13, "Unable to conclude a valid pmtu-brtt value") \
  X(14, "Unable to receive a valid stop message (pmtu-brtt)") \
  X(15, "Incompatible timer levels between peers") \
  X(16, "Unable to conclude a valid bw value") \
  X(17, "Unable to receive a valid stop message (bwmeas)") \
  X(18, "Connection lost in midst of data session") \
  X(19, "Peer aborted session") \
  X(20, "Data session protocol error, magic mismatch") \
  X(21, "Data session protocol error, pdu type invalid") \
  X(22, "Data session protocol error, message too small") \
  X(23, "Data session protocol error, message too big") \
  X(24, "Internal disk thread error") \
  X(25, "Internal ring error") \
  X(26, "Internal memory error") \
  X(27, "Other Session error") \
  X(28, "Other Transfer error") \
  X(29, "Session internal error") \
  X(30, "Session connection timeout") \
  X(31, "Retransmit request send error") \
  X(32, "Stats request send error") \
  X(33, "Data reception error") \
  X(34, "External abort of transfer") \
  X(35, "Data transfer timeout") \
  X(36, "Session data transfer timeout") \
  X(37, "Session internal abort") \
  X(43, "Error getting socket information") \
  X(44, "Error setting socket reuseaddr") \
  X(45, "Error setting socket recv buffer size") \
  X(46, "Error setting socket send buffer size") \
  X(47, "Error binding socket to port") \
  X(48, "Error creating socket") \
  X(49, "Out of disk buffers") \
  X(50, "No such file or directory") \
  X(51, "Insufficient permissions") \
  X(52, "No space left on disk") \
  X(53, "Target must be a directory") \
  X(54, "Expected regular file") \
  X(55, "File table overflow") \
  X(56, "Too many files open") \
  X(57, "File too big for filesystem") \
  X(58, "Read only filesystem") \
  X(59, "Disk read failed") \
  X(60, "Disk write failed") \
  X(61, "Too many source files specified") \
  X(62, "Source file list not specified") \
  X(63, "Source path stat failed") \
  X(64, "Destination path must preexist") \
  X(65, "Destination path must be a directory") \
  X(66, "Destination directory create failed") \
  X(67, "Untranslated system errno") \
  X(68, "User aborted session") \
  X(69, "Transfer response unknown") \
  X(70, "Transfer response other error") \
  X(71, "File already exists") \
  X(72, "File is a .oxenc file") \
  X(73, "Management authorization refused") \
  X(74, "Management connection lost") \
  X(75, "Management authorization timeout") \
  X(76, "One or more transfers failed") \
  X(77, "File location is outside 'docroot' hierarchy") \
  X(78, "Filename too long") \
  X(79, "Not a regular file") \
  X(81, "virtual link initialization failed") \
  X(82, "virtual link failed to start up") \
  X(83, "File encryption error") \
  X(84, "Destination path invalid") \
  X(85, "Configuration file not found") \
  X(86, "Invalid configuration file") \
  X(87, "File decryption error, bad passphrase") \
  X(88, "Destination path create failed, invalid docroot") \
  X(89, "SSH authentication failed") \
  X(90, "User aborted transfer") \
  X(91, "Cannot readlink") \
  X(92, "Cannot rename partial file") \
  X(93, "virtual link shutdown failure") \
  X(95, "Too many rate modules") \
  X(96, "Storage inaccessible") \
  X(97, "Error reading sourcelist from command line") \
  X(98, "Error reading token") \
  X(99, "Internal error - failed to allocate space for chunked token") \
  X(100, "Invalid token - failed to extract master") \
  X(101, "Invalid token - token only contains subset of file paths submitted") \
  X(102, "Too many file paths, increase CMDLINE_MAX_BUFS") \
  X(103, "Error reading file list from file/stdin") \
  X(104, "Empty file list from file/stdin") \
  X(105, "Token doesn't match file-list/file-pair-list") \
  X(106, "Usage error") \
  X(107, "Remote host is not who we expected") \
  X(108, "Start validation failed") \
  X(109, "Stop validation failed") \
  X(110, "Threshold validation failed") \
  X(111, "Network down") \
  X(112, "Address not available") \
  X(113, "Value out of expected range (OX_ERANGE)") \
  X(114, "Invalid argument") \
  X(115, "Server version of multi-session transfer is not supported") \
  X(116, "Client version of multi-session transfer is not supported") \
  X(117, "Path contains unsupported characters") \
  X(118, "All source paths must start with the same URI schema") \
  X(119, "file-pair-list destination cannot be a URI") \
  X(120, "URIs not supported in source or destination management parameters") \
  X(121, "Source and archive paths must start with the same URI schema") \
  X(122, "Stdio/stdio-tar schema not supported on server") \
  X(123, "Destination cannot be URI if docroot defined") \
  X(124, "Token only supported for URIs using docroot") \
  X(125, "Invalid chunk size") \
  X(126, "ZELT session open error") \
  X(127, "ZELT session accept error") \
  X(128, "ZELT session transfer error") \
  X(129, "File upload already in progress") \
  X(130, "ZELT session stopped, validation error(s)") \
  X(131, "ZELT session remote storage error") \
  X(132, "Lua script aborted session") \
  X(133, "Authorization setup incomplete") \
  X(134, "Server-side Encryption At Rest unavailable") \
  X(135, "Server-side Encryption At Rest failed")

/* The error record of a connection. */
typedef struct zelt_error {
  /* log_prefix is the prefix of the record's log lines (may be null). */
  const char *log_prefix;
  /* code is the last session code recorded; 0 means none. */
  int code;
  /* sys_errno is the system error number kept by the transport's error paths. */
  int sys_errno;
  /* text is the accumulated message, always NUL-terminated. */
  char text[256];
} zelt_error_t;

/* The text of a session code; never null ("Undefined" for unknown codes). */
const char *zelt_errno2str(unsigned int code);
/* The session code of a system error number or base error value; an unknown
 * value is logged and returned as (value << 16) | 67. */
int syserrno2zelterr(unsigned int err);
/* The system error number of a session code; an unknown code is logged and
 * returned as code << 16. */
int zelterrno2syserr(unsigned int code);
/* 1 when code is 11 (the client could not reach the server), else 0. */
int zelt_error_may_fallback(int code);

/* Records code in r (borrowed; null does nothing) and appends the formatted
 * message (the code's text when fmt is null or empty) to r's text, joined by
 * ", ", and logs it at level 1. Returns null. */
void *zelt_verror(zelt_error_t *r, int code, const char *fmt, va_list ap);
/* Variadic form of zelt_verror. */
void *zelt_error(zelt_error_t *r, int code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* zelt_verror unless r already holds a code: then -1 and nothing changes; else 0. */
int zelt_error_noclobber(zelt_error_t *r, int code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Management codes of an errno value and of a session code (63 when unknown). */
int mgmt_errno2mgmterr(unsigned int err);
int mgmt_zelterr2mgmterr(unsigned int code);

#ifdef __cplusplus
}
#endif

#endif
