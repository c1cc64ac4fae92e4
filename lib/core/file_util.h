// Small shared file operations.
#pragma once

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
int QLIBCFileTouch(const char* path);
int QLIBCFileReadLines(const char* path, SzList** ref);
int QLIBCFileEnumDir(const char* dir, const char* pattern, SzList** ref, int flags);
int QLIBCFileLineMatch(const char* text, const char* pattern, int flags);
int QLIBCFileEnumSection(const char* path, SzList** ref);
