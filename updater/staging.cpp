// Staging of the new system on the volume for the next boot: the system
// archive (decompressed when the volume has room, else moved), its checksum
// record, and the other artifacts of the patch.
#include "updater/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "boot/cksum.h"
#include "lib/core/durable_file.h"
#include "lib/core/file_util.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/core/safe_open.h"
#include "lib/core/scoped.h"
#include "lib/updater_base/settings.h"
#include "lib/updater_base/shell.h"
#include "lib/updater_base/status.h"
#include "updater/archive_checksum.h"
#include "updater/staging_internal.h"

namespace {

constexpr const char* kArchiveName = "hda1.tgz";
constexpr const char* kTarName = "QuilUpgrade.tar";
constexpr const char* kTarGzName = "QuilUpgrade.tar.gz";
constexpr const char* kDecompressor = "/usr/bin/xz";
constexpr int kPathSize = 4096;
constexpr int64_t kMarginKiB = 10240;
// A staged file gets every permission the umask leaves, as a redirection gives.
constexpr mode_t kStagedFileMode = 0666;

// An artifact moved from the patch directory to the volume as it is.
struct ExtraArtifact {
    const char* patchName;
    const char* volumeName;
};

constexpr ExtraArtifact kExtras[] = {
    {"packages", "QuilUpgradePackages"},
    {"indexdb.txz", "QuilUpgradeIndexdb.txz"},
    {"quilhdpack_img.txz", "QuilUpgradeQuilhdpackImg.txz"},
};
constexpr const char* kSasToolName = "sas_fw_upgrade_tool";

// What UPDTRemoveStagedFiles removes, in order; directories go with rm -rf.
struct StagedArtifact {
    const char* name;
    bool isTree;
};

constexpr StagedArtifact kStaged[] = {
    {kTarName, false},
    {kTarGzName, false},
    {"QuilUpgradePackages", true},
    {"QuilUpgradeIndexdb.txz", false},
    {"QuilUpgradeQuilhdpackImg.txz", false},
    {kSasToolName, true},
};

std::string JoinPath(const char* dir, const char* name) {
    char path[kPathSize];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    return path;
}

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// "/bin/mv -f <src> <dst>" with both paths quoted for the shell.
// A link at a staged name is removed before anything is moved there: mv
// would follow a link to a directory and move the file into it.
void RemoveLinkAt(const std::string& target) {
    struct stat st;
    if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        (void)unlink(target.c_str());
    }
}

std::string MoveCommand(const std::string& source, const std::string& target) {
    return "/bin/mv -f " + UPDTShellQuote(source.c_str()) + " " + UPDTShellQuote(target.c_str());
}

// Whether a command line fits the command buffer (logged when not): an
// over-long line is refused rather than cut, since a cut line would be
// another command.
bool CommandFits(const std::string& command) {
    if (command.size() >= static_cast<size_t>(kPathSize)) {
        ULOG("command line too long (%zu bytes)", command.size());
        return false;
    }
    return true;
}

int ExecuteBounded(const std::string& command) {
    return CommandFits(command) ? UPDTExecute(command.c_str()) : -1;
}

bool ShouldDecompress(const PatchVersionInfo* patch) {
    int64_t needed = patch->extractsize + patch->packageextractsize + patch->indexdbextractsize +
                     patch->quilhdpackimgextractsize;
    if (needed < 1) {
        ULOG("Bad parameters %lld", static_cast<long long>(needed));
        return false;
    }
    struct statfs fs;
    if (statfs(UPDTSettings.szVolume, &fs) != 0) {
        ULOG("Failed to statfs %s [%m]", UPDTSettings.szVolume);
        return false;
    }
    unsigned long long freeKiB = static_cast<unsigned long long>(fs.f_bsize) * fs.f_bavail / 1024;
    if (freeKiB > static_cast<unsigned long long>(needed + kMarginKiB - 1)) {
        return true;
    }
    ULOG("Require %llu KB > free space %llu KB",
         static_cast<unsigned long long>(needed + kMarginKiB), freeKiB);
    return false;
}

int MoveArchive(const std::string& source, const std::string& target) {
    ULOG("Move hda1.tgz to %s", kTarGzName);
    RemoveLinkAt(target);
    std::string command = MoveCommand(source, target);
    if (ExecuteBounded(command) != 0) {
        ULOG("UPDTExecute(%s) fail.", command.c_str());
        return -1;
    }
    return 0;
}

int DecompressArchive(const std::string& source, const std::string& target, int64_t expected) {
    ULOG("Decompress hda1.tgz to QuilUpgrade.tar");
    // The redirection below writes into this run's own new file, never into a
    // link or FIFO left at the staged name.
    ScopedFd fresh(QLIBCSafeCreateFresh(target.c_str(), O_WRONLY, kStagedFileMode));
    if (fresh.fd < 0) {
        ULOG("Failed to create %s [%m]", target.c_str());
        return -1;
    }
    fresh.reset();
    std::string command = std::string(kDecompressor) + " -cd " + UPDTShellQuote(source.c_str()) +
                          " > " + UPDTShellQuote(target.c_str());
    if (!CommandFits(command)) {
        ULOG("UPDTExecute(%s) fail.", command.c_str());
        return -1;
    }
    // The shell is the child this run waits for: no copy of the process
    // stands between them.
    pid_t child = QLIBCProcSystemStart(command.c_str());
    if (child < 0) {
        ULOG("QLIBCProcFork fail" LIBERR_FMT, LIBERR_ARGS);
        return -1;
    }
    int status = 0;
    if (UPDTWaitWithProgress(child, target.c_str(), expected, kProgressIntervalMs, &status) != 0) {
        return -1;
    }
    if (UPDTExecuteVerdict(command.c_str(), UPDTShellStatusOf(status)) != 0) {
        ULOG("UPDTExecute(%s) fail.", command.c_str());
        return -1;
    }
    return 0;
}

