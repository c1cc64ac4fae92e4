#include "boot/boot_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib/core/durable_file.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/core/scoped.h"

namespace {

constexpr mode_t kPermissionBits = 07777;
// Room a copy needs beyond its bytes: a share for its indirect blocks and a
// few blocks more.
constexpr unsigned long long kMarginDivisor = 64;
constexpr unsigned long long kMarginBytes = 64 * 1024;
// The copy's new file is flushed through a descriptor of its own: it must be
// the regular file the tool made, never a link.
constexpr int kStagedOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// O_NONBLOCK: a FIFO at a source's name must not stall the run.
constexpr int kSourceOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

BootSetObserver gObserver = nullptr;

void Observe(BootSetStep step, const std::string& name) {
    if (gObserver != nullptr) {
        gObserver(step, name.c_str());
    }
}

// Errors that mean the file system has no room for one more file.
bool IsNoRoom(int error) {
    return error == ENOSPC || error == EDQUOT;
}

// Errors of a file system that cannot give a file a second name (FAT): the
// replace then goes on without one, as the file system allows nothing better.
bool IsNoHardLinks(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == EMLINK;
}

// One file of the set while it is replaced.
struct Member {
    const BootSetFile* file;
    std::string newName;
    std::string oldName;
    DurableFile staged;
    bool linkedOld = false;
};

// The platform's copy tool: it writes the new file under its work name, as it
// wrote the final name before, and the replace then flushes and renames it.
constexpr const char* kCpPath = "/bin/cp";

// Whether source is a regular file. Opened without blocking, so a FIFO at
// its name cannot stall the run, and never handed to the copy tool.
bool IsRegularSource(const std::string& source) {
    ScopedFd fd(open(source.c_str(), kSourceOpenFlags));
    struct stat st;
    return fd.fd >= 0 && fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the file system of dirfd lacks the room for a copy of source
// (its blocks as root may use them, with a margin for the file's own
// indirect blocks).
bool LacksRoomFor(int dirfd, const std::string& source) {
    struct statvfs fs;
    struct stat st;
    if (fstatvfs(dirfd, &fs) != 0 || stat(source.c_str(), &st) != 0) {
        return false;
    }
    const unsigned long long freeBytes =
        static_cast<unsigned long long>(fs.f_bfree) * static_cast<unsigned long long>(fs.f_bsize);
    const unsigned long long needed = static_cast<unsigned long long>(st.st_size) +
                                      static_cast<unsigned long long>(st.st_size) / kMarginDivisor +
                                      kMarginBytes;
    return freeBytes < needed;
}

int MakeCopy(const BootSetFile& file, const char* target) {
    if (file.copy != nullptr) {
        return file.copy(file, target);
    }
    return QLIBCProcExeclIn(file.workDir, kCpPath, kForkFlagsKeepCwd, file.preserve ? "-af" : "-f",
                            file.source, target, nullptr);
}

// The new file of m under its work name, copied by the copy tool ("-af" keeps
// the source's mode, owner and times; "-f" makes a new file, which then takes
// the mode of the file it replaces), then flushed. 0, or -1 with errno.
int Stage(int dirfd, const char* dir, Member* m) {
    if (m->file->source == nullptr) {
        return 0;  // removed at the commit: nothing to write
    }
    const std::string source = QUILBootSetSourcePath(*m->file);
    if (!IsRegularSource(source)) {
        errno = EINVAL;
        return -1;
    }
    (void)unlinkat(dirfd, m->newName.c_str(), 0);
    // From here a failure removes whatever the tool left under the work name.
    m->staged.dirfd = dirfd;
    m->staged.name = m->newName;
    m->staged.present = true;
    const std::string target = std::string(dir) + "/" + m->newName;
    if (MakeCopy(*m->file, target.c_str()) != 0) {
        // The tool's status does not say why; the room left once its partial
        // copy is gone does.
        (void)unlinkat(dirfd, m->newName.c_str(), 0);
        m->staged.present = false;
        errno = LacksRoomFor(dirfd, source) ? ENOSPC : EIO;
        return -1;
    }
    m->staged.fd = ScopedFd(openat(dirfd, m->newName.c_str(), kStagedOpenFlags));
    struct stat st;
    if (m->staged.fd.fd < 0 || fstat(m->staged.fd.fd, &st) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    struct stat old;
    if (!m->file->preserve && fstatat(dirfd, m->file->name, &old, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(old.st_mode) && fchmod(m->staged.fd.fd, old.st_mode & kPermissionBits) != 0) {
        return -1;
    }
    Observe(BootSetStep::kSyncNew, m->file->name);
    return DurableSync(&m->staged);
}

// Gives the old file of m its second name. 0 when done or when there is no
// old file (or the file system has no second names); -1 with errno.
int LinkOld(int dirfd, Member* m) {
    struct stat st;
    if (fstatat(dirfd, m->file->name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    Observe(BootSetStep::kLinkOld, m->file->name);
    if (linkat(dirfd, m->file->name, dirfd, m->oldName.c_str(), 0) == 0) {
        m->linkedOld = true;
        return 0;
    }
    return IsNoHardLinks(errno) ? 0 : -1;
}

int SyncDir(int dirfd, const char* dir) {
    Observe(BootSetStep::kSyncDir, dir);
    return DurableSyncDir(dirfd);
}

// Removes the second names once the directory that no longer needs them is
// durable, then makes their removal durable too.
int DropOld(int dirfd, const char* dir, std::vector<Member>& members) {
    bool any = false;
    for (Member& m : members) {
        if (m.linkedOld) {
            Observe(BootSetStep::kUnlinkOld, m.file->name);
            (void)unlinkat(dirfd, m.oldName.c_str(), 0);
            m.linkedOld = false;
            any = true;
        }
    }
    return any ? SyncDir(dirfd, dir) : 0;
}

// Takes back the second names of a set that was not renamed: the old names
// still hold the old files.
void UnlinkOldNames(int dirfd, std::vector<Member>& members) {
    for (Member& m : members) {
        if (m.linkedOld) {
            (void)unlinkat(dirfd, m.oldName.c_str(), 0);
            m.linkedOld = false;
        }
    }
}

// Puts one member's new state under its name: the staged file renamed over
// it, or the name removed (already absent is the state wanted).
int CommitOne(int dirfd, Member* m) {
    if (m->file->source != nullptr) {
        return DurableCommit(&m->staged, m->file->name);
    }
    if (unlinkat(dirfd, m->file->name, 0) != 0 && errno != ENOENT) {
        return -1;
    }
    return 0;
}

// Renames the staged files of members over their names back to back, flushes
// the directory and drops the second names. 0, or -1 with *failed.
int Commit(int dirfd, const char* dir, std::vector<Member>& members, int first, int* failed) {
    int result = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        Observe(BootSetStep::kRename, members[i].file->name);
        if (CommitOne(dirfd, &members[i]) != 0 && result == 0) {
            *failed = first + static_cast<int>(i);
            result = -1;
        }
    }
    if (SyncDir(dirfd, dir) != 0) {
        // The old files keep their second names: the directory is not durable.
        if (result == 0) {
            *failed = first;
        }
        return -1;
    }
    if (DropOld(dirfd, dir, members) != 0 && result == 0) {
        *failed = first;
        result = -1;
    }
    return result;
}

Member MakeMember(const BootSetFile* file) {
    Member m;
    m.file = file;
    m.newName = std::string(file->name) + kBootSetNewSuffix;
    m.oldName = std::string(file->name) + kBootSetOldSuffix;
    return m;
}

// One file on its own. Without room for the new file beside the old one, the
// old one goes first: the name is then missing until the new file is whole.
int ReplaceOne(int dirfd, const char* dir, const BootSetFile* file, int index, int* failed) {
    std::vector<Member> one;
    one.push_back(MakeMember(file));
    Member& m = one.front();
    if (Stage(dirfd, dir, &m) != 0) {
        int error = errno;
        struct stat st;
        if (!IsNoRoom(error) || fstatat(dirfd, file->name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            *failed = index;
            return -1;
        }
        ULOG("no room for %s beside the old file on %s, removing the old file first", file->name,
             dir);
        Observe(BootSetStep::kRemoveOld, file->name);
        if (unlinkat(dirfd, file->name, 0) != 0 || SyncDir(dirfd, dir) != 0 ||
            Stage(dirfd, dir, &m) != 0) {
            *failed = index;
            return -1;
        }
    }
    if (LinkOld(dirfd, &m) != 0 && !IsNoRoom(errno)) {
        *failed = index;
        return -1;
    }
    return Commit(dirfd, dir, one, index, failed);
}

}  // namespace

std::string QUILBootSetSourcePath(const BootSetFile& file) {
    if (file.source == nullptr) {
        return {};
    }
    if (file.workDir == nullptr || file.source[0] == '/') {
        return file.source;
    }
    return std::string(file.workDir) + "/" + file.source;
}

void QUILBootSetObserve(BootSetObserver observer) {
    gObserver = observer;
}

int QUILBootSetReplace(const char* dir, const BootSetFile* files, int count, int* failed) {
    int unused = -1;
    int& failedIndex = failed != nullptr ? *failed : unused;
    failedIndex = -1;
    ScopedFd dirfd(open(dir, kDirOpenFlags));
    if (dirfd.fd < 0) {
        failedIndex = 0;
        return -1;
    }
    std::vector<Member> members;
    members.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        members.push_back(MakeMember(&files[i]));
        // Work names left by a run that was cut short, before their room counts.
        (void)unlinkat(dirfd.fd, members.back().oldName.c_str(), 0);
        (void)unlinkat(dirfd.fd, members.back().newName.c_str(), 0);
    }

    bool noRoom = false;
    for (int i = 0; i < count && !noRoom; ++i) {
        if (Stage(dirfd.fd, dir, &members[static_cast<size_t>(i)]) != 0) {
            if (!IsNoRoom(errno)) {
                failedIndex = i;
                return -1;  // the staged files go with members
            }
            noRoom = true;
        }
    }
    for (size_t i = 0; i < members.size() && !noRoom; ++i) {
        if (LinkOld(dirfd.fd, &members[i]) != 0) {
            if (!IsNoRoom(errno)) {
                UnlinkOldNames(dirfd.fd, members);
                failedIndex = static_cast<int>(i);
                return -1;
            }
            noRoom = true;
        }
    }
    if (!noRoom) {
        return Commit(dirfd.fd, dir, members, 0, &failedIndex);
    }

    // Not enough room for both sets: drop the staged files and second names
    // before anything was renamed, and replace one file at a time.
    UnlinkOldNames(dirfd.fd, members);
    members.clear();
    ULOG("no room on %s for the new set beside the old one, replacing one file at a time", dir);
    for (int i = 0; i < count; ++i) {
        if (ReplaceOne(dirfd.fd, dir, &files[i], i, &failedIndex) != 0) {
            return -1;
        }
    }
    return 0;
}
