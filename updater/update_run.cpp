// The update run: analysis, boot media, copy stage, post-update actions, and
// the two ends of the run. The stages are listed in order in UPDTUpdateRun.
#include "updater/update_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "boot/recover_patch.h"
#include "hooks/hooks.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/storage/conf_flags.h"
#include "lib/updater_base/status.h"
#include "precheck/ccc.h"
#include "precheck/space_check.h"
#include "updater/exit_codes.h"
#include "updater/flash_stage.h"
#include "updater/post_actions.h"
#include "updater/run_context.h"
#include "updater/run_result.h"
#include "updater/staging.h"

namespace {

constexpr const char* kPatchDirOnVolume = "%s/upd@te";
constexpr const char* kManutilName = "updater_manutil";
constexpr const char* kPatchVersionName = "VERSION";
constexpr const char* kCompletionText =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
constexpr const char* kFailureFormat = "Failed to accomplish the update! (errno = %d)";
constexpr size_t kPatchDirCopyLength = 255;
constexpr int kUniqueSize = 129;
constexpr int kUniqueCompareLength = 128;
constexpr int kVersionPathSize = 4096;
constexpr int kManutilPathSize = 256;
constexpr int kFailureTextSize = 128;

bool FileExists(const char* path) {
    return access(path, F_OK) == 0;
}

// The small update checks the platform identity instead of the space rules.
int UPDTCheckSmallUpdate(const RunContext& ctx) {
    SysVersionInfo system = {};
    int error = 0;
    if (GetSysVersionInfo("/", &system, &error) < 0) {
        return -1;
    }
    char path[kVersionPathSize];
    snprintf(path, sizeof(path), "%s/%s", ctx.patchDirPath, kPatchVersionName);
    if (!VersionFileUsable(path)) {
        ULOG("the file [%s] is not exist", path);
        return -1;
    }
    char unique[kUniqueSize] = {};
    if (QLIBCFileGetKeyValue(path, "unique", unique, sizeof(unique), 0) < 1) {
        ULOG("Fail to Read Patch Unique");
        return -1;
    }
    if (strncmp(system.unique, unique, kUniqueCompareLength) != 0) {
        ULOG("Org Unique = [%s], New Unique=[%s]", system.unique, unique);
        return -1;
    }
    return 0;
}

// Analysis: the version and space gate, or the identity check of a small update.
int RunPrecheck(UpdateRun* run) {
    const RunContext& ctx = *run->ctx;
    if (!run->flags.smallUpdate && !ctx.settings->isGroupUpdate) {
        int result =
            CheckPackageSize(ctx.patchDirPath, ctx.settings->isNetworkInstall ? 1 : 0, &run->patch);
        if (result != 0) {
            ULOG("fail to analyze, error = %d, %s", result, strerror(errno));
            UPDTRunFail(run, result, 'A');
            return -1;
        }
    } else if (run->flags.smallUpdate) {
        if (UPDTCheckSmallUpdate(ctx) != 0) {
            ULOG("fail to analyze smallupdate Unique");
            UPDTRunFail(run, VERSION_ERR_PLATFORM, 'A');
            return -1;
        }
    }
    return 0;
}

int RunClusterPreparation(UpdateRun* run) {
    if (!CCCIsRunning()) {
        return 0;
    }
    int code = UPDTCCCPrepareResult(CCCUpgradePrepare());
    if (code != 0) {
        ULOG("fail to analyze ccc, error = %d", code);
        UPDTRunFail(run, code, 'A');
        return -1;
    }
    return 0;
}

// An update may carry its own tool; its failure does not stop the run.
void RunManutil(const RunContext& ctx) {
    char path[kManutilPathSize];
    snprintf(path, sizeof(path), "%s/%s", ctx.patchDirPath, kManutilName);
    if (!FileExists(path)) {
        return;
    }
    ULOG("%s exist, execute %s", kManutilName, kManutilName);
    if (QLIBCExec(path, ctx.patchDirPath, ctx.settings->szVolume) != 0) {
        ULOG("Fail to execute %s", path);
    }
}

// Copy stage: recover patch backup, then staging. -1 ends the run.
int RunCopyStage(UpdateRun* run) {
    if ((!run->flags.smallUpdate || run->flags.migrationBackup) && QUILConfIsUsbStation() == 0) {
        if (QUILRecoverPatchBackup(run->ctx->patchDir(), run->ctx->settings->isNetworkInstall) !=
                0 &&
            QUILConfSupportDualHead() == 1) {
            ULOG("Failed to backup image");
            UPDTRollbackDecision(run, kUpdtExitBackupFailed, 'C');
            return -1;
        }
    }
    if (!run->flags.smallUpdate) {
        const char* patchDir = run->ctx->patchDirPath;
        bool staged =
            UPDTStageSystemArchiveFrom(patchDir, &run->patch, run->flags.alwaysDecompress) == 0;
        if (staged) {
            UPDTStageExtrasFrom(patchDir);
            // Nothing is reported done before the staged files are on the disk.
            staged = UPDTSyncStagedFiles() == 0;
        }
        if (!staged) {
            UPDTRemoveStagedFiles();
            ULOG("Fail to move/extract hda1 and packages!!");
            UPDTRollbackDecision(run, kUpdtExitStagingFailed, 'C');
            return -1;
        }
    }
    return 0;
}

// Failure end.
int FinishFailed(UpdateRun* run) {
    UPDTResetServiceReason();
    char text[kFailureTextSize];
    snprintf(text, sizeof(text), kFailureFormat, run->exitCode);
    ULOG("%s", text);
    run->ctx->status.log(text);
    UPDTRunWriteResult(run);
    return run->exitCode;
}

int FinishSucceeded(UpdateRun* run) {
    UPDTRunEnterStage(run, run->flags.finishWithS ? 'S' : 'R', 0);
    ULOG("%s", kCompletionText);
    run->ctx->status.log(kCompletionText);

    UPDTRemoveBackupDir(*run->ctx);
    run->startDir.reset();
    UPDTRunWriteResult(run);
    return 0;
}

// Logs why the patch directory cannot be reached, with the line that reports
// a failed entry; -1.
int RefuseEnter(int error) {
    ULOG("fail to chdir, errno = %d, %s", error, strerror(error));
    return -1;
}

}  // namespace

