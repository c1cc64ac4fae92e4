/*
 * Reads, writes, tests and removes device files under /tmp/, /run/ and /proc/sys/kernel/ straight
 * from the host, in the matching subdirectories of the device directory. Map turns a device path
 * into a host root and a relative path. OpenParent walks that relative path one directory at a
 * time, with openat2 held beneath the root, and each public function then acts on the last name.
 * Each answers kDone, kMissing when a directory or the file is absent, or kFallBack when the
 * caller must do the work inside the device.
 */
#include "sim/sim_direct.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "sim/sim_paths.h"
#include "sim/sim_util.h"

namespace orxsim {

namespace {

constexpr const char* kBuildDirEnv = "ORX_BUILD_DIR";

struct Mapping {
    const char* prefix;  // inside the device
    const char* subdir;  // in the device directory
};
constexpr Mapping kMappings[] = {
    {"/tmp/", kTmpDir},
    {"/run/", kRunDir},
    {"/proc/sys/kernel/", kKernelDir},
};

// The device directory and relative path behind `path`; false when the path
// is not in a plain directory of the device.
bool Map(const std::string& dir, const std::string& path, std::string* root, std::string* rel) {
    // Rejecting "/../", "/./", "//" and a trailing slash keeps rel a plain list of names, so
    // "/tmp/a/../b" falls back.
    if (path.find("/../") != std::string::npos || path.find("/./") != std::string::npos ||
        path.find("//") != std::string::npos || path.back() == '/') {
        return false;
    }
    // A build directory under /tmp or /run is bound into the device over its own.
    if (const char* build = getenv(kBuildDirEnv); build != nullptr && build[0] == '/') {
        // realpath resolves links so that the comparison sees the same path the device binds; when
        // it fails, the raw value is compared.
        char real[PATH_MAX];
        const char* b = realpath(build, real) != nullptr ? real : build;
        size_t n = strlen(b);
        // The match must end at a name boundary: with build "/tmp/b", "/tmp/b/x" falls back but
        // "/tmp/bx" does not.
        if (path.compare(0, n, b) == 0 && (path.size() == n || path[n] == '/')) {
            return false;
        }
    }
    for (const Mapping& m : kMappings) {
        size_t n = strlen(m.prefix);
        // Requiring more than the prefix leaves "/tmp/" itself unmapped; "/run/a/b" maps to dir +
        // "/" + kRunDir with rel "a/b".
        if (path.size() > n && path.compare(0, n, m.prefix) == 0) {
            *root = dir + "/" + m.subdir;
            *rel = path.substr(n);
            return true;
        }
    }
    return false;
}

int OpenBeneath(int rootFd, const std::string& rel, int flags, mode_t mode = 0) {
    open_how how;
    memset(&how, 0, sizeof(how));
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    // Resolution fails rather than following a link, leaving the root or crossing onto another
    // mount, which is how paths through links end up in the device.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    return static_cast<int>(syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof(how)));
}

// Opens the parent directory of `rel` below the root (creating it when asked).
Direct OpenParent(const std::string& root, const std::string& rel, bool create, UniqueFd* out) {
    UniqueFd cur(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur.Valid()) {
        return Direct::kFallBack;
    }
    std::string parent = DirName(rel);
    // A rel with no directory part, such as "f", yields "." and opens the root itself.
    if (parent == ".") {
        *out = std::move(cur);
        return Direct::kDone;
    }
    size_t start = 0;
    while (start < parent.size()) {
        size_t end = parent.find('/', start);
        std::string part = parent.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? parent.size() : end + 1;
        // Opening one name at a time lets a missing level be created before the next is opened.
        UniqueFd next(OpenBeneath(cur.Get(), part, O_PATH | O_DIRECTORY));
        if (!next.Valid() && errno == ENOENT && create) {
            // EEXIST is accepted, since the directory may appear between the failed open and
            // mkdirat; it is then reopened under the same rules.
            if (mkdirat(cur.Get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
                return Direct::kFallBack;
            }
            next.Reset(OpenBeneath(cur.Get(), part, O_PATH | O_DIRECTORY));
        }
        if (!next.Valid()) {
            // A missing or non-directory component means the file is absent; other errors, such as
            // a link (ELOOP), fall back.
            return errno == ENOENT || errno == ENOTDIR ? Direct::kMissing : Direct::kFallBack;
        }
        cur = std::move(next);
    }
    *out = std::move(cur);
    return Direct::kDone;
}

}  // namespace

Direct DirectRead(const std::string& dir, const std::string& path, std::string* content) {
    std::string root, rel;
    if (!Map(dir, path, &root, &rel)) {
        return Direct::kFallBack;
    }
    UniqueFd rootFd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.Valid()) {
        return Direct::kFallBack;
    }
    // Non-blocking, so that a FIFO left there cannot hang the test.
    UniqueFd fd(OpenBeneath(rootFd.Get(), rel, O_RDONLY | O_NONBLOCK));
    if (!fd.Valid()) {
        return errno == ENOENT || errno == ENOTDIR ? Direct::kMissing : Direct::kFallBack;
    }
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) {
        return Direct::kFallBack;
    }
    // A FIFO (such as the install flag) has no content to read back.
    if (S_ISFIFO(st.st_mode)) {
        return Direct::kMissing;
    }
    if (!S_ISREG(st.st_mode)) {
        return Direct::kFallBack;
    }
    // Reading through the open descriptor reads the file that was checked, not a path resolved
    // again.
    return ReadWholeFile("/proc/self/fd/" + std::to_string(fd.Get()), content) ? Direct::kDone
                                                                               : Direct::kFallBack;
}

