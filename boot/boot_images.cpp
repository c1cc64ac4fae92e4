// The boot file table and its four operations: examine the patch, back up the
// files it replaces, install it with its manifest lines, and restore the backup.
#include "boot/boot_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "boot/boot_lock.h"
#include "boot/boot_set.h"
#include "boot/cksum.h"
#include "boot/partition_mount.h"
#include "lib/core/durable_file.h"
#include "lib/core/file_util.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/core/safe_open.h"
#include "lib/core/scoped.h"
#include "lib/updater_base/shell.h"
#include "version/version_info.h"

const BootPatchInfo kBootPatchTable[kBootPatchTableRows] = {
    {"zImage", "zImage", 0, 1},     {"rd.gz", "rd.gz", 0, 1},
    {"vendor", "vender", 0, 0},     {"grub_cksum.quil", "grub_cksum.quil", 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0}, {"updater", "updater", 0, 0},
    {"VERSION", "VERSION", 0, 0},   {"checksum.quil", "checksum.quil", 0, 0},
};

namespace {

constexpr const char* kCpPath = "/bin/cp";
constexpr const char* kRmPath = "/bin/rm";
constexpr const char* kMkdirPath = "/bin/mkdir";
constexpr const char* kSyncPath = "/bin/sync";
constexpr const char* kSystemRoot = "/";
constexpr const char* kInitPatchName = "QUILBootInitPatch";

// The backup is built under this suffix and renamed into place when complete.
constexpr const char* kBackupPartialSuffix = ".partial";

// Exit status of "mkdir -p" that still leaves the directory in place.
constexpr int kMkdirStatusExists = 17;

constexpr size_t kPathSize = 4096;
constexpr size_t kCommandSize = 1024;

// Rows removed from the boot partition instead of copied to it: they belong
// to the system partition, not to the boot files.
bool IsRemovalRow(const BootPatchInfo& row, bool emmcBoot) {
    if (strcmp(row.patchName, "updater") == 0 || strcmp(row.patchName, "VERSION") == 0) {
        return true;
    }
    return strcmp(row.patchName, "hda1.tgz") == 0 && !emmcBoot;
}

int Copy(const char* option, const char* source, const char* target) {
    return QLIBCProcExecl(kCpPath, kForkFlagsKeepCwd, option, source, target, nullptr);
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ContainsNoCase(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) {
        return false;
    }
    for (size_t start = 0; start + needle.size() <= text.size(); ++start) {
        size_t i = 0;
        while (i < needle.size() && AsciiLower(text[start + i]) == AsciiLower(needle[i])) {
            ++i;
        }
        if (i == needle.size()) {
            return true;
        }
    }
    return false;
}

// Makes the complete backup in `partial` the backup directory: its files reach
// the disk first, then it takes the backup's place, where none is, in one
// plain rename, which every file system has. A whole backup that got there
// meanwhile is never replaced: it stays, and the new one goes.
int PublishBackup(const char* partial, const char* backupDir) {
    ScopedFd dir(open(partial, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0 || syncfs(dir.fd) != 0) {
        ULOG("fail to backup images. cannot sync %s", partial);
        return -1;
    }
    if (rename(partial, backupDir) == 0) {
        return 0;
    }
    if (errno == EEXIST || errno == ENOTEMPTY) {
        ULOG("keep the backup %s of an interrupted update", backupDir);
        (void)QLIBCRemoveTree(partial);
        return 0;
    }
    ULOG("fail to backup images. cannot rename %s to %s", partial, backupDir);
    return -1;
}

// Makes the backup directory, its files and its name durable; 0 when there
// is no backup.
int FlushBackup(const char* backupDir) {
    if (backupDir[0] == '\0' || !QLIBCPathExists(backupDir)) {
        return 0;
    }
    if (DurableSyncTree(backupDir) != 0 || DurableSyncParentDir(backupDir) != 0) {
        ULOG("fail to flush %s [%m]", backupDir);
        return -1;
    }
    return 0;
}

// The product's directories; the backup directory follows the staging volume.
struct DefaultPaths {
    char backupDir[kPathSize];
    BootImagePaths paths;
};

void FillDefaultPaths(DefaultPaths* d, const BootImageRun& run) {
    if (QUILBootBackupDirGet(run.volume, d->backupDir, sizeof(d->backupDir)) != 0) {
        d->backupDir[0] = '\0';
    }
    d->paths = {kBootMountPoint, d->backupDir, kBootManifestCollectFile,
                kSystemRoot,     run.patchDir, run.emmcBoot};
}

// The path of a file of the patch directory.
std::string InPatch(const BootImagePaths* paths, const char* name) {
    return std::string(paths->patchDir) + "/" + name;
}

}  // namespace

int QUILBootBackupDirGet(const char* volume, char* buffer, size_t size) {
    int length = snprintf(buffer, size, "%s/%s", volume, kBootBackupDirName);
    return (length >= 0 && static_cast<size_t>(length) < size) ? 0 : -1;
}

int QUILManifestCollectLines(const char* manifestPath, const char* name, const char* collectPath) {
    ScopedFile manifest(fopen(manifestPath, "r"));
    if (manifest.fp == nullptr) {
        return MANIFEST_COLLECT_IO_ERROR;
    }
    ScopedFile collect(QLIBCSafeStream(
        QLIBCSafeOpenOrCreate(collectPath, O_WRONLY | O_APPEND, kManifestCollectMode), "a"));
    if (collect.fp == nullptr) {
        return MANIFEST_COLLECT_IO_ERROR;
    }
    std::string_view needle(name);
    LineBuffer line;
    ssize_t length;
    int matched = 0;
    bool writeFailed = false;
    while ((length = line.read(manifest.fp)) > 0) {
        std::string_view text(line.data, static_cast<size_t>(length));
        if (text.back() == '\n') {
            text.remove_suffix(1);
        }
        if (!ContainsNoCase(text, needle)) {
            continue;
        }
        ++matched;
        if (fwrite(text.data(), 1, text.size(), collect.fp) != text.size() ||
            fputc('\n', collect.fp) == EOF) {
            writeFailed = true;
            break;
        }
    }
    bool readFailed = ferror(manifest.fp) != 0;
    // Everything written must have reached the file.
    bool closeFailed = fclose(collect.release()) != 0;
    if (closeFailed || writeFailed || readFailed) {
        return MANIFEST_COLLECT_IO_ERROR;
    }
    return matched > 0 ? MANIFEST_COLLECT_OK : MANIFEST_COLLECT_NO_LINE;
}

int QUILBootInitPatchIn(const BootImagePaths* paths, BootPatchInfo* table, int count) {
    for (int i = 0; i < count; ++i) {
        BootPatchInfo& row = table[i];
        std::string source = InPatch(paths, row.patchName);
        struct stat st;
        // stat finds a present file in one call; access decides whether a
        // file that cannot be stat'ed is missing or unreadable.
        int statError = stat(source.c_str(), &st) == 0 ? 0 : errno;
        if (statError != 0 && access(source.c_str(), F_OK) != 0) {
            row.update = 0;
            if (row.required) {
                ULOG("Lake of %s for upgrade", row.patchName);
                return -1;
            }
            char path[kPathSize];
            snprintf(path, sizeof(path), "%s/%s", paths->mountPoint, row.patchName);
            if (stat(path, &st) != 0 && errno != ENOENT) {
                ULOG("Failed to stat file %s", path);
                return -1;
            }
            continue;
        }
        if (statError != 0) {
            syslog(LOG_ERR, "%s(%d): failed to stat file %s", kInitPatchName, __LINE__,
                   row.patchName);
            return -1;
        }
        row.update = 1;
    }
    return 0;
}

int QUILBootBackupImagesIn(const BootImagePaths* paths, BootPatchInfo* table, int count) {
    // The backup is written beside its place and renamed into it only when
    // complete, so a backup directory always holds a whole set.
    struct stat st;
    if (lstat(paths->backupDir, &st) == 0 && !S_ISDIR(st.st_mode)) {
        // Something else holds the backup's place: no backup can go there.
        ULOG("fail to create %s.", kBootBackupDirName);
        return -1;
    }
    std::string partial = std::string(paths->backupDir) + kBackupPartialSuffix;
    // Left by a run that died while backing up.
    (void)QLIBCRemoveTree(partial.c_str());
    if (QLIBCPathExists(paths->backupDir)) {
        // A run that ended removed its backup, and a backup appears only
        // whole, by a rename: this one is the whole set of a run that died,
        // which may have left the partition neither old nor new. Backing the
        // partition up over it could make a later restore put a mix back.
        ULOG("keep the backup %s of an interrupted update", paths->backupDir);
        return 0;
    }
    // A link planted at the directory's name would take the copies elsewhere:
    // the tool never meets one, and what it leaves must be a directory of ours.
    if (QLIBCPathExists(partial.c_str()) && QLIBCSafeIsDirectory(partial.c_str()) != 0) {
        ULOG("fail to create %s.", kBootBackupDirName);
        return -1;
    }
    int made = QLIBCProcExecl(kMkdirPath, kForkFlagsKeepCwd, "-p", partial.c_str(), nullptr);
    if ((made != 0 && made != kMkdirStatusExists) || QLIBCSafeIsDirectory(partial.c_str()) != 0) {
        ULOG("fail to create %s.", kBootBackupDirName);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const BootPatchInfo& row = table[i];
        if (row.update != 1) {
            continue;
        }
        char source[kPathSize];
        char target[kPathSize];
        snprintf(source, sizeof(source), "%s/%s", paths->mountPoint, row.name);
        snprintf(target, sizeof(target), "%s/%s", partial.c_str(), row.name);
        if (Copy("-f", source, target) == 0) {
            continue;
        }
        if (row.required) {
            // Named by the place the copy is bound for once the backup is whole.
            char command[kCommandSize];
            snprintf(command, sizeof(command), "cp -f %s %s/%s", source, paths->backupDir,
                     row.name);
            ULOG("fail to backup images. %s", command);
            return -1;
        }
        // The partition has no such file (or it could not be read). A copy
        // half written now must not come back on a restore: without a backup
        // the restore removes the file.
        (void)unlink(target);
    }
    return PublishBackup(partial.c_str(), paths->backupDir);
}

int QUILBootInstallPatchIn(const BootImagePaths* paths, BootPatchInfo* table, int count,
                           int smallUpdate) {
    SysVersionInfo sys;
    PatchVersionInfo patch;
    int error = 0;
    if (GetSysVersionInfo(paths->sysRoot, &sys, &error) != 0) {
        ULOG("Failed to get sys (/) info");
        return error;
    }
    if (GetPatchVersionInfo(paths->patchDir, &patch, &error) != 0) {
        ULOG("Failed to get patch (%s) info", paths->patchDir);
        return error;
    }
    // Whatever is at the path goes (a link itself, never its target); the
    // collection then appends only to a regular file of its own.
    (void)unlink(paths->collectFile);

    // The boot files and their manifest are replaced as one set once every
    // row is examined; the rows the update removes go at once (they belong
    // to no boot set).
    std::vector<BootSetFile> set;
    std::vector<int> copiedRows;
    // The set points into these: no reallocation.
    std::vector<std::string> sources;
    sources.reserve(static_cast<size_t>(count));
    std::string patchManifest = InPatch(paths, kCksumManifestName);
    for (int i = 0; i < count; ++i) {
        const BootPatchInfo& row = table[i];
        if (row.update != 1 || strcmp(row.name, kCksumManifestName) == 0) {
            continue;
        }
        if (IsRemovalRow(row, paths->emmcBoot)) {
            char target[kPathSize];
            snprintf(target, sizeof(target), "%s/%s", paths->mountPoint, row.patchName);
            ULOG("file [%s/%s] is being removed", paths->mountPoint, row.patchName);
            int status = QLIBCProcExecl(kRmPath, kForkFlagsKeepCwd, "-f", target, nullptr);
            if (status != 0) {
                ULOG("fail to install patch.");
                return -1;
            }
            ULOG("file [%s/%s] process done.", paths->mountPoint, row.patchName);
            continue;
        }
        if (!smallUpdate) {
            char collect[kCommandSize];
            snprintf(collect, sizeof(collect), "grep -i -F %s %s >> %s",
                     UPDTShellQuote(row.name).c_str(), kCksumManifestName, paths->collectFile);
            if (QUILManifestCollectLines(patchManifest.c_str(), row.name, paths->collectFile) !=
                MANIFEST_COLLECT_OK) {
                ULOG("Fail to get checksum. [%s]", collect);
                return -1;
            }
            ULOG("checksum generated by [%s]", collect);
        }
        // The file takes its boot partition name, which its manifest line
        // carries ("vender" in the patch is "vendor" on the partition).
        ULOG("file [%s] is being copied to [%s]", row.patchName, paths->mountPoint);
        sources.push_back(InPatch(paths, row.patchName));
        set.push_back({sources.back().c_str(), row.name, false});
        copiedRows.push_back(i);
    }

    char manifest[kPathSize];
    snprintf(manifest, sizeof(manifest), "%s/%s", paths->mountPoint, kCksumManifestName);
    // How the manifest was installed before the set took its place, for the log.
    std::string command = std::string(kCpPath) + " -f " + UPDTShellQuote(paths->collectFile) + " " +
                          UPDTShellQuote(manifest);
    const int manifestIndex = static_cast<int>(set.size());
    if (!smallUpdate) {
        set.push_back({paths->collectFile, kCksumManifestName, false});
    }
    // After a power cut the backup is the only whole copy of the old set.
    if (FlushBackup(paths->backupDir) != 0) {
        ULOG("fail to install patch.");
        return -1;
    }
    int failed = -1;
    if (QUILBootSetReplace(paths->mountPoint, set.data(), static_cast<int>(set.size()), &failed) !=
        0) {
        if (failed == manifestIndex) {
            ULOG("Cmd [%s] fail, ret = %d [%m]", command.c_str(), -1);
        } else {
            ULOG("fail to install patch.");
        }
        return -1;
    }
    for (int i : copiedRows) {
        ULOG("file [%s/%s] process done.", paths->mountPoint, table[i].patchName);
    }
    if (!smallUpdate) {
        ULOG("checksum file updated by [%s]", command.c_str());
    }
    int ret = QLIBCProcExecl(kSyncPath, kForkFlagsKeepCwd, nullptr);
    if (ret != 0) {
        ULOG("Cmd [%s] fail, ret = %d", kSyncPath, ret);
        return -1;
    }
    return 0;
}

int QUILBootRestoreImagesIn(const BootImagePaths* paths, BootPatchInfo* table, int count) {
    // What each row needs: its backup put back, or the file the update added
    // removed. The backed-up files go back as one set.
    struct RowRestore {
        std::string backup;
        std::string target;
        bool fromBackup = false;
        int result = 0;
    };
    std::vector<RowRestore> rows(static_cast<size_t>(count));
    std::vector<BootSetFile> set;
    std::vector<int> setRows;
    for (int i = 0; i < count; ++i) {
        const BootPatchInfo& row = table[i];
        RowRestore& r = rows[static_cast<size_t>(i)];
        r.backup = std::string(paths->backupDir) + "/" + row.name;
        r.target = std::string(paths->mountPoint) + "/" + row.name;
        r.fromBackup = row.update == 1 && QLIBCPathExists(r.backup.c_str());
    }
    for (int i = 0; i < count; ++i) {
        if (rows[static_cast<size_t>(i)].fromBackup) {
            set.push_back({rows[static_cast<size_t>(i)].backup.c_str(), table[i].name, false});
            setRows.push_back(i);
        }
    }
    int failedIndex = -1;
    if (!set.empty() && QUILBootSetReplace(paths->mountPoint, set.data(),
                                           static_cast<int>(set.size()), &failedIndex) != 0) {
        // Not as a set: every row is still tried on its own.
        for (size_t k = 0; k < set.size(); ++k) {
            int unused = -1;
            rows[static_cast<size_t>(setRows[k])].result =
                QUILBootSetReplace(paths->mountPoint, &set[k], 1, &unused);
        }
    }
    bool removed = false;
    for (int i = 0; i < count; ++i) {
        RowRestore& r = rows[static_cast<size_t>(i)];
        if (table[i].update == 1 && !r.fromBackup) {
            // No backup: the file was not there before the update. Already
            // gone is the state wanted.
            r.result = unlink(r.target.c_str());
            if (r.result != 0 && errno == ENOENT) {
                r.result = 0;
            }
            removed = true;
        }
    }
    if (removed && DurableSyncParentDir(rows.front().target.c_str()) != 0) {
        ULOG("fail to flush %s [%m]", paths->mountPoint);
    }

    bool failed = false;
    for (int i = 0; i < count; ++i) {
        const BootPatchInfo& row = table[i];
        const RowRestore& r = rows[static_cast<size_t>(i)];
        if (row.update != 1) {
            ULOG("Skip restoring [%s]", row.name);
            continue;
        }
        ULOG("Restoring [%s]", row.name);
        if (r.fromBackup) {
            ULOG("Copying file [%s] as [%s], result[%d]", r.backup.c_str(), r.target.c_str(),
                 r.result);
        } else {
            ULOG("Removing file [%s], result[%d]", r.target.c_str(), r.result);
        }
        if (r.result != 0) {
            ULOG("Restore [%s] fail, remove it from quilboot", row.name);
            failed = true;
        }
    }
    return failed ? -1 : 0;
}

int QUILBootInitPatch(const BootImageRun& run, BootPatchInfo* table, int count) {
    DefaultPaths d;
    FillDefaultPaths(&d, run);
    return QUILBootInitPatchIn(&d.paths, table, count);
}

int QUILBootBackupImages(const BootImageRun& run, BootPatchInfo* table, int count) {
    DefaultPaths d;
    FillDefaultPaths(&d, run);
    return QUILBootBackupImagesIn(&d.paths, table, count);
}

int QUILBootInstallPatch(const BootImageRun& run, BootPatchInfo* table, int count,
                         int smallUpdate) {
    DefaultPaths d;
    FillDefaultPaths(&d, run);
    return QUILBootInstallPatchIn(&d.paths, table, count, smallUpdate);
}

int QUILBootRestoreImages(const BootImageRun& run, BootPatchInfo* table, int count) {
    DefaultPaths d;
    FillDefaultPaths(&d, run);
    return QUILBootRestoreImagesIn(&d.paths, table, count);
}

int QUILBootRemoveFile(const char* name) {
    ScopedPartitionMount mount = MountBootPartition();
    if (!mount.mounted()) {
        ULOG("Failed to mount boot partition");
        return -1;
    }
    char path[kPathSize];
    snprintf(path, sizeof(path), "%s/%s", kBootMountPoint, name);
    if (!QLIBCPathExists(path)) {
        return 0;
    }
    std::string command = std::string(kRmPath) + " -f " + UPDTShellQuote(path);
    int status = QLIBCProcSystem(command.c_str());
    if (status == -1 || WEXITSTATUS(status) != 0) {
        ULOG("Failed to remove file:%s, Err[%d]", path, status == -1 ? -1 : WEXITSTATUS(status));
        return status;
    }
    return 0;
}
