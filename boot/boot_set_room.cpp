#include "boot/boot_set_room.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

// Room a copy needs beyond its bytes: a share for its indirect blocks and a
// few blocks more. A copy that failed with less than that left failed for
// want of room.
constexpr unsigned long long kMarginDivisor = 64;
constexpr unsigned long long kMarginBytes = 64 * 1024;
// Whether a new file fits where its old one was is judged without that
// slack, but never below its rounded-up blocks, its share of indirect blocks
// and this many blocks more (a directory block for its work name among them).
constexpr unsigned long long kFitMarginBlocks = 4;
// The unit of st_blocks.
constexpr unsigned long long kStatBlockBytes = 512;

// The free room of dirfd's file system (as root may use it) and its block size.
struct Room {
    unsigned long long freeBytes;
    unsigned long long blockBytes;
};

bool ReadRoom(int dirfd, Room* room) {
    struct statvfs fs;
    if (fstatvfs(dirfd, &fs) != 0) {
        return false;
    }
    room->blockBytes = fs.f_bsize;
    room->freeBytes = static_cast<unsigned long long>(fs.f_bfree) * room->blockBytes;
    return true;
}

// The room a new file of file's source takes at most; 0 for a removal.
unsigned long long FitNeed(const BootSetFile& file, unsigned long long blockBytes) {
    struct stat st;
    if (file.source == nullptr || stat(QUILBootSetSourcePath(file).c_str(), &st) != 0) {
        return 0;
    }
    const auto size = static_cast<unsigned long long>(st.st_size);
    const unsigned long long blocks = (size + blockBytes - 1) / blockBytes;
    return (blocks + kFitMarginBlocks) * blockBytes + size / kMarginDivisor;
}

// The room removing file's old file frees: its blocks, when no other name holds them.
unsigned long long OldFileRoom(int dirfd, const BootSetFile& file) {
    struct stat st;
    if (fstatat(dirfd, file.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink != 1) {
        return 0;
    }
    return static_cast<unsigned long long>(st.st_blocks) * kStatBlockBytes;
}

}  // namespace

bool BootSetLacksRoomFor(int dirfd, const std::string& source) {
    Room room;
    struct stat st;
    if (!ReadRoom(dirfd, &room) || stat(source.c_str(), &st) != 0) {
        return false;
    }
    const auto size = static_cast<unsigned long long>(st.st_size);
    return room.freeBytes < size + size / kMarginDivisor + kMarginBytes;
}

bool BootSetFitsOneAtATime(int dirfd, const BootSetFile* files, int count, int* failed) {
    Room room;
    if (!ReadRoom(dirfd, &room)) {
        return true;
    }
    unsigned long long free = room.freeBytes;
    for (int i = 0; i < count; ++i) {
        const unsigned long long old = OldFileRoom(dirfd, files[i]);
        const unsigned long long need = FitNeed(files[i], room.blockBytes);
        if (free + old < need) {
            *failed = i;
            return false;
        }
        free = free + old - need;
    }
    return true;
}
