// Runs inside a simulated device: decompresses a system archive several times
// through the staging's wait loop and measures how long after the
// decompressor's exit the wait returns, and how many progress records it wrote.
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

constexpr auto kPollInterval = std::chrono::milliseconds(1);

// Counts the records written to the progress file: each write changes its
// modification time, and records come a second apart, far more than the poll.
struct RecordCounter {
    std::atomic<bool> stop{false};
    std::atomic<int> records{0};
    std::thread poller;

    static timespec Modified() {
        struct stat st = {};
        return stat(kProgress, &st) == 0 ? st.st_mtim : timespec{};
    }
    void Start() {
        unlink(kProgress);
        poller = std::thread([this] {
            timespec last = Modified();
            while (!stop) {
                timespec now = Modified();
                if (now.tv_sec != last.tv_sec || now.tv_nsec != last.tv_nsec) {
                    ++records;
                    last = now;
                }
                std::this_thread::sleep_for(kPollInterval);
            }
        });
    }
    void Stop() {
        stop = true;
        poller.join();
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
