// Durable replacement of a file: the new content goes to a new file in the
// same directory, is flushed to the disk, renamed over the old name, and the
// directory is flushed. After a crash or power cut the name holds the whole
// old file or the whole new one, never a torn or empty one.
//
// The steps are also offered one by one, so a writer of several files can
// write and flush every new file first and rename them back to back.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "lib/core/scoped.h"

// The step that failed, for the caller's log line.
enum class DurableStep { kNone, kOpen, kWrite, kSync, kClose, kRename, kSyncDir };

// A new file in a directory, not yet under its final name. Until it is
// committed, leaving scope removes it (errno kept).
struct DurableFile {
    int dirfd = -1;  // not owned
    std::string name;
    ScopedFd fd;
    bool present = false;
    DurableFile() = default;
    DurableFile(DurableFile&& other) noexcept;
    DurableFile& operator=(DurableFile&&) = delete;
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;
    ~DurableFile();
};

// Creates the new file for target in dirfd, exclusively and never through a
// link. With temp_name null the name is target followed by "." and six random
// characters; otherwise temp_name itself (a stale file of that name is
// removed first). extra_flags are added to the open flags (O_SYNC for a file
// whose every write must reach the disk at once). 0, or -1 with LibError.
int DurableOpenAt(DurableFile* file, int dirfd, const char* target, const char* temp_name,
                  mode_t mode, int extra_flags = 0);

// Writes all of size bytes to fd, across short writes. 0 or -1 with LibError.
int DurableWriteAll(int fd, const void* data, size_t size);

// Flushes the new file's data and metadata and closes it. 0 or -1 with
// LibError; *failed (when given) tells a failed flush (kSync) from a failed
// close (kClose).
int DurableSync(DurableFile* file, DurableStep* failed = nullptr);

// Renames the new file over target in the same directory; the directory is
// not flushed. 0 or -1 with LibError.
int DurableCommit(DurableFile* file, const char* target);

// Flushes a directory, so that the names it holds survive a power cut.
// 0 or -1 with LibError.
int DurableSyncDir(int dirfd);

// Flushes the directory that holds path. 0 or -1 with LibError.
int DurableSyncParentDir(const char* path);

// Opens the directory that holds path ("." for a bare name) into dir and sets
// name to path's last component, for the *At calls. 0 or -1 with LibError.
int DurableOpenParentDir(const char* path, ScopedFd* dir, std::string* name);

// Flushes path: a regular file, or a directory with everything under it
// (files first, then the directory that names them). Links are never
// followed and other kinds of file are left alone. 0 or -1 with LibError.
int DurableSyncTree(const char* path);

// Writes the content of fill to a new file and durably replaces target in
// dirfd with it. fill gets the new file's descriptor (it may also set the
// owner and mode there) and returns 0, or -1 with LibError to abandon the new
// file. On failure *failed (when given) names the step. 0 or -1.
using DurableFillFn = std::function<int(int fd)>;
int DurableReplaceAt(int dirfd, const char* target, mode_t mode, const DurableFillFn& fill,
                     DurableStep* failed = nullptr);

// DurableReplaceAt for a path: its directory is opened for the duration.
int DurableReplace(const char* path, mode_t mode, const DurableFillFn& fill,
                   DurableStep* failed = nullptr);
