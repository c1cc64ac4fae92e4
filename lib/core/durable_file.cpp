/*
 * Replaces a file so that a crash leaves either its old or its new content. DurableOpenAt creates
 * a new file beside the target with O_EXCL, the caller writes it (DurableWriteAll), DurableSync
 * flushes and closes it, DurableCommit renames it over the target, and DurableSyncDir flushes the
 * directory so the rename itself persists. DurableReplaceAt and DurableReplace run that sequence
 * around a fill callback and report the failing step through DurableStep. A DurableFile owns the
 * new file until the commit, and its destructor unlinks it, so every early return removes the
 * partial copy. DurableSyncTree separately flushes a whole tree of directories and regular files.
 */
#include "lib/core/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <utility>

#include "lib/core/lib_error.h"

namespace {

// Six characters from a 62-letter alphabet per name.
constexpr int kRandomChars = 6;
// Only a name collision (EEXIST) leads to another try; any other open error ends the search at
// once.
constexpr int kNameAttempts = 100;
constexpr char kNameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// O_EXCL and O_NOFOLLOW mean an existing file, or a link placed at the chosen name, is never
// opened or written through.
constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK: a FIFO put in place of a checked file must not stall the flush.
constexpr int kSyncOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// A deeper tree is refused rather than walked without bound.
constexpr int kSyncTreeMaxDepth = 64;

std::string RandomSuffix() {
    unsigned char bytes[kRandomChars] = {};
    // GRND_NONBLOCK makes getrandom fail rather than wait when the pool is not ready yet; a short
    // read also takes the fallback.
    if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
        // No entropy yet: the pid and the clock still make a collision unlikely,
        // and O_EXCL makes it harmless.
        unsigned seed = static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr));
        for (unsigned char& b : bytes) {
            // A linear congruential step; the byte is taken from bits 16 to 23, which vary more
            // than the lowest bits.
            seed = seed * 1103515245U + 12345U;
            b = static_cast<unsigned char>(seed >> 16);
        }
    }
    std::string suffix;
    for (unsigned char b : bytes) {
        // The sizeof minus one leaves out the terminating NUL, so bytes map onto 62 characters: a
        // byte of 200 gives 200 % 62 = 14, the letter O.
        suffix += kNameAlphabet[b % (sizeof(kNameAlphabet) - 1)];
    }
    return suffix;
}

// The directory part of path ("." when it has none, "/" for the root).
std::string ParentDir(const char* path) {
    // For example, "/tmp/x" gives "/tmp", "x" gives ".", and "/x" gives "/".
    const std::string text(path);
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : text.substr(0, slash);
}

// "a/b" gives "b"; a path ending in a slash gives an empty name.
std::string BaseName(const char* path) {
    const std::string text(path);
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Only directories and regular files are opened: a link is held by its
// directory, and a device node or FIFO in the tree is never opened at all.
bool IsSyncedKind(mode_t mode) {
    return S_ISDIR(mode) || S_ISREG(mode);
}

int SyncTreeAt(int dirfd, const char* name, int depth) {
    struct stat named;
    // The entry is checked without following links before anything is opened, so links and device
    // nodes are skipped here.
    if (fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
        LIB_ERROR_SET(ERR_STAT);
        return -1;
    }
    if (!IsSyncedKind(named.st_mode)) {
        return 0;
    }
    ScopedFd fd(openat(dirfd, name, kSyncOpenFlags));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        LIB_ERROR_SET(ERR_OPEN);
        return -1;
    }
    // The kind is checked again on the open descriptor, because the entry may have changed between
    // fstatat and openat.
    if (!IsSyncedKind(st.st_mode) || (st.st_mode & S_IFMT) != (named.st_mode & S_IFMT)) {
        return 0;  // replaced meanwhile by something that is not ours to flush
    }
    if (S_ISDIR(st.st_mode)) {
        if (depth >= kSyncTreeMaxDepth) {
            errno = ELOOP;
            LIB_ERROR_SET(ERR_OPEN);
            return -1;
        }
        // The listing owns a copy of the descriptor; the original is flushed.
        ScopedFd copy(dup(fd.fd));
        DIR* listing = copy.fd >= 0 ? fdopendir(copy.fd) : nullptr;
        if (listing == nullptr) {
            LIB_ERROR_SET(ERR_OPEN);
            return -1;
        }
        copy.release();
        ScopedDir entries(listing);
        int result = 0;
        // A failing child does not stop the walk: every entry is still tried, and the directory
        // itself is then left unflushed and -1 returned.
        while (const dirent* entry = readdir(entries.dir)) {
            const std::string child(entry->d_name);
            if (child != "." && child != ".." && SyncTreeAt(fd.fd, child.c_str(), depth + 1) != 0) {
                result = -1;
            }
        }
        if (result != 0) {
            return -1;
        }
    }
    // A directory is flushed only after all its children, so its entries reach the disk after
    // their content.
    if (fsync(fd.fd) != 0) {
        LIB_ERROR_SET(ERR_WRITE);
        return -1;
    }
    return 0;
}

}  // namespace

