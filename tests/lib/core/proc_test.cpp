#include "lib/core/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/lib/core/core_test_util.h"

extern char** environ;

namespace {

// Runs body in a forked child and returns its exit code (-1 if it did not exit).
template <typename Body>
int InChild(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

bool IsDevNull(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

// Restores the SIGCHLD disposition a test changed.
struct SigchldRestore {
    struct sigaction saved = {};
    SigchldRestore() { sigaction(SIGCHLD, nullptr, &saved); }
    ~SigchldRestore() { sigaction(SIGCHLD, &saved, nullptr); }
};

// The caller's signal state of the signal tests, whatever the test inherited:
// only SIGUSR2 blocked, only `ignored` ignored.
bool SetCallerSignals(int ignored) {
    struct sigaction current = {};
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            (void)sigaction(sig, &defaults, nullptr);
        }
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    return sigprocmask(SIG_SETMASK, &blocked, nullptr) == 0 &&
           sigaction(ignored, &ignore, nullptr) == 0;
}

std::string ReadAll(FILE* stream) {
    std::string text;
    char buffer[256];
    while (QLIBCProcFgets(buffer, sizeof(buffer), stream)) {
        text += buffer;
    }
    return text;
}

}  // namespace

TEST(ProcExecl, ExitCodes) {
    struct Case {
        const char* path;
        const char* script;
        int result;
    } cases[] = {
        {"/bin/true", nullptr, 0},
        {"/bin/sh", "exit 3", 3},
        {"/bin/sh", "exit 255", 255},
        {"/nonexistent-program-of-orx-tests", nullptr, 255},
    };
    for (const Case& c : cases) {
        SeedLibError();
        int result = c.script ? QLIBCProcExecl(c.path, 0, "-c", c.script, nullptr)
                              : QLIBCProcExecl(c.path, 0, nullptr);
        EXPECT_EQ(result, c.result) << c.path << " " << (c.script ? c.script : "");
        EXPECT_EQ(LibErrorCode(), 0x7777u);
    }
    EXPECT_EQ(QLIBCProcExecl("/bin/sh", 0, "-c", "kill -9 $$", nullptr), -1);
    EXPECT_EQ(LibErrorCode(), 0x2A00u);
    EXPECT_EQ(QLIBCProcExecl(nullptr, 0, nullptr), -1);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);
}

TEST(ProcExecl, ArgumentsArePassedUnchanged) {
    TempDir dir;
    std::string out = dir.file("args");
    // A hostile-looking argument is one argument, never shell text.
    ASSERT_EQ(QLIBCProcExecl("/bin/sh", 0, "-c", "printf '%s|' \"$0\" \"$@\" > \"$0\"", out.c_str(),
                             "a b", "$(touch x);", "", nullptr),
              0);
    EXPECT_EQ(ReadFile(out), out + "|a b|$(touch x);||");
}

TEST(ProcExecl, ChildWaitFlagsOfTheCaller) {
    SigchldRestore restore;
    struct sigaction noWait = {};
    noWait.sa_handler = SIG_DFL;
    noWait.sa_flags = SA_NOCLDWAIT;
    ASSERT_EQ(sigaction(SIGCHLD, &noWait, nullptr), 0);
    EXPECT_EQ(QLIBCProcExecl("/bin/sh", 0, "-c", "exit 3", nullptr), 3);
    struct sigaction after = {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &after), 0);
    EXPECT_TRUE(after.sa_flags & SA_NOCLDWAIT);

    // An ignored SIGCHLD would reap the child as well: its exit code still
    // comes back, and the caller's disposition is restored.
    struct sigaction ignored = {};
    ignored.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignored, nullptr), 0);
    EXPECT_EQ(QLIBCProcExecl("/bin/sh", 0, "-c", "exit 4", nullptr), 4);
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
}