// Logs a staged file or directory that could not be flushed; -1.
int RefuseUnflushed(const char* path) {
    ULOG("fail to flush %s [%m]", path);
    return -1;
}

// Drops the cached pages of a flushed file, so that the next read of it comes
// from the disk. A failure only leaves the pages cached: the read that
// follows then checks less, and is still correct.
void DropCachedPages(const std::string& path) {
    ScopedFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd >= 0) {
        (void)posix_fadvise(fd.fd, 0, 0, POSIX_FADV_DONTNEED);
    }
}

// The staged archive and its record, once written: both flushed with the
// volume's directory, then the archive read back from the disk against its
// record. A disk that lost part of the archive fails here, not at the next
// boot. 0 or -1 (logged).
int SettleStagedArchive(const std::string& staged) {
    if (DurableSyncParentDir(staged.c_str()) != 0) {
        return RefuseUnflushed(UPDTSettings.szVolume);
    }
    DropCachedPages(staged);
    int verified = QUILCksumVerify(UPDTSettings.szVolume, 0);
    if (verified != CKSUM_OK) {
        ULOG("%s does not match its checksum record [0x%04X]", staged.c_str(), verified);
        return -1;
    }
    return 0;
}

}  // namespace

int UPDTSyncStagedFiles() {
    bool any = false;
    for (const StagedArtifact& artifact : kStaged) {
        std::string path = JoinPath(UPDTSettings.szVolume, artifact.name);
        if (Exists(path)) {
            any = true;
            if (DurableSyncTree(path.c_str()) != 0) {
                return RefuseUnflushed(path.c_str());
            }
        }
    }
    std::string record = JoinPath(UPDTSettings.szVolume, kCksumManifestName);
    if (Exists(record) && DurableSyncTree(record.c_str()) != 0) {
        return RefuseUnflushed(record.c_str());
    }
    if (any && DurableSyncParentDir(record.c_str()) != 0) {
        return RefuseUnflushed(UPDTSettings.szVolume);
    }
    return 0;
}

int UPDTDecompressProgress(int64_t sizeBytes, int64_t expectedKiB) {
    if (expectedKiB <= 0) {
        return 0;
    }
    int64_t kib = sizeBytes / 1024;
    int64_t percent = kib * 100 / expectedKiB;
    return static_cast<int>(static_cast<double>(percent) * 0.7);
}

int UPDTStageSystemArchive(const PatchVersionInfo* patch, bool alwaysDecompress) {
    return UPDTStageSystemArchiveFrom(UPDTSettings.szPatchDir, patch, alwaysDecompress);
}

int UPDTStageSystemArchiveFrom(const char* patchDir, const PatchVersionInfo* patch,
                               bool alwaysDecompress) {
    std::string source = JoinPath(patchDir, kArchiveName);
    if (!Exists(source)) {
        return 0;
    }
    bool decompress = alwaysDecompress || ShouldDecompress(patch);
    std::string staged;
    if (decompress) {
        staged = JoinPath(UPDTSettings.szVolume, kTarName);
        if (DecompressArchive(source, staged, patch->extractsize) != 0) {
            return -1;
        }
    } else {
        staged = JoinPath(UPDTSettings.szVolume, kTarGzName);
        if (MoveArchive(source, staged) != 0) {
            return -1;
        }
    }
    // The archive reaches the disk before its record can vouch for it.
    if (DurableSyncTree(staged.c_str()) != 0) {
        return RefuseUnflushed(staged.c_str());
    }
    if (UPDTWriteArchiveChecksum(staged.c_str()) != 0) {
        ULOG("Failed to write checksum of %s under %s", staged.c_str(), UPDTSettings.szVolume);
        return -1;
    }
    return SettleStagedArchive(staged);
}

void UPDTStageExtras() {
    UPDTStageExtrasFrom(UPDTSettings.szPatchDir);
}

void UPDTStageExtrasFrom(const char* patchDir) {
    UPDTSetProgress('C', 70);
    for (const ExtraArtifact& extra : kExtras) {
        std::string source = JoinPath(patchDir, extra.patchName);
        if (!Exists(source)) {
            continue;
        }
        std::string target = JoinPath(UPDTSettings.szVolume, extra.volumeName);
        RemoveLinkAt(target);
        if (ExecuteBounded(MoveCommand(source, target)) != 0) {
            ULOG("mv %s to %s/%s fail.", extra.patchName, UPDTSettings.szVolume, extra.volumeName);
        }
    }

    std::string sasSource = JoinPath(patchDir, kSasToolName);
    if (Exists(sasSource) && access(sasSource.c_str(), X_OK) == 0) {
        std::string sasTarget = JoinPath(UPDTSettings.szVolume, kSasToolName);
        if (Exists(sasTarget) && QLIBCExec("/bin/rm", "-rf", sasTarget.c_str()) != 0) {
            ULOG("remove %s fail [%m]", sasTarget.c_str());
        }
        std::string command = MoveCommand(sasSource, sasTarget);
        if (ExecuteBounded(command) != 0) {
            ULOG("%s fail.", command.c_str());
        }
    }
}

void UPDTRemoveStagedFiles() {
    for (const StagedArtifact& artifact : kStaged) {
        std::string path = JoinPath(UPDTSettings.szVolume, artifact.name);
        if (!Exists(path)) {
            continue;
        }
        if (artifact.isTree) {
            if (QLIBCExec("/bin/rm", "-rf", path.c_str()) != 0) {
                ULOG("remove %s fail [%m]", path.c_str());
            }
        } else if (unlink(path.c_str()) != 0) {
            ULOG("unlink %s fail [%m]", path.c_str());
        }
    }
}
