/* Files: the POSIX file calls in the base library's result convention. Every
 * call returns 0 or the errno of the failed system call (or an extended code of
 * oxerrno.h) unless it says otherwise; a missing required pointer answers 22. */
#ifndef OXPLATFORM_OXFILE_H
#define OXPLATFORM_OXFILE_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An open file. */
typedef struct ox_file {
  /* fd is the descriptor; -1 means closed. */
  int fd;
} ox_file_t;

/* Type codes of ox_stat_t.type. */
#define OX_FILE_TYPE_DIR 1
#define OX_FILE_TYPE_REG 2
#define OX_FILE_TYPE_CHR 3
#define OX_FILE_TYPE_BLK 4
#define OX_FILE_TYPE_FIFO 5
#define OX_FILE_TYPE_SOCK 6
#define OX_FILE_TYPE_LNK 7
#define OX_FILE_TYPE_OTHER 0xFFFF

/* A file status record. */
typedef struct ox_stat {
  /* inode is the file's inode number. */
  uint64_t inode;
  /* size is the file's size in bytes. */
  uint64_t size;
  /* reserved is always 0 on this platform. */
  uint64_t reserved;
  /* type is one of the OX_FILE_TYPE_ codes. */
  uint32_t type;
  /* mode holds the type and permission bits. */
  uint32_t mode;
  /* uid is the owner's user id. */
  uint32_t uid;
  /* gid is the owner's group id. */
  uint32_t gid;
  /* ctime is the change time in seconds. */
  uint64_t ctime;
  /* mtime is the modification time in seconds. */
  uint64_t mtime;
  /* atime is the access time in seconds. */
  uint64_t atime;
  /* links is the number of hard links. */
  uint32_t links;
  /* reserved2 is zero. */
  uint8_t reserved2[12];
} ox_stat_t;

/* Flags of ox_file_stat and ox_file_stat_from_dir. */
#define OX_FILE_STAT_NOFOLLOW 0x1

/* Open flags of ox_file_open. */
#define OX_FILE_READ 0x1
#define OX_FILE_WRITE 0x2
#define OX_FILE_APPEND 0x4
#define OX_FILE_CREATE 0x100
#define OX_FILE_TRUNCATE 0x200
#define OX_FILE_DIRECT 0x400
#define OX_FILE_SYNC 0x800

/* An ownership change prepared by ox_file_chown_create_context. */
typedef struct ox_file_chown_ctx {
  /* uid is the new owner, -1 to leave it. */
  int32_t uid;
  /* gid is the new group, -1 to leave it. */
  int32_t gid;
} ox_file_chown_ctx_t;

/* Sets the file-creation mask; the previous mask goes to old when given. 0. */
int ox_file_default_mask(int mask, int *old_mask);

/* Marks a handle closed (fd -1). */
void ox_file_init(ox_file_t *file);
/* Opens path with the OX_FILE_ flags and mode; on failure fd is -1. */
int ox_file_open(const char *path, ox_file_t *file, int flags, int mode);
/* Opens path read-only. */
int ox_file_openread(const char *path, ox_file_t *file);
/* Opens path write-only, creating or truncating it. */
int ox_file_openwrite(const char *path, ox_file_t *file, int mode);
/* Opens path write-only for appending, creating it. */
int ox_file_openappend(const char *path, ox_file_t *file, int mode);
/* Opens path read-write; mode 7 opens an existing file only, any other mode
 * creates it when missing. */
int ox_file_openrw(const char *path, ox_file_t *file, int mode);
/* Closes the handle; fd is -1 afterwards even when close fails (whose errno is
 * returned). A handle already closed gives 0. */
int ox_file_close(ox_file_t *file);
/* Flushes written data to the device (fdatasync); 22 for a closed handle. */
int ox_file_flush(ox_file_t *file);

/* Reads at most size bytes; *count is the number read (0 on failure). */
int ox_file_read(ox_file_t *file, void *buffer, uint64_t size, uint64_t *count);
/* Writes at most length bytes; *count is the number written (0 on failure). */
int ox_file_write(ox_file_t *file, const void *data, uint64_t length, uint64_t *count);
/* Positioned write at offset; *count as ox_file_write. */
int ox_file_pwrite(ox_file_t *file, const void *data, uint64_t length, uint64_t offset,
                   uint64_t *count);
/* Positioned read at offset; *count as ox_file_read. */
int ox_file_pread(ox_file_t *file, void *buffer, uint64_t length, uint64_t offset, uint64_t *count);
/* Moves the file position (lseek whence: SEEK_SET, SEEK_CUR, SEEK_END). */
int ox_file_seek(ox_file_t *file, uint64_t offset, int whence);
/* Cuts or extends the file to length bytes. */
int ox_file_truncate(ox_file_t *file, uint64_t length);

/* Fills record from path; flag OX_FILE_STAT_NOFOLLOW examines a final symbolic
 * link itself. The second argument is ignored. A null record returns 0. */
