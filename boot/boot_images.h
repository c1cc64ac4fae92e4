// Boot partition files: examine, back up, install with manifest, restore.
#pragma once

inline constexpr const char* BOOT_BACKUP_DIR_NAME = "quilb@ckup";

struct BootPatchInfo {
    const char* name;       // file name on the boot partition
    const char* patchName;  // file name in the patch directory
    int update;             // 1 when the patch directory holds the file
    int required;           // 1 when an update must hold the file
};

inline constexpr int BOOT_PATCH_TABLE_ROWS = 8;
extern const BootPatchInfo BOOT_PATCH_TABLE[BOOT_PATCH_TABLE_ROWS];

int QUILBootInitPatch(BootPatchInfo* table, int count);
int QUILBootBackupImages(BootPatchInfo* table, int count);
int QUILBootInstallPatch(BootPatchInfo* table, int count, int smallUpdate);
int QUILBootRestoreImages(BootPatchInfo* table, int count);
int QUILBootRemoveFile(const char* name);
