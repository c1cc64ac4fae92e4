// Starting a program without copying the process: posix_spawn prepares the
// child (the parent is suspended until it has executed the program), so a
// start costs the same whatever the size of the caller. The steps of the fork
// flags map onto spawn attributes and file actions; a flag set that has no
// such form returns -1 and the caller forks instead.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "lib/core/proc.h"
#include "lib/core/proc_internal.h"
#include "lib/core/scoped.h"

extern char** environ;

namespace {

constexpr int kFirstClosedFd = 3;
constexpr const char* kNullDevice = "/dev/null";
constexpr const char* kRootDir = "/";

// Nice value 0 cannot be asked of posix_spawn: it is inherited, so it only
// holds when the caller already runs at 0.
bool PriorityIsInherited(int flags) {
    if (!(flags & FORK_RESET_PRIORITY)) {
        return true;
    }
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    return nice == 0 && errno == 0;
}

struct SpawnAttr {
    posix_spawnattr_t attr;
    bool ok;
    SpawnAttr() : ok(posix_spawnattr_init(&attr) == 0) {}
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    ~SpawnAttr() {
        if (ok) {
            (void)posix_spawnattr_destroy(&attr);
        }
    }
};

}  // namespace

SpawnActions::SpawnActions() : ok(posix_spawn_file_actions_init(&actions) == 0) {}

SpawnActions::~SpawnActions() {
    if (ok) {
        (void)posix_spawn_file_actions_destroy(&actions);
    }
}

int OpenNullAboveStdio() {
    int fd = open(kNullDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    // On a standard descriptor the child's dup2 onto it would be a no-op and
    // keep close-on-exec: move it above them.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    (void)close(fd);
    return moved;
}

int AddNullRedirect(SpawnActions* actions, int nullFd, bool toStdin, bool toStdout, bool toStderr) {
    if (nullFd < 0) {
        return 0;  // /dev/null could not be opened: the streams stay as they are
    }
    int rc = 0;
    if (toStdin) {
        rc |= posix_spawn_file_actions_adddup2(&actions->actions, nullFd, STDIN_FILENO);
    }
    if (toStdout) {
        rc |= posix_spawn_file_actions_adddup2(&actions->actions, nullFd, STDOUT_FILENO);
    }
    if (toStderr) {
        rc |= posix_spawn_file_actions_adddup2(&actions->actions, nullFd, STDERR_FILENO);
    }
    return rc == 0 ? 0 : -1;
}

pid_t SpawnPrepared(const char* path, char* const argv[], int flags) {
    if ((flags & FORK_DETACH) || !PriorityIsInherited(flags)) {
        return -1;
    }
    SpawnAttr attr;
    SpawnActions actions;
    if (!attr.ok || !actions.ok) {
        return -1;
    }
    if ((flags & FORK_SETSID) && (posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSID) != 0)) {
        return -1;
    }
    // The environment of FORK_CLEAN_ENV: PATH alone, with the value it had.
    const char* pathValue = getenv("PATH");
    std::string pathEntry = std::string("PATH=") + (pathValue ? pathValue : "");
    char* cleanEnv[] = {pathValue ? pathEntry.data() : nullptr, nullptr};
    char* const* envp = (flags & FORK_CLEAN_ENV) ? cleanEnv : environ;

    ScopedFd nullFd((flags & FORK_STDIO_NULL) ? OpenNullAboveStdio() : -1);
    if (AddNullRedirect(&actions, nullFd.fd, true, true, true) != 0) {
        return -1;
    }
    if ((flags & FORK_CLOSE_FDS) &&
        posix_spawn_file_actions_addclosefrom_np(&actions.actions, kFirstClosedFd) != 0) {
        return -1;
    }
    if ((flags & FORK_CHDIR_ROOT) &&
        posix_spawn_file_actions_addchdir_np(&actions.actions, kRootDir) != 0) {
        return -1;
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, path, &actions.actions, &attr.attr, argv, envp) != 0) {
        return -1;
    }
    return pid;
}
