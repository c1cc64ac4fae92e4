/*
 * Converts a backup record between its rows and the text of one line per known row, and reads or
 * writes that text in the backup directory. Rows are found by exact name in kBootPatchTable, and a
 * name outside it is dropped by get, set and parse alike. Writing renders the text and hands it to
 * DurableReplace. Reading caps the file's size before parsing, and parsing keeps only whole lines
 * and drops any row given two different states.
 */
#include "boot/boot_backup_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/core/durable_file.h"
#include "lib/core/safe_open.h"
#include "lib/core/scoped.h"

namespace {

constexpr std::string_view kHeldWord = "held";
constexpr std::string_view kAbsentWord = "absent";
constexpr mode_t kRecordMode = 0644;
// A whole record of the table is a few hundred bytes; more is not a record.
constexpr size_t kRecordMaxBytes = 4096;

// Linear search with an exact, case-sensitive match; -1 when no row has the name.
int RowIndex(std::string_view name) {
    for (int i = 0; i < kBootPatchTableRows; ++i) {
        if (name == kBootPatchTable[i].name) {
            return i;
        }
    }
    return -1;
}

}  // namespace

BootBackupRow QUILBootBackupRowGet(const BootBackupRecord& record, const char* name) {
    int i = RowIndex(name);
    return i < 0 ? BootBackupRow::kUnknown : record.rows[i];
}

void QUILBootBackupRowSet(BootBackupRecord* record, const char* name, BootBackupRow state) {
    int i = RowIndex(name);
    if (i >= 0) {
        record->rows[i] = state;
    }
}

std::string QUILBootBackupRecordText(const BootBackupRecord& record) {
    std::string text;
    for (int i = 0; i < kBootPatchTableRows; ++i) {
        if (record.rows[i] == BootBackupRow::kUnknown) {
            continue;
        }
        // Unknown rows were skipped above, so anything not kHeld here is kAbsent.
        text += record.rows[i] == BootBackupRow::kHeld ? kHeldWord : kAbsentWord;
        text += ' ';
        text += kBootPatchTable[i].name;
        text += '\n';
    }
    return text;
}

BootBackupRecord QUILBootBackupRecordParse(std::string_view text) {
    BootBackupRecord record;
    record.present = true;
    // Conflicts are kept apart from rows, so "held", "absent", "held" for one name still ends
    // kUnknown rather than letting the last line win.
    bool conflict[kBootPatchTableRows] = {};
    while (!text.empty()) {
        size_t end = text.find('\n');
        // A last line without its line feed was cut short: it counts for nothing.
        if (end == std::string_view::npos) {
            break;
        }
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // Splits at the first space only: "held  zImage" gives the name " zImage", which matches
        // no row and is skipped.
        size_t space = line.find(' ');
        if (space == std::string_view::npos) {
            continue;
        }
        std::string_view word = line.substr(0, space);
        int i = RowIndex(line.substr(space + 1));
        BootBackupRow state = word == kHeldWord     ? BootBackupRow::kHeld
                              : word == kAbsentWord ? BootBackupRow::kAbsent
                                                    : BootBackupRow::kUnknown;
        if (i < 0 || state == BootBackupRow::kUnknown) {
            continue;
        }
        // The same state given twice is no conflict.
        if (record.rows[i] != BootBackupRow::kUnknown && record.rows[i] != state) {
            conflict[i] = true;
        }
        record.rows[i] = state;
    }
    for (int i = 0; i < kBootPatchTableRows; ++i) {
        if (conflict[i]) {
            record.rows[i] = BootBackupRow::kUnknown;
        }
    }
    return record;
}

BootBackupRecord QUILBootBackupRecordRead(const char* backupDir) {
    std::string path = std::string(backupDir) + "/" + kBootBackupRecordName;
    ScopedFile file(QLIBCSafeOpenRead(path.c_str()));
    if (file.fp == nullptr) {
        return {};
    }
    // One byte beyond the limit, so a file larger than kRecordMaxBytes fills the buffer and is
    // rejected rather than cut: a 4097-byte file reads 4097 bytes, which is more than 4096, and
    // gives present = false.
    std::string text(kRecordMaxBytes + 1, '\0');
    size_t length = fread(text.data(), 1, text.size(), file.fp);
    if (ferror(file.fp) != 0 || length > kRecordMaxBytes) {
        return {};
    }
    text.resize(length);
    return QUILBootBackupRecordParse(text);
}

int QUILBootBackupRecordWrite(const char* backupDir, const BootBackupRecord& record) {
    std::string path = std::string(backupDir) + "/" + kBootBackupRecordName;
    std::string text = QUILBootBackupRecordText(record);
    // The text is captured by reference; DurableReplace calls the lambda with the file descriptor
    // it is writing to.
    return DurableReplace(path.c_str(), kRecordMode, [&text](int fd) {
        return DurableWriteAll(fd, text.data(), text.size());
    });
}
