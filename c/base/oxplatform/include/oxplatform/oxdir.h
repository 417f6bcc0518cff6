/* Directories: listing, creation with or without parents (each directory made
 * or found reported to a callback), recursive deletion and a depth-first walk
 * with an explicit stack of open directories. Results are 0, the errno of the
 * failed system call or an extended code of oxerrno.h; a missing required
 * pointer answers EINVAL. */
#ifndef OXPLATFORM_OXDIR_H
#define OXPLATFORM_OXDIR_H

#include <dirent.h>
#include <stdint.h>

#include "oxplatform/oxpath.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An open directory listing. */
typedef struct ox_dir {
  /* handle is the listing; null when not open. */
  DIR *handle;
} ox_dir_t;

/* Kinds of entry reported by ox_dir_walk_iterate. */
#define OX_DIR_WALK_FILE 1  /* a regular file */
#define OX_DIR_WALK_DIR 2   /* a directory, entered */
#define OX_DIR_WALK_UP 3    /* the end of the current directory (path "..") */
#define OX_DIR_WALK_OTHER 6 /* a device, FIFO or socket */

/* One open directory of a walk. */
typedef struct ox_dir_walk_frame {
  /* dir is the directory's listing. */
  ox_dir_t dir;
  /* path is the directory's path as the walk formed it. */
  char path[OX_PATH_MAX];
  /* next is the enclosing directory's frame; null for the starting one. */
  struct ox_dir_walk_frame *next;
} ox_dir_walk_frame_t;

/* A depth-first walk; it owns its frames. */
typedef struct ox_dir_walk {
  /* top is the innermost open directory; null when the walk is over. */
  ox_dir_walk_frame_t *top;
  /* file_mode is 1 when the walk started on a regular file, which it yields
   * once, else 0. */
  int file_mode;
} ox_dir_walk_t;

/* Called for each directory a creation makes (made 1) or finds (made 0); a
 * non-zero result ends the creation and becomes its result. */
typedef int (*ox_dir_create_cb_t)(const char *path, int made, void *user);

/* Marks the record closed; 22 for a null record. */
int ox_dir_init(ox_dir_t *dir);
/* Opens the listing of path; the handle is null on failure. */
int ox_dir_open(const char *path, ox_dir_t *dir);
/* 22 for a null record, 1 when open, 0 when not. */
int ox_dir_valid(const ox_dir_t *dir);
/* Closes the listing; 22 when it is not open. The handle is null afterwards
 * even when closing fails (the listing is gone either way), so a retried
 * close never releases it twice. */
int ox_dir_close(ox_dir_t *dir);
/* The next entry's name into name (OX_PATH_MAX bytes); "." and ".." come like
 * any other. OX_EDIREND after the last; EBADF when not open; EIO for an
 * empty name; the copy's error (with name "") when it does not fit. */
int ox_dir_next(ox_dir_t *dir, char *name);

/* ox_dir_create_callback without a callback. */
int ox_dir_create(const char *path, int mode, int parents);
/* Creates directory path with mode (and, with parents set, each missing
 * directory above it, in order). An existing directory, or a link to one,
 * counts as made before; anything else in the way gives ENOTDIR. */
int ox_dir_create_callback(const char *path, int mode, int parents, ox_dir_create_cb_t cb,
                           void *user);
/* Creates path and the missing directories above it, found by climbing
 * parent by parent (any depth, in a loop) and made from the top down;
 * anything already at path (of any type) gives 0 and no callback. 2
 * (ENOENT) for an empty path. A path that is its own parent (a root such as
 * "C:/" or "//srv/share/") is not climbed further. */
int ox_dir_create_callback2(const char *path, int mode, ox_dir_create_cb_t cb, void *user);

/* ox_dir_delete_ex without a count. */
int ox_dir_delete(const char *path, int recursive);
/* Removes directory path; with recursive set, everything below it first,
 * working from open directory descriptors (a few at a time, whatever the
 * depth; a level opened again on the way back up must still be the directory
 * left, else ESTALE): symbolic links inside the tree are removed, never
 * followed, and a path that is itself a link gives ENOTDIR with nothing removed.
 * *count (optional, never reset) rises by one for each file and directory
 * removed. The first failure ends the deletion (what was removed stays
 * removed); 22 (logged) for a directory name holding a backslash. */
int ox_dir_delete_ex(const char *path, int recursive, int *count);

/* Starts a walk at path (links followed): a regular file is yielded once, a
 * directory is opened; 20 for anything else. *walk is the caller's until
 * ox_dir_walk_release; null after a failure. */
int ox_dir_walk_init(ox_dir_walk_t **walk, const char *path);
/* The next step: path (cap bytes) and *kind (optional) of the next entry.
 * Entering a directory gives kind 2, leaving one kind 3 with path "..", the
 * starting directory included. OX_EDIREND once the walk is over; the
 * error of a failed step (the walk can go on). */
int ox_dir_walk_iterate(ox_dir_walk_t *walk, char *path, uint64_t cap, int *kind);
/* Leaves the innermost directory; 22 when there is none. */
int ox_dir_walk_pop(ox_dir_walk_t *walk);
/* Frees the walk in any state and sets *walk to null; 22 for a null
 * argument. */
int ox_dir_walk_release(ox_dir_walk_t **walk);

#ifdef __cplusplus
}
#endif

#endif
