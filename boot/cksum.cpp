#include "boot/cksum.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/core/safe_open.h"
#include "lib/core/scoped.h"

namespace {

// A manifest line is read in one piece of at most this many characters.
constexpr int kLineSize = 512;
// Joined paths (directory + name) are at most 255 characters.
constexpr size_t kPathSize = 256;
constexpr size_t kNumberFieldMax = 15;
constexpr size_t kNameFieldMax = 255;
constexpr size_t kTagFieldMax = 15;
constexpr const char* kSummaryTag = "Quilcksum";
constexpr char kSummaryMark = '#';
// Fields are separated by spaces or tabs and end there or at the line feed.
constexpr const char* kFieldSeparators = " \t";
constexpr const char* kFieldEnds = " \t\n";
constexpr int64_t kSampleBytes = 4;

// Fixed sample results of files without sampled content.
struct FixedSample {
    int64_t offset;
    int64_t sum;
};
constexpr FixedSample kBlockDeviceSample = {117, 2552};
constexpr FixedSample kCharDeviceSample = {130, 1814};
constexpr FixedSample kFifoSample = {51, 1824};
constexpr FixedSample kEmptyFileSample = {0, 2767};

// What the scratch file holds for files the checksum tool does not read.
constexpr const char* kScratchNodeText = "0 0\n";
constexpr mode_t kScratchMode = 0644;
constexpr const char* kScratchLinkFormat = "0 %" PRId64 "\n";

// Copies the next field (separated by spaces or tabs, ended by a separator, a
// line feed or the end of the text) into out. False when there is no field or
// it is longer than maxLength: an over-long field is a format error, never cut.
bool NextField(const char** cursor, char* out, size_t maxLength) {
    const char* p = *cursor;
    p += strspn(p, kFieldSeparators);
    size_t length = strcspn(p, kFieldEnds);
    if (length == 0 || length > maxLength) {
        return false;
    }
    memcpy(out, p, length);
    out[length] = '\0';
    *cursor = p + length;
    return true;
}

// A non-negative decimal number, digits only, that fits an int64.
bool ParseDecimal(const char* text, int64_t* value) {
    if (!*text) {
        return false;
    }
    int64_t result = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        int digit = *p - '0';
        if (result > (INT64_MAX - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

// The next number field.
bool NextNumber(const char** cursor, int64_t* value) {
    char field[kNumberFieldMax + 6];
    // Marks and totals may grow beyond the 15 characters of a size field but
    // never beyond what an int64 holds (19 digits).
    return NextField(cursor, field, sizeof(field) - 1) && ParseDecimal(field, value);
}

// Joins dir and name with "/" into out; false when the result would be cut.
bool JoinPath(char (&out)[kPathSize], const char* dir, const char* name) {
    int length = snprintf(out, sizeof(out), "%s/%s", dir, name);
    return length >= 0 && static_cast<size_t>(length) < sizeof(out);
}

uint64_t RandomNumber() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof(value), GRND_NONBLOCK) == static_cast<ssize_t>(sizeof(value))) {
        return value;
    }
    static unsigned short seed[3] = {static_cast<unsigned short>(time(nullptr)),
                                     static_cast<unsigned short>(getpid()), 0x330E};
    return static_cast<uint64_t>(nrand48(seed)) << 31 ^ static_cast<uint64_t>(nrand48(seed));
}

// Reads one manifest line. Returns 1 with a line, 0 at the end of the
// manifest, -1 on a read error or a line that does not fit the buffer (the
// rest of it would otherwise be read as a line of its own).
int ReadLine(FILE* file, char (&line)[kLineSize]) {
    if (!fgets(line, sizeof(line), file)) {
        return ferror(file) ? -1 : 0;
    }
    if (!strchr(line, '\n') && !feof(file)) {
        return -1;
    }
    return ferror(file) ? -1 : 1;
}

// Writes what the checksum tool says about path (or the fixed text of a file
// it does not read) to the scratch file.
int FillScratch(const char* path, const struct stat& info) {
    ScopedFd scratch(QLIBCSafeCreateFresh(kCksumScratchFile, O_WRONLY, kScratchMode));
    if (scratch.fd < 0) {
        return CKSUM_ERR_TOOL;
    }
    char text[kLineSize];
    if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ||
        S_ISLNK(info.st_mode)) {
        if (S_ISLNK(info.st_mode)) {
            snprintf(text, sizeof(text), kScratchLinkFormat, static_cast<int64_t>(info.st_size));
        } else {
            snprintf(text, sizeof(text), "%s", kScratchNodeText);
        }
        size_t length = strlen(text);
        return write(scratch.fd, text, length) == static_cast<ssize_t>(length) ? CKSUM_OK
                                                                               : CKSUM_ERR_TOOL;
    }
    ScopedProcStream tool(QLIBCProcPopen(kCksumTool, "r", "-o", "3", path, nullptr));
    if (!tool.fp) {
        return CKSUM_ERR_TOOL;
    }
    while (QLIBCProcFgets(text, sizeof(text), tool.fp)) {
        size_t length = strlen(text);
        if (write(scratch.fd, text, length) != static_cast<ssize_t>(length)) {
            return CKSUM_ERR_SCRATCH_WRITE;
        }
    }
    return tool.close() == 0 ? CKSUM_OK : CKSUM_ERR_TOOL;
}

