/* Platform facilities around processes and the system: the exec family and
 * fork, mounted file systems and volume sizes, the scratch-buffer cache (the
 * autostack), the console password prompt and the process owner's name.
 * Results are 0 or an errno value unless a call says otherwise. */
#ifndef OXPLATFORM_OXPLATFORM_SYS_H
#define OXPLATFORM_OXPLATFORM_SYS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the texts of mount and drive entries. */
#define OX_PLATFORM_PATH_MAX 8192

/* One mounted file system. */
typedef struct ox_platform_mnt_s {
  /* fsname is the mounted device or file-system name. */
  char fsname[OX_PLATFORM_PATH_MAX];
  /* dir is the mount directory. */
  char dir[OX_PLATFORM_PATH_MAX];
  /* type is the file-system type. */
  char type[OX_PLATFORM_PATH_MAX];
  /* total is the size of the file system in bytes. */
  uint64_t total;
  /* used is the number of bytes in use. */
  uint64_t used;
  /* available is the number of bytes free for unprivileged users. */
  uint64_t available;
  /* files is the number of file nodes. */
  uint64_t files;
  /* error is 0, or the errno of the failed status query of dir (no sizes). */
  int error;
  /* dev is the device number of dir. */
  uint64_t dev;
  /* next is the following entry, in mount order. */
  struct ox_platform_mnt_s *next;
} ox_platform_mnt_t;

/* One drive (this platform has only "/"). */
typedef struct ox_platform_drives_s {
  /* path is the drive's root. */
  char path[OX_PLATFORM_PATH_MAX];
  /* next is the following entry. */
  struct ox_platform_drives_s *next;
} ox_platform_drives_t;

/* One slot of a scratch-buffer cache. */
typedef struct ox_autostack_slot {
  /* block is the cached heap block, or null. */
  void *block;
  /* size is the recorded size of the block in bytes. */
  uint64_t size;
  /* key identifies the call site owning the slot; 0 means free. */
  int key;
} ox_autostack_slot_t;

/* States of a scratch-buffer cache. */
#define OX_AUTOSTACK_UNSET 0
#define OX_AUTOSTACK_READY 1
#define OX_AUTOSTACK_FAILED 2

/* active_autostack_mallocs counts the blocks held by all caches. */
extern int active_autostack_mallocs;

/* fork: the child sees *pid 0, the parent the child's id; on failure *pid is
 * -1 and the errno is returned. */
int ox_fork(int *pid);
/* Runs program searching PATH (execvp); returns only with the errno. */
int ox_execv(const char *program, char *const argv[]);
/* ox_execv without env, ox_execvpe with it; returns only with the errno. */
int ox_execve(const char *program, char *const argv[], char *const env[]);
/* Runs program with env, searching PATH ("/bin:/usr/bin" when it is unset or
 * empty; a name with '/' runs as given). Returns -1 with errno set (EACCES when
 * any attempt met it). */
int ox_execvpe(const char *program, char *const argv[], char *const env[]);
/* Gathers the arguments up to the ending null (at most 100 pointers with it)
 * and runs ox_execv; 34 when no null came within 100. */
int ox_execl(const char *program, ...);
int ox_execvl(const char *program, va_list ap);
/* As ox_execl, then ox_execve with the environment after the ending null. */
int ox_execle(const char *program, ...);
int ox_execvle(const char *program, va_list ap);

/* Builds the list of mounted file systems (*list owned by the caller, freed
 * with ox_platform_free_mnt); entries sharing a device appear once. */
int ox_platform_mnt(ox_platform_mnt_t **list);
/* Frees the list and sets it to null; 0. */
int ox_platform_free_mnt(ox_platform_mnt_t **list);
/* A list of one entry holding "/". */
int ox_platform_drives(ox_platform_drives_t **list);
/* Frees the list and sets it to null; 0. */
int ox_platform_free_drives(ox_platform_drives_t **list);
/* Fragment size, blocks available to unprivileged users and total blocks of
 * the file system holding path; 22 for a missing argument or an empty path, 5
 * when the query fails. */
int ox_volume_info(const char *path, uint64_t *block_size, uint64_t *available, uint64_t *total);
/* The preferred I/O block size, 65,536; 0. */
int ox_blocksize(const char *path, uint64_t *size);

/* The block cached for key (at least size bytes), allocated in a free slot the
 * first time; null on failure, which sets *state to OX_AUTOSTACK_FAILED. name
 * and location only name the call site in log lines. */
void *ox_autostack_allocate(const char *name, const char *location, int key, uint64_t size,
                            ox_autostack_slot_t *slots, int count, int *state);
/* A slot for key whose recorded size is at least size, or a free slot, claimed
 * with key and size; null on failure (or when room is 0). */
ox_autostack_slot_t *ox_autostack_get_slot(const char *name, const char *location, int key,
                                           ox_autostack_slot_t *slots, int count, int room,
                                           int *state, uint64_t size);
/* With flag and count non-zero, frees every block held and clears the slots.
 * Returns 1. */
int ox_autostack_release_all(ox_autostack_slot_t *slots, int count, int flag);

/* Reads a password from the controlling terminal with echo off, straight into
 * buffer (the line end removed). 5 when none could be read; EBUFFER when the
 * line does not fit (the buffer is then wiped). The second argument is
 * ignored. */
int oxplatform_getpass_console(const char *prompt, int ignored, char *buffer, size_t size);

/* The name of the user the process runs as (its effective user id); 22 for a
 * missing buffer or when that user has no entry. */
int ox_platform_usr(char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
