/* Session error codes, their texts and conversions, and the error record. */
#ifndef OXRPTR_ZELT_ERRNO_H
#define OXRPTR_ZELT_ERRNO_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Why a transport session failed: 0 (ZELT_ERRNO_OK) means no error; 0 to
 * ZELT_ERRNO_MAX index the text table; a value whose low 16 bits are
 * ZELT_ERRNO_UNTRANSLATED carries a system errno in its upper 16 bits. */
typedef int zelt_errno_t;

/* Highest code of the text table. */
#define ZELT_ERRNO_MAX 135

/* The session codes: X(code, name, text); each row gives ZELT_ERRNO_<name>.
 * Codes 38 to 42, 80 and 94 have no row. */
#define ZELT_ERRNO_TABLE(X)                                                                  \
  X(0, OK, "No error")                                                                       \
  X(1, BAD_VERSION, "Bad version")                                                           \
  X(2, BAD_PROTOCOL, "Bad protocol")                                                         \
  X(3, SRC_PATH_CHECK, "Source path check failed")                                           \
  X(4, DST_PATH_CHECK, "Destination path check failed")                                      \
  X(5, MODULE_VERSION, "ZELT module protocol versions incompatible")                         \
  X(6, PIPELINE_DEPTH, "ZELT pipeline depths incompatible")                                  \
  X(7, APP_STOPPED, "Session initiation stopped by application")                             \
  X(8, UDP_CONNECT, "Unable to connect UDP socket")                                          \
  X(9, STOP_SEND, "Unable to send STOP message")                                             \
  X(10, STOP_RECV, "Unable to recv STOP message")                                            \
  X(11, NO_SERVER, "Client unable to connect to server (check UDP port and firewall)")       \
  X(12, NO_CLIENT, "Server unable to hear from client (check UDP port and firewall)")        \
  X(13, PMTU_BRTT, "Unable to conclude a valid pmtu-brtt value")                             \
  X(14, PMTU_BRTT_STOP, "Unable to receive a valid stop message (pmtu-brtt)")                \
  X(15, TIMER_LEVEL, "Incompatible timer levels between peers")                              \
  X(16, BW_VALUE, "Unable to conclude a valid bw value")                                     \
  X(17, BWMEAS_STOP, "Unable to receive a valid stop message (bwmeas)")                      \
  X(18, CONN_LOST, "Connection lost in midst of data session")                               \
  X(19, PEER_ABORT, "Peer aborted session")                                                  \
  X(20, MAGIC, "Data session protocol error, magic mismatch")                                \
  X(21, PDU_TYPE, "Data session protocol error, pdu type invalid")                           \
  X(22, MSG_TOO_SMALL, "Data session protocol error, message too small")                     \
  X(23, MSG_TOO_BIG, "Data session protocol error, message too big")                         \
  X(24, DISK_THREAD, "Internal disk thread error")                                           \
  X(25, RING, "Internal ring error")                                                         \
  X(26, NOMEM, "Internal memory error")                                                      \
  X(27, SESSION, "Other Session error")                                                      \
  X(28, TRANSFER, "Other Transfer error")                                                    \
  X(29, INTERNAL, "Session internal error")                                                  \
  X(30, TIMEOUT, "Session connection timeout")                                               \
  X(31, REX_SEND, "Retransmit request send error")                                           \
  X(32, STATS_SEND, "Stats request send error")                                              \
  X(33, RECV, "Data reception error")                                                        \
  X(34, EXT_ABORT, "External abort of transfer")                                             \
  X(35, XFER_TIMEOUT, "Data transfer timeout")                                               \
  X(36, SESS_XFER_TIMEOUT, "Session data transfer timeout")                                  \
  X(37, INTERNAL_ABORT, "Session internal abort")                                            \
  X(43, SOCK_INFO, "Error getting socket information")                                       \
  X(44, REUSEADDR, "Error setting socket reuseaddr")                                         \
  X(45, RCVBUF, "Error setting socket recv buffer size")                                     \
  X(46, SNDBUF, "Error setting socket send buffer size")                                     \
  X(47, BIND, "Error binding socket to port")                                                \
  X(48, SOCKET, "Error creating socket")                                                     \
  X(49, DISK_BUFS, "Out of disk buffers")                                                    \
  X(50, NOENT, "No such file or directory")                                                  \
  X(51, ACCES, "Insufficient permissions")                                                   \
  X(52, NOSPC, "No space left on disk")                                                      \
  X(53, NOTDIR, "Target must be a directory")                                                \
  X(54, NOT_REG, "Expected regular file")                                                    \
  X(55, NFILE, "File table overflow")                                                        \
  X(56, MFILE, "Too many files open")                                                        \
  X(57, FBIG, "File too big for filesystem")                                                 \
  X(58, ROFS, "Read only filesystem")                                                        \
  X(59, DISK_READ, "Disk read failed")                                                       \
  X(60, DISK_WRITE, "Disk write failed")                                                     \
  X(61, SRC_COUNT, "Too many source files specified")                                        \
  X(62, NO_SRC_LIST, "Source file list not specified")                                       \
  X(63, SRC_STAT, "Source path stat failed")                                                 \
  X(64, DST_PREEXIST, "Destination path must preexist")                                      \
  X(65, DST_NOTDIR, "Destination path must be a directory")                                  \
  X(66, DST_MKDIR, "Destination directory create failed")                                    \
  X(67, UNTRANSLATED, "Untranslated system errno")                                           \
  X(68, USER_ABORT, "User aborted session")                                                  \
  X(69, RESP_UNKNOWN, "Transfer response unknown")                                           \
  X(70, RESP_OTHER, "Transfer response other error")                                         \
  X(71, EXIST, "File already exists")                                                        \
  X(72, OXENC_FILE, "File is a .oxenc file")                                                 \
  X(73, MGMT_REFUSED, "Management authorization refused")                                    \
  X(74, MGMT_LOST, "Management connection lost")                                             \
  X(75, MGMT_TIMEOUT, "Management authorization timeout")                                    \
  X(76, XFERS_FAILED, "One or more transfers failed")                                        \
  X(77, DOCROOT, "File location is outside 'docroot' hierarchy")                             \
  X(78, NAMETOOLONG, "Filename too long")                                                    \
  X(79, NOT_REGULAR, "Not a regular file")                                                   \
  X(81, VLINK_INIT, "virtual link initialization failed")                                    \
  X(82, VLINK_START, "virtual link failed to start up")                                      \
  X(83, ENCRYPT, "File encryption error")                                                    \
  X(84, DST_INVALID, "Destination path invalid")                                             \
  X(85, CONF_NOT_FOUND, "Configuration file not found")                                      \
  X(86, CONF_INVALID, "Invalid configuration file")                                          \
  X(87, PASSPHRASE, "File decryption error, bad passphrase")                                 \
  X(88, DST_DOCROOT, "Destination path create failed, invalid docroot")                      \
  X(89, SSH_AUTH, "SSH authentication failed")                                               \
  X(90, USER_ABORT_XFER, "User aborted transfer")                                            \
  X(91, READLINK, "Cannot readlink")                                                         \
  X(92, RENAME, "Cannot rename partial file")                                                \
  X(93, VLINK_SHUTDOWN, "virtual link shutdown failure")                                     \
  X(95, RATE_MODULES, "Too many rate modules")                                               \
  X(96, STORAGE, "Storage inaccessible")                                                     \
  X(97, SRC_LIST_CMDLINE, "Error reading sourcelist from command line")                      \
  X(98, TOKEN_READ, "Error reading token")                                                   \
  X(99, TOKEN_ALLOC, "Internal error - failed to allocate space for chunked token")          \
  X(100, TOKEN_MASTER, "Invalid token - failed to extract master")                           \
  X(101, TOKEN_SUBSET, "Invalid token - token only contains subset of file paths submitted") \
  X(102, TOO_MANY_PATHS, "Too many file paths, increase CMDLINE_MAX_BUFS")                   \
  X(103, FILE_LIST_READ, "Error reading file list from file/stdin")                          \
  X(104, FILE_LIST_EMPTY, "Empty file list from file/stdin")                                 \
  X(105, TOKEN_MISMATCH, "Token doesn't match file-list/file-pair-list")                     \
  X(106, USAGE, "Usage error")                                                               \
  X(107, REMOTE_HOST, "Remote host is not who we expected")                                  \
  X(108, START_VALIDATION, "Start validation failed")                                        \
  X(109, STOP_VALIDATION, "Stop validation failed")                                          \
  X(110, THRESHOLD_VALIDATION, "Threshold validation failed")                                \
  X(111, NETDOWN, "Network down")                                                            \
  X(112, ADDRNOTAVAIL, "Address not available")                                              \
  X(113, RANGE, "Value out of expected range (OX_ERANGE)")                                   \
  X(114, INVAL, "Invalid argument")                                                          \
  X(115, SERVER_MULTI_SESSION, "Server version of multi-session transfer is not supported")  \
  X(116, CLIENT_MULTI_SESSION, "Client version of multi-session transfer is not supported")  \
  X(117, ILLEGAL_CHAR, "Path contains unsupported characters")                               \
  X(118, SRC_SCHEMA, "All source paths must start with the same URI schema")                 \
  X(119, DST_URI, "file-pair-list destination cannot be a URI")                              \
  X(120, MGMT_URI, "URIs not supported in source or destination management parameters")      \
  X(121, ARCHIVE_SCHEMA, "Source and archive paths must start with the same URI schema")     \
  X(122, STDIO_SCHEMA, "Stdio/stdio-tar schema not supported on server")                     \
  X(123, DST_URI_DOCROOT, "Destination cannot be URI if docroot defined")                    \
  X(124, TOKEN_URI, "Token only supported for URIs using docroot")                           \
  X(125, CHUNK_SIZE, "Invalid chunk size")                                                   \
  X(126, OPEN, "ZELT session open error")                                                    \
  X(127, ACCEPT, "ZELT session accept error")                                                \
  X(128, XFER, "ZELT session transfer error")                                                \
  X(129, UPLOAD_IN_PROGRESS, "File upload already in progress")                              \
  X(130, VALIDATION, "ZELT session stopped, validation error(s)")                            \
  X(131, REMOTE_STORAGE, "ZELT session remote storage error")                                \
  X(132, LUA_ABORT, "Lua script aborted session")                                            \
  X(133, AUTH_SETUP, "Authorization setup incomplete")                                       \
  X(134, SSEAR_RETRYABLE, "Server-side Encryption At Rest unavailable")                      \
  X(135, SSEAR_FATAL, "Server-side Encryption At Rest failed")

