/*
 * Reads the kernel mount list entry by entry and maps mount types or statfs magic numbers to
 * filesystem codes. It uses these to build FS_INFO records for requested mount points and to list
 * mount points matching a prefix and read/write filter. It also reports free space and creates
 * directory paths component by component. The mount-list readers share MountListNext, whose
 * entries point into a caller-owned line buffer that the next call overwrites. Records and pointer
 * arrays are malloc'd and are released with FSInfoFreeAll or QUILFSInfoFree.
 */
#include "lib/storage/filesystem.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/core/lib_error.h"
#include "lib/core/log.h"
#include "lib/core/scoped.h"
#include "lib/storage/storage_errors.h"
#include "lib/storage/storage_paths.h"

// The kernel mount list, one entry at a time.

namespace {

// The newline is a separator too, so the last field of a line does not keep the line's trailing
// newline.
constexpr const char* kFieldSeparators = " \t\n";

// Decodes the kernel's \ooo escapes in place.
void DecodeOctalEscapes(char* text) {
    // Decoding in place is possible because each four-character escape yields one byte, so the
    // output never overtakes the input. The first digit is limited to 0-3 so the value fits a
    // byte, for example \040 becomes a blank (32).
    char* out = text;
    for (const char* in = text; *in;) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' &&
            in[3] >= '0' && in[3] <= '7') {
            *out++ = static_cast<char>(((in[1] - '0') << 6) | ((in[2] - '0') << 3) | (in[3] - '0'));
            in += 4;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

// Reads the rest of an over-long line and throws it away.
void SkipRestOfLine(FILE* file) {
    // Consumes characters up to and including the newline, or up to EOF, so the next fgets starts
    // on a fresh line.
    int c;
    while ((c = fgetc(file)) != EOF && c != '\n') {
    }
}

}  // namespace

int MountListNext(FILE* file, char* line, int size, MountEntry* entry) {
    // A buffer without room for one character reads nothing, so it could
    // never reach the end of the list.
    if (!file || !line || !entry || size < 2) {
        return 0;
    }
    while (fgets(line, size, file)) {
        // No newline while not at EOF means fgets stopped at the buffer size, and the partial line
        // is dropped. A final line without a newline at EOF is still parsed.
        if (!strchr(line, '\n') && !feof(file)) {
            SkipRestOfLine(file);
            continue;
        }
        char* cursor = line;
        char* fields[4] = {};
        int found = 0;
        // Only the first four fields are split off and terminated. Anything after the fourth field
        // is left unparsed in the buffer.
        for (; found < 4; ++found) {
            cursor += strspn(cursor, kFieldSeparators);
            if (!*cursor) {
                break;
            }
            fields[found] = cursor;
            cursor += strcspn(cursor, kFieldSeparators);
            if (*cursor) {
                *cursor++ = '\0';
            }
        }
        if (found < 4) {
            continue;
        }
        // Only device and mount point may carry escapes worth decoding. Type and options are used
        // as read.
        DecodeOctalEscapes(fields[0]);
        DecodeOctalEscapes(fields[1]);
        // These pointers stay valid only until line is reused by the next call.
        entry->device = fields[0];
        entry->mountPoint = fields[1];
        entry->type = fields[2];
        entry->options = fields[3];
        return 1;
    }
    return 0;
}

int MountOptionsReadOnly(const char* options) {
    // "ro" must lead the options, but "corrupt" may appear anywhere. Both "ro,relatime" and
    // "rw,corrupt" give 1, while "rw,relatime" gives 0.
    return strncmp(options, "ro", 2) == 0 || strstr(options, "corrupt") ? 1 : 0;
}

// Filesystem type codes.

namespace {

struct MountTypeCode {
    const char* text;
    int code;
};

// Mount types that decide the code before the filesystem magic is asked.
constexpr MountTypeCode kMountTypeCodes[] = {
    {"ext4", 2},         {"fuse.glusterfs", 10}, {"fuse.gvfsd-fuse", 12}, {"fuse.quilrepofs", 20},
    {"fuseblk.ntfs", 5}, {"fuse.ntfs", 5},
};

struct MagicCode {
    int64_t magic;
    int code;
};

constexpr MagicCode kMagicCodes[] = {
    {0x4d44, 0},                        // MSDOS
    {0xEF53, 1},      {0x01021994, 1},  // EXT2/3, TMPFS
    {0x9123683E, 3},                    // BTRFS
    {0x5346544E, 5},                    // NTFS
    {0xFE534D42, 6},  {0xFF534D42, 6},  // SMB2, CIFS
    {0x482B, 7},                        // HFS+
    {0x9660, 8},                        // ISO 9660
    {0x15013346, 9},                    // UDF
    {0x24051905, 11},                   // UBIFS
    {0x61756673, 13},                   // AUFS
    {0x6969, 14},                       // NFS
    {0x2011BAB0, 18},                   // exFAT
};

}  // namespace

int FsTypeFromMountType(const char* mountType) {
    for (const MountTypeCode& entry : kMountTypeCodes) {
        if (strcmp(mountType, entry.text) == 0) {
            return entry.code;
        }
    }
    return kFsTypeUnknown;
}

int FsTypeFromMagic(int64_t magic) {
    // f_type is signed on some ABIs: compare the low 32 bits.
    const int64_t low = magic & 0xFFFFFFFF;
    for (const MagicCode& entry : kMagicCodes) {
        if (entry.magic == low) {
            return entry.code;
        }
    }
    return kFsTypeUnknown;
}

// FS_INFO records of mount points.

namespace {

// The first still-empty slot whose path is mountPoint, searching from start
// and wrapping around; -1 when none.
int FindEmptySlot(const SzList* paths, FS_INFO** slots, int start, const char* mountPoint) {
    // Only empty slots are candidates, so a mount point listed twice in the mount list fills its
    // slot once unless paths repeats it. Searching from start makes repeated paths fill in list
    // order.
    const int count = paths->count;
    for (int i = 0; i < count; ++i) {
        const int slot = (start + i) % count;
        if (slots[slot]) {
            continue;
        }
        const char* path = QLIBCSzListGet(paths, slot);
        if (path && strcmp(path, mountPoint) == 0) {
            return slot;
        }
    }
    return -1;
}

// Sizes and type code from statfs; 0, or -1 when the record is not usable.
int FillFromStatfs(FS_INFO* info, const char* mountType) {
    struct statfs fs;
    if (statfs(info->mountPoint, &fs) != 0) {
        ULOG("Failed to statfs %s", info->mountPoint);
        return -1;
    }
    const uint64_t blockSize = static_cast<uint64_t>(fs.f_bsize);
    // Uses f_bavail, the blocks open to unprivileged users. For example, a block size of 4096 with
    // 1000 such blocks gives 4096000 bytes. Products are taken in 64 bits.
    info->availBytes = blockSize * static_cast<uint64_t>(fs.f_bavail);
    info->totalBytes = blockSize * static_cast<uint64_t>(fs.f_blocks);
    info->freeInodes = static_cast<uint64_t>(fs.f_ffree);
    info->totalInodes = static_cast<uint64_t>(fs.f_files);
    info->fsType = FsTypeFromMountType(mountType);
    if (info->fsType == kFsTypeUnknown) {
        info->fsType = FsTypeFromMagic(static_cast<int64_t>(fs.f_type));
    }
    // A record whose type no table knows counts as unusable, and the caller discards it.
    return info->fsType == kFsTypeUnknown ? -1 : 0;
}

}  // namespace

int FSInfoGetAll(const SzList* paths, FS_INFO*** out) {
    if (!paths || !out) {
        ULOG("null input found in FSInfoGetAll()");
        return -1;
    }
    *out = nullptr;
    // The "e" mode opens the file close-on-exec in glibc.
    ScopedFile mounts(fopen(kMountListFile, "re"));
    if (!mounts.fp) {
        ULOG("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    const int count = paths->count;
    // An array of pointers, one per path.
    FS_INFO** slots = static_cast<FS_INFO**>(
        calloc(count > 0 ? count : 1, sizeof(FS_INFO*)));  // NOLINT(bugprone-sizeof-expression)
    if (!slots) {
        ULOG("Failed to calloc for FS_INFO pointer array");
        LIB_ERROR_SET(ERR_NO_MEMORY);
        return -1;
    }
    char line[kMountLineSize];
    MountEntry entry;
    int filled = 0;
    int next = 0;
    while (count > 0 && MountListNext(mounts.fp, line, sizeof(line), &entry)) {
        if (strcmp(entry.type, kMountTypeSkipped) == 0) {
            continue;
        }
        // A mount line whose mount point has no empty slot left is ignored. This covers points not
        // asked for and points already filled by an earlier line.
        const int slot = FindEmptySlot(paths, slots, next, entry.mountPoint);
        if (slot < 0) {
            continue;
        }
        // The next search starts after the slot just used, so a path repeated in paths is matched
        // against later mount lines.
        next = (slot + 1) % count;
        FS_INFO* info = static_cast<FS_INFO*>(calloc(1, sizeof(FS_INFO)));
        if (!info) {
            ULOG("Failed to calloc for %s", entry.mountPoint);
            LIB_ERROR_SET(ERR_NO_MEMORY);
            // All records filled so far are released together with the array, and *out stays null.
            FSInfoFreeAll(slots, count);
            return -1;
        }
        // The copies are truncated to the 256-byte fields when longer.
        snprintf(info->mountPoint, sizeof(info->mountPoint), "%s", entry.mountPoint);
        snprintf(info->device, sizeof(info->device), "%s", entry.device);
        info->mountState = MountOptionsReadOnly(entry.options) ? kFsMountRo : kFsMountRw;
        // On a failed statfs or an unknown type, the slot stays null. A later mount line for the
        // same point can still fill it.
        if (FillFromStatfs(info, entry.type) != 0) {
            free(info);
            continue;
        }
        slots[slot] = info;
        ++filled;
    }
    *out = slots;
    // Returns only the number of filled slots. The array always has count slots, and unmounted or
    // unusable paths are null.
    return filled;
}

// count must equal the number of slots passed to FSInfoGetAll. Null slots are passed to free,
// which accepts them.
void FSInfoFreeAll(FS_INFO** infos, int count) {
    if (!infos) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        free(infos[i]);
    }
    free(infos);
}

// Runs FSInfoGetAll on a one-path list, so the result is 1 when the point was found and usable, 0
// when not, and -1 on error.
int QUILFSInfoGet(const char* mountPoint, FS_INFO** out) {
    if (!mountPoint || !out) {
        ULOG("bad parameter");
        return -1;
    }
    *out = nullptr;
    SzListHolder paths(QLIBCSzListAlloc(0));
    if (!paths.list || QLIBCSzListPush(&paths.list, mountPoint) < 0) {
        return -1;
    }
    FS_INFO** infos = nullptr;
    const int result = FSInfoGetAll(paths.list, &infos);
    // FSInfoGetAll leaves the array null only when it fails, so a non-null array with a null first
    // slot means "not mounted".
    if (!infos) {
        ULOG("FSInfoGetAll(): rgpFSInfo is NULL");
        return -1;
    }
    *out = infos[0];
    free(infos);
    return result;
}

void QUILFSInfoFree(FS_INFO* info) {
    free(info);
}

// Free space.

uint64_t QUILFSGetFSAvailSize(const char* path) {
    if (!path) {
        syslog(LOG_ERR, "%s(%d)bad parameter", __FILE_NAME__, __LINE__);
        return 0;
    }
    struct statfs fs;
    if (statfs(path, &fs) != 0) {
        return 0;
    }
    // Counts only blocks available to unprivileged users, not all free blocks.
    return static_cast<uint64_t>(fs.f_bsize) * static_cast<uint64_t>(fs.f_bavail);
}

// Mount points by prefix and read/write state.

namespace {

bool PassesFilter(const FsPathFilter* filter, const MountEntry& entry) {
    if (!filter) {
        return true;
    }
    // This is a plain prefix test, so the prefix "/share" accepts both "/share/a" and "/shares".
    if (filter->prefix && strncmp(entry.mountPoint, filter->prefix, strlen(filter->prefix)) != 0) {
        return false;
    }
    if (filter->flags == 0) {
        return true;
    }
    // With a nonzero filter, mounts whose options start with neither "ro" nor "rw" are rejected.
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
    // Removes from the end, so the entries present before the call are untouched.
    while (list->count > count) {
        (void)QLIBCSzListRemove(list, list->count - 1);
    }
}

}  // namespace

int QUILFSPathEnum(const FsPathFilter* filter, SzList** ref) {
    // *ref must already hold a list. Matches are appended after its existing entries.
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
    const int countBefore = (*ref)->count;
    char line[kMountLineSize];
    MountEntry entry;
    while (MountListNext(mounts.fp, line, sizeof(line), &entry)) {
        if (strcmp(entry.type, kMountTypeSkipped) == 0 || !PassesFilter(filter, entry)) {
            continue;
        }
        // On a failed append, entries added by this call are taken back, so the list returns to
        // its earlier length.
        if (QLIBCSzListPush(ref, entry.mountPoint) < 0) {
            TruncateList(*ref, countBefore);
            return -1;
        }
    }
    return 0;
}

// mkdir -p with a mode and an owner.

namespace {

// kModeDefault is the mode value that selects kModeDefaultBits under the process umask.
constexpr int kModeDefault = -1;
constexpr mode_t kModeDefaultBits = 0777;

// Clears the file-creation mask for a scope and puts it back afterwards.
struct UmaskGuard {
    bool active;
    mode_t saved = 0;
    // With a zero mask the requested mode bits reach mkdir unreduced.
    explicit UmaskGuard(bool clear) : active(clear) {
        if (active) {
            saved = umask(0);
        }
    }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;
    // The destructor restores the saved mask on every return path of the function holding the
    // guard.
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

// Both ids at -1 means no chown at all. When only one is -1, it is replaced by the effective id,
// so a uid of 1000 with gid -1 gives chown(path, 1000, getegid()).
Owner OwnerFor(uid_t uid, gid_t gid) {
    const uid_t noUid = static_cast<uid_t>(-1);
    const gid_t noGid = static_cast<gid_t>(-1);
    if (uid == noUid && gid == noGid) {
        return {false, uid, gid};
    }
    return {true, uid == noUid ? geteuid() : uid, gid == noGid ? getegid() : gid};
}

// Makes the directory component at path (NUL-terminated there). 0 or -1.
int MakeComponent(const char* path, bool last, int replaceNonDir, mode_t mode, const Owner& owner) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as an existing directory.
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return 0;
        }
        // errno tells the caller which case it was: EEXIST when the final component is a
        // non-directory, ENOTDIR when an intermediate one is.
        if (!replaceNonDir) {
            if (last) {
                LIB_ERROR_SET(kErrExists);
                errno = EEXIST;
            } else {
                LIB_ERROR_SET(kErrNotDir);
                errno = ENOTDIR;
            }
            return -1;
        }
        // With replaceNonDir the non-directory is unlinked and a directory is then made in its
        // place.
        if (unlink(path) != 0) {
            LIB_ERROR_SET(kErrMkdir);
            return -1;
        }
    }
    if (mkdir(path, mode) != 0) {
        const int saved = errno;
        // Another process may create the directory between stat and mkdir. EEXIST with a directory
        // now present counts as success.
        if (saved == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
            return 0;  // made by someone else meanwhile
        }
        LIB_ERROR_SET(kErrMkdir);
        errno = saved;
        return -1;
    }
    // Ownership changes only on directories this call created. Existing directories keep their
    // owner.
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
    // The mask is cleared only for an explicit mode, so the default 0777 stays subject to the
    // umask.
    const UmaskGuard mask(mode != kModeDefault);
    const mode_t bits = mode == kModeDefault ? kModeDefaultBits : static_cast<mode_t>(mode);
    const Owner owner = OwnerFor(uid, gid);
    // A copy, so each prefix can be cut off in place by writing a NUL where the next slash stands.
    std::string walk(path);
    const size_t length = walk.size();
    // An absolute path starts after its leading slash. A relative path is made relative to the
    // working directory.
    size_t pos = walk[0] == '/' ? 1 : 0;
    while (pos < length) {
        // Runs of slashes such as "a//b" are skipped, so no empty component is ever made.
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
        // A component counts as last when only slashes follow it. Tracing "/a/b/": "/a" is not
        // last, but "/a/b" is, because only "/" follows it.
        const bool last = walk.find_first_not_of('/', end) == std::string::npos;
        walk[end] = '\0';
        // c_str() stops at the NUL just written, so MakeComponent sees only the prefix up to this
        // component.
        const int result = MakeComponent(walk.c_str(), last, replaceNonDir, bits, owner);
        // The slash is put back so later components see the full prefix. At the end of the string
        // there is no slash to restore.
        if (end < length) {
            walk[end] = '/';
        }
        if (result != 0) {
            // *outPos points into the caller's path at the failing component. For "/a/f/c" with f
            // a plain file, it points at "f/c".
            if (outPos) {
                *outPos = path + pos;
            }
            return -1;
        }
        pos = end;
    }
    // On success *outPos points at the path's terminating NUL.
    if (outPos) {
        *outPos = path + length;
    }
    return 0;
}
