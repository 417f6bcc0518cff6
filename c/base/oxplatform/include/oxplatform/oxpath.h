/* Path texts: the canonical form (separators, "." and ".." resolved lexically,
 * without touching the file system), the prefixes of absolute paths (a
 * leading '/', a drive letter "D:/", a share "//server/share/"), joining, the
 * classification checks, legal Windows names, a component-list object, and the
 * installation's locations (the executable's path, the root found by its
 * marker file, its etc and lib directories, home directories).
 *
 * Paths are NUL-terminated; '/' is the separator, a backslash only where a
 * call says so. out and cap stand for an output buffer and its size, NUL
 * included. Results are 0 or an error value unless a call gives a length, -1
 * or a flag; argument failures answer EINVAL where a call returns error values,
 * else -1. A failed call leaves its output as far as it was written. */
#ifndef OXPLATFORM_OXPATH_H
#define OXPLATFORM_OXPATH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the unit's path buffers, NUL included. */
#define OX_PATH_MAX 8192
/* Number of components an ox_path_t holds. */
#define OX_PATH_COMPONENTS_MAX 1024

/* One component of an ox_path_t. */
typedef struct ox_path_component {
  /* start points into the text given to ox_path_string_to_path; null marks the
   * slot after the last one in use. */
  const char *start;
  /* length is the number of bytes of the component. */
  uint64_t length;
} ox_path_component_t;

/* A path as a list of components; ".." components only ever stand at the
 * front. The text the components point into must outlive the object. */
typedef struct ox_path {
  /* root is the prefix written before the components: "" for a relative path,
   * or a prefix of ox_path_extract_prefix ("/", "D:/", "//server/share/");
   * set by the caller, emptied by ox_path_init. */
  char root[OX_PATH_MAX];
  /* count is the number of components in use. */
  uint32_t count;
  /* components are the components in order, then a slot with a null start. */
  ox_path_component_t components[OX_PATH_COMPONENTS_MAX + 1];
} ox_path_t;

/* g_ox_executable_path_store holds the executable's path once it is known. */
extern char g_ox_executable_path_store[OX_PATH_MAX];
/* g_ox_executable_path points at the store after the first successful
 * ox_path_executable_path, and is null before. */
extern const char *g_ox_executable_path;

/* "product-info.mf", the marker file at the root of an installation. */
const char *ox_path_product_info_file_name(void);
/* 1 when path exists (links followed), else 0. */
int ox_path_exists(const char *path);
/* 1 when path is a directory (links followed), else 0. */
int ox_path_is_dir(const char *path);
/* Copies path into out without its trailing '/' characters; the remaining
 * length ("/" gives "" and 0), or -1 when the copy fails or is cut. */
int64_t ox_path_remove_trailing_slashes(const char *path, char *out, size_t cap);
/* getcwd. */
char *ox_path_getcwd(char *buffer, size_t size);
/* Looks for name in each directory of a ':'-separated list, in order (an
 * empty entry means "/name"); out holds "<dir>/<name>" of the first that
 * exists. 0, or -1 when none does, name is missing or empty, or a candidate
 * does not fit. */
int ox_path_find_file_in_string_of_paths(const char *name, const char *list, char *out, size_t cap);
/* The same over a null-terminated table of directories. */
int ox_path_find_file_in_paths(const char *name, const char *const *dirs, char *out, size_t cap);
/* 1 when text starts with "zelt://" (case matters). */
int ox_path_is_zelt_uri(const char *text);
/* Every backslash within the first length bytes (and before the NUL) becomes
 * '/'. */
void ox_path_convert_path_to_forward_slashes(char *text, size_t length);
/* In place within the first length bytes: a leading "//" stays, every later
 * run of '/' becomes one '/'; the text ends after the last byte kept. */
void ox_path_remove_redundant_slashes(char *text, size_t length);
/* 1 when text starts with "//", its third and fourth bytes are not NUL and a
 * '/' stands at or after its fourth byte. */
int ox_path_is_unc_path(const char *text);
/* Splits a share path: prefix (OX_PATH_MAX bytes) := "//server/share/", *rest
 * := what follows the share's '/', or null when the share ends the text.
 * 0, or -1 without a server or a share, or when the prefix would not fit. */
int ox_path_unc_parts(const char *path, char *prefix, const char **rest);
/* 1 when, after leading white space, an ASCII letter and ':' follow. */
int ox_path_has_windows_drive_letter(const char *text);
/* Splits off the prefix of an absolute path into prefix (OX_PATH_MAX bytes):
 * a share (as ox_path_unc_parts), a drive "D:/" (the letter as written; the
 * rest starts after the ':' and every '/' behind it), or "/" (the rest starts
 * after one or two '/'); "" for a relative path, whose rest is the whole
 * text. 0 or -1. */
