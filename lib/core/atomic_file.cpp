#include "lib/core/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include "lib/core/durable_file.h"
#include "lib/core/lib_error.h"
#include "lib/core/scoped.h"

namespace {

constexpr mode_t kTempMode = 0600;
constexpr mode_t kPermissionBits = 07777;

// A write stream of its own on the new file's descriptor, which stays with
// the durable writer for the flush and the rename.
ScopedFile StreamOn(int fd) {
    ScopedFd copy(dup(fd));
    if (copy.fd < 0) {
        return ScopedFile();
    }
    ScopedFile out(fdopen(copy.fd, "w"));
    if (out.fp != nullptr) {
        copy.release();
    }
    return out;
}

}  // namespace

int AtomicRewrite(const char* path, FILE* in, const RewriteFn& produce) {
    struct stat target;
    if (fstat(fileno(in), &target) != 0) {
        LIB_ERROR_SET(ERR_STAT);
        return -1;
    }
    if (S_ISDIR(target.st_mode)) {
        LIB_ERROR_SET(ERR_OPEN);
        return -1;
    }

    // The copy gets the target's owner, group and mode before it is flushed,
    // so they reach the disk with its content.
    int produced = -1;
    const int replaced = DurableReplace(path, kTempMode, [&](int fd) {
        ScopedFile out = StreamOn(fd);
        if (out.fp == nullptr) {
            LIB_ERROR_SET(ERR_OPEN);
            return -1;
        }
        produced = produce(in, out.fp);
        if (produced != 1) {
            return -1;
        }
        if (fclose(out.release()) != 0 || fchown(fd, target.st_uid, target.st_gid) != 0 ||
            fchmod(fd, target.st_mode & kPermissionBits) != 0) {
            LIB_ERROR_SET(ERR_WRITE);
            return -1;
        }
        return 0;
    });
    if (produced != 1) {
        return produced;
    }
    return replaced == 0 ? 1 : -1;
}
