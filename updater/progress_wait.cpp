// Waiting for the decompression child while reporting its progress: the wait
// sleeps on a process descriptor, so the child's exit wakes it at once.
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "lib/core/log.h"
#include "lib/core/scoped.h"
#include "lib/updater_base/status.h"
#include "updater/staging_internal.h"

namespace {

// A descriptor of the child process, empty where the kernel has none.
ScopedFd OpenPidFd(pid_t pid) {
    return ScopedFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

// Sleeps up to intervalMs or until the child ends, whichever comes first.
void SleepUntilExitOrTick(pid_t child, const ScopedFd& pidFd, int intervalMs) {
    if (pidFd.fd >= 0) {
        pollfd entry = {pidFd.fd, POLLIN, 0};
        while (poll(&entry, 1, intervalMs) < 0 && errno == EINTR) {
        }
        return;
    }
    // Without process descriptors: short naps, still waking soon after the exit.
    constexpr int kNapMs = 10;
    for (int slept = 0; slept < intervalMs; slept += kNapMs) {
        siginfo_t info = {};
        if (waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
            return;
        }
        usleep(kNapMs * 1000);
    }
}

}  // namespace

int UPDTWaitWithProgress(pid_t child, const char* target, int64_t expectedKiB, int intervalMs,
                         int* status) {
    ScopedFd pidFd = OpenPidFd(child);
    int64_t lastSize = 0;
    for (;;) {
        pid_t ended = waitpid(child, status, WNOHANG);
        if (ended == child) {
            return 0;
        }
        if (ended < 0 && errno != EINTR) {
            return -1;
        }
        struct stat st;
        if (stat(target, &st) == 0) {
            lastSize = st.st_size;
        } else if (errno != ENOENT) {
            ULOG("failed to stat %s, err=%m", target);
        }
        UPDTSetProgress('C', UPDTDecompressProgress(lastSize, expectedKiB));
        SleepUntilExitOrTick(child, pidFd, intervalMs);
    }
}