// QLIBCExec's child: PATH alone, priority 0, its own session without a
// terminal, working directory "/", standard streams on the null device.
TEST(ProcExec, PreparedChild) {
    TempDir dir;
    std::string report = dir.file("report");
    const char* script =
        "exec > \"$0\"\n"
        "/usr/bin/env | /bin/grep -v '^PWD='\n"
        "echo \"cwd=$(pwd)\"\n"
        "echo \"nice=$(/usr/bin/nice)\"\n"
        "read -r pid comm state ppid pgrp session rest < /proc/$$/stat\n"
        "[ \"$pid\" = \"$session\" ] && echo leader\n"
        "echo \"stdin=$(/usr/bin/readlink /proc/$$/fd/0)\"\n"
        "echo \"stderr=$(/usr/bin/readlink /proc/$$/fd/2)\"\n";
    int code = InChild([&] {
        (void)setpriority(PRIO_PROCESS, 0, 5);
        (void)setenv("ORX_TEST_SECRET", "visible", 1);
        return QLIBCExec("/bin/sh", "-c", script, report.c_str());
    });
    ASSERT_EQ(code, 0);
    const char* path = getenv("PATH");
    EXPECT_EQ(ReadFile(report), std::string("PATH=") + (path ? path : "") +
                                    "\ncwd=/\nnice=0\nleader\nstdin=/dev/null\n"
                                    "stderr=/dev/null\n");

    // Relative path arguments are resolved from "/".
    std::string relative = dir.file("made-by-touch").substr(1);
    ASSERT_EQ(QLIBCExec("/usr/bin/touch", relative.c_str()), 0);
    EXPECT_TRUE(Exists(dir.file("made-by-touch")));
}

