#include "lib/updater_base/shell.h"

#include <sys/wait.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/core/file_util.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/core/safe_open.h"
#include "lib/storage/filesystem.h"

namespace {

constexpr int kSignalStatusBase = 128;
// The status returned when a command line does not fit its field and is not run.
constexpr int kLineTooLongStatus = -1;
constexpr mode_t kRootMountPointMode = 0755;
// The name UPDTExecute's failure line carries, whoever judged the command.
constexpr const char* kExecuteName = "UPDTExecute";

// Formats a command line into its fixed field. A line that does not fit is
// refused: cutting a quoted word short could leave a different, valid command.
__attribute__((format(printf, 2, 3))) bool FormatCommand(char (&line)[kUpdtCommandLineSize],
                                                         const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (length < 0 || length >= static_cast<int>(sizeof(line))) {
        ULOG("command line too long, not run: %s", line);
        return false;
    }
    return true;
}

}  // namespace

std::string UPDTShellQuote(const char* value) {
    std::string quoted = "'";
    for (const char* c = value ? value : ""; *c; ++c) {
        if (*c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += *c;
        }
    }
    quoted += '\'';
    return quoted;
}

int UPDTShellStatusOf(int waitStatus) {
    if (waitStatus == -1) {
        return -1;
    }
    if (WIFSIGNALED(waitStatus)) {
        return kSignalStatusBase + WTERMSIG(waitStatus);
    }
    return WEXITSTATUS(waitStatus);
}

int UPDTShellStatus(const char* commandLine) {
    return UPDTShellStatusIn(nullptr, commandLine);
}

int UPDTShellStatusIn(const char* workDir, const char* commandLine) {
    if (!commandLine) {
        return -1;
    }
    return UPDTShellStatusOf(QLIBCProcSystemIn(workDir, commandLine));
}

int UPDTExecuteVerdict(const char* commandLine, int shellStatus) {
    if (shellStatus != 0) {
        ULOG("%s(%d): failed to execute cmd=[%s], ret = %d", kExecuteName, __LINE__, commandLine,
             shellStatus);
        return -1;
    }
    return 0;
}

int UPDTExecute(const char* commandLine) {
    if (!commandLine) {
        return -1;
    }
    return UPDTExecuteVerdict(commandLine, UPDTShellStatus(commandLine));
}

int UPDTUmount(const char* mountPoint, bool isNetworkInstall) {
    const char* force = isNetworkInstall ? "-f" : "-R";
    char line[kUpdtCommandLineSize];
    if (!FormatCommand(line, "/bin/umount %s %s", force, UPDTShellQuote(mountPoint).c_str())) {
        return kLineTooLongStatus;
    }
    return UPDTShellStatus(line);
}

int UPDTMountRoot(const char* device) {
    char line[kUpdtCommandLineSize];
    // Mounted only onto a real directory of this program, never through a
    // link; the tool never meets another program's object, and fails as it
    // would on one.
    if (QLIBCPathExists(kUpdtRootMountPoint) && QLIBCSafeIsDirectory(kUpdtRootMountPoint) != 0) {
        ULOG("fail to make directory :%s", kUpdtRootMountPoint);
        return kFileToolFailedStatus;
    }
    snprintf(line, sizeof(line), "/bin/mkdir -p %s > /dev/null 2>&1", kUpdtRootMountPoint);
    int made = UPDTShellStatus(line);
    if (made != 0) {
        ULOG("fail to make directory :%s", kUpdtRootMountPoint);
        return made;
    }
    if (QLIBCSafeDirectory(kUpdtRootMountPoint, kRootMountPointMode) != 0) {
        ULOG("fail to make directory :%s [%m]", kUpdtRootMountPoint);
        return -1;
    }

    FS_INFO* info = nullptr;
    int mounted = QUILFSInfoGet(kUpdtRootMountPoint, &info);
    bool sameDevice = mounted == 1 && info && device && strcmp(info->device, device) == 0;
    if (info) {
        QUILFSInfoFree(info);
    }
    if (sameDevice) {
        ULOG("already mounted. dev=%s, path=%s", device, kUpdtRootMountPoint);
        return 0;
    }

    if (!FormatCommand(line, "/bin/mount %s %s", UPDTShellQuote(device).c_str(),
                       kUpdtRootMountPoint)) {
        return kLineTooLongStatus;
    }
    int status = UPDTShellStatus(line);
    if (status != 0) {
        ULOG("mount root partition failed. devPath=%s, path=%s", device ? device : "",
             kUpdtRootMountPoint);
        return status;
    }
    return 0;
}