int ox_path_extract_prefix(const char *path, char *prefix, const char **rest);
/* The canonical form: backslashes become '/', the prefix is kept, runs of '/'
 * become one, "." is dropped, ".." removes the component before it (at a root
 * it is dropped; in a relative path with nothing left to remove it is kept),
 * a trailing '/' goes unless only kept ".." stand before it, and an empty
 * result is ".". Texts starting with "zelt://" or a URI are copied unchanged
 * (0 even when cut). A missing or empty path gives "" and 0. -1 for a path
 * with a line feed, one whose length reaches min(cap, OX_PATH_MAX), or when
 * out fills while input remains. path and out may be the same buffer. */
int ox_path_canonical_path(const char *path, char *out, size_t cap);
/* The canonical form of path with "/.." appended ("a" gives ".", "/" gives
 * "/", "/usr/lib/" gives "/usr", ".." gives "../.."); its length, or -1. */
int64_t ox_path_parent_dir(const char *path, char *out, size_t cap);
/* The installation root for a file start inside it: the first of its
 * directory P, P/.. and P/../.. that holds the marker file gives out and its
 * length (or -1); with none, out := P/.. and 0 (OX_EBUFFER when cut). -1 when P
 * cannot be formed. */
int64_t ox_path_root_dir(const char *start, char *out, size_t cap);
/* The first of P, P/etc, P/.., P/../etc, P/../.. and P/../../etc (P the
 * directory of start) that holds name: out := "<dir>/<name>" and its length,
 * or -1. */
int64_t ox_path_etc_file(const char *name, const char *start, char *out, size_t cap);
/* The directory holding "oxlen.conf" (found as by ox_path_etc_file), else the
 * installation root with "/etc"; its length, or a negative value. */
int64_t ox_path_etc_dir(const char *start, char *out, size_t cap);
/* The parent of the directory holding "oxlen.conf", else the installation
 * root, with "/lib"; its length, or a negative value. */
int64_t ox_path_lib_dir(const char *start, char *out, size_t cap);
/* Formats a path and writes its canonical form into out. Returns out, or null
 * with *error (optional) EINVAL (missing out, logged at level 1, or no canonical
 * form) or 34 (the formatted text reaches OX_PATH_MAX bytes). */
