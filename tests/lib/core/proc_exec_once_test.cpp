// A program that cannot be executed is tried once, whichever way it is
// started: the start is traced and every execve of the program counted, in the
// caller's child and in every process that child makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

#include "lib/core/proc.h"
#include "tests/lib/core/core_test_util.h"

namespace {

// Every process the child makes is traced; an exec is a trace event, not a signal.
constexpr int kTraceOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                              PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
constexpr int kSyscallStop = SIGTRAP | 0x80;
constexpr size_t kPathMax = 4096;

// The path an execve entry names, read from the traced process.
std::string ExecPath(pid_t pid, const __ptrace_syscall_info& info) {
    char buffer[kPathMax] = {};
    struct iovec local = {buffer, sizeof(buffer) - 1};
    struct iovec remote = {reinterpret_cast<void*>(info.entry.args[0]), sizeof(buffer) - 1};
    // A read may stop at the end of a mapped page: what came is enough for a path.
    (void)process_vm_readv(pid, &local, 1, &remote, 1, 0);
    return buffer;
}

struct TracedStart {
    int exitCode = -1;  // of the traced child: 0 when the start gave what it should
    int execs = 0;      // execve calls of the program, in every traced process
};

// Runs start in a child traced with every process it makes, counting the
// execve (and execveat) calls that name program.
TracedStart TraceExecs(const std::string& program, const std::function<bool()>& start) {
    TracedStart traced;
    pid_t child = fork();
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0) {
            _exit(98);
        }
        _exit(start() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFSTOPPED(status) ||
        ptrace(PTRACE_SETOPTIONS, child, nullptr, kTraceOptions) != 0) {
        return traced;
    }
    (void)ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    for (pid_t pid; (pid = waitpid(-1, &status, __WALL)) > 0;) {
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (pid == child) {
                traced.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            continue;
        }
        long signal = 0;
        if (WSTOPSIG(status) == kSyscallStop) {
            __ptrace_syscall_info info = {};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY &&
                (info.entry.nr == SYS_execve || info.entry.nr == SYS_execveat) &&
                ExecPath(pid, info) == program) {
                ++traced.execs;
            }
        } else if (status >> 16 == 0 && WSTOPSIG(status) != SIGSTOP) {
            // A signal for the process, not a trace event or a new child's first stop.
            signal = WSTOPSIG(status);
        }
        (void)ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(signal));
    }
    return traced;
}

bool PopenEndsWith(const std::string& program, int rawStatus) {
    FILE* stream = QLIBCProcPopen(program.c_str(), "r", nullptr);
    return stream && QLIBCProcPclose(stream) == rawStatus;
}

// Programs that cannot be executed: missing, without the execute permission,
// and of no format the kernel runs.
struct Program {
    const char* what;
    const char* content;  // null: no file
    mode_t mode;
};

// Starts of each kind: the status the caller gets, and how many times the
// program may be executed (a child that cannot enter its directory runs none).
struct StartCase {
    const char* what;
    std::function<bool(const std::string& program, const std::string& dir)> start;
    int execs;
};

TEST(ProcExecOnce, AProgramThatCannotBeExecutedIsTriedOnce) {
    const Program programs[] = {
        {"missing", nullptr, 0},
        {"not executable", "#!/bin/sh\nexit 0\n", 0644},
        {"no known format", "not a program\n", 0755},
    };
    const StartCase starts[] = {
        {"exec",
         [](const std::string& p, const std::string&) { return QLIBCExec(p.c_str()) == 255; }, 1},
        {"copy flags",
         [](const std::string& p, const std::string&) {
             return QLIBCProcExecl(p.c_str(), kForkFlagsKeepCwd, nullptr) == 255;
         },
         1},
        {"in a directory",
         [](const std::string& p, const std::string& dir) {
             return QLIBCProcExeclIn(dir.c_str(), p.c_str(), 0, nullptr) == 255;
         },
         1},
        {"in a missing directory",
         [](const std::string& p, const std::string& dir) {
             std::string missing = dir + "/missing";
             return QLIBCProcExeclIn(missing.c_str(), p.c_str(), 0, nullptr) == 255;
         },
         0},
        {"niced caller",
         [](const std::string& p, const std::string&) {
             // The priority reset makes the child through fork.
             return setpriority(PRIO_PROCESS, 0, 5) == 0 && QLIBCExec(p.c_str()) == 255;
         },
         1},
        {"popen",
         [](const std::string& p, const std::string&) { return PopenEndsWith(p, 127 << 8); }, 1},
    };
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    for (const Program& program : programs) {
        std::string path = dir.file("program");
        (void)unlink(path.c_str());
        if (program.content) {
            WriteFile(path, program.content);
            ASSERT_EQ(chmod(path.c_str(), program.mode), 0);
        }
        for (const StartCase& c : starts) {
            SCOPED_TRACE(std::string(program.what) + ", " + c.what);
            TracedStart traced = TraceExecs(path, [&] {
                // Every start at priority 0 unless the case sets another.
                return setpriority(PRIO_PROCESS, 0, 0) == 0 && c.start(path, dir.path);
            });
            EXPECT_EQ(traced.exitCode, 0) << "the start's status";
            EXPECT_EQ(traced.execs, c.execs);
        }
    }
}

}  // namespace