int ox_file_stat_from_dir(const char *path, const char *ignored, ox_stat_t *record, int flags);
/* ox_file_stat_from_dir without the ignored argument. */
int ox_file_stat(const char *path, ox_stat_t *record, int flags);
/* Fills record from an open handle. */
int ox_file_fstat(ox_file_t *file, ox_stat_t *record);
/* 1 when path can be examined with ox_file_stat and flags, else 0. */
int ox_file_exist(const char *path, int flags);
/* Removes path (unlink). */
int ox_file_delete(const char *path);
/* Renames from to to. */
int ox_file_rename(const char *from, const char *to);
/* Converts separators to '/'; nothing to do on this platform. 0. */
int ox_file_tounixpath(char *path);

/* Joins directory and name with one '/' into out of size bytes (out may be the
 * directory buffer); EBUFFER when the result does not fit, 0 for size 0. */
int ox_file_append_path(const char *directory, const char *name, char *out, uint64_t size);
/* Points *out at the base name inside path; EBASENAME (with *out null) for an
 * empty path or one ending in '/'. */
int ox_file_basename(const char *path, char **out);
/* Cuts path in place to its directory name (/usr/lib/ gives /usr, a gives .). */
int ox_file_dirname(char *path);
/* Resolves path to its canonical absolute form in out; EBUFFER when cut. */
int ox_file_realpath(const char *path, char *out, uint64_t size);
/* 1: symbolic links are supported. */
int ox_file_support_symlinks(void);
/* Reads the target of a symbolic link into buffer, terminated; EBUFFER when the
 * target does not fit (the buffer then holds a cut, terminated text). */
int ox_file_readlink(const char *path, char *buffer, uint64_t size);
/* Follows a chain of up to 20 symbolic links from link; out holds the last
 * target, which is not a link or does not exist. 36 after 20 links. */
int ox_file_readlink_source(const char *link, char *out, uint64_t size);
/* Creates a symbolic link to at pointing to from. */
int ox_file_symlink(const char *from, const char *to);
/* Creates a hard link to naming from. */
int ox_file_hardlink(const char *from, const char *to);
/* Writes the ten-character mode text (drwxr-xr-x) of record; EBUFFER when size
 * is 10 or less. */
int ox_file_permissions(const ox_stat_t *record, char *out, uint64_t size);
/* 0 when a equals b or is a leading directory of b, else EPATHMATCH. An empty a
 * matches only an empty b. */
int ox_file_path_compare(const char *a, const char *b);
/* Copies from to to, creating or truncating it with mode. */
int ox_file_copy(const char *from, const char *to, int mode);

/* Prepares an ownership change: the user (or null) gives uid and primary gid
 * (EUNAME when unknown), then the group (or null, or a name starting with '-'
 * for none) gives the gid. *ctx is owned by the caller until
 * ox_file_chown_release_context; it is null after a failure. */
int ox_file_chown_create_context(const char *user, const char *group, ox_file_chown_ctx_t **ctx);
/* Applies ctx to path (following links) unless the ids already match. */
int ox_file_chown_context(const ox_file_chown_ctx_t *ctx, const char *path);
/* Applies ctx to a symbolic link itself. */
int ox_file_lchown_context(const ox_file_chown_ctx_t *ctx, const char *path);
/* Frees *ctx and sets it to null; 0. */
int ox_file_chown_release_context(ox_file_chown_ctx_t **ctx);
/* Creates, applies and releases a context; the first error wins. */
int ox_file_chown(const char *path, const char *user, const char *group);
/* Sets the permission bits of path; the result of chmod is ignored. 0. */
int ox_chmod(const char *path, int mode);

/* Opens a stdio stream for reading ("r") into *stream. */
int ox_filestream_openread(const char *path, FILE **stream);
/* Opens a stdio stream for writing ("w") into *stream. */
int ox_filestream_openwrite(const char *path, FILE **stream);
/* Closes *stream and sets it to null; 22 for a null reference, 9 for no stream
 * or a failed fclose (the stream is gone either way). */
int ox_filestream_close(FILE **stream);

/* Sets modification and access times in seconds: both -2 change nothing, -1 in
 * either sets both to now, otherwise -2 keeps that time. The last argument is
 * ignored. */
int ox_file_utime3(const char *path, int64_t mtime, int64_t atime, int ignored);
/* ox_file_utime3 for a symbolic link itself (other paths go to ox_file_utime3). */
int ox_file_lutime3(const char *path, int64_t mtime, int64_t atime);
/* Sets both times to t. */
int ox_file_utime(const char *path, int64_t t);

/* 1 when file is present and open, else 0. */
int ox_file_valid(const ox_file_t *file);
/* The descriptor of file (-1 when closed or null). */
int ox_file_desc(const ox_file_t *file);
/* Points file at standard input, output or error (fd 0, 1, 2). */
int ox_file_from_stdin(ox_file_t *file);
int ox_file_from_stdout(ox_file_t *file);
int ox_file_from_stderr(ox_file_t *file);
/* access(2) of path with mode (F_OK, R_OK, W_OK, X_OK). */
int ox_file_access(const char *path, int mode);

/* Type tests of a mode's type bits: 1 or 0. */
int ox_isdir(unsigned int mode);
int ox_isreg(unsigned int mode);
int ox_islnk(unsigned int mode);
int ox_isblk(unsigned int mode);
int ox_ischr(unsigned int mode);
int ox_isfifo(unsigned int mode);
int ox_issock(unsigned int mode);

#ifdef __cplusplus
}
#endif

#endif