// Each preparation flag alone, against a caller that differs from the
// prepared child in every respect: the child reports the one fact the flag
// changes, and without the flag it sees the caller's.
TEST(ProcExecl, EachFlagHasItsEffectInTheChild) {
    const char* script =
        "exec > \"$0\"\n"
        "read -r pid comm state ppid pgrp session rest < /proc/$$/stat\n"
        "case $1 in\n"
        "stdio) /usr/bin/readlink /proc/$$/fd/0 /proc/$$/fd/2;;\n"
        "fds) [ -e /proc/$$/fd/$2 ] && echo open || echo closed;;\n"
        "env) /usr/bin/env | /bin/grep -v '^PWD=' | /usr/bin/cut -d= -f1 | /usr/bin/sort;;\n"
        "cwd) pwd -P;;\n"
        "session) [ \"$pid\" = \"$session\" ] && echo leader || echo member;;\n"
        "nice) /usr/bin/nice;;\n"
        "esac\n";
    struct Case {
        int flag;
        const char* probe;
        const char* without;  // what the child reports without the flag
        const char* with;
    } cases[] = {
        {FORK_STDIO_NULL, "stdio", "STDIN\nSTDERR\n", "/dev/null\n/dev/null\n"},
        {FORK_CLOSE_FDS, "fds", "open\n", "closed\n"},
        {FORK_CLEAN_ENV, "env", "ORX_TEST_EXTRA\nPATH\n", "PATH\n"},
        {FORK_CHDIR_ROOT, "cwd", "CWD\n", "/\n"},
        {FORK_SETSID, "session", "member\n", "leader\n"},
        {FORK_RESET_PRIORITY, "nice", "5\n", "0\n"},
        {FORK_RELEASE_LOCKS, "nice", "5\n", "5\n"},  // accepted, nothing to release
    };
    TempDir dir;
    std::string report = dir.file("report");
    int stdinFd = open(dir.file("stdin").c_str(), O_RDWR | O_CREAT, 0600);
    int stderrFd = open(dir.file("stderr").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(stdinFd, 0);
    ASSERT_GE(stderrFd, 0);
    char real[4096];
    ASSERT_NE(realpath(dir.path.c_str(), real), nullptr);
    for (const Case& c : cases) {
        for (bool withFlag : {false, true}) {
            unlink(report.c_str());
            int code = InChild([&] {
                // A caller unlike the prepared child: its own streams, an
                // inheritable descriptor, an extra variable, a working
                // directory of its own, no session of its own, nice 5.
                if (dup2(stdinFd, 0) < 0 || dup2(stderrFd, 2) < 0 || chdir(dir.path.c_str()) ||
                    setpgid(0, 0) != 0 || setpriority(PRIO_PROCESS, 0, 5) != 0 ||
                    setenv("ORX_TEST_EXTRA", "1", 1) != 0) {
                    return 99;
                }
                // PATH and one more variable, nothing else.
                std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
                if (clearenv() != 0 || setenv("PATH", path.c_str(), 1) != 0 ||
                    setenv("ORX_TEST_EXTRA", "1", 1) != 0) {
                    return 99;
                }
                int inherited = open("/bin/sh", O_RDONLY);
                std::string fd = std::to_string(inherited);
                return QLIBCProcExecl("/bin/sh", withFlag ? c.flag : 0, "-c", script,
                                      report.c_str(), c.probe, fd.c_str(), nullptr);
            });
            ASSERT_EQ(code, 0) << c.probe;
            std::string expected = withFlag ? c.with : c.without;
            expected =
                std::regex_replace(expected, std::regex("STDIN"), real + std::string("/stdin"));
            expected =
                std::regex_replace(expected, std::regex("STDERR"), real + std::string("/stderr"));
            expected = std::regex_replace(expected, std::regex("CWD"), real);
            EXPECT_EQ(ReadFile(report), expected) << c.probe << (withFlag ? " with" : " without");
        }
    }
    close(stdinFd);
    close(stderrFd);
}

std::atomic<int> forksTaken{0};

void CountFork() {
    forksTaken.fetch_add(1);
}

// The forks a start takes in a child of the test that runs at priority; 99
// when that priority cannot be set. Whether a start forks depends on the
// caller's priority, so each start sets it first.
int ForksAtPriority(int priority, const std::function<bool()>& start) {
    return InChild([&] {
        if (setpriority(PRIO_PROCESS, 0, priority) != 0) {
            return 99;
        }
        int before = forksTaken.load();
        if (!start()) {
            return 98;
        }
        return forksTaken.load() - before;
    });
}

// Children that only execute a program are started through posix_spawn
// (fork handlers do not run); only what needs our own code in the child
// forks: a detaching start, a priority reset away from the caller's, the
// owner's credentials, and the stand-in for a program that cannot be executed.
TEST(ProcExecl, ProgramsStartWithoutForking) {
    static const int registered = pthread_atfork(CountFork, nullptr, nullptr);
    ASSERT_EQ(registered, 0);
    errno = 0;
    if (getpriority(PRIO_PROCESS, 0) != 0 && errno == 0 && geteuid() != 0) {
        GTEST_SKIP() << "the test runs niced and only root may set priority 0 again";
    }
    struct Case {
        const char* what;
        std::function<bool()> start;
        int forks;
    } cases[] = {
        {"exec", [] { return QLIBCExec("/bin/true") == 0; }, 0},
        {"keep cwd", [] { return QLIBCProcExecl("/bin/true", kForkFlagsKeepCwd, nullptr) == 0; },
         0},
        {"close fds", [] { return QLIBCProcExecl("/bin/true", FORK_CLOSE_FDS, nullptr) == 0; }, 0},
        // posix_spawn reports the failed program instead of a child: a forked
        // stand-in, which executes nothing, gives the caller the exit status
        // it expects.
        {"missing program", [] { return QLIBCExec("/nonexistent-program-of-orx-tests") == 255; },
         1},
        {"popen",
         [] {
             FILE* stream = QLIBCProcPopen("/bin/true", "r", nullptr);
             return stream && QLIBCProcPclose(stream) == 0;
         },
         0},
        {"detach", [] { return QLIBCProcExecl("/bin/true", FORK_DETACH, nullptr) == 0; }, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ForksAtPriority(0, c.start), c.forks) << c.what;
    }
    // posix_spawn has no priority attribute: a niced caller's child is forked
    // to reset its priority.
    EXPECT_EQ(ForksAtPriority(5, [] { return QLIBCExec("/bin/true") == 0; }), 1);
}

// The caller's errno is its own after every kind of start: a line that
// prints %m after a child shows the caller's error, not the child's.
TEST(ProcStarts, KeepTheCallersErrno) {
    struct Case {
        const char* what;
        std::function<bool()> start;
    } cases[] = {
        {"exec", [] { return QLIBCExec("/bin/true") == 0; }},
        {"exec of a missing program",
         [] { return QLIBCExec("/nonexistent-program-of-orx-tests") == 255; }},
        {"keep cwd", [] { return QLIBCProcExecl("/bin/true", kForkFlagsKeepCwd, nullptr) == 0; }},
        {"system", [] { return QLIBCProcSystem("exit 0") == 0; }},
        {"popen",
         [] {
             FILE* stream = QLIBCProcPopen("/bin/true", "r", nullptr);
             return stream && QLIBCProcPclose(stream) == 0;
         }},
        {"started shell",
         [] {
             pid_t pid = QLIBCProcSystemStart("exit 0");
             int status = 0;
             int keep = errno;
             bool reaped = pid > 0 && waitpid(pid, &status, 0) == pid;
             errno = keep;
             return reaped && status == 0;
         }},
    };
    for (const Case& c : cases) {
        // A caller with a handler of its own, as a program with a log may have.
        EXPECT_EQ(InChild([&] {
                      struct sigaction caught = {};
                      caught.sa_handler = [](int) {};
                      if (sigaction(SIGUSR1, &caught, nullptr) != 0) {
                          return 99;
                      }
                      errno = ENOENT;
                      if (!c.start()) {
                          return 98;
                      }
                      return errno;
                  }),
                  ENOENT)
            << c.what;
    }
}

// "SigBlk: <hex>" and "SigIgn: <hex>" lines without signals 32 and 33, which
// the C library keeps for itself (posix_spawn hands them to a program ignored).
std::string WithoutLibcSignals(const std::string& lines) {
    constexpr unsigned long long kLibcSignals = (1ULL << 31) | (1ULL << 32);
    std::istringstream in(lines);
    std::string out;
    for (std::string name, hex; in >> name >> hex;) {
        char text[32];
        snprintf(text, sizeof(text), "%016llx", std::stoull(hex, nullptr, 16) & ~kLibcSignals);
        out += name + " " + text + "\n";
    }
    return out;
}

// Children start with every signal blocked until they are prepared: the
// program still gets the caller's mask and ignored signals, and the caller
// gets its own mask back. awk reports its own state (a shell would reset its
// mask first).
TEST(ProcExecl, ChildKeepsTheCallersSignalState) {
    TempDir dir;
    std::string report = dir.file("signals");
    std::string out = "out=" + report;
    const char* print = "/^Sig(Blk|Ign):/ { print $1, $2 > out }";
    struct Case {
        const char* what;
        std::function<bool()> start;
    } cases[] = {
        {"exec",
         [&] {
             return QLIBCProcExecl("/usr/bin/awk", 0, "-v", out.c_str(), print, "/proc/self/status",
                                   nullptr) == 0;
         }},
        {"popen",
         [&] {
             FILE* stream = QLIBCProcPopen("/usr/bin/awk", "r", "-v", out.c_str(), print,
                                           "/proc/self/status", nullptr);
             return stream && QLIBCProcPclose(stream) == 0;
         }},
    };
    for (const Case& c : cases) {
        int code = InChild([&] {
            if (!SetCallerSignals(SIGHUP)) {
                return 99;
            }
            // The caller's own state, as the kernel reports it, is what the program must see.
            std::string own;
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
                    own += line.substr(0, 7) + " " + line.substr(line.find_first_not_of(" \t", 7)) +
                           "\n";
                }
            }
            if (!c.start()) {
                return 1;
            }
            if (WithoutLibcSignals(ReadFile(report)) != WithoutLibcSignals(own)) {
                fprintf(stderr, "caller:\n%schild:\n%s", own.c_str(), ReadFile(report).c_str());
                return 3;
            }
            sigset_t after;
            sigprocmask(SIG_SETMASK, nullptr, &after);
            return sigismember(&after, SIGUSR2) == 1 && sigismember(&after, SIGUSR1) == 0 ? 0 : 2;
        });
        EXPECT_EQ(code, 0) << c.what
                           << ": 1 the start, 3 the child's state, 2 the caller's mask after";
    }
}

