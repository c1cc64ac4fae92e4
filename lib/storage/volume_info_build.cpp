/*
 * Turns volume table rows into a linked list of heap-allocated VolumeInfo records.
 * VolumeInfoListFromTable reads the rows through VolumeLocationFilter with the caller's mask,
 * passes them to VolumeInfoListFromRows and frees them afterwards. Each record gets its number and
 * path type from QUILVolumePathParse and its mount state from FillMountState. Lists are released
 * node by node with QUILVolumeInfoListFree.
 */
#include "lib/storage/volume_info_build.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/core/log.h"
#include "lib/storage/fs_info.h"
#include "lib/storage/storage_errors.h"

namespace {

constexpr int kLocationsWithBricks = VOLUME_LOC_INTERNAL | VOLUME_LOC_EUNIT;

// Only a positive result that comes with an FS_INFO marks the volume mounted; otherwise availBytes
// and totalBytes keep the zeros calloc left.
void FillMountState(VolumeInfo* info, const VolumeTabRow* row) {
    FS_INFO* fs = nullptr;
    const int mounted = QUILFSInfoGet(row->mountPoint, &fs);
    if (mounted < 0) {
        ULOG("Failed to get file system information: %s", row->mountPoint);
    }
    if (mounted <= 0 || !fs) {
        info->fsType = -1;
        info->mounted = 0;
        info->writable = 0;
        QUILFSInfoFree(fs);
        return;
    }
    info->fsType = fs->fsType;
    info->mounted = 1;
    info->availBytes = fs->availBytes;
    info->totalBytes = fs->totalBytes;
    info->writable = (row->status != kVolumeStatusCrashed && fs->mountState != kFsMountRo) ? 1 : 0;
    QUILFSInfoFree(fs);
}

}  // namespace

int VolumeLocationFilter(const VolumeTabRow* row, void* user) {
    if (!row || !user) {
        return VOLUME_TAB_ABORT;
    }
    const int mask = *static_cast<const int*>(user);
    return (row->location & mask) ? VOLUME_TAB_KEEP : VOLUME_TAB_DROP;
}

int VolumeInfoListFromRows(const VolumeTabRow* rows, int stopAfterFirst, int includeBricks,
                           VolumeInfo** out) {
    VolumeInfo* built = nullptr;
    for (const VolumeTabRow* row = rows; row; row = row->next) {
        // A brick check result of -1 counts as not a brick, so that row is kept.
        if ((row->location & kLocationsWithBricks) && !includeBricks &&
            QUILVolumeIsUsedByGlusterfs(row->mountPoint) == 1) {
            continue;
        }
        VolumePathInfo path;
        if (QUILVolumePathParse(row->mountPoint, &path) != 1) {
            ULOG("Failed to parse volume path: %s", row->mountPoint);
            QUILVolumeInfoListFree(built);
            return -1;
        }
        VolumeInfo* info = static_cast<VolumeInfo*>(calloc(1, sizeof(VolumeInfo)));
        if (!info) {
            LIB_ERROR_SET(ERR_NO_MEMORY);
            QUILVolumeInfoListFree(built);
            return -1;
        }
        info->number = path.number;
        info->pathType = path.pathType;
        info->container = row->container;
        // The 128-byte row strings are cut to the 31 characters the 32-byte fields hold.
        snprintf(info->devPath, sizeof(info->devPath), "%s", row->devPath);
        snprintf(info->mountPath, sizeof(info->mountPath), "%s", row->mountPoint);
        FillMountState(info, row);
        // Each record goes onto the front, so built ends up in reverse row order: rows A, B, C
        // give C, B, A.
        info->next = built;
        built = info;
        // Skipped brick rows do not count; the first record actually built stops the loop.
        if (stopAfterFirst) {
            break;
        }
    }
    // The join happens only after every row succeeded, which is why a failure above leaves *out
    // untouched.
    VolumeInfo** tail = out;
    while (*tail) {
        tail = &(*tail)->next;
    }
    *tail = built;
    return 0;
}

VolumeEnumResult VolumeInfoListFromTable(int mask, int stopAfterFirst, int includeBricks,
                                         VolumeInfo** out) {
    VolumeTabRow* rows = nullptr;
    if (QUILVolumeTableEnum(&rows, VolumeLocationFilter, &mask) != 0) {
        LIB_ERROR_SET(kErrVolumeTable);
        return VOLUME_ENUM_TABLE_FAILED;
    }
    const int result = VolumeInfoListFromRows(rows, stopAfterFirst, includeBricks, out);
    QUILVolumeTableFree(rows);
    if (result != 0) {
        LIB_ERROR_SET(kErrVolumeInfo);
        return VOLUME_ENUM_BUILD_FAILED;
    }
    return VOLUME_ENUM_OK;
}

void QUILVolumeInfoListFree(VolumeInfo* list) {
    while (list) {
        VolumeInfo* next = list->next;
        free(list);
        list = next;
    }
}