Direct DirectWrite(const std::string& dir, const std::string& path, const std::string& content,
                   mode_t mode) {
    std::string root, rel;
    UniqueFd parent;
    if (!Map(dir, path, &root, &rel) || OpenParent(root, rel, true, &parent) != Direct::kDone) {
        return Direct::kFallBack;
    }
    std::string name = BaseName(rel);
    struct stat st;
    // An existing entry that is not a regular file, including a link, is left to the device;
    // O_NOFOLLOW below covers a link made in between.
    if (fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode)) {
        return Direct::kFallBack;
    }
    UniqueFd fd(openat(parent.Get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    // fchmod sets the full mode even on an existing file or under a umask, which open's mode alone
    // would not.
    if (!fd.Valid() || fchmod(fd.Get(), mode & 07777) != 0 || !WriteAllToFd(fd.Get(), content)) {
        return Direct::kFallBack;
    }
    return Direct::kDone;
}

namespace {

// Maps an existing path and opens its parent directory.
Direct Locate(const std::string& dir, const std::string& path, std::string* root, std::string* rel,
              UniqueFd* parent) {
    if (!Map(dir, path, root, rel)) {
        return Direct::kFallBack;
    }
    // Missing directories are not created here, so they report kMissing.
    return OpenParent(*root, *rel, false, parent);
}

}  // namespace

Direct DirectExists(const std::string& dir, const std::string& path) {
    std::string root, rel;
    UniqueFd parent;
    if (Direct d = Locate(dir, path, &root, &rel, &parent); d != Direct::kDone) {
        return d;
    }
    struct stat st;
    // A link at the last name counts as existing without being followed.
    if (fstatat(parent.Get(), BaseName(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return Direct::kDone;
    }
    return errno == ENOENT ? Direct::kMissing : Direct::kFallBack;
}

Direct DirectRemove(const std::string& dir, const std::string& path) {
    std::string root, rel;
    UniqueFd parent;
    if (Direct d = Locate(dir, path, &root, &rel, &parent); d != Direct::kDone) {
        return d;
    }
    // The parents are free of links, so the joined host path names the same file.
    return RemoveTree(root + "/" + rel) ? Direct::kDone : Direct::kFallBack;
}

}  // namespace orxsim
