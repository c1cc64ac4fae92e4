// A command line run by the command interpreter, as system(3) runs it, and
// started like every other child.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "lib/core/lib_error.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/core/proc_internal.h"

namespace {

constexpr const char* kShellPath = "/bin/sh";
constexpr const char* kShellName = "sh";
constexpr const char* kCommandOption = "-c";
constexpr int kShellFailedStatus = 127;

constexpr int kShellArgvSize = 4;

// The plan of "/bin/sh -c command"; argv, the caller's, holds its arguments.
ChildPlan ShellPlan(const char* command, char* (&argv)[kShellArgvSize]) {
    argv[0] = const_cast<char*>(kShellName);
    argv[1] = const_cast<char*>(kCommandOption);
    argv[2] = const_cast<char*>(command);
    argv[3] = nullptr;
    ChildPlan plan;
    plan.path = kShellPath;
    plan.argv = argv;
    plan.execFailedStatus = kShellFailedStatus;
    return plan;
}

// While the command runs the caller ignores SIGINT and SIGQUIT and blocks
// SIGCHLD; the command gets the caller's own dispositions and mask back.
struct InterpreterSignals {
    struct sigaction savedInt = {};
    struct sigaction savedQuit = {};
    sigset_t savedMask;
    sigset_t childDefaults;
    bool ok = false;
    InterpreterSignals() {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        (void)sigemptyset(&ignore.sa_mask);
        sigset_t childSignal;
        (void)sigemptyset(&childSignal);
        (void)sigaddset(&childSignal, SIGCHLD);
        (void)sigemptyset(&childDefaults);
        ok = sigaction(SIGINT, &ignore, &savedInt) == 0 &&
             sigaction(SIGQUIT, &ignore, &savedQuit) == 0 &&
             sigprocmask(SIG_BLOCK, &childSignal, &savedMask) == 0;
        // A signal the caller did not ignore is back at its default in the command.
        if (savedInt.sa_handler != SIG_IGN) {
            (void)sigaddset(&childDefaults, SIGINT);
        }
        if (savedQuit.sa_handler != SIG_IGN) {
            (void)sigaddset(&childDefaults, SIGQUIT);
        }
    }
    InterpreterSignals(const InterpreterSignals&) = delete;
    InterpreterSignals& operator=(const InterpreterSignals&) = delete;
    ~InterpreterSignals() {
        int savedErrno = errno;
        (void)sigaction(SIGINT, &savedInt, nullptr);
        (void)sigaction(SIGQUIT, &savedQuit, nullptr);
        (void)sigprocmask(SIG_SETMASK, &savedMask, nullptr);
        errno = savedErrno;
    }
};

}  // namespace

int QLIBCProcSystem(const char* command) {
    return QLIBCProcSystemIn(nullptr, command);
}

int QLIBCProcSystemIn(const char* workDir, const char* command) {
    if (!command) {
        return access(kShellPath, X_OK) == 0 ? 1 : 0;
    }
    InterpreterSignals signals;
    if (!signals.ok) {
        return -1;
    }
    char* argv[kShellArgvSize];
    ChildPlan plan = ShellPlan(command, argv);
    plan.mask = &signals.savedMask;
    plan.defaultSignals = &signals.childDefaults;
    plan.workDir = workDir;
    pid_t pid = StartChild(plan);
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

pid_t QLIBCProcSystemStart(const char* command) {
    if (!command) {
        errno = EINVAL;
        return -1;
    }
    char* argv[kShellArgvSize];
    ChildPlan plan = ShellPlan(command, argv);
    plan.stdioFrom[0] = plan.stdioFrom[1] = plan.stdioFrom[2] = kChildNull;
    plan.flags = FORK_CLOSE_FDS;
    pid_t pid = StartChild(plan);
    if (pid < 0) {
        ULOG("fork error, errno=%m");
        LIB_ERROR_SET(ERR_FORK);
    }
    return pid;
}
