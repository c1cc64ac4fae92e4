/*
 * Reads a whitespace-separated volume table file into a singly linked list of heap-allocated
 * VolumeTabRow records. Each line is split into six columns, and lines with a bad shape or an
 * unknown location are skipped. An optional caller filter decides for each parsed row whether to
 * keep it, drop it, keep it and stop, or abort the whole read. Kept rows are prepended, so the
 * list comes out in reverse file order. The caller owns the list and releases it with
 * QUILVolumeTableFree.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "lib/core/file_util.h"
#include "lib/core/log.h"
#include "lib/storage/storage_errors.h"
#include "lib/storage/volume.h"

namespace {

// The columns in order are device path, mount point, status, task, location and container; any
// other token count rejects the line.
constexpr int kVolumeTableColumns = 6;
constexpr const char* kVolumeTableSeparators = " \t\r\n";

struct WordCode {
    const char* word;
    int code;
};

constexpr WordCode kLocationWords[] = {
    {"loc-internal", VOLUME_LOC_INTERNAL},
    {"loc-eunit", VOLUME_LOC_EUNIT},
    {"loc-usb", VOLUME_LOC_USB},
    {"loc-esata", VOLUME_LOC_ESATA},
};

// Container codes are the distinct bits 1, 2 and 4; a word that matches none of them gets
// kContainerOther (8).
constexpr WordCode kContainerWords[] = {
    {"cnr-cross", 1},
    {"cnr-internal", 2},
    {"cnr-eunit", 4},
};
constexpr int kContainerOther = 8;

// Code of word, or fallback when it is none of the table's words.
int WordToCode(const WordCode* table, size_t count, const char* word, int fallback) {
    for (size_t i = 0; i < count; ++i) {
        // The match is exact and case-sensitive, and the first match wins.
        if (strcmp(word, table[i].word) == 0) {
            return table[i].code;
        }
    }
    return fallback;
}

bool EndsWithNewline(const char* text) {
    const size_t length = strlen(text);
    // The length check keeps an empty string from reading text[-1].
    return length > 0 && text[length - 1] == '\n';
}

// Length of line without its line end, for log lines.
int TextLength(const char* line) {
    // For "a b\r\n" this gives 3, so %.*s logs the line without its line end.
    return static_cast<int>(strcspn(line, "\r\n"));
}

// Parses one line of the table into row; 0, or -1 when the line is skipped.
int ParseRow(const char* line, VolumeTabRow* row) {
    SzListHolder tokens(QLIBCSzListAlloc(0));
    if (!tokens.list || QLIBCStrTok(line, kVolumeTableSeparators, &tokens.list) < 0) {
        return -1;
    }
    if (tokens.list->count != kVolumeTableColumns) {
        ULOG_AT(LOG_DEBUG, "Wrong volume table row format [%.*s]", TextLength(line), line);
        return -1;
    }
    const char* const* column = tokens.list->entries;
    // The fallback 0 marks an unknown location, which rejects the row and sets kErrVolumeTable.
    const int location = WordToCode(kLocationWords, std::size(kLocationWords), column[4], 0);
    if (location == 0) {
        ULOG_AT(LOG_DEBUG, "Invalid location [%s] in volumetab column", column[4]);
        ULOG_AT(LOG_DEBUG, "Fail to parse volume table column from [%.*s]", TextLength(line), line);
        LIB_ERROR_SET(kErrVolumeTable);
        return -1;
    }
    // snprintf cuts an over-long column to the field size rather than overflowing it.
    snprintf(row->devPath, sizeof(row->devPath), "%s", column[0]);
    snprintf(row->mountPoint, sizeof(row->mountPoint), "%s", column[1]);
    // Only the exact word "crashed" (or "building" for task) is recognised; every other word maps
    // to kVolumeColumnOther.
    row->status = strcmp(column[2], "crashed") == 0 ? kVolumeStatusCrashed : kVolumeColumnOther;
    row->task = strcmp(column[3], "building") == 0 ? kVolumeTaskBuilding : kVolumeColumnOther;
    row->location = location;
    row->container =
        WordToCode(kContainerWords, std::size(kContainerWords), column[5], kContainerOther);
    row->next = nullptr;
    return 0;
}

}  // namespace

int QUILVolumeTableEnum(VolumeTabRow** rows, VolumeTabFilter filter, void* user) {
    return QUILVolumeTableEnumFrom(kVolumeTableFile, rows, filter, user);
}

int QUILVolumeTableEnumFrom(const char* path, VolumeTabRow** rows, VolumeTabFilter filter,
                            void* user) {
    if (!path || !rows) {
        ULOG_AT(LOG_DEBUG, "Bad parameters");
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    *rows = nullptr;
    // A missing or non-regular file is not an error: the result is 0 with an empty list.
    if (!QLIBCFileIsRegular(path)) {
        return 0;
    }
    SzListHolder lines(QLIBCSzListAlloc(0));
    if (!lines.list || QLIBCFileReadLines(path, &lines.list) != 0) {
        ULOG_AT(LOG_DEBUG, "Fail to open [%s]", path);
        return -1;
    }
    VolumeTabRow* kept = nullptr;
    // The line reader hands over-long lines in pieces: a line counts only when
    // it came whole, so no tail of a long line is ever read as a row.
    bool lineStart = true;
    for (int i = 0; i < lines.list->count; ++i) {
        const char* line = QLIBCSzListGet(lines.list, i);
        if (!line) {
            ULOG_AT(LOG_DEBUG, "Null volume table row");
            continue;
        }
        // Example: a long line delivered as "AAA" then "BBB\n" makes the first piece not whole
        // because it has no newline and is not last, and the second not whole because lineStart is
        // false. A final line without a newline still counts if it began a line.
        const bool whole = lineStart && (EndsWithNewline(line) || i == lines.list->count - 1);
        lineStart = EndsWithNewline(line);
        if (!whole) {
            // This is true only on the piece that ends an over-long line, so each such line is
            // logged once.
            if (lineStart) {
                ULOG_AT(LOG_DEBUG, "Wrong volume table row format [%.*s]", TextLength(line), line);
            }
            continue;
        }
        VolumeTabRow parsed;
        if (ParseRow(line, &parsed) != 0) {
            continue;
        }
        const int verdict = filter ? filter(&parsed, user) : VOLUME_TAB_KEEP;
        if (verdict == VOLUME_TAB_DROP) {
            continue;
        }
        // On abort, the rows kept so far are freed and *rows stays null.
        if (verdict == VOLUME_TAB_ABORT) {
            QUILVolumeTableFree(kept);
            return -1;
        }
        // The row is copied to the heap only after the filter has accepted it.
        VolumeTabRow* row = static_cast<VolumeTabRow*>(malloc(sizeof(VolumeTabRow)));
        if (!row) {
            LIB_ERROR_SET(ERR_NO_MEMORY);
            QUILVolumeTableFree(kept);
            return -1;
        }
        *row = parsed;
        row->next = kept;
        kept = row;
        // KEEP_STOP keeps this row and then ends the read.
        if (verdict == VOLUME_TAB_KEEP_STOP) {
            break;
        }
    }
    *rows = kept;
    return 0;
}

// A null list is accepted. Each node is freed after its next link has been read.
void QUILVolumeTableFree(VolumeTabRow* rows) {
    while (rows) {
        VolumeTabRow* next = rows->next;
        free(rows);
        rows = next;
    }
}
