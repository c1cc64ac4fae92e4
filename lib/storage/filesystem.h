// Mounted filesystems: the kernel mount list, filesystem type codes, free
// space, per-mount information, and making directory paths.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "lib/core/sz_list.h"

// Fields of one mount line; they point into the caller's line buffer.
struct MountEntry {
    const char* device;
    const char* mountPoint;
    const char* type;
    const char* options;
};

// Reads the next well-formed entry of an open mount list into line (size
// bytes) and fills entry. Lines longer than the buffer and lines of fewer than
// four fields are skipped whole. Octal escapes of the kernel (\040 for a blank)
// in device and mount point are decoded. 1 entry read, 0 end of list.
int MountListNext(FILE* file, char* line, int size, MountEntry* entry);

// 1 when the options mark the mount read-only ("ro..." or a corrupt filesystem).
int MountOptionsReadOnly(const char* options);

inline constexpr int kFsTypeUnknown = -1;

// The code for a mount type text of the mount list, or kFsTypeUnknown.
int FsTypeFromMountType(const char* mountType);
// The code for a statfs magic number, or kFsTypeUnknown.
int FsTypeFromMagic(int64_t magic);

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

// Makes every missing directory of path with mode (-1: 0777 under the
// process's umask), owned by uid:gid when either is not -1; with
// replaceNonDir a non-directory in the way is replaced. *outPos (when given)
// receives where the walk stopped. 0 or -1.
int QUILFSMkdirP(const char* path, const char** outPos, int replaceNonDir, uid_t uid, gid_t gid,
                 int mode);
