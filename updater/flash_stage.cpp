// The boot media stage: install the update's boot files on the boot partition
// and verify them, update the factory partition and the BIOS, and put the
// previous boot files back when a later step fails.
#include "updater/flash_stage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "boot/boot_images.h"
#include "boot/boot_lock.h"
#include "boot/cksum.h"
#include "boot/factory.h"
#include "firmware/bios.h"
#include "lib/core/file_util.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/updater_base/settings.h"
#include "lib/updater_base/shell.h"
#include "lib/updater_base/status.h"
#include "updater/exit_codes.h"
#include "updater/staging.h"

namespace {

// Marker files in the patch directory.
constexpr const char* kNoFlashUpdateMarker = "noflashupdate";
constexpr const char* kSpecialFactoryMarker = ".update_quilboot1";
// The update's bootloader script, run when the update carries it.
constexpr const char* kBootloaderScript = "uboot_do_upd.sh";
constexpr const char* kShellPath = "/bin/sh";
constexpr const char* kCpPath = "/bin/cp";
constexpr const char* kRmPath = "/bin/rm";
constexpr const char* kFactoryEfiDir = "EFI/boot/";

// Network tool archives that older systems left on the boot partition.
constexpr const char* kStaleBootArchives[] = {
    "i211Tools.tgz",
    "i211-tools.txz",
    "realtek-r8168-pg-tools.txz",
};

constexpr int kVerifyAttempts = 5;
constexpr int kSpecialFactoryAttempts = 5;
constexpr size_t kPathSize = 4096;

int Fail(UpdateRun* run, int code, char stage) {
    run->exitCode = code;
    run->stage = stage;
    return code;
}

// A late failure: the boot partition already holds the new files.
int FailWithRollback(UpdateRun* run, int code) {
    run->bootMediaUntouched = false;
    UPDTRollbackDecision(run, code, 'P');
    return code;
}

bool Exists(const char* name) {
    return access(name, F_OK) == 0;
}

void Settle(unsigned milliseconds) {
    timespec pause = {static_cast<time_t>(milliseconds / 1000),
                      static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Runs the update's bootloader script when it carries one. Only a script that
// cannot be started at all is a failure; its own exit status is its business.
int QUILRedBootUpdCheckAndApply() {
    if (!Exists(kBootloaderScript)) {
        ULOG("%s(%d): Skip bootloader update, no %s exists", __func__, __LINE__, kBootloaderScript);
        return 0;
    }
    std::string command = std::string(kShellPath) + " " + UPDTShellQuote(kBootloaderScript);
    if (UPDTSettings.isGroupUpdate) {
        command += " -g";
    }
    if (QLIBCProcSystem(command.c_str()) < 0) {
        ULOG("%s(%d):Execute %s Error", __func__, __LINE__, command.c_str());
        return -1;
    }
    return 0;
}

// The three copies of the special factory update; the factory partition is
// mounted. 0, or -1 (logged) at the first failing copy.
int CopyToFactoryPartition() {
    char rdTarget[kPathSize];
    char kernelTarget[kPathSize];
    char grubTarget[kPathSize];
    snprintf(rdTarget, sizeof(rdTarget), "%s/%s", kBootMountPoint, "rd.gz");
    snprintf(kernelTarget, sizeof(kernelTarget), "%s/%s", kBootMountPoint, "zImage");
    snprintf(grubTarget, sizeof(grubTarget), "%s/%s%s", kBootMountPoint, kFactoryEfiDir,
             "grub.conf");
    const struct {
        const char* source;
        const char* target;
    } copies[] = {{"rd.gz", rdTarget}, {"zImage", kernelTarget}, {"grub.conf", grubTarget}};
    for (const auto& copy : copies) {
        if (QLIBCProcExecl(kCpPath, kForkFlagsKeepCwd, "-af", copy.source, copy.target, nullptr) !=
            0) {
            ULOG("Failed to update %s on quilboot1", copy.source);
            return -1;
        }
    }
    return 0;
}

// Group updates may carry a kernel and ramdisk for the factory partition too.
int SpecialFactoryUpdate() {
    for (int attempt = 0; attempt < kSpecialFactoryAttempts; ++attempt) {
        if (QUILFactoryPartitionMount() != 0) {
            ULOG("Failed to mount factory partition");
        } else {
            int copied = CopyToFactoryPartition();
            QUILFactoryPartitionUnmount();
            if (copied == 0) {
                return 0;
            }
        }
        ULOG_AT(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
    }
    ULOG("fail to specially upgrade factory partition");
    return -1;
}

// Install and verify, repeating the whole install after a failed
// verification. Starts and ends with the boot partition mounted; 0, or the
// stage's result after a failure (the partition then is unmounted).
int InstallAndVerify(UpdateRun* run, unsigned settleMs) {
    for (int attempt = 0;;) {
        if (QUILBootInstallPatch(run->table, run->tableCount, run->flags.smallUpdate ? 1 : 0) !=
            0) {
            ULOG("failed to install images");
            if (!UPDTSettings.isGroupUpdate) {
                QUILBootRestoreImages(run->table, run->tableCount);
            }
            QUILBootPartitionUnmount();
            return Fail(run, kUpdtExitBootInstall, 'P');
        }
        UPDTSetProgress('P', 60);
        if (run->flags.smallUpdate) {
            return 0;
        }
        // Read the files back from the device, not from the page cache.
        QUILBootPartitionUnmount();
        Settle(settleMs);
        if (QUILBootPartitionMount() != 0) {
            ULOG("fail to unlock boot partition");
            return Fail(run, kUpdtExitBootMedia, 'P');
        }
        if (QUILBootVerifyPatch(kBootMountPoint) == 0) {
            return 0;
        }
        ULOG("failed to verify images, retry %d", attempt);
        if (UPDTSettings.isGroupUpdate) {
            QUILBootPartitionUnmount();
            return Fail(run, kUpdtExitBootMedia, 'P');
        }
        if (++attempt == kVerifyAttempts) {
            QUILBootPartitionUnmount();
            return FailWithRollback(run, kUpdtExitBootMedia);
        }
    }
}

// Enters the patch directory once more and makes it the directory the run
// returns to at its end.
int ReenterPatchDir(UpdateRun* run) {
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int savedErrno = errno;
        ULOG("fail to open current directory. errno=%d, %s", savedErrno, strerror(savedErrno));
        if (run->startDirFd >= 0) {
            close(run->startDirFd);
            run->startDirFd = -1;
        }
        return Fail(run, kUpdtExitNoStartDir, 'A');
    }
    if (run->startDirFd >= 0) {
        close(run->startDirFd);
    }
    run->startDirFd = fd;
    if (UPDTReenterPatchDir() != 0) {
        return Fail(run, kUpdtExitPatchDir, 'A');
    }
    return 0;
}

}  // namespace

int UPDTFlashUpdateStageSettle(UpdateRun* run, unsigned settleMs) {
    if (Exists(kNoFlashUpdateMarker)) {
        ULOG("==== Skip flash update ====");
        run->bootMediaUntouched = true;
        return 0;
    }
    ULOG("==== Start flash update ====");
    ULOG("This is X86 platform");

    // Each under its own mount of the boot partition, so the lock is given
    // back between them.
    for (const char* archive : kStaleBootArchives) {
        if (QUILBootRemoveFile(archive) < 0) {
            return Fail(run, kUpdtExitBootMedia, 'A');
        }
    }
    for (int i = 0; i < kBootPatchTableRows; ++i) {
        run->table[i] = kBootPatchTable[i];
    }
    run->tableCount = kBootPatchTableRows;
    ULOG("The QuilBoot partitions exist.");

    if (ReenterPatchDir(run) != 0) {
        return run->exitCode;
    }
    UPDTSetProgress('A', 10);
    UPDTSetProgress('P', 0);
    run->stage = 'P';

    if (QUILRedBootUpdCheckAndApply() != 0) {
        ULOG("fail to check if the uboot update is needed");
        return Fail(run, kUpdtExitBootPrepare, 'P');
    }

    // The boot partition stays mounted, and the boot lock held, until the
    // verified files are in place.
    if (QUILBootPartitionMount() != 0) {
        ULOG("fail to unlock boot partition");
        return Fail(run, kUpdtExitBootMedia, 'P');
    }
    UPDTSetProgress('P', 10);
    if (QUILBootInitPatch(run->table, run->tableCount) != 0) {
        ULOG("fail to initialize patch info");
        QUILBootPartitionUnmount();
        return Fail(run, kUpdtExitBootPrepare, 'P');
    }
    UPDTSetProgress('P', 30);
    if (!UPDTSettings.isGroupUpdate && QUILBootBackupImages(run->table, run->tableCount) != 0) {
        ULOG("failed to backup images");
        QUILBootPartitionUnmount();
        return Fail(run, kUpdtExitBootBackup, 'P');
    }
    UPDTSetProgress('P', 40);
    if (InstallAndVerify(run, settleMs) != 0) {
        return run->exitCode;
    }
    UPDTSetProgress('P', 70);
    QUILBootPartitionUnmount();

    UPDTSetProgress('P', 80);
    int gaveUp = 0;
    int factory = QUILFactoryUpdate(&gaveUp);
    if (gaveUp) {
        return Fail(run, factory != 0 ? factory : kUpdtExitBootMedia, 'P');
    }
    if (factory != 0) {
        ULOG("fail to upgrade factory partition");
        return FailWithRollback(run, kUpdtExitBootMedia);
    }
    if (UPDTSettings.isGroupUpdate && Exists(kSpecialFactoryMarker) &&
        SpecialFactoryUpdate() != 0) {
        return FailWithRollback(run, kUpdtExitBootMedia);
    }
    if (QUILBiosUpdate() == -1) {
        ULOG("fail to upgrade BIOS");
        return FailWithRollback(run, kUpdtExitBootMedia);
    }

    UPDTSetProgress('P', 100);
    ULOG("==== Finish flash update ====");
    run->bootMediaUntouched = false;
    return 0;
}

int UPDTFlashUpdateStage(UpdateRun* run) {
    return UPDTFlashUpdateStageSettle(run, kUpdtFlashSettleMs);
}

void UPDTRollbackDecision(UpdateRun* run, int code, char stage) {
    run->exitCode = code;
    run->stage = stage;
    if (!run->bootMediaUntouched && !UPDTSettings.isGroupUpdate) {
        if (QUILBootPartitionMount() != 0) {
            ULOG("fail to rollback flash (mount)");
            return;
        }
        int restored = QUILBootRestoreImages(run->table, run->tableCount);
        if (restored != 0) {
            ULOG("fail to rollback flash (restore)");
        }
        QUILBootPartitionUnmount();
        UPDTRemoveStagedFiles();
        // The backup is the only copy of what could not be put back.
        if (restored != 0) {
            return;
        }
    }
    UPDTRemoveBackupDir();
}

void UPDTRemoveBackupDir() {
    char path[kPathSize];
    if (QUILBootBackupDirGet(path, sizeof(path)) != 0) {
        return;
    }
    int result = QLIBCExec(kRmPath, "-rf", path);
    if (result != 0) {
        ULOG("fail to remove %s [%d]", path, result);
    }
}
