// The first gate of an update run: the patch's record, room on the system
// partition, the upgrade path, the platform, room on a data volume, and in
// the installer the upgrade path against the system installed on disk.
#include "precheck/space_check.h"

#include <strings.h>

#include <cstdio>

#include "boot/boot_lock.h"
#include "lib/core/log.h"
#include "lib/core/sz_list.h"
#include "lib/storage/filesystem.h"
#include "lib/storage/volume.h"
#include "lib/updater_base/shell.h"
#include "lib/updater_base/status.h"
#include "precheck/sys_partition_size.h"
#include "version/upgrade_path.h"

namespace {

constexpr const char* kRunningRoot = "/";
// The name the volume-room log lines carry.
constexpr const char* kCheckName = "CheckPackageSize";
constexpr const char* kVolumePrefix = "/volume";

// Systems after this build stage their archive elsewhere and skip the volume rule.
constexpr int kLastBuildNeedingVolumeRoom = 7277;

// The staged archive and packages take the package size twice while unpacked.
constexpr int64_t kVolumeRoomFactor = 2;

constexpr int kUniqueCompareLength = 128;
constexpr int kVolumeMessageSize = 256;
constexpr int kSystemDeviceSize = 32;
constexpr int kListInitialSize = 1024;

constexpr const char* kSystemVolumeMessage =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore "
    "to factory default.";

int64_t VolumeRoomNeededKiB(int64_t packageKiB) {
    if (packageKiB > INT64_MAX / kVolumeRoomFactor) {
        return INT64_MAX;
    }
    if (packageKiB < INT64_MIN / kVolumeRoomFactor) {
        return INT64_MIN;
    }
    return packageKiB * kVolumeRoomFactor;
}

// 0 when an internal volume has room for the staged files, or when there is
// no internal volume at all; 16 otherwise, with the user's message written.
int CheckVolumeRoom(int64_t packageKiB) {
    int64_t neededKiB = VolumeRoomNeededKiB(packageKiB);
    int room = FindVolumeRoom(neededKiB, kCheckName);
    if (room == 1) {
        return 0;
    }
    if (room == 0) {
        char message[kVolumeMessageSize];
        snprintf(message, sizeof(message),
                 "Insufficient capacity for update. Please make sure the volume has at least "
                 "%.2f MB available.",
                 // Whole MiB, rounded up, shown with two decimals.
                 static_cast<double>(neededKiB / 1024 + 1));  // NOLINT(bugprone-integer-division)
        UPDT_SET_EXTRA_MESSAGE(message);
        ULOG("%s, err=%d", kCheckName, -1);
    }
    return VERSION_ERR_NO_SPACE;
}

// Applies the upgrade path once more against the system installed on disk.
// A disk without a readable version record does not limit the update.
int CheckInstalledRoot(const PatchVersionInfo* patch) {
    char device[kSystemDeviceSize] = {};
    if (QUILDiskSysDevicePathGet(device, sizeof(device)) != 0 || UPDTMountRoot(device) != 0) {
        ULOG("fail to mount root partition at %s", kUpdtRootMountPoint);
        return VERSION_ERR_MOUNT_ROOT;
    }
    SysVersionInfo installed{};
    int error = 0;
    if (GetSysVersionInfo(kUpdtRootMountPoint, &installed, &error) != 0) {
        return 0;
    }
    if (CheckUpgradePath(&installed, patch, 1, 1, &error) != 0) {
        return error;
    }
    return 0;
}

int RunPackageChecks(const char* patchDir, int isNetworkInstall, PatchVersionInfo* patch) {
    *patch = PatchVersionInfo{};
    int error = 0;
    if (GetPatchVersionInfo(patchDir, patch, &error) != 0) {
        return error;
    }

    if (CheckSysPartitionSize(patch->extractsize) == 0) {
        UPDT_SET_EXTRA_MESSAGE(kSystemVolumeMessage);
        return VERSION_ERR_NO_SPACE;
    }

    SysVersionInfo system{};
    if (GetSysVersionInfo(kRunningRoot, &system, &error) != 0 ||
        CheckUpgradePath(&system, patch, isNetworkInstall, 0, &error) != 0) {
        return error;
    }

    if (strncasecmp(system.unique, patch->unique, kUniqueCompareLength) != 0) {
        ULOG("Org Unique = [%s], New Unique=[%s]", system.unique, patch->unique);
        return VERSION_ERR_PLATFORM;
    }

    if (system.buildnumber <= kLastBuildNeedingVolumeRoom) {
        int result = CheckVolumeRoom(patch->packageextractsize);
        if (result != 0) {
            return result;
        }
    }

    if (isNetworkInstall == 0) {
        return 0;
    }
    return CheckInstalledRoot(patch);
}

}  // namespace

int FindVolumeRoom(int64_t neededKiB, const char* checkName) {
    SzListHolder paths(QLIBCSzListAlloc(kListInitialSize));
    if (paths.list == nullptr) {
        ULOG("%s, err=%d", checkName, -1);
        return -1;
    }
    const FsPathFilter filter = {kVolumePrefix, kFsPathFilterRw};
    if (QUILFSPathEnum(&filter, &paths.list) < 0) {
        ULOG("Failed to enumerate file system path, errno=%d \n", static_cast<int>(LibErrorCode()));
        ULOG("%s, err=%d", checkName, -1);
        return -1;
    }

    int count = paths.list->count;
    int external = 0;
    for (int i = 0; i < count; ++i) {
        const char* path = QLIBCSzListGet(paths.list, i);
        VolumePathInfo volume{};
        if (QUILVolumePathParse(path, &volume) != 1 || volume.pathType != VOLUME_PATH_INTERNAL) {
            ++external;
            continue;
        }
        uint64_t availKiB = QUILFSGetFSAvailSize(path) / 1024;
        if (neededKiB < 0 || static_cast<uint64_t>(neededKiB) < availKiB) {
            ULOG("[%s] Find [%d] internal volume, external volume count= [%d]", checkName, count,
                 external);
            ULOG("%s, err=%d", checkName, 0);
            return 1;
        }
    }

    // Only external volumes (or none): nothing internal to stage on, nothing to refuse.
    if (external == count) {
        ULOG("%s, err=%d", checkName, 0);
        return 1;
    }
    ULOG("[%s] Find [%d] internal volume, external volume count= [%d]", checkName, count, external);
    return 0;
}

int CheckPackageSize(const char* patchDir, int isNetworkInstall, PatchVersionInfo* patch) {
    if (patch == nullptr) {
        ULOG("bad parameters");
        return VERSION_ERR_PATCH_RECORD;
    }
    int result = RunPackageChecks(patchDir, isNetworkInstall, patch);
    // The installer's mount of the installed root never outlives the check.
    if (isNetworkInstall != 0) {
        (void)UPDTUmount(kUpdtRootMountPoint, true);
    }
    return result;
}