// Joins dir and name into path and fills the scratch file for that file. A cut
// path would examine another file, so it fails like a file that is not there.
int FillScratchFor(char (&path)[kPathSize], const char* dir, const char* name) {
    struct stat info;
    if (!JoinPath(path, dir, name) || lstat(path, &info) != 0) {
        return CKSUM_ERR_STAT;
    }
    return FillScratch(path, info);
}

// The checksum and the byte count that start a line of the checksum tool.
struct ToolFields {
    char crc[kNumberFieldMax + 1];
    char size[kNumberFieldMax + 1];
};

bool ReadToolFields(const char* line, ToolFields* fields) {
    const char* cursor = line;
    return NextField(&cursor, fields->crc, kNumberFieldMax) &&
           NextField(&cursor, fields->size, kNumberFieldMax);
}

// Totals of the file lines so far. Every value added is at most INT64_MAX and
// never negative, so a total that no longer fits is above every number a
// summary line can hold: it is marked as such instead of wrapping.
struct Totals {
    int64_t size = 0;
    int64_t mark = 0;
    int64_t sum = 0;
    bool overflow = false;
};

void AddToTotal(int64_t* total, int64_t value, bool* overflow) {
    if (__builtin_add_overflow(*total, value, total)) {
        *overflow = true;
    }
}

// A summary line: "#", the tag and the three totals of the lines before it.
int CheckSummaryLine(const char* line, const Totals& totals, bool verifiedOne) {
    const char* cursor = line + 1;
    char tag[kTagFieldMax + 1];
    int64_t size = 0;
    int64_t mark = 0;
    int64_t sum = 0;
    if (!NextField(&cursor, tag, kTagFieldMax) || strcmp(tag, kSummaryTag) != 0 ||
        !NextNumber(&cursor, &size) || !NextNumber(&cursor, &mark) || !NextNumber(&cursor, &sum)) {
        return CKSUM_ERR_MISMATCH;
    }
    bool match =
        !totals.overflow && size == totals.size && mark == totals.mark && sum == totals.sum;
    return match && verifiedOne ? CKSUM_OK : CKSUM_ERR_MISMATCH;
}

