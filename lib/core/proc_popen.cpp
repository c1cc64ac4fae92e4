// Streams to and from programs started by path with an argument vector, and
// the registry that lets QLIBCProcPclose find and reap each stream's child.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <vector>

#include "lib/core/lib_error.h"
#include "lib/core/log.h"
#include "lib/core/owner_ids.h"
#include "lib/core/proc.h"
#include "lib/core/proc_internal.h"
#include "lib/core/program_image.h"
#include "lib/core/scoped.h"

extern char** environ;

namespace {

constexpr int kPopenExecFailedStatus = 127;
constexpr const char* kPasswdFile = "/etc/passwd";
constexpr const char* kGroupFile = "/etc/group";
constexpr int kLockSpinsBeforeYield = 65536;
constexpr int kIoAttempts = 3;

struct PopenMode {
    bool read = false;
    bool write = false;
    bool stderrOnly = false;   // E
    bool stderrToo = false;    // B
    bool keepCloexec = false;  // e
    bool ownerCreds = false;   // p
};

struct PipeNode {
    FILE* stream;
    int fd;  // the parent's end, closed in every later child
    pid_t pid;
    PipeNode* next;
};

// Newest first. Guarded by registryLock, which is held across fork so that a
// child sees a consistent list.
PipeNode* registryHead = nullptr;
std::atomic<int> registryLock{0};

void LockRegistry() {
    for (;;) {
        for (int i = 0; i < kLockSpinsBeforeYield; ++i) {
            if (registryLock.exchange(1, std::memory_order_acquire) == 0) {
                return;
            }
        }
        (void)sched_yield();
    }
}

void UnlockRegistry() {
    registryLock.store(0, std::memory_order_release);
}

// A fork taken by another thread while the lock was held must not leave the
// child with a lock nobody will release.
void ClearRegistryLockInChild() {
    registryLock.store(0, std::memory_order_relaxed);
}

int RegisterForkHandler() {
    int rc = pthread_atfork(nullptr, nullptr, ClearRegistryLockInChild);
    if (rc != 0) {
        errno = rc;
        ULOG("Failed to register fork handler (%m)");
    }
    return rc;
}

[[maybe_unused]] const int forkHandlerRegistered = RegisterForkHandler();

int ParseMode(const char* text, PopenMode* mode) {
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case 'r':
                mode->read = true;
                break;
            case 'w':
                mode->write = true;
                break;
            case 'E':
                mode->stderrOnly = true;
                break;
            case 'B':
                mode->stderrToo = true;
                break;
            case 'e':
                mode->keepCloexec = true;
                break;
            case 'p':
                mode->ownerCreds = true;
                break;
            default:
                return -1;
        }
    }
    return mode->read != mode->write ? 0 : -1;
}

void ClearCloexec(int fd) {
    int fdFlags = fcntl(fd, F_GETFD);
    if (fdFlags < 0 || fcntl(fd, F_SETFD, fdFlags & ~FD_CLOEXEC) < 0) {
        ULOG("fcntl failed, %m");
    }
}

// Puts the child's end of the pipe on target; where it already is target only
// close-on-exec is cleared.
void PlaceChildEnd(int childEnd, int target) {
    if (childEnd != target) {
        (void)dup2(childEnd, target);
        return;
    }
    ClearCloexec(childEnd);
}

// The primary and supplementary groups of the owner of a file. A static
// program cannot use the name service: it reads the account files instead.
int TakeOwnerGroups(const struct stat& st) {
    if (!QLIBCHasDynamicLoader()) {
        OwnerIds owner;
        if (QLIBCOwnerIdsFromFiles(st.st_uid, kPasswdFile, kGroupFile, &owner)) {
            return setgroups(owner.groups.size(), owner.groups.data()) != 0 ||
                           setgid(owner.gid) != 0
                       ? -1
                       : 0;
        }
    } else if (const struct passwd* entry = getpwuid(st.st_uid)) {
        return initgroups(entry->pw_name, entry->pw_gid) != 0 || setgid(entry->pw_gid) != 0 ? -1
                                                                                            : 0;
    }
    // An owner without an account keeps no supplementary group.
    return setgroups(0, nullptr) != 0 || setgid(st.st_gid) != 0 ? -1 : 0;
}

// The owner of the program file: its user, primary group and supplementary groups.
int TakeOwnerCredentials(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0 || TakeOwnerGroups(st) != 0) {
        return -1;
    }
    return setuid(st.st_uid);
}

[[noreturn]] void RunPopenChild(const char* path, const PopenMode& mode, int childEnd,
                                char* const argv[], const char* workDir) {
    if (mode.read) {
        if (!mode.stderrOnly) {
            PlaceChildEnd(childEnd, STDOUT_FILENO);
        }
        if (mode.stderrOnly || mode.stderrToo) {
            PlaceChildEnd(childEnd, STDERR_FILENO);
        }
        RedirectToNull(true, mode.stderrOnly, !mode.stderrOnly && !mode.stderrToo);
    } else {
        PlaceChildEnd(childEnd, STDIN_FILENO);
        RedirectToNull(false, true, true);
    }
    // Other streams' parent ends may lack close-on-exec: the child must not
    // hold those pipes open.
    for (const PipeNode* node = registryHead; node; node = node->next) {
        if (node->fd > STDERR_FILENO) {
            (void)close(node->fd);
        }
    }
    if (mode.ownerCreds && TakeOwnerCredentials(path) != 0) {
        _exit(kPopenExecFailedStatus);
    }
    if (workDir && chdir(workDir) != 0) {
        _exit(kPopenExecFailedStatus);
    }
    execv(path, argv);
    _exit(kPopenExecFailedStatus);
}

