#include "lib/storage/volume.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "lib/core/file_util.h"
#include "lib/core/key_value.h"
#include "lib/core/lib_error.h"
#include "lib/core/log.h"
#include "lib/storage/conf_flags.h"
#include "lib/storage/filesystem.h"
#include "lib/storage/storage_errors.h"
#include "lib/storage/storage_paths.h"

// Volume paths.

namespace {

struct VolumePrefix {
    const char* prefix;
    int pathType;
    bool digitsOnly;  // the rest up to the first "/" must be digits
};

// Tried in this order: longer prefixes before "/volume", which they all extend.
constexpr VolumePrefix kVolumePrefixes[] = {
    {"/volumeX", VOLUME_PATH_EUNIT, true},    {"/volumeUSB", VOLUME_PATH_USB, false},
    {"/volumeSATA", VOLUME_PATH_SATA, false}, {"/volumeGluster", VOLUME_PATH_GLUSTER, false},
    {"/volume", VOLUME_PATH_INTERNAL, true},
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Value of the leading digits of text (0 without any); -1 when it exceeds an int.
int LeadingNumber(const char* text) {
    long long value = 0;
    for (; IsDigit(*text); ++text) {
        value = value * 10 + (*text - '0');
        if (value > INT_MAX) {
            return -1;
        }
    }
    return static_cast<int>(value);
}

bool OnlyDigitsToSlash(const char* text) {
    for (; *text && *text != '/'; ++text) {
        if (!IsDigit(*text)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int QUILVolumePathParse(const char* path, VolumePathInfo* info) {
    if (!path || !info) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    for (const VolumePrefix& candidate : kVolumePrefixes) {
        const size_t length = strlen(candidate.prefix);
        if (strncmp(path, candidate.prefix, length) != 0) {
            continue;
        }
        const char* rest = path + length;
        const int number = LeadingNumber(rest);
        if ((candidate.digitsOnly && !OnlyDigitsToSlash(rest)) || number < 0) {
            break;
        }
        info->number = number;
        info->pathType = candidate.pathType;
        return 1;
    }
    ULOG_AT(LOG_DEBUG, "NOT supported volume path: %s", path);
    return 0;
}

namespace {

// Share directory names read from a path; longer names are cut to this.
constexpr int kShareNameSize = 128;
constexpr const char* kUsbSharePrefix = "usbshare";
constexpr const char* kSataShareName = "satashare";
constexpr const char* kSataShareRoot = "/volumeSATA/satashare";

// The root of a volume path and its type. Each pattern matches once all its
// numbers (and share name) have converted; what follows them does not matter,
// so a bare volume root maps to itself.
int ParseRoot(const char* path, char* root, int size) {
    int n = 0;
    int m = 0;
    int a = 0;
    int b = 0;
    char name[kShareNameSize] = {};
    if (sscanf(path, "/volume%d.snap_%d/%*s", &n, &m) == 2) {
        snprintf(root, size, "/volume%d.snap_%d", n, m);
        return VOLUME_PATH_INTERNAL;
    }
    if (sscanf(path, "/volume%d/%*s", &n) == 1) {
        snprintf(root, size, "/volume%d", n);
        return VOLUME_PATH_INTERNAL;
    }
    if (sscanf(path, "/volumeGluster%d/%*s", &n) == 1) {
        snprintf(root, size, "/volumeGluster%d", n);
        return VOLUME_PATH_GLUSTER;
    }
    if (sscanf(path, "/volumeX%d/%*s", &n) == 1) {
        snprintf(root, size, "/volumeX%d", n);
        return VOLUME_PATH_EUNIT;
    }
    if (sscanf(path, "/volumeUSB%d/usbshare%d-%d/%*s", &n, &a, &b) == 3) {
        snprintf(root, size, "/volumeUSB%d/usbshare%d-%d", n, a, b);
        return VOLUME_PATH_USB;
    }
    if (sscanf(path, "/volumeUSB%d/%127[^/]*/%*s", &n, name) == 2 &&
        strncmp(name, kUsbSharePrefix, strlen(kUsbSharePrefix)) == 0) {
        snprintf(root, size, "/volumeUSB%d/%s", n, name);
        return VOLUME_PATH_USB;
    }
    if (sscanf(path, "/volumeSATA%d/satashare%d-%d/%*s", &n, &a, &b) == 3) {
        snprintf(root, size, "/volumeSATA%d/satashare%d-%d", n, a, b);
        return VOLUME_PATH_SATA;
    }
    if (sscanf(path, "/volumeSATA%d/%127[^/]*/%*s", &n, name) == 2 &&
        strcmp(name, kSataShareName) == 0) {
        snprintf(root, size, "/volumeSATA%d/%s", n, kSataShareName);
        return VOLUME_PATH_SATA;
    }
    if (sscanf(path, "/volumeSATA/satashare%d-%d/%*s", &a, &b) == 2) {
        snprintf(root, size, "/volumeSATA/satashare%d-%d", a, b);
        return VOLUME_PATH_SATA;
    }
    if (strncmp(path, kSataShareRoot, strlen(kSataShareRoot)) == 0) {
        snprintf(root, size, "%s", kSataShareRoot);
        return VOLUME_PATH_SATA;
    }
    return -1;
}

}  // namespace

int QUILVolumeRootPathParse(const char* path, VolumeRootPathInfo* info) {
    if (!path || !info) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    char root[sizeof(info->rootPath)] = {};
    const int type = ParseRoot(path, root, sizeof(root));
    if (type < 0) {
        return -1;
    }
    memcpy(info->rootPath, root, sizeof(root));
    info->pathType = type;
    return 0;
}

// The volume table.

namespace {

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

constexpr WordCode kContainerWords[] = {
    {"cnr-cross", 1},
    {"cnr-internal", 2},
    {"cnr-eunit", 4},
};
constexpr int kContainerOther = 8;

// Code of word, or fallback when it is none of the table's words.
int WordToCode(const WordCode* table, size_t count, const char* word, int fallback) {
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(word, table[i].word) == 0) {
            return table[i].code;
        }
    }
    return fallback;
}

bool EndsWithNewline(const char* text) {
    const size_t length = strlen(text);
    return length > 0 && text[length - 1] == '\n';
}

// Length of line without its line end, for log lines.
int TextLength(const char* line) {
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
    const int location = WordToCode(kLocationWords, std::size(kLocationWords), column[4], 0);
    if (location == 0) {
        ULOG_AT(LOG_DEBUG, "Invalid location [%s] in volumetab column", column[4]);
        ULOG_AT(LOG_DEBUG, "Fail to parse volume table column from [%.*s]", TextLength(line), line);
        LIB_ERROR_SET(kErrVolumeTable);
        return -1;
    }
    snprintf(row->devPath, sizeof(row->devPath), "%s", column[0]);
    snprintf(row->mountPoint, sizeof(row->mountPoint), "%s", column[1]);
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
        const bool whole = lineStart && (EndsWithNewline(line) || i == lines.list->count - 1);
        lineStart = EndsWithNewline(line);
        if (!whole) {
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
        if (verdict == VOLUME_TAB_ABORT) {
            QUILVolumeTableFree(kept);
            return -1;
        }
        VolumeTabRow* row = static_cast<VolumeTabRow*>(malloc(sizeof(VolumeTabRow)));
        if (!row) {
            LIB_ERROR_SET(ERR_NO_MEMORY);
            QUILVolumeTableFree(kept);
            return -1;
        }
        *row = parsed;
        row->next = kept;
        kept = row;
        if (verdict == VOLUME_TAB_KEEP_STOP) {
            break;
        }
    }
    *rows = kept;
    return 0;
}

void QUILVolumeTableFree(VolumeTabRow* rows) {
    while (rows) {
        VolumeTabRow* next = rows->next;
        free(rows);
        rows = next;
    }
}

// Bricks of the scale-out file system.

namespace {

// Reads key of the scale-out file system's configuration: the lookup result,
// where a missing file reads as an absent key (0).
int GlusterConfGet(const char* key, char* buffer, int size) {
    if (!QLIBCFileIsRegular(kGlusterConfFile)) {
        return 0;
    }
    return QLIBCFileGetKeyValue(kGlusterConfFile, key, buffer, size, 0);
}

// This machine's role in the scale-out file system: 1..15, 0 for none, or the
// failed lookup's negative result.
int GlusterRole() {
    if (QLIBCFileCheckKeyValue(kConfCurrentFile, kGlusterJoinKey, "yes", 0) != 1) {
        return 0;
    }
    char id[kGlusterIdSize] = {};
    int result = GlusterConfGet(kGlusterIdKey, id, sizeof(id));
    if (result <= 0) {
        return result;
    }
    char role[kGlusterRoleSize] = {};
    result = GlusterConfGet(kGlusterRoleKey, role, sizeof(role));
    if (result <= 0) {
        return result;
    }
    const long value = strtol(role, nullptr, 10);
    return (value >= 1 && value <= kGlusterRoleMax) ? static_cast<int>(value) : 0;
}

}  // namespace

int QUILVolumeIsUsedByGlusterfs(const char* mountPath) {
    if (!mountPath) {
        ULOG("Bad Parameter.");
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    const int role = GlusterRole();
    if (role < 0) {
        ULOG("Failed to check storage node of glusterservice.");
        return role;
    }
    if (!(role & kGlusterRoleStorageNode)) {
        return 0;
    }
    VolumeRootPathInfo root;
    if (QUILVolumeRootPathParse(mountPath, &root) != 0) {
        return -1;
    }
    if (root.pathType != VOLUME_PATH_INTERNAL &&
        !(root.pathType == VOLUME_PATH_EUNIT && QUILConfSupportDualHead())) {
        return 0;
    }
    SzListHolder entries(QLIBCSzListAlloc(0));
    if (!entries.list) {
        ULOG("Failed to alloc list.");
        return -1;
    }
    const int found = QLIBCFileEnumDir(root.rootPath, kGlusterBrickMark, &entries.list,
                                       FILE_ENUM_DIRS | FILE_ENUM_REGULAR);
    if (found < 0) {
        return -1;
    }
    return found > 0 ? 1 : 0;
}

// VolumeInfo records of table rows.

namespace {

// Internal and expansion-unit volumes, the ones that can serve as bricks.
constexpr int kInternalLocations = VOLUME_LOC_INTERNAL | VOLUME_LOC_EUNIT;

void FillMountState(VolumeInfo* info, const VolumeTabRow* row) {
    FS_INFO* fs = nullptr;
    const int mounted = QUILFSInfoGet(row->mountPoint, &fs);
    if (mounted < 0) {
        ULOG("Failed to get file system information: %s", row->mountPoint);
    }
    if (mounted <= 0 || !fs) {
        info->fsType = -1;
        info->mounted = 0;
        info->writable = 0;
        QUILFSInfoFree(fs);
        return;
    }
    info->fsType = fs->fsType;
    info->mounted = 1;
    info->availBytes = fs->availBytes;
    info->totalBytes = fs->totalBytes;
    info->writable = (row->status != kVolumeStatusCrashed && fs->mountState != kFsMountRo) ? 1 : 0;
    QUILFSInfoFree(fs);
}

// Table filter keeping rows whose location is in the mask user points to (an int).
int VolumeLocationFilter(const VolumeTabRow* row, void* user) {
    if (!row || !user) {
        return VOLUME_TAB_ABORT;
    }
    const int mask = *static_cast<const int*>(user);
    return (row->location & mask) ? VOLUME_TAB_KEEP : VOLUME_TAB_DROP;
}

// Builds one record per row, in row order, and appends them after the records
// already in *out. Rows of internal or expansion-unit volumes that serve as
// bricks are left out unless includeBricks. 0, or -1 when a mount point is no
// volume path (the records of this call are freed, *out is unchanged).
int VolumeInfoListFromRows(const VolumeTabRow* rows, int stopAfterFirst, int includeBricks,
                           VolumeInfo** out) {
    VolumeInfo* built = nullptr;
    for (const VolumeTabRow* row = rows; row; row = row->next) {
        if ((row->location & kInternalLocations) && !includeBricks &&
            QUILVolumeIsUsedByGlusterfs(row->mountPoint) == 1) {
            continue;
        }
        VolumePathInfo path;
        if (QUILVolumePathParse(row->mountPoint, &path) != 1) {
            ULOG("Failed to parse volume path: %s", row->mountPoint);
            QUILVolumeInfoListFree(built);
            return -1;
        }
        VolumeInfo* info = static_cast<VolumeInfo*>(calloc(1, sizeof(VolumeInfo)));
        if (!info) {
            LIB_ERROR_SET(ERR_NO_MEMORY);
            QUILVolumeInfoListFree(built);
            return -1;
        }
        info->number = path.number;
        info->pathType = path.pathType;
        info->container = row->container;
        snprintf(info->devPath, sizeof(info->devPath), "%s", row->devPath);
        snprintf(info->mountPath, sizeof(info->mountPath), "%s", row->mountPoint);
        FillMountState(info, row);
        info->next = built;
        built = info;
        if (stopAfterFirst) {
            break;
        }
    }
    VolumeInfo** tail = out;
    while (*tail) {
        tail = &(*tail)->next;
    }
    *tail = built;
    return 0;
}

enum VolumeEnumResult : int {
    VOLUME_ENUM_OK = 0,
    VOLUME_ENUM_TABLE_FAILED = 1,  // the volume table could not be read
    VOLUME_ENUM_BUILD_FAILED = 2,  // a row could not be turned into a record
};

// Reads the table rows of the locations in mask and appends their records to
// *out as VolumeInfoListFromRows does. The caller logs the failure.
VolumeEnumResult VolumeInfoListFromTable(int mask, int stopAfterFirst, int includeBricks,
                                         VolumeInfo** out) {
    VolumeTabRow* rows = nullptr;
    if (QUILVolumeTableEnum(&rows, VolumeLocationFilter, &mask) != 0) {
        LIB_ERROR_SET(kErrVolumeTable);
        return VOLUME_ENUM_TABLE_FAILED;
    }
    const int result = VolumeInfoListFromRows(rows, stopAfterFirst, includeBricks, out);
    QUILVolumeTableFree(rows);
    if (result != 0) {
        LIB_ERROR_SET(kErrVolumeInfo);
        return VOLUME_ENUM_BUILD_FAILED;
    }
    return VOLUME_ENUM_OK;
}

// Logs a failed VolumeInfoListFromTable; 0 for success, else -1.
int VolumeEnumCheck(VolumeEnumResult result) {
    switch (result) {
        case VOLUME_ENUM_OK:
            return 0;
        case VOLUME_ENUM_TABLE_FAILED:
            ULOG("Fail to enum volume table");
            return -1;
        case VOLUME_ENUM_BUILD_FAILED:
            break;
    }
    ULOG("Fail to get vol info list by vol tab list");
    return -1;
}

}  // namespace

void QUILVolumeInfoListFree(VolumeInfo* list) {
    while (list) {
        VolumeInfo* next = list->next;
        free(list);
        list = next;
    }
}

// The volume lists.

namespace {

// Stable insertion sort by volume number, ascending.
VolumeInfo* SortByNumber(VolumeInfo* list) {
    VolumeInfo* sorted = nullptr;
    while (list) {
        VolumeInfo* item = list;
        list = list->next;
        VolumeInfo** slot = &sorted;
        while (*slot && (*slot)->number <= item->number) {
            slot = &(*slot)->next;
        }
        item->next = *slot;
        *slot = item;
    }
    return sorted;
}

// The internal and expansion-unit volumes sorted by number into *out. 0 or -1.
int VolumeInfoEnumInternal(int stopAfterFirst, int includeBricks, VolumeInfo** out) {
    VolumeInfo* list = nullptr;
    const VolumeEnumResult result =
        VolumeInfoListFromTable(kInternalLocations, stopAfterFirst, includeBricks, &list);
    if (VolumeEnumCheck(result) != 0) {
        return -1;
    }
    *out = SortByNumber(list);
    return 0;
}

}  // namespace

VolumeInfo* QUILVolumeMountVolInfoEnum(int stopAfterFirst, int includeBricks) {
    VolumeInfo* list = nullptr;
    if (VolumeInfoEnumInternal(stopAfterFirst, includeBricks, &list) != 0) {
        return nullptr;
    }
    return list;
}

namespace {

constexpr int kExternalLocations = VOLUME_LOC_USB | VOLUME_LOC_ESATA;

// Appends the USB and eSATA volumes of mask, unsorted and never as bricks. 0 or -1.
int AppendExternal(int stopAfterFirst, int mask, VolumeInfo** out) {
    const VolumeEnumResult result =
        VolumeInfoListFromTable(mask & kExternalLocations, stopAfterFirst, 0, out);
    return VolumeEnumCheck(result);
}

}  // namespace

VolumeInfo* QUILVolumeMountVolAllEnum(int stopAfterFirst, int locationMask, int includeBricks) {
    const int mask = locationMask == 0 ? VOLUME_LOC_INTERNAL : locationMask;
    VolumeInfo* list = nullptr;
    if ((mask & kInternalLocations) &&
        VolumeInfoEnumInternal(stopAfterFirst, includeBricks, &list) != 0) {
        return nullptr;
    }
    if ((mask & kExternalLocations) && AppendExternal(stopAfterFirst, mask, &list) != 0) {
        ULOG("Fail to enum external volume");
        QUILVolumeInfoListFree(list);
        return nullptr;
    }
    return list;
}
