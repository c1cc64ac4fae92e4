// Starting a program without copying the process. The child shares the
// caller's memory until it executes the program (vfork semantics, the caller
// is suspended meanwhile), so a start costs the same whatever the size of the
// caller. It runs on a stack carved from the suspended caller's frame, so no
// start maps or unmaps memory or holds a lock. Between its start and the program the
// child only makes system calls on its own descriptors, settings and signal
// dispositions; it never touches the caller's data.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "lib/core/proc.h"
#include "lib/core/proc_internal.h"

extern char** environ;

namespace {

constexpr size_t kChildStackSize = 64 * 1024;
constexpr const char* kRootDir = "/";

struct ChildArgs {
    const ChildPlan* plan;
    const sigset_t* callerMask;
};

// Puts source on target. A source already on target only loses close-on-exec.
__attribute__((no_sanitize("address", "undefined"))) void PlaceOn(int source, int target) {
    if (source == target) {
        (void)fcntl(target, F_SETFD, 0);
    } else {
        (void)dup2(source, target);
    }
}

// Caught signals would run the caller's handlers on the caller's memory:
// they go back to their defaults before any signal is let through, with
// those the plan names.
__attribute__((no_sanitize("address", "undefined"))) void ResetCaughtSignals(
    const sigset_t* alsoDefault) {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) != 0) {
            continue;
        }
        bool caught = (current.sa_flags & SA_SIGINFO) ||
                      (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        if (caught || (alsoDefault && sigismember(alsoDefault, sig) == 1)) {
            struct sigaction defaults = {};
            defaults.sa_handler = SIG_DFL;
            (void)sigaction(sig, &defaults, nullptr);
        }
    }
}

// The child, in the order the fork flags document: priority, standard
// descriptors, closing, session, working directory, then the program.
__attribute__((no_sanitize("address", "undefined"))) int ChildMain(void* arg) {
    const ChildArgs& args = *static_cast<const ChildArgs*>(arg);
    const ChildPlan& plan = *args.plan;
    ResetCaughtSignals(plan.defaultSignals);
    if (plan.flags & FORK_RESET_PRIORITY) {
        (void)setpriority(PRIO_PROCESS, 0, 0);
    }
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
        if (plan.stdioFrom[target] >= 0) {
            PlaceOn(plan.stdioFrom[target], target);
        }
    }
    RedirectToNull(plan.stdioFrom[STDIN_FILENO] == kChildNull,
                   plan.stdioFrom[STDOUT_FILENO] == kChildNull,
                   plan.stdioFrom[STDERR_FILENO] == kChildNull);
    for (size_t i = 0; i < plan.closeCount; ++i) {
        (void)close(plan.closeFds[i]);
    }
    if (plan.flags & FORK_CLOSE_FDS) {
        CloseDescriptorsFrom(kFirstClosedFd);
    }
    if (plan.flags & FORK_SETSID) {
        (void)setsid();
    }
    if (plan.flags & FORK_CHDIR_ROOT) {
        (void)chdir(kRootDir);
    }
    if (plan.workDir && chdir(plan.workDir) != 0) {
        syscall(SYS_exit_group, plan.execFailedStatus);
    }
    (void)sigprocmask(SIG_SETMASK, plan.mask ? plan.mask : args.callerMask, nullptr);
    (void)execve(plan.path, plan.argv, plan.envp ? plan.envp : environ);
    syscall(SYS_exit_group, plan.execFailedStatus);
    return plan.execFailedStatus;
}

}  // namespace

__attribute__((no_sanitize("address", "undefined"))) void CloseDescriptorsFrom(int first) {
    if (syscall(SYS_close_range, first, ~0U, 0) == 0) {
        return;
    }
    long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < limit; ++fd) {
        (void)close(static_cast<int>(fd));
    }
}

pid_t StartChild(const ChildPlan& plan) {
    // The caller stays suspended until the child has executed the program or
    // exited, so this frame outlives the child's use of the stack.
    alignas(64) char childStack[kChildStackSize];
    // Every signal stays blocked until the child has reset its handlers.
    sigset_t all;
    sigset_t callerMask;
    (void)sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, &callerMask) != 0) {
        return -1;
    }
    ChildArgs args = {&plan, &callerMask};
    pid_t pid =
        clone(ChildMain, childStack + kChildStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    int savedErrno = errno;
    (void)pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
    errno = savedErrno;
    return pid;
}

pid_t SpawnPrepared(const char* path, char* const argv[], int flags) {
    if (flags & FORK_DETACH) {
        return -1;
    }
    // The environment of FORK_CLEAN_ENV: PATH alone, with the value it had.
    const char* pathValue = getenv("PATH");
    std::string pathEntry = std::string("PATH=") + (pathValue ? pathValue : "");
    char* cleanEnv[] = {pathValue ? pathEntry.data() : nullptr, nullptr};

    ChildPlan plan;
    plan.path = path;
    plan.argv = argv;
    plan.envp = (flags & FORK_CLEAN_ENV) ? cleanEnv : environ;
    plan.flags = flags;
    plan.execFailedStatus = kExecFailedStatus;
    if (flags & FORK_STDIO_NULL) {
        plan.stdioFrom[STDIN_FILENO] = kChildNull;
        plan.stdioFrom[STDOUT_FILENO] = kChildNull;
        plan.stdioFrom[STDERR_FILENO] = kChildNull;
    }
    return StartChild(plan);
}
