#include "boot/grub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boot/boot_lock.h"
#include "boot/boot_set.h"
#include "boot/cksum.h"
#include "lib/core/durable_file.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/core/safe_open.h"
#include "lib/core/scoped.h"
#include "lib/updater_base/shell.h"
#include "version/version_info.h"

namespace {

constexpr const char* kLoaderName = "QuilBootLoader.efi";
constexpr const char* kOldModelLoader = "grub.oldmodel";
constexpr const char* kGrubVersionFile = "GRUB_VER";
constexpr const char* kGrubVersionKey = "GRUB_VERSION";
constexpr const char* kBuildNumberKey = "buildnumber";
constexpr const char* kEfiDir = "EFI/boot/";

// Models that keep the older loader, and the build below which each model
// always gets its loader installed.
constexpr const char* kOldModels[] = {"KT480+", "KR9100+"};
constexpr int kOldModelMinBuild = 7173;
constexpr int kMinBuild = 5566;

constexpr int kGrubVersionMin = 1;
constexpr int kGrubVersionMax = 99;
// An installed version that cannot be read, and the assumed version when the
// update brings no loader: both above every valid new version.
constexpr int kInstalledUnknown = 9999;
constexpr int kInstalledNoLoader = 5566;
constexpr int kNewUnknown = -1;

constexpr size_t kModelSize = 32;
constexpr size_t kBuildSize = 1024;
constexpr size_t kVersionSize = 64;
constexpr size_t kGrubVerPathSize = 128;
constexpr int kStatusShift = 8;
constexpr int kStatusMask = 0xFF;
constexpr mode_t kScratchMode = 0644;
// Reported for a replace that failed after its copy had succeeded (a flush
// or a rename): the status a failed "cp" gives.
constexpr int kCopyFailedStatus = 1;

// The exit status of the last copy line, for the failure line of the
// install: a set member's copy has nowhere else to leave it.
int gLastCopyStatus = 0;
// Whether a copy line has succeeded since it was last cleared: the copy of a
// version file is then made, and what fails after it is the disk.
bool gCopyMade = false;

// What the model and build call for.
struct GrubPlan {
    const char* source;  // loader file in the patch directory
    bool oldModel;
    int minBuild;
};

bool Exists(const char* path) {
    struct stat info;
    return stat(path, &info) == 0;
}

// Runs a command line built from format with every value already quoted,
// with the shell started in workDir (the patch directory, so bare names are
// its files). Returns the shell's exit status, or -1 when the line does not
// fit.
__attribute__((format(printf, 2, 3))) int RunShell(const char* workDir, const char* format, ...) {
    char line[kUpdtCommandLineSize];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(line)) {
        ULOG("command line too long, not run: %s", line);
        return -1;
    }
    return UPDTShellStatusIn(workDir, line);
}

std::string Q(const char* value) {
    return UPDTShellQuote(value);
}

std::string Q(const std::string& value) {
    return UPDTShellQuote(value.c_str());
}

// The work name a copy is made at: the last part of its target.
std::string WorkName(const char* target) {
    const char* slash = strrchr(target, '/');
    return slash != nullptr ? slash + 1 : target;
}

int CopyStatus(int status) {
    gLastCopyStatus = status;
    gCopyMade |= status == 0;
    return status;
}

// The copies of the loader, its manifest line and the version file, each in
// its command line with the work name in place of the final name.
int CopyLoader(const BootSetFile& file, const char* target) {
    const std::string work = WorkName(target);
    if (strcmp(file.source, kOldModelLoader) == 0) {
        return CopyStatus(RunShell(file.workDir, "/bin/cp -af %s %s/%s/%s",
                                   Q(kOldModelLoader).c_str(), Q(kBootMountPoint).c_str(),
                                   Q(kEfiDir).c_str(), Q(work).c_str()));
    }
    return CopyStatus(RunShell(file.workDir, "/bin/cp -af %s %s/%s", Q(kLoaderName).c_str(),
                               Q(kBootMountPoint).c_str(), Q(kEfiDir + work).c_str()));
}

int CopyManifest(const BootSetFile& file, const char* target) {
    return CopyStatus(RunShell(file.workDir, "/bin/cp -af /tmp/%s.boot1 %s/%s%s",
                               Q(kCksumManifestName).c_str(), Q(kBootMountPoint).c_str(),
                               Q(kEfiDir).c_str(), Q(WorkName(target)).c_str()));
}

int CopyGrubVersion(const BootSetFile& file, const char* target) {
    return CopyStatus(RunShell(file.workDir, "cp -f %s %s/%s", Q(kGrubVersionFile).c_str(),
                               Q(kBootMountPoint).c_str(), Q(WorkName(target)).c_str()));
}

// The first version file, where the partition has none.
int CopyFirstGrubVersion(const BootSetFile& file, const char* target) {
    return CopyStatus(RunShell(file.workDir, "cp -af %s %s", Q(kGrubVersionFile).c_str(),
                               Q(std::string(kBootMountPoint) + "/" + WorkName(target)).c_str()));
}