/* Turns a table row into an enumerator and drops the text: X(11, NO_SERVER, ...) becomes
   ZELT_ERRNO_NO_SERVER = 11. The text table in zelt_errno.cpp expands the same rows with a macro
   of its own, so a code, its name and its message are changed in one place. The macro is undefined
   right after use to keep the helper name out of the including files. */
#define ZELT_ERRNO_ENUM_(code, name, text) ZELT_ERRNO_##name = code,
/* The values are explicit, so moving rows does not renumber them, and the numbers without a row
   simply have no enumerator. A code above ZELT_ERRNO_MAX needs that limit raised as well, because
   the text and management tables are sized by it. ZELT_ERRNO_UNTRANSLATED has two roles: by itself
   it is the ordinary code 67, and as the low 16 bits of a larger value it marks a wrapped system
   errno. For errno 12 that value is (12 << 16) | 67 = 786499. */
enum zelt_errno_code { ZELT_ERRNO_TABLE(ZELT_ERRNO_ENUM_) };
#undef ZELT_ERRNO_ENUM_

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
 * value is logged and returned as (value << 16) | ZELT_ERRNO_UNTRANSLATED. */
int syserrno2zelterr(unsigned int err);
/* The system error number of a session code; an unknown code is logged and
 * returned as code << 16. */
int zelterrno2syserr(unsigned int code);
/* 1 when code is ZELT_ERRNO_NO_SERVER (the client could not reach the server), else 0. */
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
/* A session code of 0 gives 0, so success stays success. The 63 also covers codes that have a text
   but no management code, such as 85 (ZELT_ERRNO_CONF_NOT_FOUND), and wrapped errno values, which
   lie above ZELT_ERRNO_MAX; these cases are logged. Session and management numbers are separate
   sets and must not be mixed: session code 63 gives management code 43, while a returned 63 means
   undefined. */
int mgmt_zelterr2mgmterr(unsigned int code);

#ifdef __cplusplus
}
#endif

#endif
