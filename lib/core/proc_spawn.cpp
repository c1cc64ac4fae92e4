// Starting a program through the C library's posix_spawn: the library starts
// the child without copying the process and keeps everything the child does
// before the program (signal dispositions, descriptors, errno) away from the
// caller. A child that needs this program's own code before the program goes
// through fork. A program is executed once: when posix_spawn reports that it
// could not be executed, a stand-in child gives the caller the status it
// expects of such a start instead of a second try.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "lib/core/proc.h"
#include "lib/core/proc_internal.h"
#include "lib/core/scoped.h"

extern char** environ;

namespace {

constexpr const char* kRootDir = "/";
constexpr const char* kNullDevice = "/dev/null";
constexpr int kDefaultPriority = 0;

// The spawn attributes and file actions of one start, released on return.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    bool attrReady = false;
    bool actionsReady = false;
    SpawnSetup() {
        attrReady = posix_spawnattr_init(&attr) == 0;
        actionsReady = posix_spawn_file_actions_init(&actions) == 0;
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (attrReady) {
            (void)posix_spawnattr_destroy(&attr);
        }
        if (actionsReady) {
            (void)posix_spawn_file_actions_destroy(&actions);
        }
    }
};

// Whether the child must reset its priority: posix_spawn has no attribute
// for it, so only a caller that runs at another priority needs a fork.
bool NeedsPriorityReset(const ChildPlan& plan) {
    if (!(plan.flags & FORK_RESET_PRIORITY)) {
        return false;
    }
    errno = 0;
    int current = getpriority(PRIO_PROCESS, 0);
    return current != kDefaultPriority || errno != 0;
}

// Fills the attributes and file actions in the order the fork flags
// document: standard descriptors, closing, session, working directory. 0, or
// an error number.
int Prepare(const ChildPlan& plan, int nullFd, SpawnSetup* setup) {
    if (!setup->attrReady || !setup->actionsReady) {
        return ENOMEM;
    }
    sigset_t mask;
    sigset_t defaults;
    if (plan.mask) {
        mask = *plan.mask;
    } else if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0) {
        return EINVAL;
    }
    if (plan.defaultSignals) {
        defaults = *plan.defaultSignals;
    } else {
        (void)sigemptyset(&defaults);
    }
    short attrFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (plan.flags & FORK_SETSID) {
        attrFlags |= POSIX_SPAWN_SETSID;
    }
    int rc = posix_spawnattr_setsigmask(&setup->attr, &mask);
    if (rc == 0) {
        rc = posix_spawnattr_setsigdefault(&setup->attr, &defaults);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&setup->attr, attrFlags);
    }
    posix_spawn_file_actions_t* actions = &setup->actions;
    for (int target = STDIN_FILENO; rc == 0 && target <= STDERR_FILENO; ++target) {
        int source = plan.stdioFrom[target];
        if (source == kChildNull) {
            // When "/dev/null" cannot be opened the stream stays as it is.
            source = nullFd;
        }
        // A source already on its target only loses close-on-exec.
        if (source >= 0) {
            rc = posix_spawn_file_actions_adddup2(actions, source, target);
        }
    }
    for (size_t i = 0; rc == 0 && i < plan.closeCount; ++i) {
        rc = posix_spawn_file_actions_addclose(actions, plan.closeFds[i]);
    }
    if (rc == 0 && (plan.flags & FORK_CLOSE_FDS)) {
        rc = posix_spawn_file_actions_addclosefrom_np(actions, kFirstClosedFd);
    }
    if (rc == 0 && (plan.flags & FORK_CHDIR_ROOT)) {
        rc = posix_spawn_file_actions_addchdir_np(actions, kRootDir);
    }
    if (rc == 0 && plan.workDir) {
        rc = posix_spawn_file_actions_addchdir_np(actions, plan.workDir);
    }
    return rc;
}

bool NeedsNull(const ChildPlan& plan) {
    return plan.stdioFrom[STDIN_FILENO] == kChildNull ||
           plan.stdioFrom[STDOUT_FILENO] == kChildNull ||
           plan.stdioFrom[STDERR_FILENO] == kChildNull;
}

// The pid through posix_spawn, or -1. *tried tells whether posix_spawn was
// called: once it was, the program may have been executed already (the
// library reports a failed execve as its own failure).
pid_t Spawn(const ChildPlan& plan, bool* tried) {
    *tried = false;
    ScopedFd null(NeedsNull(plan) ? open(kNullDevice, O_RDWR | O_CLOEXEC) : -1);
    SpawnSetup setup;
    if (Prepare(plan, null.fd, &setup) != 0) {
        return -1;
    }
    *tried = true;
    pid_t pid = -1;
    if (posix_spawn(&pid, plan.path, &setup.actions, &setup.attr, plan.argv,
                    plan.envp ? plan.envp : environ) != 0) {
        return -1;
    }
    return pid;
}

// Puts source on target. A source already on target only loses close-on-exec.
void PlaceOn(int source, int target) {
    if (source == target) {
        (void)fcntl(target, F_SETFD, 0);
    } else {
        (void)dup2(source, target);
    }
}

// The child of a fork, prepared as the plan asks; a program that cannot be
// executed ends it with the plan's status.
[[noreturn]] void RunForkedChild(const ChildPlan& plan) {
    if (plan.flags & FORK_RESET_PRIORITY) {
        (void)setpriority(PRIO_PROCESS, 0, kDefaultPriority);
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
        _exit(plan.execFailedStatus);
    }
    if (plan.defaultSignals) {
        struct sigaction defaults = {};
        defaults.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sigismember(plan.defaultSignals, sig) == 1) {
                (void)sigaction(sig, &defaults, nullptr);
            }
        }
    }
    if (plan.mask) {
        (void)sigprocmask(SIG_SETMASK, plan.mask, nullptr);
    }
    (void)execve(plan.path, plan.argv, plan.envp ? plan.envp : environ);
    _exit(plan.execFailedStatus);
}

pid_t Fork(const ChildPlan& plan) {
    pid_t pid = fork();
    if (pid == 0) {
        RunForkedChild(plan);
    }
    return pid;
}

// A child that only ends with the status of a program that cannot be
// executed, for a start whose program posix_spawn could not execute: the
// caller waits for it as for any child, and nothing is executed again.
pid_t ForkStandIn(const ChildPlan& plan) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(plan.execFailedStatus);
    }
    return pid;
}

}  // namespace

void CloseDescriptorsFrom(int first) {
    if (syscall(SYS_close_range, first, ~0U, 0) == 0) {
        return;
    }
    long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < limit; ++fd) {
        (void)close(static_cast<int>(fd));
    }
}

pid_t StartChild(const ChildPlan& plan) {
    int savedErrno = errno;
    bool tried = false;
    pid_t pid = NeedsPriorityReset(plan) ? -1 : Spawn(plan, &tried);
    if (pid < 0) {
        pid = tried ? ForkStandIn(plan) : Fork(plan);
    }
    if (pid >= 0) {
        errno = savedErrno;
    }
    return pid;
}

pid_t SpawnPrepared(const char* path, char* const argv[], int flags, const char* workDir) {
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
    plan.workDir = workDir;
    plan.execFailedStatus = kExecFailedStatus;
    if (flags & FORK_STDIO_NULL) {
        plan.stdioFrom[STDIN_FILENO] = kChildNull;
        plan.stdioFrom[STDOUT_FILENO] = kChildNull;
        plan.stdioFrom[STDERR_FILENO] = kChildNull;
    }
    return StartChild(plan);
}
