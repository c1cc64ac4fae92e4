// orx-killpoint: runs a program under ptrace and names, or kills it at, the
// points where a sudden death matters to a device: before each child process
// start, mount, unmount and lock step of the program's own process.
//
//   orx-killpoint [--list FILE] [--kill-at N] [--reap-orphans|--kill-orphans] -- PROG ARGS...
//
// Points are counted at system call entry in the traced process only (its
// children run untraced), whatever way it starts children:
//   spawn   clone (not a thread), clone3, fork, vfork
//   mount   mount
//   umount  umount2
//   lock    semop, semtimedop, flock, a write to the boot install flag
// --list FILE writes one line per point reached: "N class detail".
// --kill-at N sends SIGKILL while the program stops at the entry of point N,
// so the call never runs; the line of that point goes to the list file too.
// The program leads its own process group; orx-killpoint is the reaper of its
// orphans. After the program ends, --reap-orphans (the default) waits until
// every orphan has ended on its own (the program alone died); --kill-orphans
// kills them first (the whole machine went down).
// Exit status: the program's, or 128+N when signal N ended it; 125 when the
// trace could not be set up.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kSetupFailed = 125;
constexpr int kSignalBase = 128;
constexpr const char* kInstallFlag = "/proc/sys/kernel/quil_install_flag";
constexpr size_t kStringMax = 256;

struct Options {
    const char* listPath = nullptr;
    long killAt = 0;  // 0: never
    bool killOrphans = false;
    char** argv = nullptr;
};

void Usage() {
    fprintf(stderr,
            "usage: orx-killpoint [--list FILE] [--kill-at N] [--reap-orphans|--kill-orphans]"
            " -- PROG [ARGS...]\n");
}

bool ParseOptions(int argc, char** argv, Options* o) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--list" && i + 1 < argc) {
            o->listPath = argv[++i];
        } else if (arg == "--kill-at" && i + 1 < argc) {
            char* end = nullptr;
            o->killAt = strtol(argv[++i], &end, 10);
            if (*end != '\0' || o->killAt < 1) {
                return false;
            }
        } else if (arg == "--kill-orphans") {
            o->killOrphans = true;
        } else if (arg == "--reap-orphans") {
            o->killOrphans = false;
        } else {
            return false;
        }
    }
    if (i >= argc) {
        return false;
    }
    o->argv = argv + i;
    return true;
}

// A NUL-terminated string of the tracee, cut at kStringMax.
std::string PeekString(pid_t pid, uint64_t address) {
    char buffer[kStringMax] = {};
    iovec local = {buffer, sizeof(buffer) - 1};
    iovec remote = {reinterpret_cast<void*>(address), sizeof(buffer) - 1};
    // A string that ends near the end of a mapping reads short; fall back to
    // reading it in small pieces.
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) < 0) {
        for (size_t at = 0; at + 1 < sizeof(buffer); at += 16) {
            iovec l = {buffer + at, 16};
            iovec r = {reinterpret_cast<void*>(address + at), 16};
            if (process_vm_readv(pid, &l, 1, &r, 1, 0) < 0) {
                buffer[at] = '\0';
                break;
            }
            if (memchr(buffer + at, '\0', 16) != nullptr) {
                break;
            }
        }
    }
    buffer[sizeof(buffer) - 1] = '\0';
    return buffer;
}

bool PeekBytes(pid_t pid, uint64_t address, void* out, size_t size) {
    iovec local = {out, size};
    iovec remote = {reinterpret_cast<void*>(address), size};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Text for a one-line report: other bytes become '?'.
std::string Printable(std::string text) {
    for (char& c : text) {
        if (c < ' ' || c > '~') {
            c = '?';
        }
    }
    return text;
}

std::string FdPath(pid_t pid, uint64_t fd) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/%d/fd/%llu", pid, static_cast<unsigned long long>(fd));
    char target[kStringMax];
    ssize_t length = readlink(link, target, sizeof(target) - 1);
    if (length < 0) {
        return "";
    }
    target[length] = '\0';
    return target;
}

