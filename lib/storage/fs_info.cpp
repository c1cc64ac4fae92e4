/*
 * Builds FS_INFO records for a caller's list of mount points by reading the mount list once,
 * matching each entry to a still-empty slot of the same path and filling that slot from statfs.
 * FSInfoGetAll hands out the slot array, which the caller owns. Slots stay null for paths that are
 * not mounted or whose statfs or type lookup failed. FSInfoFreeAll releases the records and the
 * array given the same count. QUILFSInfoGet wraps this for one path: it keeps only the first
 * record and frees the array.
 */
#include "lib/storage/fs_info.h"

#include <sys/statfs.h>

#include <cstdlib>
#include <cstring>

#include "lib/core/log.h"
#include "lib/core/scoped.h"
#include "lib/storage/fs_type.h"
#include "lib/storage/mount_list.h"
#include "lib/storage/storage_paths.h"

namespace {

// The first still-empty slot whose path is mountPoint, searching from start
// and wrapping around; -1 when none.
int FindEmptySlot(const SzList* paths, FS_INFO** slots, int start, const char* mountPoint) {
    const int count = paths->count;
    for (int i = 0; i < count; ++i) {
        // The search wraps around: with start 2 and count 3 the slots are tried in the order 2, 0,
        // 1.
        const int slot = (start + i) % count;
        if (slots[slot]) {
            continue;
        }
        const char* path = QLIBCSzListGet(paths, slot);
        if (path && strcmp(path, mountPoint) == 0) {
            return slot;
        }
    }
    return -1;
}

// Sizes and type code from statfs; 0, or -1 when the record is not usable.
int FillFromStatfs(FS_INFO* info, const char* mountType) {
    struct statfs fs;
    if (statfs(info->mountPoint, &fs) != 0) {
        ULOG("Failed to statfs %s", info->mountPoint);
        return -1;
    }
    const uint64_t blockSize = static_cast<uint64_t>(fs.f_bsize);
    // Block size is widened to 64 bits before multiplying, so the product cannot wrap when the
    // statfs fields are narrower.
    info->availBytes = blockSize * static_cast<uint64_t>(fs.f_bavail);
    info->totalBytes = blockSize * static_cast<uint64_t>(fs.f_blocks);
    info->freeInodes = static_cast<uint64_t>(fs.f_ffree);
    info->totalInodes = static_cast<uint64_t>(fs.f_files);
    // The mount type text is tried first; only a type it does not know falls back to the
    // filesystem magic reported by statfs.
    info->fsType = FsTypeFromMountType(mountType);
    if (info->fsType == kFsTypeUnknown) {
        info->fsType = FsTypeFromMagic(static_cast<int64_t>(fs.f_type));
    }
    return info->fsType == kFsTypeUnknown ? -1 : 0;
}

}  // namespace

// The caller frees the array with FSInfoFreeAll(*out, paths->count); *out stays null on every -1
// return.
int FSInfoGetAll(const SzList* paths, FS_INFO*** out) {
    if (!paths || !out) {
        ULOG("null input found in FSInfoGetAll()");
        return -1;
    }
    *out = nullptr;
    // The "e" mode opens the mount list close-on-exec.
    ScopedFile mounts(fopen(kMountListFile, "re"));
    if (!mounts.fp) {
        ULOG("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    const int count = paths->count;
    // An array of pointers, one per path.
    FS_INFO** slots = static_cast<FS_INFO**>(
        calloc(count > 0 ? count : 1, sizeof(FS_INFO*)));  // NOLINT(bugprone-sizeof-expression)
    // At least one pointer is allocated, so an empty path list still yields a non-null array that
    // the caller can free.
    if (!slots) {
        ULOG("Failed to calloc for FS_INFO pointer array");
        LIB_ERROR_SET(ERR_NO_MEMORY);
        return -1;
    }
    char line[kMountLineSize];
    MountEntry entry;
    int filled = 0;
    int next = 0;
    // The count check also keeps the modulo in FindEmptySlot and below from dividing by zero; with
    // no paths the result is an empty array and 0.
    while (count > 0 && MountListNext(mounts.fp, line, sizeof(line), &entry)) {
        // Entries of the skipped mount type never fill a slot.
        if (strcmp(entry.type, kMountTypeSkipped) == 0) {
            continue;
        }
        const int slot = FindEmptySlot(paths, slots, next, entry.mountPoint);
        if (slot < 0) {
            continue;
        }
        // The next search starts after this slot, so when the list repeats a path, repeated mount
        // lines fill those slots in turn: paths "/a","/a" and two "/a" lines fill slot 0, then
        // slot 1.
        next = (slot + 1) % count;
        FS_INFO* info = static_cast<FS_INFO*>(calloc(1, sizeof(FS_INFO)));
        if (!info) {
            ULOG("Failed to calloc for %s", entry.mountPoint);
            LIB_ERROR_SET(ERR_NO_MEMORY);
            // On allocation failure every record filled so far is freed with the array, and *out
            // stays null.
            FSInfoFreeAll(slots, count);
            return -1;
        }
        snprintf(info->mountPoint, sizeof(info->mountPoint), "%s", entry.mountPoint);
        snprintf(info->device, sizeof(info->device), "%s", entry.device);
        info->mountState = MountOptionsReadOnly(entry.options) ? kFsMountRo : kFsMountRw;
        // A record whose statfs or type lookup fails is dropped; its slot stays empty, so a later
        // mount line for the same path can still fill it.
        if (FillFromStatfs(info, entry.type) != 0) {
            free(info);
            continue;
        }
        slots[slot] = info;
        ++filled;
    }
    *out = slots;
    // filled counts only the non-null slots, so it can be smaller than the number of paths.
    return filled;
}

void FSInfoFreeAll(FS_INFO** infos, int count) {
    if (!infos) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        free(infos[i]);
    }
    free(infos);
}

int QUILFSInfoGet(const char* mountPoint, FS_INFO** out) {
    if (!mountPoint || !out) {
        ULOG("bad parameter");
        return -1;
    }
    *out = nullptr;
    SzListHolder paths(QLIBCSzListAlloc(0));
    // A one-element list turns the single lookup into a call of FSInfoGetAll.
    if (!paths.list || QLIBCSzListPush(&paths.list, mountPoint) < 0) {
        return -1;
    }
    FS_INFO** infos = nullptr;
    const int result = FSInfoGetAll(paths.list, &infos);
    // A null array means FSInfoGetAll failed before handing anything out.
    if (!infos) {
        ULOG("FSInfoGetAll(): rgpFSInfo is NULL");
        return -1;
    }
    *out = infos[0];
    free(infos);
    return result;
}

void QUILFSInfoFree(FS_INFO* info) {
    free(info);
}
