/* Error values of the base library: errno values plus extended codes. */
#ifndef OXPLATFORM_OXERRNO_H
#define OXPLATFORM_OXERRNO_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0, a system errno value, or an extended code from OX_ERR_BASE. */
typedef int ox_errno_t;

#define OX_ERR_BASE 28672

/* The extended codes: X(code, name, text). */
// clang-format off
#define OX_ERRNO_EXT_TABLE(X)                                                \
  X(28672, EDOCROOT, "Invalid doc root path")                                \
  X(28673, ETOKENIZER, "Invalid command or token separator mismatch")        \
  X(28674, EBASENAME, "Base file/directory name not found in path")          \
  X(28675, EPATHMATCH, "File/directory path mismatch")                       \
  X(28676, EILLUTFSTR, "Illegal UTF string")                                 \
  X(28677, EBUFFER, "Insufficient buffer space")                             \
  X(28678, EDIREND, "End or directory reached")                              \
  X(28679, ELIBERR, "Library open/close failed")                             \
  X(28680, ELIBMODERR, "Library module loading failed")                      \
  X(28681, EUUID, "Could not create UUID string")                            \
  X(28682, EXMLPARSER, "Could not parse xml file for configs")               \
  X(28683, ELOCALE, "Could not read locale info")                            \
  X(28684, EMD5SUM, "Could not compute md5sum")                              \
  X(28685, EHASHSUM, "Could not compute SHA hash")                           \
  X(28686, ELOG, "Could not log message")                                    \
  X(28687, EUNAME, "Invalid user name")                                      \
  X(28688, EUACPARSE, "Parse error inside UAC")                              \
  X(28689, ENOXFER, "No transmitting xfer found")                            \
  X(28690, EUNIMPL, "Unimplemented function")                                \
  X(28691, EINTERNAL1, "Internal error")                                     \
  X(28692, EEND, "Reached end")                                              \
  X(28693, ESTORAGEINACCESSIBLE, "Storage inaccessible")                     \
  X(28694, EBADPATHNAME, "Bad pathname")                                     \
  X(28697, ECONNINSECURE, "Connection insecure")                             \
  X(28698, EFILENOTVALID, "File not valid")                                  \
  X(28699, ENOTENABLED, "Not enabled")                                       \
  X(28700, ENOTPRESENT, "Not present")                                       \
  X(28701, ELOCKED, "Already locked")                                        \
  X(28702, ELOCKINVAL, "Invalid lock")                                       \
  X(28703, ELOCKSKEW, "Lock time skew detected")                             \
  X(28704, EWRONGCHANNEL, "Incorrect channel accessed")                      \
  X(28705, EABORTSESSION, "User aborted session")                            \
  X(28706, EBADTOKEN, "Bad token")                                           \
  X(28707, EILLEGALCHAR, "Illegal character(s) in path name")                \
  X(28708, EDOCROOTMISSINGRESTR, "Missing docroot restriction")              \
  X(28709, EDOCROOTFAILEDRESTR, "Failed docroot restriction check")          \
  X(28710, EEXPIRED, "Expired")                                              \
  X(28711, EUPLOADINPROGRESS, "File upload already in progress")             \
  X(28712, ESSEARRETRYABLE, "Server-side Encryption At Rest unavailable")    \
  X(28713, ESSEARFATAL, "Server-side Encryption At Rest failed")
// clang-format on

#define OX_ERRNO_EXT_ENUM_(code, name, text) OX_##name = code,
enum ox_errno_ext {
  OX_ERRNO_EXT_TABLE(OX_ERRNO_EXT_ENUM_)
  /* OX_ERR_END is one past the last extended code. */
  OX_ERR_END = 28714
};
#undef OX_ERRNO_EXT_ENUM_

/* Number of entries of g_ox_err_table (codes OX_ERR_BASE to OX_ERR_END - 1). */
#define OX_ERR_TABLE_SIZE (OX_ERR_END - OX_ERR_BASE)

/* g_ox_err_table holds the text of every extended code, indexed by code minus
 * OX_ERR_BASE; codes without their own text read "Undefined error". */
extern const char *const g_ox_err_table[OX_ERR_TABLE_SIZE];

/* The name of an error value ("OK", "EINVAL", "EBUFFER", ...); other values give
 * the system's text, or "OX_UNKNOWN_ERRNO". Never null. */
const char *ox_errno2str(unsigned int err);

/* 1 when err is EINTR, else 0. */
int ox_err_is_eintr(int err);

#ifdef __cplusplus
}
#endif

#endif