// Names the point that a system call entry is, or returns false when the
// call is not a point.
bool Classify(pid_t pid, const __ptrace_syscall_info& info, std::string* point) {
    const auto& e = info.entry;
    switch (e.nr) {
        case SYS_clone:
            if (e.args[0] & CLONE_THREAD) {
                return false;
            }
            *point = "spawn clone";
            return true;
        case SYS_clone3: {
            uint64_t flags = 0;
            if (PeekBytes(pid, e.args[0], &flags, sizeof(flags)) && (flags & CLONE_THREAD)) {
                return false;
            }
            *point = "spawn clone3";
            return true;
        }
#ifdef SYS_fork
        case SYS_fork:
            *point = "spawn fork";
            return true;
#endif
#ifdef SYS_vfork
        case SYS_vfork:
            *point = "spawn vfork";
            return true;
#endif
        case SYS_mount:
            *point = "mount " + Printable(PeekString(pid, e.args[0])) + " " +
                     Printable(PeekString(pid, e.args[1]));
            return true;
        case SYS_umount2:
            *point = "umount " + Printable(PeekString(pid, e.args[0]));
            return true;
#ifdef SYS_semop
        case SYS_semop:
#endif
        case SYS_semtimedop: {
            sembuf op = {};
            (void)PeekBytes(pid, e.args[1], &op, sizeof(op));
            *point = "lock semop " + std::to_string(op.sem_op);
            return true;
        }
        case SYS_flock:
            *point = std::string("lock flock ") + ((e.args[1] & LOCK_UN) ? "unlock" : "lock");
            return true;
        case SYS_write:
        case SYS_pwrite64:
            if (FdPath(pid, e.args[0]) != kInstallFlag) {
                return false;
            }
            *point =
                "lock install-flag " + Printable(PeekString(pid, e.args[1]).substr(0, e.args[2]));
            return true;
        default:
            return false;
    }
}

int StatusOf(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return kSignalBase + WTERMSIG(status);
    }
    return kSetupFailed;
}

pid_t StartTraced(char** argv) {
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    (void)setpgid(0, 0);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        _exit(kSetupFailed);
    }
    // The leak check of a sanitizer build cannot run under a tracer.
    const char* asan = getenv("ASAN_OPTIONS");
    std::string options =
        std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    (void)setenv("ASAN_OPTIONS", options.c_str(), 1);
    (void)raise(SIGSTOP);
    execv(argv[0], argv);
    fprintf(stderr, "orx-killpoint: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

// Follows the program to its end, counting points once it runs its own code.
// Returns its wait status.
int Trace(pid_t pid, const Options& o, FILE* list) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        return status;
    }
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, options) != 0) {
        kill(pid, SIGKILL);
        (void)waitpid(pid, &status, 0);
        return status;
    }
    bool running = false;  // past the exec of the program
    long count = 0;
    int deliver = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0 && errno == ESRCH) {
            (void)waitpid(pid, &status, 0);
            return status;
        }
        deliver = 0;
        if (waitpid(pid, &status, __WALL) != pid) {
            return status;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            return status;
        }
        if (!WIFSTOPPED(status)) {
            continue;
        }
        int sig = WSTOPSIG(status);
        if (sig == (SIGTRAP | 0x80)) {
            if (!running) {
                continue;
            }
            __ptrace_syscall_info info = {};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info) <= 0 ||
                info.op != PTRACE_SYSCALL_INFO_ENTRY) {
                continue;
            }
            std::string point;
            if (!Classify(pid, info, &point)) {
                continue;
            }
            ++count;
            if (list) {
                fprintf(list, "%ld %s\n", count, point.c_str());
                fflush(list);
            }
            if (count == o.killAt) {
                kill(pid, SIGKILL);
                (void)waitpid(pid, &status, __WALL);
                return status;
            }
            continue;
        }
        if (sig == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXEC) {
            running = true;
            continue;
        }
        if (sig != SIGTRAP && sig != SIGSTOP) {
            deliver = sig;
        }
    }
}

// Orphans of the program were handed to this process (the reaper); wait for
// each, killing its process group first when asked.
void FinishOrphans(pid_t group, bool killThem) {
    if (killThem) {
        (void)kill(-group, SIGKILL);
    }
    while (waitpid(-1, nullptr, __WALL) > 0 || errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        Usage();
        return kSetupFailed;
    }
    FILE* list = nullptr;
    if (o.listPath) {
        list = fopen(o.listPath, "we");
        if (!list) {
            fprintf(stderr, "orx-killpoint: cannot write %s: %s\n", o.listPath, strerror(errno));
            return kSetupFailed;
        }
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        fprintf(stderr, "orx-killpoint: cannot reap orphans: %s\n", strerror(errno));
        return kSetupFailed;
    }
    pid_t pid = StartTraced(o.argv);
    if (pid < 0) {
        fprintf(stderr, "orx-killpoint: fork: %s\n", strerror(errno));
        return kSetupFailed;
    }
    int status = Trace(pid, o, list);
    FinishOrphans(pid, o.killOrphans);
    if (list) {
        (void)fclose(list);
    }
    return StatusOf(status);
}
