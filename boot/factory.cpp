#include "boot/factory.h"

#include <syslog.h>

#include <cstdio>

#include "boot/boot_lock.h"
#include "boot/cksum.h"
#include "boot/grub.h"
#include "boot/recover_patch.h"
#include "lib/core/log.h"

namespace {

constexpr int kFactoryAttempts = 5;
constexpr int kFactoryFailed = 21;
constexpr int kVerifyEfiDir = 0x1;
constexpr const char* kEfiDir = "EFI/boot/";
constexpr size_t kPathSize = 1024;

}  // namespace

// Each attempt installs the loader when the rules ask for it and verifies what
// it wrote. An install that did not verify is installed again on the next
// attempt (and by the next run): the loader update does not take a loader
// that fails its check for current, whatever version the partition names.
int QUILFactoryUpdate(const PatchDir& patch, bool isGroupUpdate, int* gaveUp) {
    if (!gaveUp) {
        ULOG("Error parameter");
        return kFactoryFailed;
    }
    *gaveUp = 0;
    int result = kFactoryFailed;
    for (int attempt = 0; attempt < kFactoryAttempts; ++attempt) {
        int written = QUILGrubUpdate(patch);
        if (written == 0) {
            return 0;
        }
        if (written < 0) {
            ULOG_AT(LOG_INFO, "failed to update factory partition, retry %d", attempt);
            result = written;
            continue;
        }
        if (QUILFactoryPartitionMount() != 0) {
            ULOG("Failed to mount factory partition");
            result = kFactoryFailed;
            continue;
        }
        int verified = QUILFactoryVerifyPatch(written);
        (void)QUILFactoryPartitionUnmount();
        if (verified == 0) {
            return 0;
        }
        ULOG("failed to verify images, retry %d", attempt);
        if (isGroupUpdate) {
            *gaveUp = 1;
            return kFactoryFailed;
        }
        result = kFactoryFailed;
    }
    return result;
}

int QUILFactoryVerifyPatch(int mask) {
    if (mask == 0) {
        ULOG_FN("invalid parameters.");
        return -1;
    }
    if (mask & kVerifyEfiDir) {
        char dir[kPathSize];
        snprintf(dir, sizeof(dir), "%s/%s", kBootMountPoint, kEfiDir);
        if (QUILCksumVerifyDir(dir) != CKSUM_OK) {
            ULOG_FN("fail to verify checksum.");
            return -1;
        }
    }
    if (mask > kVerifyEfiDir && QUILCksumVerifyDir(kBootMountPoint) != CKSUM_OK) {
        ULOG_FN("fail to verify checksum.");
        return -1;
    }
    return 0;
}

int UPDTCheckRecoverPatch(const char* rootMountPoint) {
    char path[kPathSize];
    int length = snprintf(path, sizeof(path), "%s%s", rootMountPoint ? rootMountPoint : "",
                          kRecoverPatchDir);
    // A cut path would check some other directory.
    if (length < 0 || static_cast<size_t>(length) >= sizeof(path) ||
        QUILBootVerifyPatch(path) != 0) {
        ULOG("fail to verify recover patch at %s", path);
        return -1;
    }
    return 0;
}
