// The boot file backup directory ("quilb@ckup" on the staging volume) and its
// record of what it was made of (boot/boot_backup_record.h).
#pragma once

#include "boot/boot_backup_record.h"
#include "boot/boot_images.h"

// Backs up the rows of table the update brings into paths->backupDir. A
// backup directory that is not there is made whole beside its place, with its
// record, flushed and renamed into place. One that is there was left by a run
// that died and is the last whole set: it is kept, and first gains the rows of
// table it knows nothing of (copied from the partition, or noted absent), the
// copies flushed before a new record names them. 0, or -1 (logged).
int QUILBootBackupMake(const BootImagePaths* paths, const BootPatchInfo* table, int count);

// Makes the backup directory, its files and its name durable; 0 when there
// is no backup, -1 (logged) when it cannot be flushed.
int QUILBootBackupFlush(const char* backupDir);

// What the backup knows of each row: its record, or for a backup made before
// records the files it holds (and no row as absent).
BootBackupRecord QUILBootBackupKnownRows(const char* backupDir);
