#include "lib/core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/core/lib_error.h"
#include "lib/core/scoped.h"

namespace {

constexpr size_t kTempPathSize = 4096;
constexpr const char* kTempPathFormat = "%s.XXXXXX";
constexpr mode_t kPermissionBits = 07777;

// The temporary copy: removed on scope exit unless it has been renamed away.
struct TempFile {
    char path[kTempPathSize] = {};
    FILE* fp = nullptr;
    bool present = false;
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fp) {
            (void)fclose(fp);
        }
        if (present) {
            (void)unlink(path);
        }
    }
};

// Flush, sync and close the copy with the target's owner, group and mode.
int FinishCopy(TempFile& temp, const struct stat& target) {
    int fd = fileno(temp.fp);
    if (fflush(temp.fp) != 0 || fsync(fd) != 0 || fchown(fd, target.st_uid, target.st_gid) != 0 ||
        fchmod(fd, target.st_mode & kPermissionBits) != 0) {
        LIB_ERROR_SET(ERR_WRITE);
        return -1;
    }
    FILE* fp = temp.fp;
    temp.fp = nullptr;
    if (fclose(fp) != 0) {
        LIB_ERROR_SET(ERR_WRITE);
        return -1;
    }
    return 0;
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

    TempFile temp;
    int n = snprintf(temp.path, sizeof(temp.path), kTempPathFormat, path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(temp.path)) {
        LIB_ERROR_SET(ERR_OPEN);
        return -1;
    }
    ScopedFd fd(mkostemp(temp.path, O_CLOEXEC));
    if (fd.fd < 0) {
        LIB_ERROR_SET(ERR_OPEN);
        return -1;
    }
    temp.present = true;
    temp.fp = fdopen(fd.fd, "w");
    if (!temp.fp) {
        LIB_ERROR_SET(ERR_OPEN);
        return -1;
    }
    fd.release();

    int result = produce(in, temp.fp);
    if (result != 1) {
        return result;
    }
    if (FinishCopy(temp, target) != 0) {
        return -1;
    }
    if (rename(temp.path, path) != 0) {
        LIB_ERROR_SET(ERR_RENAME);
        return -1;
    }
    temp.present = false;
    return 1;
}
