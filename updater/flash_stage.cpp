// The boot media stage: install the update's boot files on the boot partition
// and verify them, update the factory partition and the BIOS, and put the
// previous boot files back when a later step fails.
#include "updater/flash_stage.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <utility>

#include "boot/boot_images.h"
#include "boot/boot_lock.h"
#include "boot/boot_set.h"
#include "boot/cksum.h"
#include "boot/factory.h"
#include "boot/partition_mount.h"
#include "firmware/bios.h"
#include "lib/core/durable_file.h"
#include "lib/core/file_util.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/updater_base/shell.h"
#include "lib/updater_base/status.h"
#include "updater/exit_codes.h"
#include "updater/run_context.h"
#include "updater/run_result.h"
#include "updater/staging.h"

namespace {

// Marker files in the patch directory.
constexpr const char* kNoFlashUpdateMarker = "noflashupdate";
constexpr const char* kSpecialFactoryMarker = ".update_quilboot1";
// The update's bootloader script, run when the update carries it.
constexpr const char* kBootloaderScript = "uboot_do_upd.sh";
constexpr const char* kShellPath = "/bin/sh";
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

// A late failure: the boot partition already holds the new files.
int FailWithRollback(UpdateRun* run, int code) {
    run->bootMediaUntouched = false;
    UPDTRollbackDecision(run, code, 'P');
    return code;
}

// A file of the patch directory.
bool Exists(const RunContext& ctx, const char* name) {
    return faccessat(ctx.patchDirFd.fd, name, F_OK, 0) == 0;
}

// What the boot file table operations take from the run.
BootImageRun BootRun(const RunContext& ctx) {
    return {ctx.patchDirPath, ctx.settings->szVolume, ctx.settings->isEmmcBoot};
}

void Settle(unsigned milliseconds) {
    timespec pause = {static_cast<time_t>(milliseconds / 1000),
                      static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Whether something is still mounted at dir: its device differs from its
// parent's.
bool StillMounted(const char* dir) {
    struct stat self;
    struct stat parent;
    std::string up = std::string(dir) + "/..";
    return lstat(dir, &self) == 0 && stat(up.c_str(), &parent) == 0 && self.st_dev != parent.st_dev;
}

// Drops what the block device itself caches of the unmounted partition, so
// that the next mount reads its blocks from the disk. Only logged when it
// cannot: the unmount has already dropped the files' pages.
void DropDeviceCache(const char* device) {
    ScopedFd fd(open(device, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0 || ioctl(fd.fd, BLKFLSBUF, 0) != 0) {
        ULOG_AT(LOG_INFO, "cannot drop the cached blocks of %s [%m]", device);
    }
}

// Runs the update's bootloader script when it carries one. Only a script that
// cannot be started at all is a failure; its own exit status is its business.
int QUILRedBootUpdCheckAndApply(const RunContext& ctx) {
    if (!Exists(ctx, kBootloaderScript)) {
        ULOG("%s(%d): Skip bootloader update, no %s exists", __func__, __LINE__, kBootloaderScript);
        return 0;
    }
    std::string command = std::string(kShellPath) + " " + UPDTShellQuote(kBootloaderScript);
    if (ctx.settings->isGroupUpdate) {
        command += " -g";
    }
    if (QLIBCProcSystemIn(ctx.patchDirPath, command.c_str()) < 0) {
        ULOG("%s(%d):Execute %s Error", __func__, __LINE__, command.c_str());
        return -1;
    }
    return 0;
}

// The three copies of the special factory update from patch; the factory
// partition is mounted. 0, or -1 (logged) at the first failing copy.
int CopyToFactoryPartition(const PatchDir& patch) {
    char efiDir[kPathSize];
    snprintf(efiDir, sizeof(efiDir), "%s/%s", kBootMountPoint, kFactoryEfiDir);
    // Kernel and ramdisk are one set, the loader configuration a second one
    // in its own directory; each "/bin/cp -af" (by argument vector, started
    // in the patch directory so the bare names are its files) makes the new
    // file of a durable replace.
    const BootSetFile kernelSet[] = {{"rd.gz", "rd.gz", true, nullptr, patch.path},
                                     {"zImage", "zImage", true, nullptr, patch.path}};
    const BootSetFile grubSet[] = {{"grub.conf", "grub.conf", true, nullptr, patch.path}};
    const struct {
        const char* dir;
        const BootSetFile* files;
        int count;
    } sets[] = {{kBootMountPoint, kernelSet, 2}, {efiDir, grubSet, 1}};
    for (const auto& set : sets) {
        int failed = -1;
        if (QUILBootSetReplace(set.dir, set.files, set.count, &failed) != 0) {
            ULOG("Failed to update %s on quilboot1", set.files[failed < 0 ? 0 : failed].name);
            return -1;
        }
    }
    return 0;
}

// Group updates may carry a kernel and ramdisk for the factory partition too.
int SpecialFactoryUpdate(const PatchDir& patch) {
    for (int attempt = 0; attempt < kSpecialFactoryAttempts; ++attempt) {
        int copied = -1;
        {
            ScopedPartitionMount factory = MountFactoryPartition();
            if (!factory.mounted()) {
                ULOG("Failed to mount factory partition");
            } else {
                copied = CopyToFactoryPartition(patch);
            }
        }
        if (copied == 0) {
            return 0;
        }
        ULOG_AT(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
    }
    ULOG("fail to specially upgrade factory partition");
    return -1;
}

// Install and verify, repeating the whole install after a failed
// verification, with the boot partition mounted in *mount (it may be mounted
// again in between). 0, or the stage's result after a failure; *rollback asks
// for the rollback decision once the partition is unmounted.
int InstallAndVerify(UpdateRun* run, unsigned settleMs, ScopedPartitionMount* mount,
                     bool* rollback) {
    for (int attempt = 0;;) {
        if (QUILBootInstallPatch(BootRun(*run->ctx), run->table, run->tableCount,
                                 run->flags.smallUpdate ? 1 : 0) != 0) {
            ULOG("failed to install images");
            if (!run->ctx->settings->isGroupUpdate) {
                QUILBootRestoreImages(BootRun(*run->ctx), run->table, run->tableCount);
            }
            return UPDTRunFail(run, kUpdtExitBootInstall, 'P');
        }
        run->ctx->status.setProgress('P', 60);
        if (run->flags.smallUpdate) {
            return 0;
        }
        // Read the files back from the device, not from the page cache: the
        // unmount must really have ended the mount, or the new mount would
        // share its cached pages.
        mount->reset();
        if (StillMounted(kBootMountPoint)) {
            ULOG("fail to unmount %s before the verification", kBootMountPoint);
            return UPDTRunFail(run, kUpdtExitBootMedia, 'P');
        }
        DropDeviceCache(kBootPartitionDevice);
        Settle(settleMs);
        *mount = MountBootPartition();
        if (!mount->mounted()) {
            ULOG("fail to unlock boot partition");
            return UPDTRunFail(run, kUpdtExitBootMedia, 'P');
        }
        if (QUILBootVerifyPatch(kBootMountPoint) == 0) {
            return 0;
        }
        ULOG("failed to verify images, retry %d", attempt);
        if (run->ctx->settings->isGroupUpdate) {
            return UPDTRunFail(run, kUpdtExitBootMedia, 'P');
        }
        if (++attempt == kVerifyAttempts) {
            *rollback = true;
            return kUpdtExitBootMedia;
        }
    }
}

// Checks, before the boot partition is written, that the working directory
// can still be opened and that the patch directory is still there; the patch
// directory is held anew.
int ReenterPatchDir(UpdateRun* run) {
    ScopedFd fd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0) {
        int savedErrno = errno;
        ULOG("fail to open current directory. errno=%d, %s", savedErrno, strerror(savedErrno));
        run->startDir.reset();
        return UPDTRunFail(run, kUpdtExitNoStartDir, 'A');
    }
    run->startDir = std::move(fd);
    if (UPDTReopenPatchDir(run->ctx) != 0) {
        return UPDTRunFail(run, kUpdtExitPatchDir, 'A');
    }
    return 0;
}

// Steps on the boot partition, from removing the stale archives to the
// verified install. The partition is mounted, and the boot lock held, for
// each stale archive on its own and from before the init of the patch table
// to the verified install; it is unmounted on every return.
int WriteBootPartition(UpdateRun* run, unsigned settleMs, bool* rollback) {
    // Each under its own mount of the boot partition, so the lock is given
    // back between them.
    for (const char* archive : kStaleBootArchives) {
        if (QUILBootRemoveFile(archive) < 0) {
            return UPDTRunFail(run, kUpdtExitBootMedia, 'A');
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
    run->ctx->status.setProgress('A', 10);
    UPDTRunEnterStage(run, 'P', 0);

    if (QUILRedBootUpdCheckAndApply(*run->ctx) != 0) {
        ULOG("fail to check if the uboot update is needed");
        return UPDTRunFail(run, kUpdtExitBootPrepare, 'P');
    }

    // The boot partition stays mounted, and the boot lock held, until the
    // verified files are in place.
    ScopedPartitionMount mount = MountBootPartition();
    if (!mount.mounted()) {
        ULOG("fail to unlock boot partition");
        return UPDTRunFail(run, kUpdtExitBootMedia, 'P');
    }
    run->ctx->status.setProgress('P', 10);
    if (QUILBootInitPatch(BootRun(*run->ctx), run->table, run->tableCount) != 0) {
        ULOG("fail to initialize patch info");
        return UPDTRunFail(run, kUpdtExitBootPrepare, 'P');
    }
    run->ctx->status.setProgress('P', 30);
    if (!run->ctx->settings->isGroupUpdate &&
        QUILBootBackupImages(BootRun(*run->ctx), run->table, run->tableCount) != 0) {
        ULOG("failed to backup images");
        return UPDTRunFail(run, kUpdtExitBootBackup, 'P');
    }
    run->ctx->status.setProgress('P', 40);
    int installed = InstallAndVerify(run, settleMs, &mount, rollback);
    if (installed != 0) {
        return installed;
    }
    run->ctx->status.setProgress('P', 70);
    return 0;
}

}  // namespace

int UPDTFlashUpdateStageSettle(UpdateRun* run, unsigned settleMs) {
    if (Exists(*run->ctx, kNoFlashUpdateMarker)) {
        ULOG("==== Skip flash update ====");
        run->bootMediaUntouched = true;
        return 0;
    }
    ULOG("==== Start flash update ====");
    ULOG("This is X86 platform");

    bool rollback = false;
    int written = WriteBootPartition(run, settleMs, &rollback);
    if (rollback) {
        return FailWithRollback(run, written);
    }
    if (written != 0) {
        return written;
    }

    run->ctx->status.setProgress('P', 80);
    int gaveUp = 0;
    int factory =
        QUILFactoryUpdate(run->ctx->patchDir(), run->ctx->settings->isGroupUpdate, &gaveUp);
    if (gaveUp) {
        return UPDTRunFail(run, factory != 0 ? factory : kUpdtExitBootMedia, 'P');
    }
    if (factory != 0) {
        ULOG("fail to upgrade factory partition");
        return FailWithRollback(run, kUpdtExitBootMedia);
    }
    if (run->ctx->settings->isGroupUpdate && Exists(*run->ctx, kSpecialFactoryMarker) &&
        SpecialFactoryUpdate(run->ctx->patchDir()) != 0) {
        return FailWithRollback(run, kUpdtExitBootMedia);
    }
    if (QUILBiosUpdate(run->ctx->patchDir()) == -1) {
        ULOG("fail to upgrade BIOS");
        return FailWithRollback(run, kUpdtExitBootMedia);
    }

    run->ctx->status.setProgress('P', 100);
    ULOG("==== Finish flash update ====");
    run->bootMediaUntouched = false;
    return 0;
}

int UPDTFlashUpdateStage(UpdateRun* run) {
    return UPDTFlashUpdateStageSettle(run, kUpdtFlashSettleMs);
}

void UPDTRollbackDecision(UpdateRun* run, int code, char stage) {
    UPDTRunFail(run, code, stage);
    if (!run->bootMediaUntouched && !run->ctx->settings->isGroupUpdate) {
        int restored;
        {
            ScopedPartitionMount mount = MountBootPartition();
            if (!mount.mounted()) {
                ULOG("fail to rollback flash (mount)");
                return;
            }
            restored = QUILBootRestoreImages(BootRun(*run->ctx), run->table, run->tableCount);
            if (restored != 0) {
                ULOG("fail to rollback flash (restore)");
            }
        }
        UPDTRemoveStagedFiles();
        // The backup is the only copy of what could not be put back.
        if (restored != 0) {
            return;
        }
    }
    UPDTRemoveBackupDir(*run->ctx);
}

void UPDTRemoveBackupDir(const RunContext& ctx) {
    char path[kPathSize];
    if (QUILBootBackupDirGet(ctx.settings->szVolume, path, sizeof(path)) != 0) {
        return;
    }
    int result = QLIBCExec(kRmPath, "-rf", path);
    if (result != 0) {
        ULOG("fail to remove %s [%d]", path, result);
    }
    // The removal lasts only once the volume's directory is on the disk: a
    // power cut must not bring back a backup that a later run takes as its own.
    ScopedFd volume(open(ctx.settings->szVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (volume.fd < 0 || DurableSyncDir(volume.fd) != 0) {
        ULOG("fail to flush %s [%m]", ctx.settings->szVolume);
    }
}