// The scratch file that carries the loader's manifest line.
const char* ScratchManifest() {
    static char path[kGrubVerPathSize];
    snprintf(path, sizeof(path), "/tmp/%s.boot1", kCksumManifestName);
    return path;
}

// A GRUB version from a key=value file: 1 to 99, else invalid. Returns false
// when the key cannot be read.
bool ReadGrubVersion(const char* path, int invalid, int* version) {
    char text[kVersionSize];
    if (QLIBCFileGetKeyValue(path, kGrubVersionKey, text, sizeof(text), 0) <= 0) {
        return false;
    }
    int value = atoi(text);
    *version = value >= kGrubVersionMin && value <= kGrubVersionMax ? value : invalid;
    return true;
}

// The model decides the loader source and the build rule. The kernel's line
// end is not part of the model name.
bool PlanForModel(GrubPlan* plan) {
    char model[kModelSize];
    if (QUILHWVersionGet(model, sizeof(model)) != 0) {
        ULOG("Failed to get HW version");
        return false;
    }
    model[sizeof(model) - 1] = '\0';
    model[strcspn(model, "\r\n")] = '\0';
    *plan = {kLoaderName, false, kMinBuild};
    for (const char* old : kOldModels) {
        if (strcmp(model, old) == 0) {
            *plan = {kOldModelLoader, true, kOldModelMinBuild};
        }
    }
    return true;
}

// The build number of the running system, converted as strtol does: a text
// that does not start with a number counts as build 0. Only a missing key or
// an unreadable file counts as unknown.
bool ReadBuildNumber(int* build) {
    char text[kBuildSize];
    if (QLIBCFileGetKeyValue(kSystemVersionFile, kBuildNumberKey, text, sizeof(text), 0) <= 0) {
        ULOG("Failed to get build number");
        return false;
    }
    long value = strtol(text, nullptr, 10);
    *build = static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
    return true;
}

// Puts the patch's "GRUB_VER" on the mounted factory partition with copier.
// The copy line's own status is not a failure (a patch without the file
// copies nothing, as the line always did), but a copy that was made and then
// could not be flushed or put under its name is a failing disk. 0, or -1.
int ReplaceGrubVersion(const PatchDir& patch, BootSetCopier copier, bool preserve) {
    const BootSetFile grubVer = {kGrubVersionFile, kGrubVersionFile, preserve, copier, patch.path};
    gCopyMade = false;
    if (QUILBootSetReplace(kBootMountPoint, &grubVer, 1, nullptr) == 0 || !gCopyMade) {
        return 0;
    }
    ULOG("Failed to write %s/%s [%m]", kBootMountPoint, kGrubVersionFile);
    return -1;
}

// What the factory partition holds: the GRUB version it names and whether
// the loader in "EFI/boot/" passes its own manifest. diskFailed: the
// partition could not be mounted or written, so nothing it shows can decide.
struct InstalledGrub {
    int version;
    bool loaderVerifies;
    bool diskFailed;
};

// The version on the factory partition; copies the patch's file there first
// when the partition has none. The version file alone does not make the
// loader current: an install that was cut short or failed its check leaves
// the new version named over a loader that does not verify.
// A partition that cannot be mounted here fails the update like one that
// cannot be mounted for the install: taking it for "nothing to do" would end
// a run on a failing disk with the old loader and a success.
InstalledGrub ReadInstalledGrub(const PatchDir& patch) {
    InstalledGrub installed = {kInstalledUnknown, true, false};
    if (QUILFactoryPartitionMount() != 0) {
        ULOG("Failed to mount factory partition");
        installed.diskFailed = true;
        return installed;
    }
    char path[kGrubVerPathSize];
    snprintf(path, sizeof(path), "%s/%s", kBootMountPoint, kGrubVersionFile);
    bool readable = true;
    if (!Exists(path)) {
        ULOG("GRUB version file %s does not exist", path);
        if (!PatchDirHas(patch, kGrubVersionFile)) {
            ULOG("new GRUB version file does not exist");
            readable = false;
        } else if (ReplaceGrubVersion(patch, CopyFirstGrubVersion, true) != 0) {
            installed.diskFailed = true;
            (void)QUILFactoryPartitionUnmount();
            return installed;
        }
    }
    if (readable && !ReadGrubVersion(path, kInstalledUnknown, &installed.version)) {
        ULOG("Failed to get old GRUB version");
        installed.version = kInstalledUnknown;
    }
    char efiDir[kGrubVerPathSize];
    snprintf(efiDir, sizeof(efiDir), "%s/%s", kBootMountPoint, kEfiDir);
    if (QUILCksumVerifyDir(efiDir) != CKSUM_OK) {
        ULOG("GRUB loader on the factory partition does not verify");
        installed.loaderVerifies = false;
    }
    (void)QUILFactoryPartitionUnmount();
    return installed;
}