int UPDTFindPatchDir(RunContext* ctx, const char* programPath) {
    const char* path = programPath ? programPath : "";
    char* patchDir = ctx->settings->szPatchDir;
    const size_t fieldSize = sizeof(ctx->settings->szPatchDir);
    memset(patchDir, 0, fieldSize);
    // The field holds the directory part. A cut inside it could name another
    // directory (its parent, say) whose VERSION the run would then read:
    // refuse that; a long name after the last "/" is cut off anyway.
    const char* pathSlash = strrchr(path, '/');
    if (strlen(path) > kPatchDirCopyLength && pathSlash &&
        static_cast<size_t>(pathSlash - path) >= kPatchDirCopyLength) {
        return RefuseEnter(ENAMETOOLONG);
    }
    snprintf(patchDir, kPatchDirCopyLength + 1, "%s", path);
    char* lastSlash = strrchr(patchDir, '/');
    if (lastSlash) {
        *lastSlash = '\0';
    } else {
        snprintf(patchDir, fieldSize, kPatchDirOnVolume, ctx->settings->szVolume);
    }
    // Later steps and children name the directory by its absolute path
    // (symbolic links resolved); one that does not fit the field is refused
    // like a cut path.
    char absolute[PATH_MAX];
    if (!realpath(patchDir, absolute)) {
        return RefuseEnter(errno);
    }
    size_t length = strlen(absolute);
    if (length >= fieldSize) {
        patchDir[0] = '\0';
        return RefuseEnter(ENAMETOOLONG);
    }
    if (UPDTRunContextHoldPatchDir(ctx, absolute) != 0) {
        return RefuseEnter(errno);
    }
    memcpy(patchDir, absolute, length + 1);
    return 0;
}

int UPDTReopenPatchDir(RunContext* ctx) {
    ScopedFd fd(open(ctx->patchDirPath, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0) {
        return RefuseEnter(errno);
    }
    ctx->patchDirFd = std::move(fd);
    return 0;
}

int UPDTUpdateRun(RunContext* ctx, const UpdateRunFlags* flags) {
    UpdateRun run = {};
    run.ctx = ctx;
    run.flags = *flags;
    run.stage = 'A';
    run.bootMediaUntouched = flags->smallUpdate;

    // 1. The working directory must be usable; the run never leaves it.
    run.startDir = ScopedFd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (run.startDir.fd < 0) {
        int savedErrno = errno;
        ULOG("fail to open current directory. errno=%d, %s", savedErrno, strerror(savedErrno));
        UPDTRunFail(&run, kUpdtExitNoStartDir, 'A');
        return FinishFailed(&run);
    }

    // 2. Find the patch directory and hold it open: the steps below reach its
    // files through the run context, and children start in it by its path.
    if (UPDTFindPatchDir(ctx, flags->programPath) != 0) {
        UPDTRunFail(&run, kUpdtExitPatchDir, 'A');
        return FinishFailed(&run);
    }

    // 3-5. Analysis, cluster preparation, the update's own tool.
    if (RunPrecheck(&run) != 0 || RunClusterPreparation(&run) != 0) {
        return FinishFailed(&run);
    }
    RunManutil(*ctx);

    // 6. Boot media (skipped when the patch holds "noflashupdate").
    if (UPDTFlashUpdateStage(&run) != 0) {
        return FinishFailed(&run);
    }

    // 7-9. Copy stage; a group update stages nothing.
    UPDTRunEnterStage(&run, 'C', 0);
    if (!ctx->settings->isGroupUpdate && RunCopyStage(&run) != 0) {
        return FinishFailed(&run);
    }

    // 10-11. Post-update actions.
    ctx->status.setProgress('C', 100);
    ULOG("==== Finish updater post-action ====");
    UPDTDumpPgsql();

    // 12-14. Completion.
    return FinishSucceeded(&run);
}
