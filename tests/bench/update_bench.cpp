// update_bench: the program's costs on a simulated device, each beside its
// floor. The CPU time of a start (`updater -h`) beside that of /bin/true; the
// updater's own CPU time and peak memory (its children not counted) for a
// whole run that decompresses a 48 MiB system archive and rewrites the boot
// media, beside a program that only posix_spawns as many /bin/true as the
// updater started children; then the staging wait's latency measured inside
// the device by staging_bench.
#include <cstdio>
#include <string>
#include <vector>

#include "sim/patch_builder.h"
#include "sim/sim_device.h"

namespace {

constexpr double kStartupLimitRatio = 1.5;
constexpr int kStartupRuns = 200;
constexpr long long kCpuLimitUs = 20000;
constexpr long kPeakLimitKiB = 8 * 1024;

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

    // CPU time and memory from one run, the number of children from a run on a
    // second device: counting stops the program at every child start.
    printf("whole update run (-x, boot media included) on a simulated device...\n");
    Measured run = MeasureInDevice(dev, {patch.dir + "/updater", "-x"}, false);
    orxsim::SimDevice counting(DeviceOptions());
    orxsim::PatchPlan countedPatch = UpdatePlan();
    if (!Prepare(counting, &countedPatch)) {
        return 2;
    }
    Measured counted = MeasureInDevice(counting, {countedPatch.dir + "/updater", "-x"}, true);
    printf("  exit status %d (counting run %d), wall %lld ms, %d children started\n", run.status,
           counted.status, run.wallMs, counted.children);
    Measured floor = MeasureInDevice(dev,
                                     {orxsim::SimBuildDir() + "/bin/orx-spawn-floor",
                                      std::to_string(counted.children > 0 ? counted.children : 0)},
                                     false);
    bool cpuOk =
        run.status == 0 && counted.status == 0 && run.cpuUs >= 0 && run.cpuUs < kCpuLimitUs;
    bool peakOk = run.peakKiB > 0 && run.peakKiB < kPeakLimitKiB;
    printf(
        "  updater own CPU time %.1f ms (limit %.0f ms) %s; floor: %d posix_spawn'ed /bin/true "
        "%.1f ms\n",
        run.cpuUs / 1000.0, kCpuLimitUs / 1000.0, Verdict(cpuOk), counted.children,
        floor.cpuUs / 1000.0);
    printf("  updater peak memory %ld KiB (limit %ld KiB) %s; floor %ld KiB\n", run.peakKiB,
           kPeakLimitKiB, Verdict(peakOk), floor.peakKiB);

    printf("staging wait latency, inside the device...\n");
    orxsim::SimResult bench = dev.Run({orxsim::SimBuildDir() + "/bin/staging_bench"});
    fputs(bench.out.c_str(), stdout);
    fputs(bench.err.c_str(), stderr);
    bool ok = startupOk && cpuOk && peakOk && floor.status == 0 && bench.status == 0;
    return ok ? 0 : 1;
}
