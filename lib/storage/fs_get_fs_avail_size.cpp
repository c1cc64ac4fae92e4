/*
 * Returns the bytes unprivileged users may still write on the filesystem holding path, as block
 * size times available blocks, or 0 on a null path or a statfs failure.
 */
#include <sys/statfs.h>
#include <syslog.h>

#include "lib/storage/fs_info.h"

uint64_t QUILFSGetFSAvailSize(const char* path) {
    if (!path) {
        syslog(LOG_ERR, "%s(%d)bad parameter", __FILE_NAME__, __LINE__);
        return 0;
    }
    struct statfs fs;
    if (statfs(path, &fs) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(fs.f_bsize) * static_cast<uint64_t>(fs.f_bavail);
}
