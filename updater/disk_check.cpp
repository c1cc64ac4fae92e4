#include "updater/disk_check.h"

#include "boot/boot_lock.h"
#include "lib/core/log.h"
#include "lib/updater_base/settings.h"
#include "lib/updater_base/shell.h"
#include "version/upgrade_path.h"
#include "version/version_info.h"

namespace {

constexpr int kSysDevicePathSize = 32;

// The code a refusal reports; a checker that failed without saying why must
// still not read as success.
int RefusalCode(int error, int fallback) {
    return error != 0 ? error : fallback;
}

// Compares the installed system under /tmpRoot with the patch at szVolume.
int CompareWithInstalledSystem() {
    int error = 0;
    SysVersionInfo installed = {};
    if (GetSysVersionInfo(kUpdtRootMountPoint, &installed, &error) < 0) {
        // No readable version on the disk: nothing there can limit the update.
        return 0;
    }
    PatchVersionInfo patch = {};
    error = 0;
    if (GetPatchVersionInfo(UPDTSettings.szVolume, &patch, &error) < 0) {
        return RefusalCode(error, VERSION_ERR_PATCH_RECORD);
    }
    error = 0;
    if (CheckUpgradePath(&installed, &patch, 1, 1, &error) < 0) {
        return RefusalCode(error, VERSION_ERR_NOT_NEWER);
    }
    return 0;
}

}  // namespace

int UPDTCheckVersionOnDisk() {
    if (!UPDTSettings.isNetworkInstall) {
        ULOG("Bad parameters: is network install: %d", 0);
        return -1;
    }
    char device[kSysDevicePathSize] = {};
    if (QUILDiskSysDevicePathGet(device, sizeof(device)) < 0 || UPDTMountRoot(device) != 0) {
        ULOG("fail to mount root partition at %s", kUpdtRootMountPoint);
        (void)UPDTUmount(kUpdtRootMountPoint, UPDTSettings.isNetworkInstall);
        return VERSION_ERR_MOUNT_ROOT;
    }
    int result = CompareWithInstalledSystem();
    (void)UPDTUmount(kUpdtRootMountPoint, UPDTSettings.isNetworkInstall);
    return result;
}
