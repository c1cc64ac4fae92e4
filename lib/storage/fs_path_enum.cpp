/*
 * Appends to an existing string list the mount points that pass an optional filter on path prefix
 * and read-only or read-write state; entries of the skipped mount type never pass. If a push
 * fails, the entries this call appended are removed again, so the list is left as it was.
 */
#include <cstring>

#include "lib/core/log.h"
#include "lib/core/scoped.h"
#include "lib/storage/fs_info.h"
#include "lib/storage/mount_list.h"
#include "lib/storage/storage_paths.h"

namespace {

bool PassesFilter(const FsPathFilter* filter, const MountEntry& entry) {
    if (!filter) {
        return true;
    }
    // The comparison covers only the prefix's length, so the prefix "/mnt" matches "/mnt2" as well
    // as "/mnt/x".
    if (filter->prefix && strncmp(entry.mountPoint, filter->prefix, strlen(filter->prefix)) != 0) {
        return false;
    }
    if (filter->flags == 0) {
        return true;
    }
    // Only the start of the options text is checked; when flags are set, options beginning with
    // neither "ro" nor "rw" are rejected.
    if (strncmp(entry.options, "ro", 2) == 0) {
        return (filter->flags & kFsPathFilterRo) != 0;
    }
    if (strncmp(entry.options, "rw", 2) == 0) {
        return (filter->flags & kFsPathFilterRw) != 0;
    }
    return false;
}

// Takes back the entries appended since the list held count entries.
void TruncateList(SzList* list, int count) {
    while (list->count > count) {
        (void)QLIBCSzListRemove(list, list->count - 1);
    }
}

}  // namespace

int QUILFSPathEnum(const FsPathFilter* filter, SzList** ref) {
    // The list must already exist, because this call appends to it and never creates it.
    if (!ref || !*ref) {
        ULOG_AT(LOG_DEBUG, "bad parameter");
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    ScopedFile mounts(fopen(kMountListFile, "re"));
    if (!mounts.fp) {
        ULOG_AT(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        LIB_ERROR_SET(ERR_OPEN);
        return -1;
    }
    // This count is the point TruncateList rolls back to.
    const int countBefore = (*ref)->count;
    char line[kMountLineSize];
    MountEntry entry;
    while (MountListNext(mounts.fp, line, sizeof(line), &entry)) {
        if (strcmp(entry.type, kMountTypeSkipped) == 0 || !PassesFilter(filter, entry)) {
            continue;
        }
        if (QLIBCSzListPush(ref, entry.mountPoint) < 0) {
            TruncateList(*ref, countBefore);
            return -1;
        }
    }
    return 0;
}