char *ox_path_build_canonical_path(char *out, size_t cap, int *error, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
/* 1 for a relative path: not a URI, not starting (after white space) with '/'
 * or a backslash, and not a drive letter with ':' followed by '/' or a
 * backslash ("D:x" is relative, "D:/x" is not); 1 for an empty text. */
int ox_path_is_relative(const char *text);
/* Joins base and relative (relative alone when base is "" or is "." with a
 * relative path, or base is "/" with a path that is not relative; else
 * base, one '/', relative without its leading '/' when strip is set) and
 * writes the canonical form into out. 0, or -1 (also for a missing argument,
 * cap 0 or a join that does not fit; out is left terminated). out may be the
 * base's or the relative text's buffer. */
int ox_path_append_ex(const char *base, const char *relative, char *out, size_t cap, int strip);
/* ox_path_append_ex with strip 1. */
int ox_path_append(const char *base, const char *relative, char *out, size_t cap);
/* The executable's real path from a command name: a name with '/' is taken
 * from the current directory (or as given when absolute), one without is
 * searched in PATH; its length, -1 (missing arguments or an empty path), -2
 * (not found in PATH), -3 (no real path) or -4 (no canonical form). */
int64_t ox_path_executable_path_from_arg(const char *argument, char *out, size_t cap);
/* The executable's path, from /proc/self/exe or else from the program's
 * invocation name, cached on the first success; copied into out. Its length;
 * 22 for a null out (the cache is filled all the same); -1 when out is too
 * small or no path can be found (logged); another negative value from the
 * invocation-name lookup. */
int64_t ox_path_executable_path(char *out, size_t cap);
/* The directory of the executable; its length or a negative value. */
int64_t ox_path_executable_dir(char *out, size_t cap);
/* 1 when the relative path climbs out of the directory it is read from (or
 * when that cannot be told), else 0. An absolute path is read below it. */
int ox_path_leaves_home_dir(const char *relative);
/* Makes path (in place, buffer of cap bytes) rooted: leading white space
 * goes, backslashes become '/', a relative path gets a leading '/'. 0; 22 for
 * a missing path, cap 0 or a drive letter not followed by a separator ("D:x");
 * ENAMETOOLONG when the '/' does not fit. */
int ox_path_enforce_rootedness(char *path, size_t cap);
/* The canonical home directory of a user into out (out := "" first). 0; 2
 * when no such user exists; EINVAL for a missing argument or cap 0; OX_EBUFFER when the
 * canonical form does not fit; else the lookup's error. */
int ox_path_user_home_dir(const char *user, char *out, size_t cap);
/* The canonical value of HOME; its length, or -1 (HOME unset or longer than
 * 8,191 bytes, or no canonical form). */
int64_t ox_path_home_dir(char *out, size_t cap);
/* 1 when a ".." stands at the start or after a '/' and is followed by '/' or
 * the end, else 0. */
int ox_path_contains_dotdot(const char *path);
/* The first '/' after the leading run of '/' characters; null when there is
 * none or path is null. */
char *ox_path_next_dirsep(const char *path);

/* Checks: each sets *flag (0 first) and returns 0, or EINVAL for a missing flag
 * or as stated. */
/* Flag 1 for a URI, a share path, a drive letter or a leading '/'; 22 for a
 * missing or empty text, or one with a line feed or carriage return. */
int ox_path_is_full_path(const char *text, int *flag);
/* Flag 1 when the text starts with exactly one '/'; failures as above. */
int ox_path_is_rooted_full_path(const char *text, int *flag);
/* Flag 1 when the text is its own canonical form ("" counts); 22 for a
 * missing text or no canonical form. */
int ox_path_is_canonical_path(const char *text, int *flag);
/* Flag 1 unless the text holds a line feed, carriage return, backslash or
 * '/', or is "." or ".."; 22 for a missing or empty text. */
int ox_path_is_legal_filename(const char *text, int *flag);
/* Flag 1 for a canonical full path; failures of either check. */
int ox_path_is_legal_full_path(const char *text, int *flag);
/* Flag 1 for a canonical rooted full path; failures of either check. */
int ox_path_is_legal_rooted_full_path(const char *text, int *flag);
/* Flag 1 for a URI; 22 for a missing or empty text, or one with a line feed,
 * carriage return or backslash. */
int ox_path_is_legal_uri(const char *text, int *flag);
/* Flag 1 for a path Windows accepts: no reserved byte (controls, '"', '*',
 * ':', '<', '>', '?', backslash, '|') after the prefixes ("./", "../",
 * "//?/", a drive letter), no component ending in '.' or ' ' and none of
 * spaces only; 22 for a missing or empty text, or one with a line feed or
 * carriage return. */
int ox_path_is_legal_windows(const char *text, int *flag);
/* Flag 1: every path is legal for the local file system. */
int ox_path_is_legal_for_local_FS(const char *ignored, int *flag);

/* Copies path into out replacing what ox_path_is_legal_windows refuses by
 * replacement (0: a plain copy). 0; "" and 0 for a missing or empty path; 22
 * for a path with a line feed or carriage return, a failed copy, or a
 * replacement that is itself reserved, a control, a blank or above 0x7F. */
int ox_path_to_legal_windows(const char *path, char *out, size_t cap, char replacement);
/* 1 when ext_len is not 0 and below name_len and the name ends with the
 * extension. */
int ox_path_pathname_has_extension(const char *name, size_t name_len, const char *ext,
                                   size_t ext_len);

/* Empties the object: no components, root "". */
void ox_path_init(ox_path_t *path);
/* Applies each component of text in turn (see ox_path_change_directory); the
 * root is not touched. 0, or OX_EBUFFER when the components do not fit
 * (those that fit stay). */
int ox_path_string_to_path(ox_path_t *path, const char *text);
/* Applies one component of length bytes: "" and "." do nothing; ".." removes
 * the last component when ox_path_can_go_up_a_directory, else it is stored;
 * anything else is appended. 0, or OX_EBUFFER when no slot is left. */
int ox_path_change_directory(ox_path_t *path, const char *component, size_t length);
/* With no components: 1 for a non-empty root (".." is absorbed there), 0 for
 * an empty one; with components: 1 when any is not "..". */
int ox_path_can_go_up_a_directory(const ox_path_t *path);
/* The root, then the components joined by '/' ("." when all is empty). 0 or
 * -1 when it does not fit. */
int ox_path_path_to_string(const ox_path_t *path, char *out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif
