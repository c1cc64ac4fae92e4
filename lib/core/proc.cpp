// Forking with a prepared child, running a program and waiting for its exit
// code. The process-open streams live in proc_popen.cpp.
#include "lib/core/proc.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/core/lib_error.h"
#include "lib/core/log.h"
#include "lib/core/proc_internal.h"
#include "lib/core/scoped.h"

namespace {

constexpr useconds_t kDetachSettleUsec = 1;

// The child's environment becomes PATH alone, with the value it had.
void CleanEnvironment() {
    const char* path = getenv("PATH");
    std::string saved = path ? path : "";
    bool hadPath = path != nullptr;
    (void)clearenv();
    if (hadPath) {
        (void)setenv("PATH", saved.c_str(), 1);
    }
}

// Waits for pid, retrying while interrupted. 0 with *status, or -1 with errno.
int WaitChild(pid_t pid, int* status) {
    while (waitpid(pid, status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

// The middle child of a detaching fork exits at once; the parent reports
// whether it got that far.
int WaitDetachedChild(pid_t pid) {
    int status = 0;
    if (WaitChild(pid, &status) != 0) {
        return errno == ECHILD ? 1 : -1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

// Preparation of the child, in the order the flags document.
void PrepareChild(int flags) {
    if (flags & FORK_RESET_PRIORITY) {
        (void)setpriority(PRIO_PROCESS, 0, 0);
    }
    if (flags & FORK_CLEAN_ENV) {
        CleanEnvironment();
    }
    // FORK_RELEASE_LOCKS / FORK_CLOSE_FDS would release the library's named
    // lock files here; this system takes none, so there is nothing to close.
    if (flags & FORK_STDIO_NULL) {
        RedirectToNull(true, true, true);
    }
    if (flags & FORK_CLOSE_FDS) {
        CloseDescriptorsFrom(kFirstClosedFd);
    }
}

// SIGCHLD handling that would reap our child before we can wait for it: the
// no-child-wait flag, or an ignored SIGCHLD. Both are lifted for one run.
struct ChildSignalGuard {
    struct sigaction saved = {};
    bool changed = false;
    ChildSignalGuard() {
        if (sigaction(SIGCHLD, nullptr, &saved) != 0) {
            return;
        }
        bool ignored = !(saved.sa_flags & SA_SIGINFO) && saved.sa_handler == SIG_IGN;
        if (!(saved.sa_flags & SA_NOCLDWAIT) && !ignored) {
            return;
        }
        struct sigaction waitable = saved;
        waitable.sa_flags &= ~SA_NOCLDWAIT;
        if (ignored) {
            waitable.sa_handler = SIG_DFL;
        }
        changed = sigaction(SIGCHLD, &waitable, nullptr) == 0;
    }
    ChildSignalGuard(const ChildSignalGuard&) = delete;
    ChildSignalGuard& operator=(const ChildSignalGuard&) = delete;
    ~ChildSignalGuard() {
        if (changed) {
            int savedErrno = errno;
            (void)sigaction(SIGCHLD, &saved, nullptr);
            errno = savedErrno;
        }
    }
};

int RunAndWait(const char* path, int flags, char* const argv[], const char* workDir) {
    ChildSignalGuard guard;
    (void)fflush(nullptr);
    pid_t pid = -1;
    if (!(flags & FORK_DETACH)) {
        pid = SpawnPrepared(path, argv, flags, workDir);
        if (pid < 0) {
            LIB_ERROR_SET(ERR_EXEC);
            return -1;
        }
    } else {
        pid = QLIBCProcFork(flags);
        if (pid < 0) {
            LIB_ERROR_SET(ERR_EXEC);
            return -1;
        }
        if (pid == 0) {
            execv(path, argv);
            _exit(kExecFailedStatus);
        }
        return 0;  // the program runs on in the detached grandchild
    }
    int status = 0;
    if (WaitChild(pid, &status) != 0) {
        if (errno == ECHILD) {
            return 0;
        }
        LIB_ERROR_SET(ERR_EXEC);
        return -1;
    }
    if (!WIFEXITED(status)) {
        LIB_ERROR_SET(ERR_EXEC);
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace

char** BuildArgv(const char* path, va_list args) {
    va_list counting;
    va_copy(counting, args);
    size_t count = 0;
    while (va_arg(counting, const char*)) {
        ++count;
    }
    va_end(counting);
    char** argv = static_cast<char**>(calloc(count + 2, sizeof(char*)));
    if (!argv) {
        return nullptr;
    }
    argv[0] = const_cast<char*>(path);
    for (size_t i = 1; i <= count; ++i) {
        argv[i] = const_cast<char*>(va_arg(args, const char*));
    }
    return argv;
}

void RedirectToNull(bool toStdin, bool toStdout, bool toStderr) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) {
        return;
    }
    if (toStdin && fd != STDIN_FILENO) {
        (void)dup2(fd, STDIN_FILENO);
    }
    if (toStdout && fd != STDOUT_FILENO) {
        (void)dup2(fd, STDOUT_FILENO);
    }
    if (toStderr && fd != STDERR_FILENO) {
        (void)dup2(fd, STDERR_FILENO);
    }
    if (fd > STDERR_FILENO) {
        (void)close(fd);
    }
}

int QLIBCProcFork(int flags) {
    (void)fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        LIB_ERROR_SET(ERR_FORK);
        return -1;
    }
    if (pid > 0) {
        return (flags & FORK_DETACH) ? WaitDetachedChild(pid) : pid;
    }
    PrepareChild(flags);
    if (flags & FORK_DETACH) {
        pid_t grandchild = fork();
        if (grandchild < 0) {
            ULOG("Failed to fork(). errno=[%d/%m]", errno);
            _exit(kExecFailedStatus);
        }
        if (grandchild > 0) {
            _exit(0);
        }
        (void)usleep(kDetachSettleUsec);
    }
    if (flags & FORK_SETSID) {
        (void)setsid();
    }
    if (flags & FORK_CHDIR_ROOT) {
        (void)chdir("/");
    }
    return 0;
}

namespace {

int ExecArgs(const char* workDir, const char* path, int flags, va_list args) {
    if (!path) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // The vector is built before the fork, so the child only execs.
    ScopedMalloc<char*> argv(BuildArgv(path, args));
    if (!argv.ptr) {
        LIB_ERROR_SET(ERR_EXEC);
        return -1;
    }
    return RunAndWait(path, flags, argv.ptr, workDir);
}

}  // namespace

int QLIBCProcExecl(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    int result = ExecArgs(nullptr, path, flags, args);
    va_end(args);
    return result;
}

int QLIBCProcExeclIn(const char* workDir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    int result = ExecArgs(workDir, path, flags, args);
    va_end(args);
    return result;
}

int QLIBCExec(const char* path, const char* arg1, const char* arg2, const char* arg3,
              const char* arg4) {
    return QLIBCProcExecl(path, kForkFlagsExec, arg1, arg2, arg3, arg4, nullptr);
}

pid_t QLIBCProcForkCloseIO() {
    (void)fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        ULOG("fork error, errno=%m");
        return -1;
    }
    if (pid == 0) {
        RedirectToNull(true, true, true);
    }
    return pid;
}
