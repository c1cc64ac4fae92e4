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

#include "boot/boot_lock.h"
#include "boot/cksum.h"
#include "lib/core/file_util.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/core/safe_open.h"
#include "lib/core/scoped.h"
#include "lib/updater_base/settings.h"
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
bool IsRemovalRow(const BootPatchInfo& row) {
    if (strcmp(row.patchName, "updater") == 0 || strcmp(row.patchName, "VERSION") == 0) {
        return true;
    }
    return strcmp(row.patchName, "hda1.tgz") == 0 && !UPDTSettings.isEmmcBoot;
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

// The product's directories; the backup directory follows the staging volume.
struct DefaultPaths {
    char backupDir[kPathSize];
    BootImagePaths paths;
};

void FillDefaultPaths(DefaultPaths* d) {
    if (QUILBootBackupDirGet(d->backupDir, sizeof(d->backupDir)) != 0) {
        d->backupDir[0] = '\0';
    }
    d->paths = {kBootMountPoint, d->backupDir, kBootManifestCollectFile, kSystemRoot,
                UPDTSettings.szPatchDir};
}

}  // namespace

int QUILBootBackupDirGet(char* buffer, size_t size) {
    int length = snprintf(buffer, size, "%s/%s", UPDTSettings.szVolume, kBootBackupDirName);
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
        struct stat st;
        // stat finds a present file in one call; access decides whether a
        // file that cannot be stat'ed is missing or unreadable.
        int statError = stat(row.patchName, &st) == 0 ? 0 : errno;
        if (statError != 0 && access(row.patchName, F_OK) != 0) {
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

    for (int i = 0; i < count; ++i) {
        const BootPatchInfo& row = table[i];
        if (row.update != 1 || strcmp(row.name, kCksumManifestName) == 0) {
            continue;
        }
        char target[kPathSize];
        int status;
        if (IsRemovalRow(row)) {
            snprintf(target, sizeof(target), "%s/%s", paths->mountPoint, row.patchName);
            ULOG("file [%s/%s] is being removed", paths->mountPoint, row.patchName);
            status = QLIBCProcExecl(kRmPath, kForkFlagsKeepCwd, "-f", target, nullptr);
        } else {
            if (!smallUpdate) {
                char collect[kCommandSize];
                snprintf(collect, sizeof(collect), "grep -i -F %s %s >> %s",
                         UPDTShellQuote(row.name).c_str(), kCksumManifestName, paths->collectFile);
                if (QUILManifestCollectLines(kCksumManifestName, row.name, paths->collectFile) !=
                    MANIFEST_COLLECT_OK) {
                    ULOG("Fail to get checksum. [%s]", collect);
                    return -1;
                }
                ULOG("checksum generated by [%s]", collect);
            }
            // The file takes its boot partition name, which its manifest line
            // carries ("vender" in the patch is "vendor" on the partition).
            snprintf(target, sizeof(target), "%s/%s", paths->mountPoint, row.name);
            ULOG("file [%s] is being copied to [%s]", row.patchName, paths->mountPoint);
            status = Copy("-f", row.patchName, target);
        }
        if (status != 0) {
            ULOG("fail to install patch.");
            return -1;
        }
        ULOG("file [%s/%s] process done.", paths->mountPoint, row.patchName);
    }

    if (!smallUpdate) {
        char manifest[kPathSize];
        snprintf(manifest, sizeof(manifest), "%s/%s", paths->mountPoint, kCksumManifestName);
        std::string command = std::string(kCpPath) + " -f " + UPDTShellQuote(paths->collectFile) +
                              " " + UPDTShellQuote(manifest);
        int ret = UPDTExecute(command.c_str());
        if (ret < 0) {
            ULOG("Cmd [%s] fail, ret = %d [%m]", command.c_str(), ret);
            return -1;
        }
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
    bool failed = false;
    for (int i = 0; i < count; ++i) {
        const BootPatchInfo& row = table[i];
        if (row.update != 1) {
            ULOG("Skip restoring [%s]", row.name);
            continue;
        }
        ULOG("Restoring [%s]", row.name);
        char backup[kPathSize];
        char target[kPathSize];
        snprintf(backup, sizeof(backup), "%s/%s", paths->backupDir, row.name);
        snprintf(target, sizeof(target), "%s/%s", paths->mountPoint, row.name);
        int result;
        if (QLIBCPathExists(backup)) {
            result = Copy("-f", backup, target);
            ULOG("Copying file [%s] as [%s], result[%d]", backup, target, result);
        } else {
            // No backup: the file was not there before the update. Already
            // gone is the state wanted.
            result = unlink(target);
            if (result != 0 && errno == ENOENT) {
                result = 0;
            }
            ULOG("Removing file [%s], result[%d]", target, result);
        }
        if (result != 0) {
            ULOG("Restore [%s] fail, remove it from quilboot", row.name);
            failed = true;
        }
    }
    return failed ? -1 : 0;
}

int QUILBootInitPatch(BootPatchInfo* table, int count) {
    DefaultPaths d;
    FillDefaultPaths(&d);
    return QUILBootInitPatchIn(&d.paths, table, count);
}

int QUILBootBackupImages(BootPatchInfo* table, int count) {
    DefaultPaths d;
    FillDefaultPaths(&d);
    return QUILBootBackupImagesIn(&d.paths, table, count);
}

int QUILBootInstallPatch(BootPatchInfo* table, int count, int smallUpdate) {
    DefaultPaths d;
    FillDefaultPaths(&d);
    return QUILBootInstallPatchIn(&d.paths, table, count, smallUpdate);
}

int QUILBootRestoreImages(BootPatchInfo* table, int count) {
    DefaultPaths d;
    FillDefaultPaths(&d);
    return QUILBootRestoreImagesIn(&d.paths, table, count);
}

int QUILBootRemoveFile(const char* name) {
    return QUILBootRemoveFiles(&name, 1);
}

int QUILBootRemoveFiles(const char* const* names, int count) {
    if (QUILBootPartitionMount() != 0) {
        ULOG("Failed to mount boot partition");
        return -1;
    }
    int result = 0;
    for (int i = 0; i < count; ++i) {
        char path[kPathSize];
        snprintf(path, sizeof(path), "%s/%s", kBootMountPoint, names[i]);
        if (!QLIBCPathExists(path)) {
            continue;
        }
        std::string command = std::string(kRmPath) + " -f " + UPDTShellQuote(path);
        int status = QLIBCProcSystem(command.c_str());
        if (status == -1 || WEXITSTATUS(status) != 0) {
            ULOG("Failed to remove file:%s, Err[%d]", path,
                 status == -1 ? -1 : WEXITSTATUS(status));
            result = status;
        }
    }
    QUILBootPartitionUnmount();
    return result;
}
