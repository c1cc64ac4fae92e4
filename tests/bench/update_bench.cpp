// update_bench: the program's costs on a simulated device, each beside its
// floor. The CPU time of a start (`updater -h`) beside that of /bin/true; the
// updater's own CPU time and peak memory (its children not counted) for a
// whole run that decompresses a 48 MiB system archive and rewrites the boot
// media, beside a program that only posix_spawns as many /bin/true as the
// updater started children; then the staging wait's latency measured inside
// the device by staging_bench. The run's CPU time is the median of several
// runs, each on a fresh device: a single run on this kind of machine varies
// by a few milliseconds with what else the kernel does meanwhile.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/fixture/patch_builder.h"
#include "sim/fixture/sim_device.h"

namespace {

// Limits as ratios to one start of /bin/true measured in the same run, so the
// figures hold whatever the machine's speed of the hour.
constexpr double kStartupLimitRatio = 1.1;
constexpr int kStartupRuns = 200;
constexpr double kCpuLimitRatio = 8.0;
constexpr long kPeakLimitKiB = 8 * 1024;
constexpr int kMeasuredRuns = 5;
constexpr const char* kArchiveName = "hda1.tgz";

struct Measured {
    int status = -1;
    long long cpuUs = -1;
    long peakKiB = -1;
    long long wallMs = -1;
    int children = -1;
};

// orx-measure of argv in the device; with countChildren it also counts the
// children argv starts, which adds a stop per child to its CPU time.
Measured MeasureInDevice(orxsim::SimDevice& dev, std::vector<std::string> argv,
                         bool countChildren) {
    argv.insert(argv.begin(), orxsim::SimBuildDir() + "/bin/orx-measure");
    if (countChildren) {
        argv.insert(argv.begin() + 1, "--children");
    }
    orxsim::SimResult run = dev.Run(argv);
    Measured m;
    m.status = run.status;
    size_t at = run.err.rfind("cpu_us=");
    if (at != std::string::npos) {
        (void)sscanf(run.err.c_str() + at, "cpu_us=%lld peak_kib=%ld wall_ms=%lld children=%d",
                     &m.cpuUs, &m.peakKiB, &m.wallMs, &m.children);
    }
    return m;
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
    options.volumes = {{"/volume1", 256}};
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

    // CPU time and memory from runs on fresh devices, the number of children
    // from one more: counting stops the program at every child start.
    printf("whole update run (-x, boot media included), %d runs on fresh simulated devices...\n",
           kMeasuredRuns);
    std::string archive = dev.ReadFile(patch.dir + "/" + kArchiveName);
    std::vector<Measured> runs = {MeasureInDevice(dev, {patch.dir + "/updater", "-x"}, false)};
    while (static_cast<int>(runs.size()) < kMeasuredRuns) {
        orxsim::SimDevice fresh(DeviceOptions());
        orxsim::PatchPlan freshPatch = PrebuiltPlan(archive);
        if (!Prepare(fresh, &freshPatch)) {
            return 2;
        }
        runs.push_back(MeasureInDevice(fresh, {freshPatch.dir + "/updater", "-x"}, false));
    }
    orxsim::SimDevice counting(DeviceOptions());
    orxsim::PatchPlan countedPatch = PrebuiltPlan(archive);
    if (!Prepare(counting, &countedPatch)) {
        return 2;
    }
    Measured counted = MeasureInDevice(counting, {countedPatch.dir + "/updater", "-x"}, true);
    bool runsOk = counted.status == 0;
    long peakKiB = 0;
    std::vector<long long> cpuUs;
    std::string each;
    for (const Measured& run : runs) {
        runsOk = runsOk && run.status == 0 && run.cpuUs >= 0;
        peakKiB = std::max(peakKiB, run.peakKiB);
        cpuUs.push_back(run.cpuUs);
        char figure[32];
        snprintf(figure, sizeof(figure), "%s%.1f", each.empty() ? "" : ", ", run.cpuUs / 1000.0);
        each += figure;
    }
    std::sort(cpuUs.begin(), cpuUs.end());
    long long medianUs = cpuUs[cpuUs.size() / 2];
    printf("  exit status %d (counting run %d), wall %lld ms, %d children started\n",
           runs.front().status, counted.status, runs.front().wallMs, counted.children);
    Measured floor = MeasureInDevice(dev,
                                     {orxsim::SimBuildDir() + "/bin/orx-spawn-floor",
                                      std::to_string(counted.children > 0 ? counted.children : 0)},
                                     false);
    const double cpuRatio =
        trueUs > 0 ? static_cast<double>(medianUs) / static_cast<double>(trueUs) : -1;
    bool cpuOk = runsOk && trueUs > 0 && cpuRatio <= kCpuLimitRatio;
    bool peakOk = peakKiB > 0 && peakKiB < kPeakLimitKiB;
    printf(
        "  updater own CPU time %.1f ms, the median of %d runs: %.1fx one /bin/true start "
        "(limit %.0fx) %s; floor: %d posix_spawn'ed /bin/true %.1f ms\n",
        medianUs / 1000.0, kMeasuredRuns, cpuRatio, kCpuLimitRatio, Verdict(cpuOk),
        counted.children, floor.cpuUs / 1000.0);
    printf("  each run, in ms: %s\n", each.c_str());
    printf(
        "  updater peak memory %ld KiB, the largest of the runs (limit %ld KiB) %s; floor %ld "
        "KiB\n",
        peakKiB, kPeakLimitKiB, Verdict(peakOk), floor.peakKiB);

    printf("staging wait latency, inside the device...\n");
    orxsim::SimResult bench = dev.Run({orxsim::SimBuildDir() + "/bin/staging_bench"});
    fputs(bench.out.c_str(), stdout);
    fputs(bench.err.c_str(), stderr);
    bool ok = startupOk && cpuOk && peakOk && floor.status == 0 && bench.status == 0;
    return ok ? 0 : 1;
}
