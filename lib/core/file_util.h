// Small shared file operations.
#pragma once

#include <sys/types.h>

#include "lib/core/sz_list.h"

enum FileMatchFlags : int {
    FILE_MATCH_AT_START = 0x02,
    FILE_MATCH_AT_END = 0x04,
    FILE_ENUM_DIRS = 0x40,
    FILE_ENUM_REGULAR = 0x80,
    FILE_MATCH_NOCASE = 0x400,
};

int QLIBCFileIsRegular(const char* path);
// 1 when anything is at path (a link itself, never followed), else 0.
int QLIBCPathExists(const char* path);
// What "/bin/mkdir -p" does, without a process for it: makes every missing
// directory of path with mode less the file-creation mask; with exactMode the
// last one, when made here, gets mode itself (as "-m" gives it). An existing
// directory, also one reached through a link, is no failure. 0, or -1 with
// errno.
int QLIBCMakeDirectories(const char* path, mode_t mode, bool exactMode);
// What "/bin/rm -rf" does, without a process for it: removes path and, when it
// is a directory, everything below it. A link is removed itself, never
// followed, also one put in a directory's place meanwhile. Nothing at path is
// no failure. 0, or -1 with errno of the first failure (the rest is still
// removed as far as possible).
int QLIBCRemoveTree(const char* path);
// The mode "mkdir -p" gives without "-m" (before the mask), and the exit status
// "mkdir -p" and "rm -rf" end with on a failure, for callers that report one.
inline constexpr mode_t kMakeDirectoriesMode = 0777;
inline constexpr int kFileToolFailedStatus = 1;
int QLIBCFileTouch(const char* path);
int QLIBCFileReadLines(const char* path, SzList** ref);
int QLIBCFileEnumDir(const char* dir, const char* pattern, SzList** ref, int flags);
int QLIBCFileLineMatch(const char* text, const char* pattern, int flags);
int QLIBCFileEnumSection(const char* path, SzList** ref);