// Command lines run as system(3) runs them: the raw wait status, and the
// command sees the caller's signal state while the caller ignores SIGINT and
// SIGQUIT and blocks SIGCHLD only for the time of the run.
TEST(ProcSystem, RunsLikeTheLibraryFunction) {
    struct Case {
        const char* command;
        int status;
    } cases[] = {
        {"exit 3", 3 << 8},
        {"a='x y'; [ \"$a\" = 'x y' ] && exit 0; exit 1", 0},
        {"kill -TERM $$", SIGTERM},
        // SIGINT at its default kills the command; SIGQUIT, ignored by the caller, does not.
        {"kill -QUIT $$; kill -INT $$; exit 0", SIGINT},
    };
    for (const Case& c : cases) {
        int code = InChild([&] {
            if (!SetCallerSignals(SIGQUIT)) {
                return 99;
            }
            if (QLIBCProcSystem(c.command) != c.status) {
                return 1;
            }
            sigset_t after;
            struct sigaction interrupt = {};
            struct sigaction quit = {};
            sigprocmask(SIG_SETMASK, nullptr, &after);
            sigaction(SIGINT, nullptr, &interrupt);
            sigaction(SIGQUIT, nullptr, &quit);
            bool restored = sigismember(&after, SIGUSR2) == 1 &&
                            sigismember(&after, SIGCHLD) == 0 && interrupt.sa_handler == SIG_DFL &&
                            quit.sa_handler == SIG_IGN;
            return restored ? 0 : 2;
        });
        EXPECT_EQ(code, 0) << c.command << ": 1 the status, 2 the caller's signal state";
    }
    EXPECT_EQ(QLIBCProcSystem(nullptr), 1);
}