int NewGrubVersion(const PatchDir& patch) {
    if (!PatchDirHas(patch, kGrubVersionFile)) {
        ULOG("GRUB version file does not exist");
        return kNewUnknown;
    }
    int version = kNewUnknown;
    if (!ReadGrubVersion(PatchDirFile(patch, kGrubVersionFile).c_str(), kNewUnknown, &version)) {
        ULOG("Failed to get new GRUB version");
        return kNewUnknown;
    }
    return version;
}

// Flushes each directory that holds a part of "EFI/boot/": a directory made
// just now must keep its name before the files in it count. 0, or -1 when a
// flush failed.
int SyncEfiParents() {
    std::string path = std::string(kBootMountPoint) + "/" + kEfiDir;
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    const std::string top(kBootMountPoint);
    while (path.size() > top.size()) {
        if (DurableSyncParentDir(path.c_str()) != 0) {
            ULOG("Failed to flush the directory that holds %s [%m]", path.c_str());
            return -1;
        }
        path.resize(path.rfind('/'));
    }
    return 0;
}

// Copies the loader and its manifest line to "EFI/boot/" of the mounted
// factory partition, then the new version file. 1 on success, -1 on failure.
int InstallLoader(const PatchDir& patch, const GrubPlan& plan) {
    const char* scratch = ScratchManifest();
    // The redirection below then writes into this run's own new file, never
    // into a link or FIFO planted at the path.
    ScopedFd fresh(QLIBCSafeCreateFresh(scratch, O_WRONLY, kScratchMode));
    if (fresh.fd < 0) {
        ULOG("Failed to create %s [%m]", scratch);
        return -1;
    }
    fresh.reset();
    int status = RunShell(patch.path, "/bin/grep -i %s %s > /tmp/%s.boot1", Q(plan.source).c_str(),
                          Q(kCksumManifestName).c_str(), Q(kCksumManifestName).c_str());
    if (status != 0) {
        ULOG("Failed to get checksum, Error[%d]", status);
        return -1;
    }
    if (plan.oldModel) {
        // The line names the file as it will be installed.
        int replaced = QLIBCFileReplaceSubStr(scratch, kOldModelLoader, kLoaderName);
        if (replaced < 0) {
            ULOG("Failed to get checksum at replace step, Error[%d]",
                 (replaced >> kStatusShift) & kStatusMask);
            return -1;
        }
    }
    char efiDir[kGrubVerPathSize];
    snprintf(efiDir, sizeof(efiDir), "%s/%s", kBootMountPoint, kEfiDir);
    (void)RunShell(patch.path, "/bin/mkdir -p %s/%s", Q(kBootMountPoint).c_str(),
                   Q(kEfiDir).c_str());
    if (SyncEfiParents() != 0) {
        return -1;
    }

    // Loader and manifest line are one set: a crash leaves both old or both
    // new. The loader of an old model takes the common loader's name.
    const BootSetFile set[] = {
        {plan.source, kLoaderName, true, CopyLoader, patch.path},
        {scratch, kCksumManifestName, true, CopyManifest, patch.path},
    };
    int failed = -1;
    gLastCopyStatus = 0;
    if (QUILBootSetReplace(efiDir, set, 2, &failed) != 0) {
        int shown = gLastCopyStatus != 0 ? gLastCopyStatus : kCopyFailedStatus;
        if (failed == 0) {
            ULOG("Failed to update GRUB, Error[%d]", shown);
        } else {
            ULOG("Failed to update checksum, Error[%d]", shown);
        }
        // No version is written after a failed replace, even one that left
        // the new set in place: a directory whose flush failed can still name,
        // on the disk, inodes the file system has freed, and a new file could
        // take one of them.
        return -1;
    }
    // The new version is recorded only once loader and manifest are in place.
    return ReplaceGrubVersion(patch, CopyGrubVersion, false) == 0 ? 1 : -1;
}

}  // namespace

int QUILGrubUpdate(const PatchDir& patch) {
    bool haveLoader = PatchDirHas(patch, kLoaderName);
    if (!haveLoader) {
        ULOG("GRUB upgrade needed file %s does not exist", kLoaderName);
    }
    GrubPlan plan;
    if (!PlanForModel(&plan)) {
        return 0;
    }
    int build = 0;
    if (!ReadBuildNumber(&build)) {
        return 0;
    }
    InstalledGrub installed = {kInstalledNoLoader, true, false};
    if (haveLoader) {
        installed = ReadInstalledGrub(patch);
        if (installed.diskFailed) {
            return -1;
        }
    }
    int available = NewGrubVersion(patch);
    // A loader that fails its check is put back only from a patch whose loader
    // is not older than the installed one: a repair never downgrades.
    bool repair = !installed.loaderVerifies;
    if (repair && available < installed.version) {
        ULOG("GRUB loader is left as it is: the patch's version %d is older than the installed %d",
             available, installed.version);
        repair = false;
    }
    bool update = build < plan.minBuild || installed.version < available || repair;
    if (QUILFactoryPartitionMount() != 0) {
        ULOG("Failed to mount factory partition");
        return -1;
    }
    int result = update ? InstallLoader(patch, plan) : 0;
    (void)QUILFactoryPartitionUnmount();
    return result;
}
