/* Questions about the machine and the process: start-up counting, 64-bit byte
 * order, system texts, error texts, users, groups and the locale, signal names
 * and aligned blocks. Results are 0 or an error value unless a call says
 * otherwise. */
#ifndef OXPLATFORM_OXPLATFORM_H
#define OXPLATFORM_OXPLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counts a start of the platform layer; the first start also fills the
 * executable-path cache (ox_path_executable_path). 0. */
int ox_platform_init(void);
/* Counts a stop; EINVAL when there was no start, else 0. */
int ox_platform_fini(void);
/* Per-thread set-up, called when a worker thread starts; nothing to do here. */
void ox_platform_thread_init(void);

/* The value with its byte order reversed (host to network order and back). */
uint64_t ox_htonll(uint64_t v);
uint64_t ox_ntohll(uint64_t v);

/* "<kernel name> <release> <version>" (uname), cut at size; 22 for a null
 * buffer or size 0, else 0 or the errno of uname. */
int ox_platform_os(char *buf, size_t size);
/* "<product>/<version>, (<kernel name> <release>)", cut at size. 22 for a
 * missing buffer, product or version; 34 when size is below the lengths of
 * kernel name and release plus 18. */
int ox_platform_useragent(char *buf, size_t size, const char *product, const char *version);
/* Writes "Linux" (6 bytes with the NUL); a null buffer is ignored. */
void ox_platform_build_os(char *buf);
void ox_platform_os_str(char *buf);
/* Writes the library version "1.1.1." (7 bytes with the NUL); a null buffer is
 * ignored. */
void ox_platform_build_ver(char *buf);
/* Copies the installation root "/opt/oxlen"; 0, EINVAL or OX_EBUFFER. */
int ox_platform_root(char *buf, size_t size);
/* The host name; EINVAL for a null buffer or size 0, else 0 or the errno of
 * gethostname (ENAMETOOLONG when it does not fit). */
int ox_platform_hostname(char *buf, size_t size);
/* The text of an error value: the base library's own for its extended codes,
 * the system's for any other; cut to size. 22 for a null buffer or size 0. */
int ox_platform_errstr(int err, char *buf, size_t size);
/* buf after ox_platform_errstr, or "Could not retrieve error message" when that
 * failed. */
const char *ox_platform_errstr_inline(int err, char *buf, size_t size);

/* *uid := the real user id; 0. */
int ox_platform_uid(uid_t *uid);
/* The user's name; a uid without a password entry gives the uid in decimal
 * (and 0). Otherwise the result of the copy (0, EINVAL or OX_EBUFFER). */
int ox_platform_uname(uid_t uid, char *buf, size_t size);
/* The same for a group name. */
int ox_platform_gname(gid_t gid, char *buf, size_t size);
/* ox_platform_uname of the real user id. */
int ox_platform_get_process_uname(char *buf, size_t size);
/* Returned directly: 1 when gid is the user's primary group or the group lists
 * a member name whose password entry has uid, else 0. */
int ox_platform_is_uid_member_of_group(uid_t uid, gid_t gid);

/* The parts of the current locale name. */
typedef struct ox_platform_locale_s {
  /* language is the part before the first underscore, e.g. "en". */
  char language[129];
  /* territory is the part up to the next dot, e.g. "US". */
  char territory[129];
  /* codeset is the part up to the next at sign, e.g. "UTF-8". */
  char codeset[129];
} ox_platform_locale_t;

/* Clears *loc and fills it from the current locale name. 0 when the name has
 * one part or all three; OX_ELOCALE when there is no name or exactly two parts;
 * 22 for a null record. */
int ox_platform_getlocale(ox_platform_locale_t *loc);
/* Stores the user-name normalisation level; 22 outside 0 to 3. */
int ox_platform_normalize_set_level(int level);
/* User-name normalisation: nothing to do on this platform; 0. */
int ox_platform_normalize_user_name(char *name);
int ox_platform_normalize_user_name_ex(char *name);

/* The name of a signal ("SIGTERM"), or "UNKNOWN SIGNAL". */
const char *ox_signal2str(int sig);
/* The number of a signal name, with or without "SIG", in any case ("IOT" and
 * "IO" too); -1 (logged) for an unknown name. */
int ox_str2signal(const char *name);
/* "UNKNOWN EXCEPTION": there are no exception codes on this platform. */
const char *ox_exc2str(int code);
/* -1. */
int ox_str2exc(const char *name);

/* A zero-filled block of size rounded up to the alignment (0 means 65,536;
 * below sizeof(void *) is raised to it), released with ox_aligned_free. 22 for
 * a null out pointer or an alignment that is no power of two, 12 when the
 * rounded size overflows, or the allocation error. */
int ox_memalign(void **block, size_t alignment, size_t size);
/* Frees a block of ox_memalign; 22 for a null block. */
int ox_aligned_free(void *block);

#ifdef __cplusplus
}
#endif

#endif
