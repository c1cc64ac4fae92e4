#include "lib/updater_base/status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/core/key_value.h"
#include "lib/core/lib_error.h"
#include "lib/core/log.h"
#include "lib/core/safe_open.h"
#include "lib/core/scoped.h"

namespace {

// "YYYY/MM/DD HH:MM:SS", a tab and the NUL fit in this much on top of the text.
constexpr size_t kLogLineExtra = 24;
constexpr size_t kTimeFieldSize = 64;
constexpr const char* kLogTimeFormat = "%Y/%m/%d %H:%M:%S";

// Six blanks cover the tail of an earlier, longer record; no line feed.
constexpr const char* kProgressRecordFormat = "%c:%d:      ";
constexpr size_t kProgressRecordSize = 24;

constexpr mode_t kCreateMode = 0666;

// Opens without truncating; only a missing file is created. Records go only
// into a regular file with one link, whoever owns it (its owner can write it
// anyway): a link, a FIFO or a hard link planted at the path is not opened,
// and the record is dropped.
int OpenForRecord(const char* path) {
    return QLIBCSafeOpenOrCreateAnyOwner(path, O_RDWR, kCreateMode);
}

bool LockExclusive(int fd, bool wait) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    if (!wait) {
        return false;
    }
    for (int retry = 0; retry < kUpdtProgressLockRetries; ++retry) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        (void)usleep(kUpdtProgressLockPauseUs);
    }
    return false;
}

// Writes text over the start of the file.
bool WriteAtStart(int fd, const char* text) {
    size_t length = strlen(text);
    size_t done = 0;
    while (done < length) {
        ssize_t written = pwrite(fd, text + done, length - done, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

int UPDTLockedWrite(const char* path, const char* text, bool wait) {
    if (!path || !text) {
        return -1;
    }
    ScopedFd fd(OpenForRecord(path));
    if (fd.fd < 0) {
        return -1;
    }
    if (!LockExclusive(fd.fd, wait)) {
        return -2;
    }
    // Closing the only descriptor of this open file releases the lock.
    return WriteAtStart(fd.fd, text) ? 0 : -3;
}

int UPDTSetProgressTo(const char* progressPath, char stage, int value) {
    if (value > kUpdtProgressMax) {
        value = kUpdtProgressMax;
    }
    char record[kProgressRecordSize];
    snprintf(record, sizeof(record), kProgressRecordFormat, stage, value);
    return UPDTLockedWrite(progressPath, record, true);
}

void UPDTSetProgress(char stage, int value) {
    (void)UPDTSetProgressTo(kUpdtProgressFile, stage, value);
}

void UPDTLogTo(const char* logPath, const char* text) {
    if (!text) {
        return;
    }
    size_t lineSize = strlen(text) + kLogLineExtra;
    char* line = static_cast<char*>(malloc(lineSize));
    if (!line) {
        return;
    }
    char stamp[kTimeFieldSize] = {};
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) {
        (void)strftime(stamp, sizeof(stamp), kLogTimeFormat, &local);
    }
    snprintf(line, lineSize, "%s\t%s", stamp, text);
    // A lost entry must not stop the run.
    (void)QLIBCErrorLogSet(logPath, line);
    free(line);
}

void UPDTLog(const char* text) {
    UPDTLogTo(kUpdtUpdateLog, text);
}

int UPDTSetExtraMessageIn(const char* messagePath, const char* text, const char* callerFile,
                          int callerLine) {
    if (QLIBCFileSetKeyValue(messagePath, kUpdtMessageKey, text ? text : "",
                             kKeyValueQuotedFormat) < 0) {
        syslog(LOG_ERR, "%s:%d Failed to QLIBCFileSetKeyValue" LIBERR_FMT,
               callerFile ? callerFile : "", callerLine, LIBERR_ARGS);
        return -1;
    }
    return 0;
}

void UPDTSetExtraMessage(const char* text, const char* callerFile, int callerLine) {
    (void)UPDTSetExtraMessageIn(kUpdtMessageFile, text, callerFile, callerLine);
}
