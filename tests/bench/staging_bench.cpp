// Runs inside a simulated device: decompresses a system archive several times
// through the staging's wait loop and measures how long after the
// decompressor's exit the wait returns, and how many progress records it wrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "updater/staging_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSource = "/tmp/bench-archive.xz";
constexpr const char* kTarget = "/tmp/bench-archive.tar";
constexpr const char* kProgress = "/tmp/update.progress";
constexpr int kRuns = 3;
constexpr int kPasses = 14;

// Reads the progress file, made a pipe, and counts the records written to it.
struct RecordCounter {
    int fd = -1;
    std::atomic<int> records{0};
    std::thread reader;

    void Start() {
        unlink(kProgress);
        mkfifo(kProgress, 0644);
        fd = open(kProgress, O_RDWR);
        reader = std::thread([this] {
            char buffer[4096];
            for (;;) {
                ssize_t n = read(fd, buffer, sizeof(buffer));
                if (n <= 0) {
                    return;
                }
                for (ssize_t i = 0; i < n; ++i) {
                    if (buffer[i] == 'C') {
                        ++records;
                    } else if (buffer[i] == 'X') {
                        return;
                    }
                }
            }
        });
    }
    void Stop() {
        (void)!write(fd, "X", 1);
        reader.join();
        close(fd);
        unlink(kProgress);
    }
};

double Millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main() {
    // 96 MiB of mixed data: takes the decompressor a few seconds.
    if (system("head -c 33554432 /dev/urandom > /tmp/bench-random && "
               "{ cat /tmp/bench-random; head -c 67108864 /dev/zero; } | xz -1 -T1 > "
               "/tmp/bench-archive.xz && rm -f /tmp/bench-random") != 0) {
        fprintf(stderr, "cannot make the archive\n");
        return 2;
    }
    std::vector<double> latencies;
    double ticksPerSecond = 0;
    for (int run = 0; run < kRuns; ++run) {
        unlink(kTarget);
        pid_t child = fork();
        if (child == 0) {
            // The archive is decompressed kPasses times so that the wait spans
            // several progress ticks; the target grows during the first pass.
            std::string command = std::string("/usr/bin/xz -cd ") + kSource + " > " + kTarget;
            for (int pass = 1; pass < kPasses; ++pass) {
                command += std::string(" && /usr/bin/xz -cd ") + kSource + " > /dev/null";
            }
            execl("/bin/sh", "/bin/sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // A watcher sees the exit without reaping, so the wait under test still reaps.
        Clock::time_point exitTime;
        std::thread watcher([&] {
            siginfo_t info = {};
            waitid(P_PID, child, &info, WEXITED | WNOWAIT);
            exitTime = Clock::now();
        });
        RecordCounter counter;
        counter.Start();
        auto start = Clock::now();
        int status = 0;
        UPDTWaitWithProgress(child, kTarget, 98304, kProgressIntervalMs, &status);
        auto returned = Clock::now();
        watcher.join();
        counter.Stop();
        double lifetime = Millis(exitTime - start);
        int ticks = counter.records;
        ticksPerSecond = ticks / std::max(lifetime / 1000.0, 1e-3);
        latencies.push_back(Millis(returned - exitTime));
        printf(
            "run %d: decompression %.0f ms, wait returned %.3f ms after the exit, "
            "%d progress records (about %.2f per second)\n",
            run + 1, lifetime, latencies.back(), ticks, ticksPerSecond);
    }
    double worst = *std::max_element(latencies.begin(), latencies.end());
    printf(
        "decompression stage end after the decompressor's exit: worst %.3f ms (limit 50 ms) %s\n",
        worst, worst < 50 ? "PASS" : "FAIL");
    unlink(kTarget);
    unlink(kSource);
    return worst < 50 ? 0 : 1;
}