// A file line: checksum, size, name, offset mark, sample sum.
int CheckFileLine(const char* dir, const char* line, Totals* totals) {
    const char* cursor = line;
    char crc[kNumberFieldMax + 1];
    char sizeText[kNumberFieldMax + 1];
    char name[kNameFieldMax + 1];
    int64_t size = 0;
    int64_t mark = 0;
    int64_t sampleField = 0;
    if (!NextField(&cursor, crc, kNumberFieldMax) ||
        !NextField(&cursor, sizeText, kNumberFieldMax) ||
        !NextField(&cursor, name, kNameFieldMax) || !NextNumber(&cursor, &mark) ||
        !NextNumber(&cursor, &sampleField) || !ParseDecimal(sizeText, &size)) {
        return CKSUM_ERR_MISMATCH;
    }
    char path[kPathSize];
    int rc = FillScratchFor(path, dir, name);
    if (rc != CKSUM_OK) {
        return rc;
    }
    AddToTotal(&totals->mark, mark, &totals->overflow);
    int64_t sampleSum = 0;
    int64_t fileSize = 0;
    rc = QUILCksumSample(path, &mark, &sampleSum, &fileSize);
    if (rc != CKSUM_OK) {
        return rc;
    }
    if (sampleSum != sampleField || fileSize != size) {
        return CKSUM_ERR_MISMATCH;
    }
    AddToTotal(&totals->sum, sampleSum, &totals->overflow);
    rc = QUILCksumCompare(crc, sizeText);
    if (rc != CKSUM_OK) {
        return rc;
    }
    AddToTotal(&totals->size, size, &totals->overflow);
    return CKSUM_OK;
}

// Reads count bytes at offset and sums them as unsigned values.
int SumBytesAt(const char* path, int64_t offset, int64_t count, int64_t* sum) {
    ScopedFd file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        return CKSUM_ERR_OPEN;
    }
    if (lseek(file.fd, offset, SEEK_SET) != offset) {
        return CKSUM_ERR_SEEK;
    }
    unsigned char bytes[kSampleBytes];
    int64_t got = 0;
    while (got < count) {
        ssize_t n = read(file.fd, bytes + got, static_cast<size_t>(count - got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return CKSUM_ERR_SHORT_READ;
        }
        got += n;
    }
    int64_t total = 0;
    for (int64_t i = 0; i < count; ++i) {
        total += bytes[i];
    }
    *sum = total;
    return CKSUM_OK;
}

}  // namespace

int QUILCksumSample(const char* path, int64_t* mark, int64_t* sum, int64_t* size) {
    if (!path || !mark || !sum || !size) {
        return CKSUM_ERR_STAT;
    }
    struct stat info;
    if (lstat(path, &info) != 0) {
        return CKSUM_ERR_STAT;
    }
    const FixedSample* fixed = nullptr;
    if (S_ISBLK(info.st_mode)) {
        fixed = &kBlockDeviceSample;
    } else if (S_ISCHR(info.st_mode)) {
        fixed = &kCharDeviceSample;
    } else if (S_ISFIFO(info.st_mode)) {
        fixed = &kFifoSample;
    } else if (info.st_size == 0) {
        fixed = &kEmptyFileSample;
    }
    if (fixed) {
        *mark = fixed->offset;
        *sum = fixed->sum;
        *size = 0;
        return CKSUM_OK;
    }

    int64_t fileSize = info.st_size;
    int64_t offset = *mark < 0 ? static_cast<int64_t>(RandomNumber() % fileSize) : *mark - fileSize;
    if (offset < 0) {
        return CKSUM_ERR_NEGATIVE_OFFSET;
    }
    if (S_ISLNK(info.st_mode)) {
        *mark = offset;
        *sum = offset;
        *size = fileSize;
        return CKSUM_OK;
    }
    // Keep the sampled bytes inside the file.
    if (offset >= fileSize - 3) {
        if (offset > 3) {
            offset -= kSampleBytes;
        } else {
            offset = fileSize < kSampleBytes ? 0 : fileSize - kSampleBytes;
        }
    }
    int64_t count = fileSize < kSampleBytes ? fileSize : kSampleBytes;
    int64_t total = 0;
    int rc = SumBytesAt(path, offset, count, &total);
    if (rc != CKSUM_OK) {
        return rc;
    }
    *mark = offset;
    *sum = total;
    *size = fileSize;
    return CKSUM_OK;
}

