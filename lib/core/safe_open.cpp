#include "lib/core/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/core/scoped.h"

namespace {

// O_NONBLOCK only keeps a FIFO from blocking the open; a regular file, the
// only kind that is kept, ignores it.
constexpr int kSafeFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kAccessMask = O_ACCMODE | O_APPEND;

int Fail(int error) {
    errno = error;
    return -1;
}

// errno for an object that must not be used, 0 for one that may.
int Refusal(const struct stat& st, mode_t kind, bool ownOnly) {
    if ((st.st_mode & S_IFMT) != kind) {
        return EINVAL;
    }
    // root's own objects are trusted whoever runs: only root makes them,
    // and checking its uid first spares a system call per open.
    if (ownOnly && st.st_uid != 0 && st.st_uid != geteuid()) {
        return EPERM;
    }
    return kind == S_IFREG && st.st_nlink != 1 ? EMLINK : 0;
}

// Keeps fd only when it is a regular file with one link (of this user when
// ownOnly is set).
int Checked(int fd, bool ownOnly) {
    ScopedFd guard(fd);
    struct stat st;
    if (fstat(guard.fd, &st) != 0) {
        return Fail(errno);
    }
    int refusal = Refusal(st, S_IFREG, ownOnly);
    if (refusal != 0) {
        return Fail(refusal);
    }
    return guard.release();
}

int OpenChecked(const char* path, int accessMode, bool ownOnly) {
    if (!path) {
        return Fail(EINVAL);
    }
    int fd = open(path, (accessMode & kAccessMask) | kSafeFlags);
    if (fd < 0) {
        return Fail(errno);
    }
    return Checked(fd, ownOnly);
}

}  // namespace

int QLIBCSafeOpen(const char* path, int accessMode) {
    return OpenChecked(path, accessMode, true);
}

FILE* QLIBCSafeStream(int fd, const char* mode) {
    ScopedFd guard(fd);
    FILE* fp = guard.fd >= 0 ? fdopen(guard.fd, mode) : nullptr;
    if (fp) {
        (void)guard.release();
    }
    return fp;
}

FILE* QLIBCSafeOpenRead(const char* path) {
    return QLIBCSafeStream(OpenChecked(path, O_RDONLY, false), "r");
}

int QLIBCSafeCreate(const char* path, int accessMode, mode_t mode) {
    if (!path) {
        return Fail(EINVAL);
    }
    int fd = open(path, (accessMode & kAccessMask) | O_CREAT | O_EXCL | kSafeFlags, mode);
    if (fd >= 0) {
        return fd;
    }
    // A directory in the way is reported as such, as open(2) does.
    struct stat st;
    if (errno == EEXIST && lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        return Fail(EISDIR);
    }
    return -1;
}

int QLIBCSafeOpenOrCreate(const char* path, int accessMode, mode_t mode) {
    int fd = QLIBCSafeOpen(path, accessMode);
    if (fd < 0 && errno == ENOENT) {
        fd = QLIBCSafeCreate(path, accessMode, mode);
    }
    return fd;
}

int QLIBCSafeOpenOrCreateAnyOwner(const char* path, int accessMode, mode_t mode) {
    int fd = OpenChecked(path, accessMode, false);
    if (fd < 0 && errno == ENOENT) {
        fd = QLIBCSafeCreate(path, accessMode, mode);
    }
    return fd;
}

int QLIBCSafeCreateFresh(const char* path, int accessMode, mode_t mode) {
    if (!path) {
        return Fail(EINVAL);
    }
    // unlink removes a link itself, never its target; a directory stays and
    // makes the create fail.
    if (unlink(path) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
        return Fail(errno);
    }
    return QLIBCSafeCreate(path, accessMode, mode);
}

int QLIBCSafeDirectory(const char* path, mode_t mode) {
    if (!path) {
        return Fail(EINVAL);
    }
    if (mkdir(path, mode) != 0 && errno != EEXIST) {
        return Fail(errno);
    }
    return QLIBCSafeIsDirectory(path);
}

int QLIBCSafeIsDirectory(const char* path) {
    if (!path) {
        return Fail(EINVAL);
    }
    struct stat st;
    if (lstat(path, &st) != 0) {
        return Fail(errno);
    }
    int refusal = Refusal(st, S_IFDIR, true);
    return refusal != 0 ? Fail(refusal) : 0;
}
