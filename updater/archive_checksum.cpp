// The checksum record of the staged system archive: one manifest line in
// "checksum.quil" beside the archive, read back at the next boot.
#include "updater/archive_checksum.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boot/cksum.h"
#include "lib/core/file_util.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/core/safe_open.h"
#include "lib/core/scoped.h"

namespace {

constexpr int kNameFieldSize = 256;
constexpr int kRecordSize = 256;
constexpr int kToolLineSize = 1024;
constexpr mode_t kRecordMode = 0666;

// Last output line of the checksum tool for name, without its line feed.
bool LastToolLine(FILE* stream, std::string* last) {
    char line[kToolLineSize];
    bool any = false;
    while (QLIBCProcFgets(line, sizeof(line), stream)) {
        line[strcspn(line, "\n")] = '\0';
        *last = line;
        any = true;
    }
    return any;
}

}  // namespace

int UPDTWriteArchiveChecksum(const char* archivePath) {
    char dirPart[kNameFieldSize];
    char namePart[kNameFieldSize];
    {
        std::string path(archivePath);
        size_t slash = path.rfind('/');
        std::string dir =
            slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        snprintf(dirPart, sizeof(dirPart), "%s", dir.c_str());
        snprintf(namePart, sizeof(namePart), "%s", name.c_str());
    }
    if (!QLIBCFileIsRegular(archivePath)) {
        ULOG("%s not exists!", archivePath);
        return -1;
    }
    // The tool names the archive as it is given: by its name, from its directory.
    char* toolArgv[] = {const_cast<char*>(kCksumTool), const_cast<char*>("-o"),
                        const_cast<char*>("3"), namePart, nullptr};
    ScopedProcStream tool(QLIBCProcPopenVIn(dirPart, kCksumTool, "r", toolArgv));
    if (!tool.fp) {
        ULOG("cksum popen failed!");
        return -1;
    }
    std::string last;
    if (!LastToolLine(tool.fp, &last)) {
        // A record without the tool's fields could never verify.
        ULOG("cksum printed nothing for %s", archivePath);
        return -1;
    }

    int64_t mark = -1;
    int64_t sum = 0;
    int64_t size = 0;
    if (QUILCksumSample(archivePath, &mark, &sum, &size) != 0) {
        ULOG("Failed to calculate checksum of %s", archivePath);
        return -1;
    }

    char recordPath[PATH_MAX];
    snprintf(recordPath, sizeof(recordPath), "%s/%s", dirPart, kCksumManifestName);
    // A fresh file: nothing planted at the record's name is written through.
    ScopedFile record(
        QLIBCSafeStream(QLIBCSafeCreateFresh(recordPath, O_WRONLY, kRecordMode), "w"));
    if (!record.fp) {
        ULOG("Failed to open file %s", recordPath);
        return -1;
    }
    char line[kRecordSize];
    int length = snprintf(line, sizeof(line), "%s %" PRId64 " %" PRId64 "\n", last.c_str(),
                          size + mark, sum);
    size_t wanted = static_cast<size_t>(length) < sizeof(line) ? length : sizeof(line) - 1;
    // The next boot trusts the archive by this line: a record that did not
    // reach the disk whole fails the step, and is not left to vouch for it.
    bool written = fwrite(line, 1, wanted, record.fp) == wanted && fflush(record.fp) == 0;
    bool flushed = written && fsync(fileno(record.fp)) == 0;
    if (!written) {
        ULOG("writing unequal bytes to file");
    } else if (!flushed) {
        ULOG("fail to flush %s [%m]", recordPath);
    }
    if (fclose(record.release()) != 0 && flushed) {
        ULOG("writing unequal bytes to file");
        flushed = false;
    }
    if (!flushed) {
        (void)unlink(recordPath);
        return -1;
    }

    ULOG("checksum of %s is written", archivePath);
    return 0;
}
