/*
 * Decides whether a volume's mount path holds a scale-out file system brick. It first checks that
 * this machine has joined with the storage-node role, then reduces the path to its volume root and
 * looks there for the brick mark entry. It returns 1 for a brick, 0 for none and a negative value
 * on failure.
 */
#include <cstdlib>

#include "lib/core/file_util.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/storage/conf_flags.h"
#include "lib/storage/storage_paths.h"
#include "lib/storage/volume.h"

namespace {

// Reads key of the scale-out file system's configuration: the lookup result,
// where a missing file reads as an absent key (0).
int GlusterConfGet(const char* key, char* buffer, int size) {
    if (!QLIBCFileIsRegular(kGlusterConfFile)) {
        return 0;
    }
    return QLIBCFileGetKeyValue(kGlusterConfFile, key, buffer, size, 0);
}

// This machine's role in the scale-out file system: 1..15, 0 for none, or the
// failed lookup's negative result.
int GlusterRole() {
    if (QLIBCFileCheckKeyValue(kConfCurrentFile, kGlusterJoinKey, "yes", 0) != 1) {
        return 0;
    }
    char id[kGlusterIdSize] = {};
    int result = GlusterConfGet(kGlusterIdKey, id, sizeof(id));
    // A missing id or role reads as 0, meaning no role.
    if (result <= 0) {
        return result;
    }
    char role[kGlusterRoleSize] = {};
    result = GlusterConfGet(kGlusterRoleKey, role, sizeof(role));
    if (result <= 0) {
        return result;
    }
    // Non-numeric text gives 0 from strtol, which falls outside the range.
    const long value = strtol(role, nullptr, 10);
    return (value >= 1 && value <= kGlusterRoleMax) ? static_cast<int>(value) : 0;
}

}  // namespace

int QUILVolumeIsUsedByGlusterfs(const char* mountPath) {
    if (!mountPath) {
        ULOG("Bad Parameter.");
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    const int role = GlusterRole();
    if (role < 0) {
        ULOG("Failed to check storage node of glusterservice.");
        return role;
    }
    // The role is tested as a bit set, so any value carrying the storage-node bit passes.
    if (!(role & kGlusterRoleStorageNode)) {
        return 0;
    }
    VolumeRootPathInfo root;
    if (QUILVolumeRootPathParse(mountPath, &root) != 0) {
        return -1;
    }
    // Expansion-unit volumes count only on dual-head systems; other path types return 0.
    if (root.pathType != VOLUME_PATH_INTERNAL &&
        !(root.pathType == VOLUME_PATH_EUNIT && QUILConfSupportDualHead())) {
        return 0;
    }
    SzListHolder entries(QLIBCSzListAlloc(0));
    if (!entries.list) {
        ULOG("Failed to alloc list.");
        return -1;
    }
    const int found = QLIBCFileEnumDir(root.rootPath, kGlusterBrickMark, &entries.list,
                                       FILE_ENUM_DIRS | FILE_ENUM_REGULAR);
    if (found < 0) {
        return -1;
    }
    // Only the count of matching directories or regular files matters.
    return found > 0 ? 1 : 0;
}
