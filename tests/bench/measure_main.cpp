// orx-measure [--children] CMD [ARGS...]: runs CMD and prints the CPU time and
// the peak resident memory of that process alone (not of its children), then
// exits with CMD's status. Output, on stderr: "cpu_us=<n> peak_kib=<n>
// wall_ms=<n>", and with --children " children=<n>": how many processes CMD
// itself started. CMD is traced for its exit only, where both figures are
// final; --children also traces its fork, vfork and clone events (each new
// child is let go at once), and every such stop adds to CMD's CPU time, so
// the two figures are best taken from separate runs.
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// VmHWM of a live process in KiB, 0 when it cannot be read.
long PeakKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

// CPU time of the process itself in microseconds: schedstat's run time when
// the kernel keeps it, else utime + stime from stat (clock-tick resolution).
long long CpuMicros(pid_t pid) {
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = 0;
    if (sched >> ns && ns > 0) {
        return ns / 1000;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            utime = std::atoll(field.c_str());
        } else if (index == 15) {
            stime = std::atoll(field.c_str());
            break;
        }
    }
    return (utime + stime) * 1000000 / sysconf(_SC_CLK_TCK);
}

bool IsEvent(int status, int event) {
    return status >> 8 == (SIGTRAP | (event << 8));
}

// Follows the traced child until it exits: with countChildren counts its
// child starts and lets each new child go; takes CPU time and peak memory at
// its exit stop, where both are final. Returns the raw wait status of the child.
int FollowTraced(pid_t child, bool countChildren, long long* cpu, long* peak, int* children) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        return status;  // stopped after its exec, or it never got there
    }
    long options = PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
    if (countChildren) {
        options |= PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE;
    }
    (void)ptrace(PTRACE_SETOPTIONS, child, nullptr, options);
    (void)ptrace(PTRACE_CONT, child, nullptr, nullptr);
    for (;;) {
        pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            return status;
        }
        if (pid != child) {
            if (WIFSTOPPED(status)) {
                (void)ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
            }
            continue;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            return status;
        }
        long signal = 0;
        if (IsEvent(status, PTRACE_EVENT_FORK) || IsEvent(status, PTRACE_EVENT_VFORK) ||
            IsEvent(status, PTRACE_EVENT_CLONE)) {
            ++*children;
        } else if (IsEvent(status, PTRACE_EVENT_EXIT)) {
            *cpu = CpuMicros(child);
            *peak = PeakKiB(child);
        } else if (WSTOPSIG(status) != SIGTRAP) {
            signal = WSTOPSIG(status);
        }
        (void)ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(signal));
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    bool countChildren = argc > 1 && strcmp(argv[1], "--children") == 0;
    if (countChildren) {
        --argc;
        ++argv;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: orx-measure [--children] CMD [ARGS...]\n");
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 2;
    }
    if (child == 0) {
        (void)ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execv(argv[1], argv + 1);
        perror("execv");
        _exit(127);
    }
    long long cpu = -1;
    long peak = 0;
    int children = 0;
    int status = FollowTraced(child, countChildren, &cpu, &peak, &children);
    auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
    fprintf(stderr, "cpu_us=%lld peak_kib=%ld wall_ms=%lld", cpu, peak,
            static_cast<long long>(wall));
    if (countChildren) {
        fprintf(stderr, " children=%d", children);
    }
    fprintf(stderr, "\n");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