// The started shell runs while the caller goes on: its streams are on
// /dev/null and it holds no other descriptor of the caller (an open one
// would outlive a killed caller in the shell); the caller reaps it.
TEST(ProcSystemStart, ShellOnNullWithoutTheCallersDescriptors) {
    // The shell waits at the gate until the test has looked at it.
    TempDir dir;
    std::string gate = dir.file("gate");
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    int kept = open("/dev/zero", O_RDONLY);  // no close-on-exec
    ASSERT_GE(kept, 3);
    pid_t pid = QLIBCProcSystemStart(("cat " + gate + "; exit 4").c_str());
    close(kept);
    ASSERT_GT(pid, 0);
    // The shell has its program by now: the start returns once it is executed.
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> seen;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fdDir, error)) {
        seen.push_back(entry.path().filename().string() + "=" +
                       std::filesystem::read_symlink(entry.path(), error).string());
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"0=/dev/null", "1=/dev/null", "2=/dev/null"}));
    // Opening the gate lets the shell end; without a reader there in 10 s the
    // shell has ended already, and the wait below says how.
    for (int tries = 0; tries < 1000; ++tries) {
        int opened = open(gate.c_str(), O_WRONLY | O_NONBLOCK);
        if (opened >= 0) {
            close(opened);
            break;
        }
        usleep(10000);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
}

TEST(ProcExec, KeepCwdFlagsKeepTheWorkingDirectory) {
    TempDir dir;
    std::string out = dir.file("cwd");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(
        QLIBCProcExecl("/bin/sh", kForkFlagsKeepCwd, "-c", "pwd -P > \"$0\"", out.c_str(), nullptr),
        0);
    char real[4096];
    ASSERT_NE(realpath(cwd, real), nullptr);
    EXPECT_EQ(ReadFile(out), std::string(real) + "\n");
}