int QUILCksumCompare(const char* crc, const char* size) {
    ScopedFile scratch(QLIBCSafeOpenRead(kCksumScratchFile));
    if (!scratch.fp) {
        return CKSUM_ERR_OPEN;
    }
    char line[kLineSize];
    if (!fgets(line, sizeof(line), scratch.fp) || line[0] == '\0' || line[0] == '\n') {
        return CKSUM_ERR_MISMATCH;
    }
    ToolFields tool;
    if (!crc || !size || !ReadToolFields(line, &tool)) {
        return CKSUM_ERR_MISMATCH;
    }
    return strcmp(tool.crc, crc) == 0 && strcmp(tool.size, size) == 0 ? CKSUM_OK
                                                                      : CKSUM_ERR_MISMATCH;
}

int QUILCksumVerify(const char* dir, int strict) {
    if (!dir || !*dir) {
        return CKSUM_ERR_NO_DIR;
    }
    char manifestPath[kPathSize];
    if (!JoinPath(manifestPath, dir, kCksumManifestName)) {
        return CKSUM_ERR_OPEN;
    }
    ScopedFile manifest(fopen(manifestPath, "re"));
    if (!manifest.fp) {
        return CKSUM_ERR_OPEN;
    }
    Totals totals;
    bool verifiedOne = false;
    char line[kLineSize];
    for (;;) {
        int got = ReadLine(manifest.fp, line);
        if (got < 0) {
            return CKSUM_ERR_MISMATCH;
        }
        if (got == 0) {
            return !strict && verifiedOne ? CKSUM_OK : CKSUM_ERR_MISMATCH;
        }
        if (line[0] == '\0' || line[0] == '\n') {
            return CKSUM_ERR_MISMATCH;
        }
        if (line[0] == kSummaryMark) {
            return CheckSummaryLine(line, totals, verifiedOne);
        }
        int rc = CheckFileLine(dir, line, &totals);
        if (rc != CKSUM_OK) {
            return rc;
        }
        if (ferror(manifest.fp)) {
            return CKSUM_ERR_MISMATCH;
        }
        if (feof(manifest.fp)) {
            return strict ? CKSUM_ERR_MISMATCH : CKSUM_OK;
        }
        verifiedOne = true;
    }
}

int QUILCksumVerifyDir(const char* dir) {
    if (!dir || !*dir) {
        return CKSUM_ERR_NO_DIR;
    }
    return QUILCksumVerify(dir, 0);
}

int QUILBootVerifyPatch(const char* dir) {
    if (QUILCksumVerifyDir(dir) != CKSUM_OK) {
        ULOG_FN("fail to copy checksum file.");
        return -1;
    }
    return 0;
}

int QUILCksumMakeLine(const char* dir, const char* name, char* line, size_t size) {
    if (!dir || !*dir) {
        return CKSUM_ERR_NO_DIR;
    }
    if (!name || !line || size == 0) {
        return CKSUM_ERR_STAT;
    }
    // The name is one field of at most 255 characters.
    if (!*name || strlen(name) > kNameFieldMax || strpbrk(name, kFieldEnds)) {
        return CKSUM_ERR_MISMATCH;
    }
    char path[kPathSize];
    int rc = FillScratchFor(path, dir, name);
    if (rc != CKSUM_OK) {
        return rc;
    }
    ScopedFile scratch(QLIBCSafeOpenRead(kCksumScratchFile));
    if (!scratch.fp) {
        return CKSUM_ERR_OPEN;
    }
    // The tool's last output line names the file; keep its checksum and size.
    char text[kLineSize];
    char last[kLineSize] = "";
    while (fgets(text, sizeof(text), scratch.fp)) {
        memcpy(last, text, sizeof(last));
    }
    ToolFields tool;
    if (!ReadToolFields(last, &tool)) {
        return CKSUM_ERR_MISMATCH;
    }
    int64_t mark = -1;
    int64_t sum = 0;
    int64_t fileSize = 0;
    rc = QUILCksumSample(path, &mark, &sum, &fileSize);
    if (rc != CKSUM_OK) {
        return rc;
    }
    int length = snprintf(line, size, "%s %s %s %" PRId64 " %" PRId64 "\n", tool.crc, tool.size,
                          name, fileSize + mark, sum);
    if (length < 0 || static_cast<size_t>(length) >= size) {
        line[0] = '\0';
        return CKSUM_ERR_MISMATCH;
    }
    return CKSUM_OK;
}