// present moves along with the name, so only one object ever unlinks the file.
DurableFile::DurableFile(DurableFile&& other) noexcept
    : dirfd(other.dirfd),
      name(std::move(other.name)),
      fd(std::move(other.fd)),
      present(std::exchange(other.present, false)) {}

DurableFile::~DurableFile() {
    // The descriptor is closed first; errno is saved so the caller still sees the error of the
    // step that failed.
    fd.reset();
    if (present) {
        const int saved = errno;
        (void)unlinkat(dirfd, name.c_str(), 0);
        errno = saved;
    }
}

int DurableOpenAt(DurableFile* file, int dirfd, const char* target, const char* temp_name,
                  mode_t mode, int extra_flags) {
    const int flags = kOpenFlags | extra_flags;
    file->dirfd = dirfd;
    if (temp_name != nullptr) {
        (void)unlinkat(dirfd, temp_name, 0);
        file->fd = ScopedFd(openat(dirfd, temp_name, flags, mode));
        file->name = temp_name;
    } else {
        for (int attempt = 0; attempt < kNameAttempts && file->fd.fd < 0; ++attempt) {
            // A target of "vault" gives names such as "vault.Ab3xQ9".
            file->name = std::string(target) + "." + RandomSuffix();
            file->fd = ScopedFd(openat(dirfd, file->name.c_str(), flags, mode));
            if (file->fd.fd < 0 && errno != EEXIST) {
                break;
            }
        }
    }
    if (file->fd.fd < 0) {
        LIB_ERROR_SET(ERR_OPEN);
        return -1;
    }
    // present is set only after a successful open, so a failed open never unlinks anything.
    file->present = true;
    return 0;
}

int DurableWriteAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        // A write interrupted by a signal is retried; a short write continues from where it
        // stopped; a write of zero bytes is reported as EIO.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            LIB_ERROR_SET(ERR_WRITE);
            return -1;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int DurableSync(DurableFile* file, DurableStep* failed) {
    DurableStep unused = DurableStep::kNone;
    DurableStep& step = failed != nullptr ? *failed : unused;
    if (fsync(file->fd.fd) != 0) {
        step = DurableStep::kSync;
        LIB_ERROR_SET(ERR_WRITE);
        return -1;
    }
    // The descriptor is released before close so ScopedFd does not close it again; the file stays
    // present and is unlinked later if the commit is never reached.
    if (close(file->fd.release()) != 0) {
        step = DurableStep::kClose;
        LIB_ERROR_SET(ERR_WRITE);
        return -1;
    }
    return 0;
}

int DurableCommit(DurableFile* file, const char* target) {
    if (renameat(file->dirfd, file->name.c_str(), file->dirfd, target) != 0) {
        LIB_ERROR_SET(ERR_RENAME);
        return -1;
    }
    // Cleared so the destructor does not remove what is now the target.
    file->present = false;
    return 0;
}

int DurableSyncDir(int dirfd) {
    if (fsync(dirfd) != 0) {
        LIB_ERROR_SET(ERR_WRITE);
        return -1;
    }
    return 0;
}

int DurableOpenParentDir(const char* path, ScopedFd* dir, std::string* name) {
    *dir = ScopedFd(open(ParentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir->fd < 0) {
        LIB_ERROR_SET(ERR_OPEN);
        return -1;
    }
    *name = BaseName(path);
    return 0;
}

int DurableSyncParentDir(const char* path) {
    ScopedFd dir;
    std::string name;
    if (DurableOpenParentDir(path, &dir, &name) != 0) {
        return -1;
    }
    return DurableSyncDir(dir.fd);
}

int DurableSyncTree(const char* path) {
    return SyncTreeAt(AT_FDCWD, path, 0);
}

// The order matters: the content is flushed before the rename, or the rename could persist over an
// empty file, and the directory is flushed after it so the new name survives a power cut.
int DurableReplaceAt(int dirfd, const char* target, mode_t mode, const DurableFillFn& fill,
                     DurableStep* failed) {
    DurableStep unused = DurableStep::kNone;
    DurableStep& step = failed != nullptr ? *failed : unused;
    step = DurableStep::kNone;
    DurableFile file;
    // A null temp_name picks a random name beside the target.
    if (DurableOpenAt(&file, dirfd, target, nullptr, mode) != 0) {
        step = DurableStep::kOpen;
        return -1;
    }
    if (fill(file.fd.fd) != 0) {
        step = DurableStep::kWrite;
        return -1;
    }
    if (DurableSync(&file, &step) != 0) {
        return -1;
    }
    if (DurableCommit(&file, target) != 0) {
        step = DurableStep::kRename;
        return -1;
    }
    if (DurableSyncDir(dirfd) != 0) {
        step = DurableStep::kSyncDir;
        return -1;
    }
    return 0;
}

// A relative path is resolved against the current directory; a parent that cannot be opened is
// reported as kOpen.
int DurableReplace(const char* path, mode_t mode, const DurableFillFn& fill, DurableStep* failed) {
    ScopedFd dir;
    std::string name;
    if (DurableOpenParentDir(path, &dir, &name) != 0) {
        if (failed != nullptr) {
            *failed = DurableStep::kOpen;
        }
        return -1;
    }
    return DurableReplaceAt(dir.fd, name.c_str(), mode, fill, failed);
}