// A child given a working directory starts there while the caller stays where
// it is; one that cannot enter it never runs its program.
TEST(ProcExec, WorkingDirectoryOfTheChild) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("work").c_str(), 0700), 0);
    char real[4096];
    ASSERT_NE(realpath(dir.file("work").c_str(), real), nullptr);
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
    std::string missing = dir.file("missing");

    EXPECT_EQ(QLIBCProcSystemIn(real, "pwd -P > ran"), 0);
    EXPECT_EQ(ReadFile(std::string(real) + "/ran"), std::string(real) + "\n");
    EXPECT_EQ(QLIBCProcSystemIn(missing.c_str(), "touch ran"), 127 << 8);
    EXPECT_EQ(QLIBCProcExeclIn(real, "/bin/sh", kForkFlagsKeepCwd, "-c", "pwd -P > execl", nullptr),
              0);
    EXPECT_EQ(ReadFile(std::string(real) + "/execl"), std::string(real) + "\n");
    EXPECT_EQ(
        QLIBCProcExeclIn(missing.c_str(), "/usr/bin/touch", kForkFlagsKeepCwd, "execl", nullptr),
        255);

    struct Case {
        const char* workDir;
        std::string output;
        bool ran;
    } cases[] = {
        {real, std::string(real) + "\n", true},
        {missing.c_str(), "", false},
    };
    for (const Case& c : cases) {
        char* argv[] = {const_cast<char*>("/bin/pwd"), const_cast<char*>("-P"), nullptr};
        FILE* stream = QLIBCProcPopenVIn(c.workDir, "/bin/pwd", "r", argv);
        ASSERT_NE(stream, nullptr) << c.workDir;
        std::string output;
        char line[4096];
        while (fgets(line, sizeof(line), stream)) {
            output += line;
        }
        int status = QLIBCProcPclose(stream);
        EXPECT_EQ(output, c.output) << c.workDir;
        if (c.ran) {
            EXPECT_EQ(status, 0) << c.workDir;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << c.workDir;
        }
    }
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof(after)), nullptr);
    EXPECT_STREQ(after, before);
    EXPECT_EQ(access(missing.c_str(), F_OK), -1);
}

TEST(ProcFork, FlagsInTheChild) {
    // The environment without PATH stays empty.
    EXPECT_EQ(InChild([] {
                  (void)unsetenv("PATH");
                  (void)setenv("OTHER", "1", 1);
                  if (QLIBCProcFork(FORK_CLEAN_ENV) == 0) {
                      _exit(environ == nullptr || environ[0] == nullptr ? 0 : 1);
                  }
                  int status = 0;
                  (void)wait(&status);
                  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
              }),
              0);

    int keep = open("/bin/sh", O_RDONLY);
    ASSERT_GE(keep, 3);
    int pid = QLIBCProcFork(FORK_CLOSE_FDS | FORK_STDIO_NULL);
    if (pid == 0) {
        bool closed = fcntl(keep, F_GETFD) < 0 && errno == EBADF;
        _exit(closed && IsDevNull(0) && IsDevNull(1) && IsDevNull(2) ? 0 : 1);
    }
    close(keep);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProcFork, DetachReturnsOneAndTheGrandchildRuns) {
    TempDir dir;
    std::string marker = dir.file("grandchild");
    pid_t parent = getpid();
    int result = QLIBCProcFork(FORK_DETACH);
    if (result == 0) {
        // The grandchild: no longer a child of the test process.
        WriteFile(marker, getppid() == parent ? "child" : "detached");
        _exit(0);
    }
    EXPECT_EQ(result, 1);
    for (int i = 0; i < 500 && ReadFile(marker).empty(); ++i) {
        usleep(10000);
    }
    EXPECT_EQ(ReadFile(marker), "detached");
}

