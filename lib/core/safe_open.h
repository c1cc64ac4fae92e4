// Opening files at fixed paths in directories that other programs can write
// (/tmp, a data volume). Whatever another program planted there is never
// followed or written through: a symbolic link in the last component is not
// followed, a FIFO never blocks the open, and a file is used only when it is
// a regular file with one link that root or the effective user owns, so a
// hard link to another file is not written through either.
// Like open(2), every function returns a descriptor opened with O_CLOEXEC (or
// 0 where no descriptor is handed out), or -1 with errno set; the callers
// record their own LibError:
// ELOOP a link, EEXIST something stands where a new file was to be created
// (EISDIR when that is a directory), EINVAL not a regular file (not a
// directory), EMLINK more than one link, EPERM another owner.
#pragma once

#include <sys/types.h>

#include <cstdio>

// Opens an existing regular file. accessMode is O_RDONLY, O_WRONLY or O_RDWR,
// optionally with O_APPEND.
int QLIBCSafeOpen(const char* path, int accessMode);
// Opens a regular file with one link for reading, as a stream; its owner
// does not matter, since nothing is written to it (a key-value rewrite
// renames a new copy over it, with the old file's owner).
FILE* QLIBCSafeOpenRead(const char* path);
// A stream over a descriptor of these functions (fd < 0 gives nullptr); the
// descriptor is closed when no stream can be made.
FILE* QLIBCSafeStream(int fd, const char* mode);
// Opens the file as QLIBCSafeOpen does, or creates it when nothing is there.
int QLIBCSafeOpenOrCreate(const char* path, int accessMode, mode_t mode);
// The same for a file whose owner does not matter: a record that its owner
// could write anyway.
int QLIBCSafeOpenOrCreateAnyOwner(const char* path, int accessMode, mode_t mode);
// Creates a new file; fails when anything already stands at the path.
int QLIBCSafeCreate(const char* path, int accessMode, mode_t mode);
// Creates a fresh, empty scratch file: whatever is not a directory at the
// path (a stale copy, a planted link or FIFO) is removed, then the file is
// created exclusively, so nobody else's object is ever opened.
int QLIBCSafeCreateFresh(const char* path, int accessMode, mode_t mode);
// 0 when path is a real directory (not a link to one) owned by root or the
// effective user, else -1.
int QLIBCSafeIsDirectory(const char* path);
// The same for a directory that is created with mode when missing.
int QLIBCSafeDirectory(const char* path, mode_t mode);
