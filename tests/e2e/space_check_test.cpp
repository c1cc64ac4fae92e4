// The first gate of whole update runs on simulated devices: a refused update
// ends with its code, the user's sentence in the message file and the
// negated code in the progress file, before anything is changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/fixture/patch_builder.h"
#include "sim/fixture/sim_device.h"
#include "sim/fixture/sim_gtest.h"

namespace {

using orxsim::PatchPlan;
using orxsim::SimDevice;
using orxsim::SimOptions;
using orxsim::SimResult;

constexpr const char* kProgress = "/tmp/update.progress";
constexpr const char* kMessage = "/tmp/update.message";
constexpr const char* kStaged = "/volume1/QuilUpgrade.tar";

TEST(SpaceCheckRun, RefusedUpdatesLeaveTheirReason) {
    ORX_REQUIRE_SIM();
    struct Case {
        const char* name;
        const char* systemBuild;  // buildnumber of the device's running system
        std::string key;          // patch VERSION value changed
        std::string value;
        int status;
        std::string message;  // "extramsg" value, empty when none is written
    };
    const Case cases[] = {
        // The default device's system partition is 64 MiB (65536 KiB).
        {"system partition one KiB short", "42218", "extractsize", "55297", 16,
         "System volume is insufficient to extract upgrade patch, please backup all files and "
         "restore to factory default."},
        {"system must step through 6.0", "7000", "", "", 20,
         "Please upgrade to ORX 6.0-7321 first."},
        {"patch for another platform", "42218", "unique", "orx_arm_other", 12, ""},
        {"patch not newer", "42218", "buildnumber", "42218", 10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimOptions options;
        options.versionText = std::string("majorversion=\"7\"\nminorversion=\"1\"\n") +
                              "buildphase=\"GM\"\nbuildnumber=\"" + c.systemBuild +
                              "\"\nproductversion=\"7.1\"\n";
        SimDevice dev(options);
        ASSERT_TRUE(dev.Ok()) << dev.Error();
        PatchPlan patch;
        patch.hda1 = true;
        patch.hda1Files = {{"etc/orx-release", "new system\n"}};
        if (!c.key.empty()) {
            orxsim::SetVersionValue(&patch, c.key, c.value);
        }
        std::string err;
        ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;

        SimResult r = dev.Run({patch.dir + "/updater"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(dev.ReadFile(kProgress), "A:-" + std::to_string(c.status) + ":      ");
        if (c.message.empty()) {
            EXPECT_FALSE(dev.Exists(kMessage));
        } else {
            EXPECT_EQ(dev.ReadFile(kMessage), "extramsg=\"" + c.message + "\"\n");
        }
        EXPECT_FALSE(dev.Exists(kStaged));
        EXPECT_FALSE(dev.Exists(std::string(kStaged) + ".gz"));
    }
}

TEST(SpaceCheckRun, SystemPartitionWithExactRoomPassesTheGate) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    PatchPlan patch;
    orxsim::SetVersionValue(&patch, "extractsize", "55296");
    // A later check of the same gate stops the run: its code shows that the
    // system partition was judged big enough.
    orxsim::SetVersionValue(&patch, "unique", "orx_arm_other");
    std::string err;
    ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;

    SimResult r = dev.Run({patch.dir + "/updater"});
    EXPECT_EQ(r.status, 12) << r.err;
    EXPECT_FALSE(dev.Exists(kMessage));
}

}  // namespace
