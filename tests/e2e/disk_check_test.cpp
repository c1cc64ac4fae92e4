// The on-disk version check (-d) on simulated devices: refused on a running
// system, and in the network installer judged against the installed system.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "sim/fixture/patch_builder.h"
#include "sim/fixture/sim_device.h"
#include "sim/fixture/sim_gtest.h"

namespace {

using orxsim::SimDevice;
using orxsim::SimOptions;
using orxsim::SimResult;

constexpr const char* kPatchDir = "/volume1/@autoupdate";
constexpr const char* kSystemDevice = "/dev/md0";

// Runs the patch's own copy of the program (a path the device sees wherever
// the build lives) and then reports, from the same device run, whether
// anything is still mounted at /tmpRoot: "<status> <mounts at /tmpRoot>".
std::string CheckAndMounts(SimDevice& dev) {
    SimResult r =
        dev.Shell("\"$1\" -d \"$2\"; rc=$?; echo \"$rc $(grep -c ' /tmpRoot ' /proc/mounts)\"",
                  {std::string(kPatchDir) + "/updater", kPatchDir});
    std::string out = r.out;
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

bool Logged(const SimDevice& dev, const std::string& pattern) {
    const std::regex wanted(pattern);
    for (const std::string& line : dev.Syslog()) {
        if (std::regex_match(line, wanted)) {
            return true;
        }
    }
    return false;
}

TEST(DiskCheck, RefusedOnARunningSystemAndMountsNothing) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    orxsim::PatchPlan patch;
    std::string err;
    ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;
    dev.ClearSyslog();
    EXPECT_EQ(CheckAndMounts(dev), "255 0");
    EXPECT_TRUE(Logged(dev, R"(disk_check\.cpp:\d+ Bad parameters: is network install: 0)"));
    EXPECT_FALSE(dev.Exists("/tmpRoot"));
}

struct InstallerCase {
    const char* name;
    orxsim::KeyValues patchVersion;  // empty: the patch has no VERSION
    bool installedVersionReadable;
    std::string expected;  // "<exit status> <mounts left at /tmpRoot>"
};

orxsim::KeyValues PatchVersion(const std::string& major, const std::string& build) {
    orxsim::KeyValues version = orxsim::PatchPlan::DefaultPatchVersion();
    for (auto& [key, value] : version) {
        if (key == "majorversion") {
            value = major;
        } else if (key == "buildnumber") {
            value = build;
        }
    }
    return version;
}

TEST(DiskCheck, InTheInstallerJudgesThePatchAgainstTheInstalledSystem) {
    ORX_REQUIRE_SIM();
    // The installed system is 7.1 build 42218.
    const InstallerCase cases[] = {
        {"newer patch", PatchVersion("7", "64570"), true, "0 0"},
        {"same build may be installed again", PatchVersion("7", "42218"), true, "0 0"},
        {"older patch", PatchVersion("7", "42000"), true, "10 0"},
        {"patch major too small", PatchVersion("1", "64570"), true, "13 0"},
        {"patch without a version record", {}, true, "7 0"},
        {"installed version unreadable", PatchVersion("7", "42000"), false, "0 0"},
    };
    SimOptions options;
    options.initrd = false;
    for (const InstallerCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice dev(options);
        ASSERT_TRUE(dev.Ok()) << dev.Error();
        orxsim::PatchPlan patch;
        patch.writeVersion = !c.patchVersion.empty();
        if (patch.writeVersion) {
            patch.version = c.patchVersion;
        }
        std::string err;
        ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;
        if (!c.installedVersionReadable) {
            ASSERT_EQ(dev.ShellOnPartition(kSystemDevice, "rm -f etc.defaults/VERSION").status, 0);
        }
        EXPECT_EQ(CheckAndMounts(dev), c.expected);
        // The installed system is untouched.
        EXPECT_EQ(c.installedVersionReadable,
                  dev.PartitionFileExists(kSystemDevice, "etc.defaults/VERSION"));
    }
}

TEST(DiskCheck, UnmountableSystemPartitionGives5) {
    ORX_REQUIRE_SIM();
    SimOptions options;
    options.initrd = false;
    SimDevice dev(options);
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    orxsim::PatchPlan patch;
    std::string err;
    ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;
    // Corrupt the filesystem's superblock so that mounting it fails.
    ASSERT_EQ(dev.Shell("dd if=/dev/zero of=/dev/md0 bs=1024 seek=1 count=1 2>/dev/null").status,
              0);
    dev.ClearSyslog();
    EXPECT_EQ(CheckAndMounts(dev), "5 0");
    EXPECT_TRUE(Logged(dev, R"(disk_check\.cpp:\d+ fail to mount root partition at /tmpRoot)"));
}

}  // namespace
