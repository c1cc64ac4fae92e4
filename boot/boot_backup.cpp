// The boot file backup directory on the staging volume: made whole beside
// its place and renamed into it, or, when one is already there, kept and
// completed; and what it knows of each row.
#include "boot/boot_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "lib/core/durable_file.h"
#include "lib/core/file_util.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/core/safe_open.h"
#include "lib/core/scoped.h"

namespace {

constexpr const char* kCpPath = "/bin/cp";
constexpr const char* kMkdirPath = "/bin/mkdir";

// The backup is built under this suffix and renamed into place when complete.
constexpr const char* kBackupPartialSuffix = ".partial";

// Exit status of "mkdir -p" that still leaves the directory in place.
constexpr int kMkdirStatusExists = 17;

constexpr size_t kPathSize = 4096;
constexpr size_t kCommandSize = 1024;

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
    BootBackupRecord record = QUILBootBackupKnownRows(dir);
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

}  // namespace

int QUILBootBackupFlush(const char* backupDir) {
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
BootBackupRecord QUILBootBackupKnownRows(const char* backupDir) {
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

int QUILBootBackupMake(const BootImagePaths* paths, const BootPatchInfo* table, int count) {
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
