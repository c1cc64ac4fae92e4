// Mounted filesystems: the mount list, free space, per-mount information.
#pragma once

#include <cstdint>

#include "lib/core/sz_list.h"

struct FS_INFO {
    char mountPoint[256];
    char device[256];
    uint64_t availBytes;
    uint64_t totalBytes;
    int mountState;  // kFsMountRw or kFsMountRo
    int fsType;      // FS_TYPE_* code
    uint64_t freeInodes;
    uint64_t totalInodes;
};
static_assert(sizeof(FS_INFO) == 552, "FS_INFO keeps its 64-bit layout");

inline constexpr int kFsMountRw = 1;
inline constexpr int kFsMountRo = 2;  // read-only or corrupt

// bit 0 accepts read-write mounts, bit 1 read-only; 0 accepts both.
struct FsPathFilter {
    const char* prefix;
    int flags;
};

inline constexpr int kFsPathFilterRw = 0x1;
inline constexpr int kFsPathFilterRo = 0x2;

// Bytes available to unprivileged users at path; 0 on failure.
uint64_t QUILFSGetFSAvailSize(const char* path);
// Appends matching mount points of the mount list to *ref. 0 or -1.
int QUILFSPathEnum(const FsPathFilter* filter, SzList** ref);
// One slot per path of paths (null when not mounted); count filled, or -1.
int FSInfoGetAll(const SzList* paths, FS_INFO*** out);
void FSInfoFreeAll(FS_INFO** infos, int count);
// 1 mounted, 0 not mounted, -1 error; *out receives the record or null.
int QUILFSInfoGet(const char* mountPoint, FS_INFO** out);
void QUILFSInfoFree(FS_INFO* info);
