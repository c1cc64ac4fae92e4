/*
 * Creates each directory along a path, like mkdir -p. It works on a copy of the path, ending it
 * with a NUL at each slash in turn. A component that is already a directory is left as it is. A
 * non-directory component is an error or, with replaceNonDir, is unlinked and replaced. Mode -1
 * means 0777 under the process umask; any other mode clears the umask for the call so its bits
 * apply exactly. Only newly made directories are chowned, and on failure outPos points into the
 * caller's path at the failing component.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/core/lib_error.h"
#include "lib/storage/service_cfg.h"
#include "lib/storage/storage_errors.h"

namespace {

constexpr int kModeDefault = -1;
constexpr mode_t kModeDefaultBits = 0777;

// Clears the file-creation mask for a scope and puts it back afterwards.
struct UmaskGuard {
    bool active;
    mode_t saved = 0;
    explicit UmaskGuard(bool clear) : active(clear) {
        if (active) {
            saved = umask(0);
        }
    }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;
    ~UmaskGuard() {
        if (active) {
            (void)umask(saved);
        }
    }
};

struct Owner {
    bool change;
    uid_t uid;
    gid_t gid;
};

Owner OwnerFor(uid_t uid, gid_t gid) {
    const uid_t noUid = static_cast<uid_t>(-1);
    const gid_t noGid = static_cast<gid_t>(-1);
    if (uid == noUid && gid == noGid) {
        return {false, uid, gid};
    }
    // Either id may be -1: uid 1000 with gid -1 chowns new directories to 1000 and the effective
    // gid.
    return {true, uid == noUid ? geteuid() : uid, gid == noGid ? getegid() : gid};
}

// Makes the directory component at path (NUL-terminated there). 0 or -1.
int MakeComponent(const char* path, bool last, int replaceNonDir, mode_t mode, const Owner& owner) {
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return 0;
        }
        if (!replaceNonDir) {
            // A clash at the final component reports EEXIST; a clash at a middle component reports
            // ENOTDIR, since the path cannot go on through a file.
            if (last) {
                LIB_ERROR_SET(kErrExists);
                errno = EEXIST;
            } else {
                LIB_ERROR_SET(kErrNotDir);
                errno = ENOTDIR;
            }
            return -1;
        }
        if (unlink(path) != 0) {
            LIB_ERROR_SET(kErrMkdir);
            return -1;
        }
    }
    if (mkdir(path, mode) != 0) {
        // errno is saved because the stat below may overwrite it before it is handed back.
        const int saved = errno;
        if (saved == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
            return 0;  // made by someone else meanwhile
        }
        LIB_ERROR_SET(kErrMkdir);
        errno = saved;
        return -1;
    }
    if (owner.change && chown(path, owner.uid, owner.gid) != 0) {
        LIB_ERROR_SET(kErrMkdir);
        return -1;
    }
    return 0;
}

}  // namespace

int QUILFSMkdirP(const char* path, const char** outPos, int replaceNonDir, uid_t uid, gid_t gid,
                 int mode) {
    if (!path) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    const UmaskGuard mask(mode != kModeDefault);
    const mode_t bits = mode == kModeDefault ? kModeDefaultBits : static_cast<mode_t>(mode);
    const Owner owner = OwnerFor(uid, gid);
    std::string walk(path);
    const size_t length = walk.size();
    // A leading slash is skipped so the first component of "/a/b" is "/a". An empty path makes
    // nothing and returns 0.
    size_t pos = walk[0] == '/' ? 1 : 0;
    while (pos < length) {
        while (pos < length && walk[pos] == '/') {
            ++pos;
        }
        if (pos >= length) {
            break;
        }
        size_t end = walk.find('/', pos);
        if (end == std::string::npos) {
            end = length;
        }
        // A component is last when only slashes follow it: in "a/b//", "b" is last.
        const bool last = walk.find_first_not_of('/', end) == std::string::npos;
        // The copy is cut at the component's end and mended afterwards, so each prefix is passed
        // to MakeComponent without building a new string.
        walk[end] = '\0';
        const int result = MakeComponent(walk.c_str(), last, replaceNonDir, bits, owner);
        if (end < length) {
            walk[end] = '/';
        }
        if (result != 0) {
            if (outPos) {
                *outPos = path + pos;
            }
            return -1;
        }
        pos = end;
    }
    if (outPos) {
        *outPos = path + length;
    }
    return 0;
}
