// A device loses the updater at any moment. The updater is killed (SIGKILL)
// exactly before each child start, mount, unmount and lock step of a full
// update run, and the same update runs again at once in the same device
// session (mounts, /tmp and the volume as the killed run left them); where
// the killed run left something mounted, also after a restart. The rerun must
// complete the update: exit 0, the new boot files with a manifest that
// verifies, the factory partition and staged files as an uninterrupted run
// leaves them, no backup left, nothing mounted, the boot lock free.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sim/device/sim_util.h"
#include "sim/fixture/patch_builder.h"
#include "sim/fixture/sim_device.h"
#include "sim/fixture/sim_gtest.h"
#include "tests/e2e/full_patch.h"

namespace {

using orxe2e::AddFullManifest;
using orxe2e::FullPatch;
using orxe2e::kBiosTool;
using orxsim::PatchPlan;
using orxsim::SimDevice;
using orxsim::SimResult;

constexpr const char* kWalkWork = "/var/sim/walk";
// Devices walking shares of the points side by side.
constexpr int kWalkDevices = 6;
// Every how many-th point the walk takes: 3 keeps the suite's time, and
// ORX_KILL_WALK_STRIDE=1 walks every point.
constexpr int kDefaultStride = 3;
// The decompression wait writes a progress record (one lock) once
// a second, so a run on a slower or busier machine has a few more points.
constexpr int kTimingPoints = 4;

int WalkStride() {
    const char* text = getenv("ORX_KILL_WALK_STRIDE");
    int stride = text ? atoi(text) : kDefaultStride;
    return stride > 0 ? stride : kDefaultStride;
}

std::string KillWalkPath() {
    return orxsim::SimBuildDir() + "/bin/orx-killwalk";
}

struct WalkResult {
    SimResult run;
    std::string setupError;
};

// Builds a device with the full patch and walks the chosen points in it.
WalkResult WalkInDevice(const std::vector<std::string>& walkOptions) {
    WalkResult result;
    SimDevice dev;
    if (!dev.Ok()) {
        result.setupError = dev.Error();
        return result;
    }
    PatchPlan patch = FullPatch();
    if (!AddFullManifest(&patch, &result.setupError) ||
        !orxsim::BuildPatch(dev, patch, &result.setupError)) {
        return result;
    }
    if (dev.Shell("mkdir -p /lib/modules").status != 0) {
        result.setupError = "cannot create /lib/modules";
        return result;
    }
    std::vector<std::string> argv = {KillWalkPath(), "--work", kWalkWork};
    argv.insert(argv.end(), walkOptions.begin(), walkOptions.end());
    for (std::string& a : argv) {
        size_t at = a.find("@PATCH@");
        if (at != std::string::npos) {
            a.replace(at, 7, patch.dir);
        }
    }
    argv.insert(argv.end(), {"--", patch.dir + "/updater", "-x"});
    result.run = dev.Run(argv);
    return result;
}

// Checks every walk line; returns the number of points of the run.
int ExpectAllOk(const WalkResult& walk, int* walked) {
    EXPECT_EQ(walk.setupError, "");
    EXPECT_EQ(walk.run.status, 0) << walk.run.err;
    int points = 0;
    for (const std::string& line : orxsim::SplitLines(walk.run.out)) {
        if (line.rfind("points\t", 0) == 0) {
            points = std::stoi(line.substr(7));
            continue;
        }
        ++*walked;
        EXPECT_EQ(line.substr(line.rfind('\t') + 1), "ok") << line;
    }
    return points;
}

TEST(KillWalk, RunsKilledAtThePointsOfAFullUpdateAreCompletedByTheNextRun) {
    ORX_REQUIRE_SIM();
    auto start = std::chrono::steady_clock::now();
    int stride = WalkStride();
    std::vector<WalkResult> walks(kWalkDevices);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWalkDevices; ++i) {
        // Device i takes points i*stride+1, (i+devices)*stride+1, ...
        std::string shard =
            std::to_string(i * stride) + "/" + std::to_string(kWalkDevices * stride);
        threads.emplace_back([&walks, i, shard] {
            walks[i] = WalkInDevice({"--shard", shard, "--reboot"});
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    int walked = 0;
    int points = 0;
    for (const WalkResult& walk : walks) {
        int listed = ExpectAllOk(walk, &walked);
        // The devices list the same points, up to the decompression wait's records.
        EXPECT_TRUE(points == 0 || std::abs(listed - points) <= kTimingPoints)
            << listed << " against " << points;
        points = listed;
    }
    EXPECT_GT(points, 50);
    EXPECT_GE(walked, points / stride);
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    printf("kill points: %d, walks: %d, time: %lld s\n", points, walked,
           static_cast<long long>(seconds.count()));
}

// After a kill during the backup or the install, the next run fails late (the
// BIOS) and rolls back: the boot partition must hold one whole set that
// verifies (the old one, or the new one once the killed run had installed it
// whole), never the killed run's half-installed mix.
TEST(KillWalk, RerunFailingLateAfterAKillDuringTheInstallRestoresTheOldSet) {
    ORX_REQUIRE_SIM();
    WalkResult walk = WalkInDevice({"--select", "install", "--rerun-fails",
                                    std::string("@PATCH@/") + kBiosTool + "=#!/bin/sh\nexit 1\n"});
    int walked = 0;
    ExpectAllOk(walk, &walked);
    EXPECT_GT(walked, 5);
}

}  // namespace