TEST(ProcExecl, DetachedProgramRunsOn) {
    TempDir dir;
    std::string marker = dir.file("touched");
    EXPECT_EQ(QLIBCProcExecl("/usr/bin/touch", FORK_DETACH, marker.c_str(), nullptr), 0);
    for (int i = 0; i < 500 && !Exists(marker); ++i) {
        usleep(10000);
    }
    EXPECT_TRUE(Exists(marker));
}

TEST(ProcForkCloseIO, ChildStreamsOnNull) {
    pid_t pid = QLIBCProcForkCloseIO();
    if (pid == 0) {
        _exit(IsDevNull(0) && IsDevNull(1) && IsDevNull(2) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProcPopen, ReadsTheChosenStreams) {
    const char* script = "echo out; echo err >&2; exit 1";
    struct Case {
        const char* mode;
        const char* text;
    } cases[] = {
        {"r", "out\n"},
        {"rE", "err\n"},
        {"rB", "out\nerr\n"},
        {"re", "out\n"},
    };
    for (const Case& c : cases) {
        FILE* stream = QLIBCProcPopen("/bin/sh", c.mode, "-c", script, nullptr);
        ASSERT_NE(stream, nullptr) << c.mode;
        EXPECT_EQ(ReadAll(stream), c.text) << c.mode;
        EXPECT_EQ(QLIBCProcPclose(stream), 256) << c.mode;  // the raw wait status
    }

    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>("read line; echo \"got $line\" > \"$0\""), nullptr, nullptr};
    TempDir dir;
    std::string out = dir.file("got");
    argv[3] = out.data();
    FILE* stream = QLIBCProcPopenV("/bin/sh", "w", argv);
    ASSERT_NE(stream, nullptr);
    fputs("hello\n", stream);
    EXPECT_EQ(QLIBCProcPclose(stream), 0);
    EXPECT_EQ(ReadFile(out), "got hello\n");

    stream = QLIBCProcPopen("/nonexistent-program-of-orx-tests", "r", nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(QLIBCProcPclose(stream), 127 << 8);
}

TEST(ProcPopen, BadModesAndForeignStreams) {
    for (const char* mode : {"rw", "", "rx", "E", "wr"}) {
        SeedLibError();
        EXPECT_EQ(QLIBCProcPopen("/bin/true", mode, nullptr), nullptr) << mode;
        EXPECT_EQ(LibErrorCode(), 0x0D00u) << mode;
    }
    EXPECT_EQ(QLIBCProcPopen(nullptr, "r", nullptr), nullptr);
    EXPECT_EQ(QLIBCProcPopenV("/bin/true", "r", nullptr), nullptr);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);
    EXPECT_EQ(QLIBCProcPclose(nullptr), -1);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);

    TempDir dir;
    FILE* foreign = fopen(dir.file("f").c_str(), "w");
    ASSERT_NE(foreign, nullptr);
    EXPECT_EQ(QLIBCProcPclose(foreign), -1);
    EXPECT_EQ(LibErrorCode(), 0xE300u);
    EXPECT_EQ(fputs("still open", foreign), 1);  // the stream was not closed
    EXPECT_EQ(fclose(foreign), 0);
}

