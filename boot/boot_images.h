// Boot partition files: examine, back up, install with manifest, restore.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "boot/manifest_collect.h"

inline constexpr const char* kBootBackupDirName = "quilb@ckup";

struct BootPatchInfo {
    const char* name;       // file name on the boot partition
    const char* patchName;  // file name in the patch directory
    int update;             // 1 when the patch directory holds the file
    int required;           // 1 when an update must hold the file
};

inline constexpr int kBootPatchTableRows = 8;
extern const BootPatchInfo kBootPatchTable[kBootPatchTableRows];

// Where the new boot partition manifest is collected before it is installed.
inline constexpr const char* kBootManifestCollectFile = "/tmp/checksum.quil.tmp";
// What the table operations take from the run.
struct BootImageRun {
    const char* patchDir;  // absolute path of the patch directory: the new files
    const char* volume;    // the staging volume, which holds the backup directory
    bool emmcBoot;         // the platform boots from eMMC: "hda1.tgz" is a boot file
};

int QUILBootInitPatch(const BootImageRun& run, BootPatchInfo* table, int count);
// Backs up the files of the rows the update brings, with a record of which
// it holds and which the partition lacked (boot/boot_backup_record.h). A
// backup already there is kept; it first gains the rows it does not know.
int QUILBootBackupImages(const BootImageRun& run, BootPatchInfo* table, int count);
int QUILBootInstallPatch(const BootImageRun& run, BootPatchInfo* table, int count, int smallUpdate);
// Puts back what the backup records, in table order with the manifest last:
// a file it holds is copied back, one it records absent is removed, and a row
// it does not name is left as it is.
int QUILBootRestoreImages(const BootImageRun& run, BootPatchInfo* table, int count);
int QUILBootRemoveFile(const char* name);

// "<volume>/quilb@ckup" into buffer; 0, or -1 when it does not fit.
int QUILBootBackupDirGet(const char* volume, char* buffer, size_t size);

// The directories the table operations work on. The functions above use the
// product's: the boot partition mount point, the backup directory on the
// staging volume, the fixed collection file, the root "/" and the run's patch
// directory. The ...In forms take them from the caller.
struct BootImagePaths {
    const char* mountPoint;   // the mounted boot partition
    const char* backupDir;    // backup of the files the update replaces
    const char* collectFile;  // the new manifest while it is collected
    const char* sysRoot;      // root of the running system's version record
    const char* patchDir;     // the patch directory (absolute): its files and version record
    bool emmcBoot;            // as in BootImageRun
};

int QUILBootInitPatchIn(const BootImagePaths* paths, BootPatchInfo* table, int count);
int QUILBootBackupImagesIn(const BootImagePaths* paths, BootPatchInfo* table, int count);
int QUILBootInstallPatchIn(const BootImagePaths* paths, BootPatchInfo* table, int count,
                           int smallUpdate);
int QUILBootRestoreImagesIn(const BootImagePaths* paths, BootPatchInfo* table, int count);
