// Power loss in the middle of an update, as SIGKILL at several points of the
// boot media stage and just after it: the next run of the same update must
// complete, leave a boot partition that verifies, and balance the boot lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/patch_builder.h"
#include "sim/sim_device.h"
#include "sim/sim_gtest.h"

namespace {

using orxsim::PatchFile;
using orxsim::PatchPlan;
using orxsim::SimDevice;
using orxsim::SimResult;

const PatchFile kKernel = {"zImage", "kernel after the update\n" + std::string(40000, 'k'), 0644,
                           true};
const PatchFile kRamdisk = {"rd.gz", "ramdisk after the update\n" + std::string(60000, 'r'), 0644,
                            true};
const PatchFile kGrubSums = {"grub_cksum.quil", "grub sums after the update\n", 0644, true};

// Starts the update in the background, waits until `trigger` (a shell test)
// holds, and kills it with SIGKILL.
constexpr const char* kKillWhen =
    "rm -f /var/sim/calls.log\n"
    "$1 & pid=$!\n"
    "tries=0\n"
    "until eval \"$2\"; do\n"
    "  tries=$((tries + 1))\n"
    "  [ $tries -gt 600 ] && { kill -9 $pid; echo 'trigger never held' >&2; exit 99; }\n"
    "  kill -0 $pid 2>/dev/null || { echo 'the run ended first' >&2; exit 98; }\n"
    "  sleep 0.02\n"
    "done\n"
    "kill -9 $pid; wait $pid; exit $?\n";

// Every "1" written to the install flag is followed by its "0".
bool Balanced(const std::string& writes) {
    if (writes.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < writes.size(); i += 2) {
        if (writes.compare(i, 2, "10") != 0) {
            return false;
        }
    }
    return true;
}

TEST(KillSafety, ARunKilledAnywhereInTheBootMediaStageIsCompletedByTheNextRun) {
    ORX_REQUIRE_SIM();
    struct Case {
        const char* when;
        const char* trigger;
    };
    // Each trigger holds from its point to the end of the run, so the poll
    // cannot miss it; a slowed decompressor keeps the copy stage open.
    const Case cases[] = {
        {"boot media stage begun", "grep -qE '^(P|C|R):' /tmp/update.progress 2>/dev/null"},
        {"old boot files backed up, new ones going in", "[ -d /volume1/quilb@ckup ]"},
        {"verification reading the new files back",
         "grep -q '^/usr/bin/cksum' /var/sim/calls.log 2>/dev/null"},
        {"factory partition update",
         "grep -qE '^(P:80|P:100|C|R):' /tmp/update.progress 2>/dev/null"},
        {"copy stage decompressing the system",
         "grep -qE '^(C|R):' /tmp/update.progress 2>/dev/null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        SimDevice dev;
        ASSERT_TRUE(dev.Ok()) << dev.Error();
        PatchPlan patch;
        patch.files = {kKernel, kRamdisk, kGrubSums};
        patch.hda1 = true;
        patch.hda1Files = {{"etc/orx-release", "new\n"}};
        std::string err;
        ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;
        std::string updater = patch.dir + "/updater";
        SimResult slowed = dev.Shell("mv /usr/bin/xz /usr/bin/xz.real");
        ASSERT_EQ(slowed.status, 0) << slowed.err;
        ASSERT_TRUE(dev.WriteFile("/usr/bin/xz",
                                  "#!/bin/sh\nsleep 2\nexec /usr/bin/xz.real \"$@\"\n", 0755));

        SimResult killed = dev.Shell(kKillWhen, {updater + " -x", c.trigger});
        ASSERT_EQ(killed.status, 128 + 9) << killed.err;

        dev.ClearInstallFlagWrites();
        SimResult again = dev.Run({updater, "-x"});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(Balanced(dev.InstallFlagWrites())) << dev.InstallFlagWrites();

        // The boot partition verifies: hand a copy of it to the recover-patch check.
        SimResult copied = dev.ShellOnPartition(
            "/dev/quilboot2", "mkdir -p /volume1/v/.quil/patch && cp -a . /volume1/v/.quil/patch/");
        ASSERT_EQ(copied.status, 0) << copied.err;
        EXPECT_EQ(dev.Run({updater, "-a", "/volume1/v"}).status, 0);
        std::string kernel;
        ASSERT_TRUE(dev.ReadPartitionFile("/dev/quilboot2", "zImage", &kernel));
        EXPECT_EQ(kernel, kKernel.content);
        EXPECT_FALSE(dev.Exists("/volume1/quilb@ckup"));
    }
}

}  // namespace
