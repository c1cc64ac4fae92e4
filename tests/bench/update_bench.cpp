// update_bench: the program's costs on a simulated device, each beside its
// limit. The CPU time of a start (`updater -h`) beside that of /bin/true; a
// whole run that decompresses a 48 MiB system archive and rewrites the boot
// media, judged by the floor of the work it must do: one run traced for its
// calls gives the work (children, flushes with their sizes and file systems,
// mount cycles, pauses, the decompression and the checksums), which
// orx-floor replays. Each measured round is a fresh device where the floor
// runs and then the updater, both under orx-measure; the figures are medians,
// since a single run on this kind of machine varies by a few milliseconds
// with what else the kernel does meanwhile. Then the staging wait's latency,
// measured inside the device by staging_bench.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/fixture/patch_builder.h"
#include "sim/fixture/sim_device.h"
#include "tests/bench/run_trace.h"

namespace {

// Limits as ratios to floors measured in the same bench run, so the figures
// hold whatever the machine's speed of the hour: a start against /bin/true's,
// the run's own CPU against the floor program's, the run's wall against the
// pauses, the decompression, the checksums and the floor program's wall.
constexpr double kStartupLimitRatio = 1.1;
constexpr int kStartupRuns = 200;
constexpr double kCpuLimitRatio = 1.25;
constexpr double kWallLimitRatio = 1.05;
constexpr long kPeakLimitKiB = 8 * 1024;
constexpr int kMeasuredRuns = 5;
constexpr const char* kArchiveName = "hda1.tgz";
constexpr const char* kTracePath = "/run/orx-run.trace";
constexpr const char* kPlanPath = "/run/orx-floor.plan";
constexpr const char* kVolume = "/volume1";

struct Measured {
    int status = -1;
    long long cpuUs = -1;
    long peakKiB = -1;
    long long wallMs = -1;
    std::string err;  // what the program said, for a failed run
};

// orx-measure of argv in the device.
Measured MeasureInDevice(orxsim::SimDevice& dev, std::vector<std::string> argv) {
    argv.insert(argv.begin(), orxsim::SimBuildDir() + "/bin/orx-measure");
    orxsim::SimResult run = dev.Run(argv);
    Measured m;
    m.status = run.status;
    m.err = run.err;
    size_t at = run.err.rfind("cpu_us=");
    if (at != std::string::npos) {
        (void)sscanf(run.err.c_str() + at, "cpu_us=%lld peak_kib=%ld wall_ms=%lld", &m.cpuUs,
                     &m.peakKiB, &m.wallMs);
    }
    return m;
}

// The work of one run of the update on dev, traced for its calls.
bool TraceRun(orxsim::SimDevice& dev, const std::string& updater, orxbench::RunWork* work) {
    orxsim::SimResult traced = dev.Shell(
        "exec /usr/bin/strace -f --seccomp-bpf -qq -ttt -T -y -X raw -e trace=\"$1\" "
        "-e signal=none -s 256 -o \"$2\" -- \"$3\" -x",
        {orxbench::kTracedCalls, kTracePath, updater});
    std::string text;
    if (traced.status != 0 || !dev.ReadFile(kTracePath, &text)) {
        fprintf(stderr, "traced run: status %d %s\n", traced.status, traced.err.c_str());
        return false;
    }
    *work = orxbench::ReadRunWork(text, {"/", kVolume});
    return work->children > 0;
}

// The middle of values (the upper one of an even count).
long long Median(std::vector<long long> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string Each(const std::vector<long long>& values, double scale) {
    std::string each;
    for (long long value : values) {
        char figure[32];
        snprintf(figure, sizeof(figure), "%s%.1f", each.empty() ? "" : ", ", value / scale);
        each += figure;
    }
    return each;
}

const char* Verdict(bool pass) {
    return pass ? "PASS" : "FAIL";
}

std::string Mixed(size_t bytes) {
    std::string data(bytes, '\0');
    unsigned state = 12345;
    for (size_t i = 0; i < bytes; i += 2) {
        state = state * 1103515245u + 12345u;
        data[i] = static_cast<char>(state >> 16);
    }
    return data;
}

// The update every run measures: a 48 MiB system archive and boot media.
orxsim::PatchPlan UpdatePlan() {
    orxsim::PatchPlan patch;
    patch.hda1 = true;
    patch.hda1Files = {{"system.img", Mixed(48u << 20)}};
    patch.files = {{"zImage", Mixed(3u << 20), 0644, true},
                   {"rd.gz", Mixed(4u << 20), 0644, true},
                   {"grub_cksum.quil", "grub\n", 0644, true}};
    orxsim::SetVersionValue(&patch, "extractsize", "49200");
    return patch;
}

orxsim::SimOptions DeviceOptions() {
    orxsim::SimOptions options;
    options.volumes = {{kVolume, 256}};
    options.systemMib = 192;
    return options;
}

// The same update with the system archive already built: compressing it once
// keeps every further device quick to prepare.
orxsim::PatchPlan PrebuiltPlan(const std::string& archive) {
    orxsim::PatchPlan patch = UpdatePlan();
    patch.hda1 = false;
    patch.hda1Files.clear();
    patch.files.push_back({kArchiveName, archive, 0644, patch.hda1InManifest});
    return patch;
}

// Puts the update on dev; false (reported) when the device or the patch fails.
bool Prepare(orxsim::SimDevice& dev, orxsim::PatchPlan* patch) {
    std::string err;
    if (!dev.Ok()) {
        fprintf(stderr, "device: %s\n", dev.Error().c_str());
        return false;
    }
    if (!orxsim::BuildPatch(dev, *patch, &err)) {
        fprintf(stderr, "patch: %s\n", err.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main() {
    // Children of a niced program start through fork to reset their priority:
    // the bench measures the run at the priority the system starts it with.
    if (setpriority(PRIO_PROCESS, 0, 0) != 0) {
        perror("update_bench: priority 0");
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
    std::string why;
    if (!orxsim::SimAvailable(&why)) {
        fprintf(stderr, "no simulator: %s\n", why.c_str());
        return 2;
    }
    orxsim::SimDevice dev(DeviceOptions());
    orxsim::PatchPlan patch = UpdatePlan();
    if (!Prepare(dev, &patch)) {
        return 2;
    }
    printf("start-up, %d starts each, alternating, on a simulated device...\n", kStartupRuns);
    orxsim::SimResult startup =
        dev.Run({orxsim::SimBuildDir() + "/bin/orx-startup", std::to_string(kStartupRuns),
                 patch.dir + "/updater", "-h"});
    long long startupUs = -1, trueUs = -1;
    (void)sscanf(startup.out.c_str(), "startup_us=%lld floor_us=%lld", &startupUs, &trueUs);
    double ratio = trueUs > 0 ? static_cast<double>(startupUs) / static_cast<double>(trueUs) : -1;
    bool startupOk = startup.status == 0 && startupUs > 0 && ratio <= kStartupLimitRatio;
    printf("  updater -h %.2f ms of CPU, /bin/true %.2f ms: %.2fx (limit %.1fx) %s\n",
           startupUs / 1000.0, trueUs / 1000.0, ratio, kStartupLimitRatio, Verdict(startupOk));

    // The work of the run, from one run traced for its calls; then rounds of
    // the floor and the updater, each round on a fresh device.
    orxbench::RunWork work;
    if (!TraceRun(dev, patch.dir + "/updater", &work)) {
        return 2;
    }
    std::string plan;
    for (const std::string& step : work.plan) {
        plan += step + "\n";
    }
    printf(
        "the run's work, traced: %d children, %d flushes, %d mount calls; pauses %.0f ms, "
        "decompression %.0f ms, checksums %.0f ms\n",
        work.children, work.flushes, work.mounts, work.waitsMs, work.decompressionMs,
        work.checksumsMs);
    for (const std::string& step : work.plan) {
        if (step.starts_with("mount") || step.starts_with("umount")) {
            printf("  %s\n", step.c_str());
        }
    }
    printf(
        "whole update run (-x, boot media included) and its floor, %d rounds on fresh devices...\n",
        kMeasuredRuns);
    std::string archive = dev.ReadFile(patch.dir + "/" + kArchiveName);
    std::vector<long long> runCpu, runWall, floorCpu, floorWall;
    bool runsOk = true;
    long peakKiB = 0;
    while (static_cast<int>(runCpu.size()) < kMeasuredRuns) {
        orxsim::SimDevice fresh(DeviceOptions());
        orxsim::PatchPlan freshPatch = PrebuiltPlan(archive);
        if (!Prepare(fresh, &freshPatch) || !fresh.WriteFile(kPlanPath, plan)) {
            return 2;
        }
        Measured floor =
            MeasureInDevice(fresh, {orxsim::SimBuildDir() + "/bin/orx-floor", kPlanPath});
        // The floor's scratch files on file systems that stay mounted.
        (void)fresh.Shell("rm -f /.orx-floor-* \"$1\"/.orx-floor-*", {kVolume});
        Measured run = MeasureInDevice(fresh, {freshPatch.dir + "/updater", "-x"});
        for (const Measured* m : {&floor, &run}) {
            if (m->status != 0 || m->cpuUs <= 0) {
                fprintf(stderr, "%s: status %d\n%s", m == &floor ? "floor" : "updater", m->status,
                        m->err.c_str());
                runsOk = false;
            }
        }
        peakKiB = std::max(peakKiB, run.peakKiB);
        runCpu.push_back(run.cpuUs);
        runWall.push_back(run.wallMs);
        floorCpu.push_back(floor.cpuUs);
        floorWall.push_back(floor.wallMs);
    }
    const double cpuRatio =
        static_cast<double>(Median(runCpu)) / static_cast<double>(Median(floorCpu));
    const bool cpuOk = runsOk && cpuRatio <= kCpuLimitRatio;
    const double wallBudgetMs = work.waitsMs + work.decompressionMs + work.checksumsMs +
                                static_cast<double>(Median(floorWall));
    const double wallRatio = static_cast<double>(Median(runWall)) / wallBudgetMs;
    const bool wallOk = runsOk && wallRatio <= kWallLimitRatio;
    const bool peakOk = peakKiB > 0 && peakKiB < kPeakLimitKiB;
    printf("  own CPU: updater %.1f ms, floor %.1f ms (medians): %.2fx (limit %.2fx) %s\n",
           Median(runCpu) / 1000.0, Median(floorCpu) / 1000.0, cpuRatio, kCpuLimitRatio,
           Verdict(cpuOk));
    printf("    updater, each run: %s; floor: %s\n", Each(runCpu, 1000).c_str(),
           Each(floorCpu, 1000).c_str());
    printf(
        "  wall: updater %lld ms against pauses + decompression + checksums + floor %lld ms = "
        "%.0f ms: %.3fx (limit %.2fx) %s\n",
        Median(runWall), Median(floorWall), wallBudgetMs, wallRatio, kWallLimitRatio,
        Verdict(wallOk));
    printf("    updater, each run: %s; floor: %s\n", Each(runWall, 1).c_str(),
           Each(floorWall, 1).c_str());
    printf("  updater peak memory %ld KiB, the largest of the runs (limit %ld KiB) %s\n", peakKiB,
           kPeakLimitKiB, Verdict(peakOk));

    printf("staging wait latency, inside the device...\n");
    orxsim::SimResult bench = dev.Run({orxsim::SimBuildDir() + "/bin/staging_bench"});
    fputs(bench.out.c_str(), stdout);
    fputs(bench.err.c_str(), stderr);
    bool ok = startupOk && cpuOk && wallOk && peakOk && bench.status == 0;
    return ok ? 0 : 1;
}