// The second child must not hold the first stream's pipe open: the first
// child sees end of file as soon as the parent closes its end.
TEST(ProcPopen, SecondChildDoesNotHoldTheFirstPipe) {
    TempDir dir;
    std::string sink = dir.file("sink");
    FILE* first = QLIBCProcPopen("/bin/sh", "w", "-c", "cat > \"$0\"", sink.c_str(), nullptr);
    ASSERT_NE(first, nullptr);
    FILE* second = QLIBCProcPopen("/bin/sleep", "r", "3", nullptr);
    ASSERT_NE(second, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QLIBCProcPclose(first), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(QLIBCProcPclose(second), 0);
}

// A fork taken by another thread while the registry lock is held (popen holds
// it across its own fork) must leave the child able to open streams.
TEST(ProcPopen, ForkFromAnotherThreadDuringPopen) {
    std::atomic<bool> stop{false};
    std::thread opener([&] {
        while (!stop) {
            FILE* stream = QLIBCProcPopen("/bin/true", "r", nullptr);
            if (stream) {
                QLIBCProcPclose(stream);
            }
        }
    });
    int stuck = 0;
    for (int i = 0; i < 30; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(10);  // a child that cannot take the lock is killed, not left spinning
            FILE* stream = QLIBCProcPopen("/bin/true", "r", nullptr);
            _exit(stream && QLIBCProcPclose(stream) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++stuck;
        }
    }
    stop = true;
    opener.join();
    EXPECT_EQ(stuck, 0);
}

TEST(ProcPopen, OwnerCredentials) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "taking another user's credentials needs root";
    }
    constexpr uid_t kNobody = 65534;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    std::string program = dir.file("whoami.sh");
    WriteFile(program, "#!/bin/sh\n/usr/bin/id -u; /usr/bin/id -g\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    ASSERT_EQ(chown(program.c_str(), kNobody, kNobody), 0);
    FILE* stream = QLIBCProcPopen(program.c_str(), "rp", nullptr);
    ASSERT_NE(stream, nullptr);
    std::string ids = ReadAll(stream);
    EXPECT_EQ(QLIBCProcPclose(stream), 0);
    EXPECT_EQ(ids.substr(0, ids.find('\n')), std::to_string(kNobody));
}

namespace {
volatile sig_atomic_t alarmsSeen = 0;
void CountAlarm(int) {
    alarmsSeen = alarmsSeen + 1;
}
}  // namespace

TEST(ProcIo, FgetsGivesUpAfterThreeInterruptionsAndKeepsErrno) {
    struct sigaction counting = {};
    counting.sa_handler = CountAlarm;  // no SA_RESTART: reads fail with EINTR
    struct sigaction saved = {};
    ASSERT_EQ(sigaction(SIGALRM, &counting, &saved), 0);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    FILE* in = fdopen(ends[0], "r");
    ASSERT_NE(in, nullptr);

    struct itimerval every = {{0, 50000}, {0, 50000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
    alarmsSeen = 0;
    char buffer[16];
    errno = ENOTDIR;
    char* result = QLIBCProcFgets(buffer, sizeof(buffer), in);
    int errnoAfter = errno;
    struct itimerval stop = {};
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &saved, nullptr);

    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(errnoAfter, ENOTDIR);
    EXPECT_GE(alarmsSeen, 3);

    ASSERT_EQ(write(ends[1], "line\nrest", 9), 9);
    close(ends[1]);
    errno = EPERM;
    EXPECT_STREQ(QLIBCProcFgets(buffer, sizeof(buffer), in), "line\n");
    EXPECT_EQ(errno, EPERM);

    SeedLibError();
    EXPECT_EQ(QLIBCProcFgets(buffer, 0, in), nullptr);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);
    EXPECT_EQ(QLIBCProcFgets(nullptr, 4, in), nullptr);
    EXPECT_EQ(QLIBCProcFgets(buffer, 4, nullptr), nullptr);
    fclose(in);
}

TEST(ProcIo, WriteOnceAndKeepErrno) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    errno = ENOTDIR;
    EXPECT_EQ(QLIBCProcWrite(ends[1], "abc", 3), 3);
    EXPECT_EQ(errno, ENOTDIR);
    char got[4] = {};
    ASSERT_EQ(read(ends[0], got, 3), 3);
    EXPECT_STREQ(got, "abc");
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(QLIBCProcWrite(ends[1], "abc", 3), -1);  // closed descriptor
    EXPECT_EQ(errno, ENOTDIR);

    struct Case {
        int fd;
        const void* buffer;
        size_t length;
    } cases[] = {{-1, "a", 1}, {1, nullptr, 1}, {1, "a", 0}};
    for (const Case& c : cases) {
        SeedLibError();
        EXPECT_EQ(QLIBCProcWrite(c.fd, c.buffer, c.length), -1);
        EXPECT_EQ(LibErrorCode(), 0x0D00u);
    }
}
