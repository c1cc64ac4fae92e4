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

#include "boot/boot_backup_record.h"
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

// What a backup knows of each row: its record, or for a backup made before
// records the files it holds (and no row as absent).
BootBackupRecord KnownRows(const char* backupDir) {
    BootBackupRecord record = QUILBootBackupRecordRead(backupDir);
    if (!record.present) {
        for (int i = 0; i < kBootPatchTableRows; ++i) {
            std::string path = std::string(backupDir) + "/" + kBootPatchTable[i].name;
            if (QLIBCPathExists(path.c_str())) {
                record.rows[i] = BootBackupRow::kHeld;
            }
        }
    }
    return record;
}

// What publishing a backup found.
enum class Published { kPublished, kOneThere, kFailed };

// Makes the complete backup in `partial` the backup directory: its files reach
// the disk first, then it takes the backup's place, where none is, in one
// plain rename, which every file system has. A whole backup that got there
// meanwhile is never replaced: it stays, and the new one goes.
Published PublishBackup(const char* partial, const char* backupDir) {
    ScopedFd dir(open(partial, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0 || syncfs(dir.fd) != 0) {
        ULOG("fail to backup images. cannot sync %s", partial);
        return Published::kFailed;
    }
    if (rename(partial, backupDir) == 0) {
        return Published::kPublished;
    }
    if (errno == EEXIST || errno == ENOTEMPTY) {
        (void)QLIBCRemoveTree(partial);
        return Published::kOneThere;
    }
    ULOG("fail to backup images. cannot rename %s to %s", partial, backupDir);
    return Published::kFailed;
}

// Copies the partition's file of row into dir and tells what the backup then
// knows of the row: held when copied, absent when the partition has no such
// file, unknown when it has one that could not be copied. Whatever stood at
// the name in dir goes first, so the copy never writes through it.
BootBackupRow BackupRow(const BootImagePaths* paths, const char* dir, const BootPatchInfo& row) {
    char source[kPathSize];
    char target[kPathSize];
    snprintf(source, sizeof(source), "%s/%s", paths->mountPoint, row.name);
    snprintf(target, sizeof(target), "%s/%s", dir, row.name);
    (void)unlink(target);
    if (QLIBCProcExecl(kCpPath, kForkFlagsKeepCwd, "-f", source, target, nullptr) == 0) {
        return BootBackupRow::kHeld;
    }
    // A copy half written is no file of the backup.
    (void)unlink(target);
    struct stat st;
    return (lstat(source, &st) != 0 && errno == ENOENT) ? BootBackupRow::kAbsent
                                                        : BootBackupRow::kUnknown;
}

// Whether the backup lacks a row the update brings.
bool Lacks(const BootBackupRecord& record, const BootPatchInfo& row) {
    return row.update == 1 && QUILBootBackupRowGet(record, row.name) == BootBackupRow::kUnknown;
}

// Backs up the rows of the table that need it into dir, noting each in
// record. Only a required row that is not held fails (logged): a failed copy
// of an optional row is no failure.
int BackupRows(const BootImagePaths* paths, const char* dir, const BootPatchInfo* table, int count,
               BootBackupRecord* record) {
    for (int i = 0; i < count; ++i) {
        const BootPatchInfo& row = table[i];
        if (!Lacks(*record, row)) {
            continue;
        }
        BootBackupRow state = BackupRow(paths, dir, row);
        if (state != BootBackupRow::kHeld && row.required) {
            // Named by the place the copy is bound for once the backup is whole.
            char command[kCommandSize];
            snprintf(command, sizeof(command), "cp -f %s/%s %s/%s", paths->mountPoint, row.name,
                     paths->backupDir, row.name);
            ULOG("fail to backup images. %s", command);
            return -1;
        }
        QUILBootBackupRowSet(record, row.name, state);
    }
    return 0;
}

int WriteRecord(const char* dir, const BootBackupRecord& record) {
    if (QUILBootBackupRecordWrite(dir, record) != 0) {
        ULOG("fail to backup images. cannot write %s/%s [%m]", dir, kBootBackupRecordName);
        return -1;
    }
    return 0;
}

// A backup that is already there is the last whole set of a run that died,
// which may have left the partition neither old nor new: it is kept, never
// made again from the partition. It gains the rows of this table it knows
// nothing of, which no run since has changed, from the partition: the copies
// reach the disk first, then a new record names them. A copy cut short is
// thus never a row of the backup.
int KeepBackup(const BootImagePaths* paths, const BootPatchInfo* table, int count) {
    const char* dir = paths->backupDir;
    ULOG("keep the backup %s of an interrupted update", dir);
    if (QLIBCSafeIsDirectory(dir) != 0) {
        ULOG("fail to create %s.", kBootBackupDirName);
        return -1;
    }
    BootBackupRecord record = KnownRows(dir);
    bool lacking = false;
    for (int i = 0; i < count; ++i) {
        lacking = lacking || Lacks(record, table[i]);
    }
    if (!lacking) {
        return 0;
    }
    if (!record.present) {
        // Named before anything is added, so that an added copy is never
        // taken for a file the backup held.
        record.present = true;
        if (WriteRecord(dir, record) != 0) {
            return -1;
        }
    }
    if (BackupRows(paths, dir, table, count, &record) != 0) {
        return -1;
    }
    if (DurableSyncTree(dir) != 0) {
        ULOG("fail to flush %s [%m]", dir);
        return -1;
    }
    return WriteRecord(dir, record);
}

// The table row of a set member that is no row (the manifest).
constexpr int kNoRow = -1;

// The copy of a boot file as the update names it, "/bin/cp -f <name in the
// patch directory> <work name>", started in the patch directory. Logged as it
// starts, so the log names every copy that ran and none that did not.
int CopyBootFile(const BootSetFile& file, const char* target) {
    std::string_view dir(target);
    dir = dir.substr(0, dir.rfind('/'));
    ULOG("file [%s] is being copied to [%.*s]", file.source, static_cast<int>(dir.size()),
         dir.data());
    return QLIBCProcExeclIn(file.workDir, kCpPath, kForkFlagsKeepCwd, "-f", file.source, target,
                            nullptr);
}

// The manifest's copy as a shell command line: "/bin/cp -f <collect file>
// <work name>", every path quoted.
std::string ManifestCopyCommand(const char* collectFile, const char* target) {
    return std::string(kCpPath) + " -f " + UPDTShellQuote(collectFile) + " " +
           UPDTShellQuote(target);
}

// Runs the manifest's copy with the shell in the patch directory, judged (and
// its failure logged) as UPDTExecute judges a command line.
int CopyManifest(const BootSetFile& file, const char* target) {
    std::string command = ManifestCopyCommand(file.source, target);
    return UPDTExecuteVerdict(command.c_str(), UPDTShellStatusIn(file.workDir, command.c_str()));
}

// The manifest copy command that the set ran for file, for the log.
std::string ManifestCommandOf(const BootImagePaths* paths, const BootSetFile& file) {
    std::string target = std::string(paths->mountPoint) + "/" + file.name + kBootSetNewSuffix;
    return ManifestCopyCommand(file.source, target.c_str());
}

// Which file a name holds, to tell afterwards whether a replace put another
// one there: its inode, and, for an inode number that the file system gave
// again to the new file, its size and time of last write (a second name given
// and taken back meanwhile changes neither).
struct FileIdentity {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec written = {};
};

FileIdentity IdentityOf(const char* dir, const char* name) {
    std::string path = std::string(dir) + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return {};
    }
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// Whether the name holds a file now that it did not hold before.
bool PutInPlace(const FileIdentity& before, const FileIdentity& now) {
    return now.present &&
           (!before.present || before.device != now.device || before.inode != now.inode ||
            before.size != now.size || before.written.tv_sec != now.written.tv_sec ||
            before.written.tv_nsec != now.written.tv_nsec);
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
        // whole, by a rename: this one was left by a run that died.
        return KeepBackup(paths, table, count);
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
    BootBackupRecord record;
    record.present = true;
    if (BackupRows(paths, partial.c_str(), table, count, &record) != 0 ||
        WriteRecord(partial.c_str(), record) != 0) {
        return -1;
    }
    switch (PublishBackup(partial.c_str(), paths->backupDir)) {
        case Published::kPublished:
            return 0;
        case Published::kOneThere:
            return KeepBackup(paths, table, count);
        case Published::kFailed:
            break;
    }
    return -1;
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
    // row's manifest lines are collected; the rows the update removes go
    // once the set is in place (no manifest names them).
    std::vector<BootSetFile> set;
    std::vector<int> setRows;  // the table row of each member; the manifest has none
    std::vector<int> removalRows;
    std::string patchManifest = InPatch(paths, kCksumManifestName);
    for (int i = 0; i < count; ++i) {
        const BootPatchInfo& row = table[i];
        if (row.update != 1 || strcmp(row.name, kCksumManifestName) == 0) {
            continue;
        }
        if (IsRemovalRow(row, paths->emmcBoot)) {
            removalRows.push_back(i);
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
        set.push_back({row.patchName, row.name, false, CopyBootFile, paths->patchDir});
        setRows.push_back(i);
    }
    if (!smallUpdate) {
        set.push_back(
            {paths->collectFile, kCksumManifestName, false, CopyManifest, paths->patchDir});
        setRows.push_back(kNoRow);
    }
    std::vector<FileIdentity> before;
    before.reserve(set.size());
    for (const BootSetFile& file : set) {
        before.push_back(IdentityOf(paths->mountPoint, file.name));
    }
    // After a power cut the backup is the only whole copy of the old set.
    if (FlushBackup(paths->backupDir) != 0) {
        ULOG("fail to install patch.");
        return -1;
    }
    int failed = -1;
    bool replaced = QUILBootSetReplace(paths->mountPoint, set.data(), static_cast<int>(set.size()),
                                       &failed) == 0;
    // Each file that the set did put in place is logged as done, also when
    // another one failed.
    for (size_t k = 0; k < set.size(); ++k) {
        if (!replaced && (static_cast<int>(k) == failed ||
                          !PutInPlace(before[k], IdentityOf(paths->mountPoint, set[k].name)))) {
            continue;
        }
        if (setRows[k] == kNoRow) {
            ULOG("checksum file updated by [%s]", ManifestCommandOf(paths, set[k]).c_str());
        } else {
            ULOG("file [%s/%s] process done.", paths->mountPoint, table[setRows[k]].patchName);
        }
    }
    if (!replaced) {
        if (failed >= 0 && setRows[static_cast<size_t>(failed)] == kNoRow) {
            ULOG("Cmd [%s] fail, ret = %d [%m]",
                 ManifestCommandOf(paths, set[static_cast<size_t>(failed)]).c_str(), -1);
        } else {
            ULOG("fail to install patch.");
        }
        return -1;
    }
    for (int i : removalRows) {
        char target[kPathSize];
        snprintf(target, sizeof(target), "%s/%s", paths->mountPoint, table[i].patchName);
        ULOG("file [%s/%s] is being removed", paths->mountPoint, table[i].patchName);
        if (QLIBCProcExecl(kRmPath, kForkFlagsKeepCwd, "-f", target, nullptr) != 0) {
            ULOG("fail to install patch.");
            return -1;
        }
        ULOG("file [%s/%s] process done.", paths->mountPoint, table[i].patchName);
    }
    int ret = QLIBCProcExecl(kSyncPath, kForkFlagsKeepCwd, nullptr);
    if (ret != 0) {
        ULOG("Cmd [%s] fail, ret = %d", kSyncPath, ret);
        return -1;
    }
    return 0;
}

int QUILBootRestoreImagesIn(const BootImagePaths* paths, BootPatchInfo* table, int count) {
    // What each row needs, by what the backup knows of it: its backup put
    // back, the file removed where the partition had none, or nothing where
    // the backup does not name the row. The rows go back as one set, in
    // table order, the manifest last.
    struct RowRestore {
        std::string backup;
        std::string target;
        BootBackupRow known = BootBackupRow::kUnknown;
        int result = 0;
    };
    const BootBackupRecord record = KnownRows(paths->backupDir);
    std::vector<RowRestore> rows(static_cast<size_t>(count));
    std::vector<BootSetFile> set;
    std::vector<int> setRows;
    for (int i = 0; i < count; ++i) {
        const BootPatchInfo& row = table[i];
        RowRestore& r = rows[static_cast<size_t>(i)];
        r.backup = std::string(paths->backupDir) + "/" + row.name;
        r.target = std::string(paths->mountPoint) + "/" + row.name;
        // A row this run leaves alone still goes back when the backup knows
        // it: a kept backup is the set before an interrupted run, which may
        // have changed it.
        r.known = QUILBootBackupRowGet(record, row.name);
        if (r.known != BootBackupRow::kUnknown) {
            // An absent row is removed with the set.
            const char* source = r.known == BootBackupRow::kHeld ? r.backup.c_str() : nullptr;
            set.push_back({source, row.name, false});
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

    bool failed = false;
    for (int i = 0; i < count; ++i) {
        const BootPatchInfo& row = table[i];
        const RowRestore& r = rows[static_cast<size_t>(i)];
        if (row.update != 1 && r.known == BootBackupRow::kUnknown) {
            ULOG("Skip restoring [%s]", row.name);
            continue;
        }
        ULOG("Restoring [%s]", row.name);
        switch (r.known) {
            case BootBackupRow::kHeld:
                ULOG("Copying file [%s] as [%s], result[%d]", r.backup.c_str(), r.target.c_str(),
                     r.result);
                break;
            case BootBackupRow::kAbsent:
                ULOG("Removing file [%s], result[%d]", r.target.c_str(), r.result);
                break;
            case BootBackupRow::kUnknown:
                ULOG("Keeping file [%s], the backup does not name it", r.target.c_str());
                break;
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
