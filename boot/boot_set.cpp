#include "boot/boot_set.h"

#include "boot/boot_set_room.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include "lib/core/durable_file.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/core/scoped.h"

namespace {

constexpr mode_t kPermissionBits = 07777;
// The copy's new file is flushed through a descriptor of its own: it must be
// the regular file the tool made, never a link.
constexpr int kStagedOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// O_NONBLOCK: a FIFO at a source's name must not stall the run.
constexpr int kSourceOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// A partition's directories are opened from its mount point down without
// following a link planted on the way.
constexpr int kPartitionDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The directory below a partition's root that sets are written in, "EFI/boot/",
// one component at a time.
constexpr const char* kLoaderDirParts[] = {"EFI", "boot"};
constexpr const char* kLoaderDir = "EFI/boot/";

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

bool ExistsAt(int dirfd, const std::string& name, struct stat* st) {
    return fstatat(dirfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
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

int MakeCopy(const BootSetFile& file, const char* target) {
    if (file.copy != nullptr) {
        return file.copy(file, target);
    }
    return QLIBCProcExeclIn(file.workDir, kCpPath, kForkFlagsKeepCwd, file.preserve ? "-af" : "-f",
                            file.source, target, nullptr);
}

// A name of dir as a path, without a second slash after a dir given with one.
std::string PathIn(const char* dir, const std::string& name) {
    std::string path(dir);
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path + name;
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
    const std::string target = PathIn(dir, m->newName);
    if (MakeCopy(*m->file, target.c_str()) != 0) {
        // The tool's status does not say why; the room left once its partial
        // copy is gone does.
        (void)unlinkat(dirfd, m->newName.c_str(), 0);
        m->staged.present = false;
        errno = BootSetLacksRoomFor(dirfd, source) ? ENOSPC : EIO;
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
    if (!m->file->preserve && ExistsAt(dirfd, m->file->name, &old) && S_ISREG(old.st_mode) &&
        fchmod(m->staged.fd.fd, old.st_mode & kPermissionBits) != 0) {
        return -1;
    }
    Observe(BootSetStep::kSyncNew, m->file->name);
    return DurableSync(&m->staged);
}

// Gives the old file of m its second name. 0 when done or when there is no
// old file (or the file system has no second names); -1 with errno.
int LinkOld(int dirfd, Member* m) {
    struct stat st;
    if (!ExistsAt(dirfd, m->file->name, &st) || !S_ISREG(st.st_mode)) {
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

// What the record says of members.
std::vector<BootSetRecordMember> Recorded(const std::vector<Member>& members) {
    std::vector<BootSetRecordMember> recorded;
    for (const Member& m : members) {
        recorded.push_back({m.file->name, m.file->source == nullptr});
    }
    return recorded;
}

// Puts one member's new state under its name: its new file renamed over it,
// or the name removed. Already done is the state wanted: a new file that is
// gone was renamed before (its name was durable before the record was).
// Nothing but a regular file is put in place.
int PutInPlace(int dirfd, const BootSetRecordMember& member) {
    if (member.remove) {
        return unlinkat(dirfd, member.name.c_str(), 0) == 0 || errno == ENOENT ? 0 : -1;
    }
    const std::string fresh = member.name + kBootSetNewSuffix;
    struct stat st;
    if (!ExistsAt(dirfd, fresh, &st)) {
        return errno == ENOENT ? 0 : -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return renameat(dirfd, fresh.c_str(), dirfd, member.name.c_str());
}

// The new set under every member's name, the directory flushed, then the
// record and the second names dropped and the directory flushed again. The
// steps are those a cut replace left undone, so a settle runs them again.
// Every member is tried. 0, or -1 with *failedMember (the first that failed):
// the record and the work names then stay, unless abandon is set and the
// directory could be flushed, when they go and the names keep what each holds.
int RollForward(int dirfd, const char* dir, const std::vector<BootSetRecordMember>& members,
                bool hasRecord, bool abandon, int* failedMember) {
    *failedMember = -1;
    for (size_t i = 0; i < members.size(); ++i) {
        Observe(BootSetStep::kRename, members[i].name);
        if (PutInPlace(dirfd, members[i]) != 0 && *failedMember < 0) {
            *failedMember = static_cast<int>(i);
        }
    }
    const int putError = errno;
    if (SyncDir(dirfd, dir) != 0) {
        *failedMember = *failedMember < 0 ? 0 : *failedMember;
        return -1;  // the old files keep their second names: the new names are not durable
    }
    if (*failedMember >= 0 && !abandon) {
        errno = putError;
        return -1;
    }
    bool dropped = false;
    if (hasRecord) {
        Observe(BootSetStep::kDropRecord, dir);
        if (unlinkat(dirfd, kBootSetRecordName, 0) != 0 && errno != ENOENT) {
            *failedMember = *failedMember < 0 ? 0 : *failedMember;
            return -1;
        }
        dropped = true;
    }
    for (const BootSetRecordMember& m : members) {
        const std::string old = m.name + kBootSetOldSuffix;
        struct stat st;
        if (ExistsAt(dirfd, old, &st)) {
            Observe(BootSetStep::kUnlinkOld, m.name);
            (void)unlinkat(dirfd, old.c_str(), 0);
            dropped = true;
        }
        // An abandoned member's new file, which never took its name.
        if (*failedMember >= 0 && unlinkat(dirfd, (m.name + kBootSetNewSuffix).c_str(), 0) == 0) {
            dropped = true;
        }
    }
    if (dropped && SyncDir(dirfd, dir) != 0) {
        *failedMember = *failedMember < 0 ? 0 : *failedMember;
        return -1;
    }
    return *failedMember < 0 ? 0 : -1;
}

// Makes the work names durable, then writes the intent record: the commit
// point. 0; or -1 with errno and no record, the second names taken back. A
// record that may stand after a failure keeps every work name for the settle
// that will complete the set from them (errno is then EIO, never "no room").
int WriteIntent(int dirfd, const char* dir, std::vector<Member>& members) {
    if (SyncDir(dirfd, dir) != 0) {
        UnlinkOldNames(dirfd, members);
        return -1;
    }
    Observe(BootSetStep::kWriteRecord, dir);
    if (BootSetRecordWrite(dirfd, Recorded(members)) == 0) {
        return 0;
    }
    const int error = errno;
    if ((unlinkat(dirfd, kBootSetRecordName, 0) == 0 || errno == ENOENT) &&
        DurableSyncDir(dirfd) == 0) {
        UnlinkOldNames(dirfd, members);
        errno = error;
        return -1;
    }
    for (Member& m : members) {
        m.staged.present = false;
        m.linkedOld = false;
    }
    errno = EIO;
    return -1;
}

// Renames the staged files of members over their names back to back (a set
// of more than one has its record by now), flushes the directory and drops
// the record and the second names. 0, or -1 with *failed. A member that
// cannot be put in place leaves the others new and is the caller's to mend:
// the record goes, so the directory stays open to the caller's next replace
// (a restore). Only a directory that cannot be flushed keeps the record and
// the work names, for the settle of the next mount.
int Commit(int dirfd, const char* dir, std::vector<Member>& members, int first, int* failed) {
    for (Member& m : members) {
        m.staged.present = false;
        m.linkedOld = false;
    }
    int failedMember = 0;
    if (RollForward(dirfd, dir, Recorded(members), members.size() > 1, true, &failedMember) != 0) {
        *failed = first + failedMember;
        return -1;
    }
    return 0;
}

Member MakeMember(const BootSetFile* file) {
    Member m;
    m.file = file;
    m.newName = std::string(file->name) + kBootSetNewSuffix;
    m.oldName = std::string(file->name) + kBootSetOldSuffix;
    return m;
}

// One file on its own. Without room for the new file beside the old one, the
// old one goes first, but only when the new file fits in the room that
// frees: the name is then missing until the new file is whole.
int ReplaceOne(int dirfd, const char* dir, const BootSetFile* file, int index, int* failed) {
    std::vector<Member> one;
    one.push_back(MakeMember(file));
    Member& m = one.front();
    if (Stage(dirfd, dir, &m) != 0) {
        int error = errno;
        struct stat st;
        int unused = -1;
        if (!IsNoRoom(error) || !ExistsAt(dirfd, file->name, &st)) {
            *failed = index;
            return -1;
        }
        if (!BootSetFitsOneAtATime(dirfd, file, 1, &unused)) {
            ULOG("no room on %s for %s even in place of the old file, the old file is kept", dir,
                 file->name);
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

// The work names of dirfd; false when the directory cannot be read.
bool ListWorkNames(int dirfd, std::vector<std::string>* names) {
    ScopedFd copy(openat(dirfd, ".", kDirOpenFlags));
    DIR* listing = copy.fd >= 0 ? fdopendir(copy.fd) : nullptr;
    if (listing == nullptr) {
        return false;
    }
    copy.release();
    ScopedDir owned(listing);
    errno = 0;
    while (const dirent* entry = readdir(listing)) {
        if (BootSetIsWorkName(entry->d_name)) {
            names->push_back(entry->d_name);
        }
    }
    return errno == 0;
}

// Removes the work names (and a record that is not followed): the final
// names keep what they hold. Any pending rename is made durable before a
// second name goes, so no name can point at a freed inode. What went, and
// what could not, is added to *what.
void DropWorkNames(int dirfd, const std::vector<std::string>& names, bool dropRecord,
                   std::string* what) {
    if (DurableSyncDir(dirfd) != 0) {
        *what += ", the directory could not be flushed: work names kept";
        return;
    }
    std::string dropped;
    std::string kept;
    if (dropRecord) {
        (unlinkat(dirfd, kBootSetRecordName, 0) == 0 ? dropped : kept) +=
            std::string(" ") + kBootSetRecordName;
    }
    for (const std::string& name : names) {
        (unlinkat(dirfd, name.c_str(), 0) == 0 ? dropped : kept) += " " + name;
    }
    *what += ", dropped" + (dropped.empty() ? std::string(" nothing") : dropped);
    if (!kept.empty()) {
        *what += ", could not drop" + kept;
    }
    if (!dropped.empty() && DurableSyncDir(dirfd) != 0) {
        *what += ", the directory could not be flushed";
    }
}

// What a settle completed, for its log line.
std::string Completed(const std::vector<BootSetRecordMember>& members) {
    std::string text = "completed the new set:";
    for (const BootSetRecordMember& m : members) {
        text += (m.remove ? " -" : " ") + m.name;
    }
    return text;
}

// Settles dirfd (shown as dir). See QUILBootSetSettle.
int SettleAt(int dirfd, const char* dir) {
    std::vector<BootSetRecordMember> members;
    const BootSetRecordState state = BootSetRecordRead(dirfd, &members);
    std::vector<std::string> names;
    if (!ListWorkNames(dirfd, &names)) {
        ULOG("failed to read %s for an interrupted replace [%m]", dir);
        return state == BootSetRecordState::kAbsent ? 0 : -1;
    }
    std::string what;
    if (state == BootSetRecordState::kValid) {
        int failedMember = 0;
        if (RollForward(dirfd, dir, members, true, false, &failedMember) != 0) {
            ULOG("failed to settle an interrupted replace on %s at %s [%m]", dir,
                 members.empty() ? dir : members[static_cast<size_t>(failedMember)].name.c_str());
            return -1;
        }
        what = Completed(members);
        names.clear();
        (void)ListWorkNames(dirfd, &names);  // strays the record did not name
        if (!names.empty()) {
            DropWorkNames(dirfd, names, false, &what);
        }
    } else if (state == BootSetRecordState::kDamaged) {
        what = "its record does not check out, the final names are left as they are";
        DropWorkNames(dirfd, names, true, &what);
    } else if (!names.empty()) {
        what = "kept the set under the final names";
        DropWorkNames(dirfd, names, false, &what);
    } else {
        return 0;
    }
    ULOG("settled an interrupted replace on %s: %s", dir, what.c_str());
    return 0;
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

int QUILBootSetSettle(const char* dir) {
    ScopedFd dirfd(open(dir, kDirOpenFlags));
    if (dirfd.fd < 0) {
        return errno == ENOENT ? 0 : -1;
    }
    return SettleAt(dirfd.fd, dir);
}

int QUILBootSetSettleMount(const char* mountPoint) {
    ScopedFd root(open(mountPoint, kPartitionDirOpenFlags));
    if (root.fd < 0) {
        ULOG("failed to open %s for an interrupted replace [%m]", mountPoint);
        return -1;
    }
    int result = SettleAt(root.fd, mountPoint);
    ScopedFd dir(openat(root.fd, kLoaderDirParts[0], kPartitionDirOpenFlags));
    for (size_t i = 1; i < std::size(kLoaderDirParts) && dir.fd >= 0; ++i) {
        dir = ScopedFd(openat(dir.fd, kLoaderDirParts[i], kPartitionDirOpenFlags));
    }
    if (dir.fd >= 0 && SettleAt(dir.fd, PathIn(mountPoint, kLoaderDir).c_str()) != 0) {
        result = -1;
    }
    return result;
}

int QUILBootSetReplace(const char* dir, const BootSetFile* files, int count, int* failed) {
    int unused = -1;
    int& failedIndex = failed != nullptr ? *failed : unused;
    failedIndex = -1;
    for (int i = 0; i < count; ++i) {
        // Each name is a member of the record, written as one line.
        if (!BootSetMemberNameValid(files[i].name)) {
            failedIndex = i;
            errno = EINVAL;
            return -1;
        }
    }
    ScopedFd dirfd(open(dir, kDirOpenFlags));
    // Whatever a cut replace left goes first, before its room counts.
    if (dirfd.fd < 0 || SettleAt(dirfd.fd, dir) != 0) {
        failedIndex = 0;
        return -1;
    }
    std::vector<Member> members;
    members.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        members.push_back(MakeMember(&files[i]));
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
    if (!noRoom && count > 1 && WriteIntent(dirfd.fd, dir, members) != 0) {
        if (!IsNoRoom(errno)) {
            failedIndex = 0;
            return -1;
        }
        noRoom = true;
    }
    if (!noRoom) {
        return Commit(dirfd.fd, dir, members, 0, &failedIndex);
    }

    // Not enough room for both sets: drop the staged files and second names
    // before anything was renamed, and replace one file at a time, when each
    // new file fits at worst in the room its old one frees.
    UnlinkOldNames(dirfd.fd, members);
    members.clear();
    ULOG("no room on %s for the new set beside the old one, replacing one file at a time", dir);
    if (!BootSetFitsOneAtATime(dirfd.fd, files, count, &failedIndex)) {
        ULOG("no room on %s for %s even in place of the old file, the old set is kept", dir,
             files[failedIndex].name);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (ReplaceOne(dirfd.fd, dir, &files[i], i, &failedIndex) != 0) {
            return -1;
        }
    }
    return 0;
}
