// update_bench: a whole update on a simulated device, measured. Prints the
// updater's own CPU time and peak memory (its children not counted) for a run
// that decompresses a 48 MiB system archive and rewrites the boot media, then
// the staging wait's latency measured inside the device by staging_bench.
#include <cstdio>
#include <string>

#include "sim/patch_builder.h"
#include "sim/sim_device.h"

namespace {

constexpr long long kCpuLimitUs = 50000;
constexpr long kPeakLimitKiB = 16 * 1024;

std::string Mixed(size_t bytes) {
    std::string data(bytes, '\0');
    unsigned state = 12345;
    for (size_t i = 0; i < bytes; i += 2) {
        state = state * 1103515245u + 12345u;
        data[i] = static_cast<char>(state >> 16);
    }
    return data;
}

}  // namespace

int main() {
    std::string why;
    if (!orxsim::SimAvailable(&why)) {
        fprintf(stderr, "no simulator: %s\n", why.c_str());
        return 2;
    }
    orxsim::SimOptions options;
    options.volumes = {{"/volume1", 256}};
    options.systemMib = 192;
    orxsim::SimDevice dev(options);
    if (!dev.Ok()) {
        fprintf(stderr, "device: %s\n", dev.Error().c_str());
        return 2;
    }
    orxsim::PatchPlan patch;
    patch.hda1 = true;
    patch.hda1Files = {{"system.img", Mixed(48u << 20)}};
    patch.files = {{"zImage", Mixed(3u << 20), 0644, true},
                   {"rd.gz", Mixed(4u << 20), 0644, true},
                   {"grub_cksum.quil", "grub\n", 0644, true}};
    orxsim::SetVersionValue(&patch, "extractsize", "49200");
    std::string err;
    if (!orxsim::BuildPatch(dev, patch, &err)) {
        fprintf(stderr, "patch: %s\n", err.c_str());
        return 2;
    }
    printf("whole update run (-x, boot media included) on a simulated device...\n");
    orxsim::SimResult run =
        dev.Run({orxsim::SimBuildDir() + "/bin/orx-measure", patch.dir + "/updater", "-x"});
    long long cpuUs = -1, wallMs = -1;
    long peakKiB = -1;
    size_t at = run.err.rfind("cpu_us=");
    if (at != std::string::npos) {
        sscanf(run.err.c_str() + at, "cpu_us=%lld peak_kib=%ld wall_ms=%lld", &cpuUs, &peakKiB,
               &wallMs);
    }
    printf("  exit status %d, wall %lld ms\n", run.status, wallMs);
    // What starting any program costs under the same measurement, for scale.
    orxsim::SimResult baseline = dev.Run({orxsim::SimBuildDir() + "/bin/orx-measure", "/bin/true"});
    long long baseUs = -1;
    size_t baseAt = baseline.err.rfind("cpu_us=");
    if (baseAt != std::string::npos) {
        sscanf(baseline.err.c_str() + baseAt, "cpu_us=%lld", &baseUs);
    }
    printf("  (starting /bin/true costs %.1f ms of CPU under the same measurement)\n",
           baseUs / 1000.0);
    printf("  updater CPU time %.1f ms (limit %.0f ms) %s\n", cpuUs / 1000.0, kCpuLimitUs / 1000.0,
           cpuUs >= 0 && cpuUs < kCpuLimitUs ? "PASS" : "FAIL");
    printf("  updater peak memory %ld KiB (limit %ld KiB) %s\n", peakKiB, kPeakLimitKiB,
           peakKiB > 0 && peakKiB < kPeakLimitKiB ? "PASS" : "FAIL");

    printf("staging wait latency, inside the device...\n");
    orxsim::SimResult bench = dev.Run({orxsim::SimBuildDir() + "/bin/staging_bench"});
    fputs(bench.out.c_str(), stdout);
    fputs(bench.err.c_str(), stderr);
    bool ok = run.status == 0 && cpuUs >= 0 && cpuUs < kCpuLimitUs && peakKiB > 0 &&
              peakKiB < kPeakLimitKiB && bench.status == 0;
    return ok ? 0 : 1;
}
