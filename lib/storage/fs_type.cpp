#include "lib/storage/fs_type.h"

#include <cstring>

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
