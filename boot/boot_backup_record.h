// What a boot file backup was made of. The backup directory keeps, beside the
// files, a record with one line per row of the table it backs up:
//
//     held <name>      the backup holds the partition's file <name>
//     absent <name>    the partition had no file <name>
//
// <name> is the row's name on the boot partition; every line ends with a line
// feed. A row without a line is one the backup knows nothing of: a restore
// leaves that file as it finds it. Lines that do not read as one of these
// forms, names that are not rows of the boot file table, and a name given
// both states are taken as no line, so a damaged record can only make the
// restore do less, never touch another name.
#pragma once

#include <string>
#include <string_view>

#include "boot/boot_images.h"

// The record's name in the backup directory (no row of the table has it).
inline constexpr const char* kBootBackupRecordName = "backup.record";

enum class BootBackupRow { kUnknown, kHeld, kAbsent };

struct BootBackupRecord {
    // False for a backup made before records were kept: the files it holds
    // are the rows it knows, and it knows no row as absent.
    bool present = false;
    BootBackupRow rows[kBootPatchTableRows] = {};  // by row of kBootPatchTable
};

// The record's state of the row called name on the boot partition; kUnknown
// for a name that is no row of the table.
BootBackupRow QUILBootBackupRowGet(const BootBackupRecord& record, const char* name);
// Sets the state of the row called name; a name that is no row is ignored.
void QUILBootBackupRowSet(BootBackupRecord* record, const char* name, BootBackupRow state);

// The record's text, its rows in table order; rows it knows nothing of have
// no line.
std::string QUILBootBackupRecordText(const BootBackupRecord& record);
// A record read from text (present is set).
BootBackupRecord QUILBootBackupRecordParse(std::string_view text);

// Reads the record of backupDir. A directory without one (or whose record is
// not a regular file that can be read) gives present = false.
BootBackupRecord QUILBootBackupRecordRead(const char* backupDir);
// Replaces the record of backupDir durably: the new record is flushed,
// renamed over the old one and the directory flushed, so the directory holds
// the old record or the new one. 0, or -1 with errno.
int QUILBootBackupRecordWrite(const char* backupDir, const BootBackupRecord& record);