// The child of RunPopenChild started as a plan; called with the registry
// locked. The pid, or -1 when no child could be made.
pid_t SpawnPopenChild(const char* path, const PopenMode& mode, int childEnd, char* const argv[],
                      const char* workDir) {
    ChildPlan plan;
    plan.path = path;
    plan.argv = argv;
    plan.execFailedStatus = kPopenExecFailedStatus;
    plan.workDir = workDir;
    if (mode.read) {
        if (!mode.stderrOnly) {
            plan.stdioFrom[STDOUT_FILENO] = childEnd;
        }
        if (mode.stderrOnly || mode.stderrToo) {
            plan.stdioFrom[STDERR_FILENO] = childEnd;
        }
        plan.stdioFrom[STDIN_FILENO] = kChildNull;
        if (mode.stderrOnly) {
            plan.stdioFrom[STDOUT_FILENO] = kChildNull;
        }
        if (!mode.stderrOnly && !mode.stderrToo) {
            plan.stdioFrom[STDERR_FILENO] = kChildNull;
        }
    } else {
        plan.stdioFrom[STDIN_FILENO] = childEnd;
        plan.stdioFrom[STDOUT_FILENO] = kChildNull;
        plan.stdioFrom[STDERR_FILENO] = kChildNull;
    }
    std::vector<int> otherEnds;
    for (const PipeNode* node = registryHead; node; node = node->next) {
        if (node->fd > STDERR_FILENO) {
            otherEnds.push_back(node->fd);
        }
    }
    plan.closeFds = otherEnds.data();
    plan.closeCount = otherEnds.size();
    return StartChild(plan);
}

// A child whose stream could not be handed out is stopped and reaped.
void DiscardChild(pid_t pid) {
    (void)kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

FILE* QLIBCProcPopenV(const char* path, const char* modeText, char* const argv[]) {
    return QLIBCProcPopenVIn(nullptr, path, modeText, argv);
}

FILE* QLIBCProcPopenVIn(const char* workDir, const char* path, const char* modeText,
                        char* const argv[]) {
    PopenMode mode;
    if (!path || !modeText || !argv || ParseMode(modeText, &mode) != 0) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        LIB_ERROR_SET(ERR_PIPE);
        return nullptr;
    }
    ScopedFd parentEnd(mode.read ? ends[0] : ends[1]);
    ScopedFd childEnd(mode.read ? ends[1] : ends[0]);
    ScopedMalloc<PipeNode> node(static_cast<PipeNode*>(calloc(1, sizeof(PipeNode))));
    if (!node.ptr) {
        LIB_ERROR_SET(ERR_NO_MEMORY);
        return nullptr;
    }

    (void)fflush(nullptr);
    LockRegistry();
    // The owner's credentials need this program's code in the child.
    pid_t pid = mode.ownerCreds ? fork() : SpawnPopenChild(path, mode, childEnd.fd, argv, workDir);
    if (pid == 0) {
        UnlockRegistry();
        RunPopenChild(path, mode, childEnd.fd, argv, workDir);
    }
    node.ptr->pid = pid;
    UnlockRegistry();

    childEnd.reset();
    if (pid < 0) {
        LIB_ERROR_SET(ERR_FORK);
        return nullptr;
    }
    if (!mode.keepCloexec) {
        ClearCloexec(parentEnd.fd);
    }
    FILE* stream = fdopen(parentEnd.fd, mode.read ? "r" : "w");
    if (!stream) {
        LIB_ERROR_SET(ERR_OPEN);
        parentEnd.reset();
        DiscardChild(pid);
        return nullptr;
    }
    node.ptr->stream = stream;
    node.ptr->fd = parentEnd.release();

    LockRegistry();
    node.ptr->next = registryHead;
    registryHead = node.release();
    UnlockRegistry();
    return stream;
}

FILE* QLIBCProcPopen(const char* path, const char* mode, ...) {
    if (!path || !mode) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    va_list args;
    va_start(args, mode);
    ScopedMalloc<char*> argv(BuildArgv(path, args));
    va_end(args);
    if (!argv.ptr) {
        LIB_ERROR_SET(ERR_NO_MEMORY);
        return nullptr;
    }
    return QLIBCProcPopenV(path, mode, argv.ptr);
}

int QLIBCProcPclose(FILE* stream) {
    if (!stream) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    pid_t pid = -1;
    LockRegistry();
    for (PipeNode** link = &registryHead; *link; link = &(*link)->next) {
        if ((*link)->stream == stream) {
            PipeNode* node = *link;
            (void)fclose(node->stream);
            pid = node->pid;
            *link = node->next;
            free(node);
            break;
        }
    }
    UnlockRegistry();
    if (pid < 0) {
        LIB_ERROR_SET(ERR_NOT_OUR_STREAM);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == ECHILD) {
            return 0;
        }
        LIB_ERROR_SET(ERR_NOT_OUR_STREAM);
        return -1;
    }
    return status;
}

char* QLIBCProcFgets(char* buffer, int size, FILE* stream) {
    if (!buffer || size <= 0 || !stream) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    int saved = errno;
    char* result = nullptr;
    for (int attempt = 0; attempt < kIoAttempts; ++attempt) {
        errno = 0;
        result = fgets(buffer, size, stream);
        if (result || errno != EINTR) {
            break;
        }
    }
    errno = saved;
    return result;
}

ssize_t QLIBCProcWrite(int fd, const void* buffer, size_t length) {
    if (fd < 0 || !buffer || length == 0) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    int saved = errno;
    ssize_t result = -1;
    for (int attempt = 0; attempt < kIoAttempts; ++attempt) {
        errno = 0;
        result = write(fd, buffer, length);
        if (result >= 0 || errno != EINTR) {
            break;
        }
    }
    errno = saved;
    return result;
}
