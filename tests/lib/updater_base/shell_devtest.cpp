// The shell and mount helpers inside a simulated device, where the system
// partition and the boot partitions are real block devices.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/updater_base/shell.h"
#include "sim/fixture/sim_inside.h"
#include "temp_dir.h"

namespace {

// The first device is the one the helpers mount at the root mount point. The second is a different
// block device, mounted there beforehand to test stacking.
constexpr const char* kSystemDevice = "/dev/md0";
constexpr const char* kOtherDevice = "/dev/quilboot1";
// UmountRecorder moves the umount binary to the .real path and puts a script in its place. The
// script appends each call's arguments to the calls file.
constexpr const char* kUmount = "/bin/umount";
constexpr const char* kUmountReal = "/bin/umount.real";
constexpr const char* kUmountCalls = "/tmp/umount.calls";

// Devices mounted at /tmpRoot, in mount order.
std::vector<std::string> RootMounts() {
    std::istringstream mounts(ReadFileBytes("/proc/mounts"));
    std::vector<std::string> devices;
    std::string device;
    std::string mountPoint;
    std::string rest;
    // Each /proc/mounts line starts with the device and the mount point; getline takes the rest of
    // the line, so the next read starts on a new line. Entries appear in mount order, so a mount
    // that covers another is listed after it.
    while (mounts >> device >> mountPoint && std::getline(mounts, rest)) {
        if (mountPoint == kUpdtRootMountPoint) {
            devices.push_back(device);
        }
    }
    return devices;
}

class MountHelpers : public testing::Test {
  protected:
    void SetUp() override {
        // Mounts can be stacked at /tmpRoot, so one umount is run per layer until none is left. A
        // failing umount ends SetUp through the assertion instead of looping.
        while (!RootMounts().empty()) {
            ASSERT_EQ(system("/bin/umount /tmpRoot"), 0);
        }
    }
    void TearDown() override {
        // The same loop without an assertion: a failing umount ends it, so teardown cannot spin on
        // a layer that will not come off.
        while (!RootMounts().empty() && system("/bin/umount /tmpRoot") == 0) {
        }
    }
};

TEST_F(MountHelpers, MountsUnmountsAndKnowsAnExistingMount) {
    (void)rmdir(kUpdtRootMountPoint);
    EXPECT_EQ(UPDTMountRoot(kSystemDevice), 0);
    EXPECT_EQ(RootMounts(), std::vector<std::string>{kSystemDevice});

    // The same device again: reported, not mounted twice.
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(UPDTMountRoot(kSystemDevice), 0);
    EXPECT_EQ(RootMounts(), std::vector<std::string>{kSystemDevice});
    // Only lines logged after the mark count; the repeated mount must produce exactly one line
    // naming both device and path.
    std::vector<std::string> logged = orxsim::SimInsideSyslogSince(mark);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        logged[0], std::regex(R"(shell\.cpp:\d+ already mounted\. dev=/dev/md0, path=/tmpRoot)")))
        << logged[0];

    EXPECT_EQ(UPDTUmount(kUpdtRootMountPoint, false), 0);
    EXPECT_TRUE(RootMounts().empty());
    // Nothing mounted: the umount command's own failure status.
    EXPECT_NE(UPDTUmount(kUpdtRootMountPoint, false), 0);
}

TEST_F(MountHelpers, AnotherDeviceAtTheMountPointIsMountedOver) {
    mkdir(kUpdtRootMountPoint, 0755);
    ASSERT_EQ(system("/bin/mount /dev/quilboot1 /tmpRoot"), 0);
    EXPECT_EQ(UPDTMountRoot(kSystemDevice), 0);
    // The earlier mount comes first because /proc/mounts is in mount order; the system device now
    // lies on top of it.
    EXPECT_EQ(RootMounts(), (std::vector<std::string>{kOtherDevice, kSystemDevice}));
    // One unmount takes off the top mount only.
    EXPECT_EQ(UPDTUmount(kUpdtRootMountPoint, false), 0);
    EXPECT_EQ(RootMounts(), std::vector<std::string>{kOtherDevice});
}

TEST_F(MountHelpers, FailedMountIsLoggedAndReturnsTheStatus) {
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_NE(UPDTMountRoot("/dev/no-such-device"), 0);
    EXPECT_TRUE(RootMounts().empty());
    std::vector<std::string> logged = orxsim::SimInsideSyslogSince(mark);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(logged[0], std::regex(R"(shell\.cpp:\d+ mount root partition failed\. )"
                                               R"(devPath=/dev/no-such-device, path=/tmpRoot)")))
        << logged[0];
}

TEST_F(MountHelpers, MountPointThatIsAFileCannotBeMade) {
    (void)rmdir(kUpdtRootMountPoint);
    // A regular file at the mount point makes the directory step fail. It is unlinked at the end
    // so later tests can mount again.
    WriteFileBytes(kUpdtRootMountPoint, "not a directory");
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_NE(UPDTMountRoot(kSystemDevice), 0);
    std::vector<std::string> logged = orxsim::SimInsideSyslogSince(mark);
    ASSERT_FALSE(logged.empty());
    EXPECT_TRUE(std::regex_match(logged[0],
                                 std::regex(R"(shell\.cpp:\d+ fail to make directory :/tmpRoot)")))
        << logged[0];
    EXPECT_EQ(unlink(kUpdtRootMountPoint), 0);
}

TEST_F(MountHelpers, HostileDeviceNameStaysOneWord) {
    const char* marker = "/tmp/pwned";
    (void)unlink(marker);
    // Quotes, semicolons, command substitution and backticks would run touch if the text were
    // spliced into a command line as it stands. The marker file must still be absent after all
    // three calls.
    std::string device = std::string("/dev/x'; touch ") + marker + "; echo '";
    EXPECT_NE(UPDTMountRoot(device.c_str()), 0);
    EXPECT_NE(UPDTMountRoot("$(touch /tmp/pwned)"), 0);
    EXPECT_NE(UPDTUmount("/tmpRoot `touch /tmp/pwned`", false), 0);
    EXPECT_NE(access(marker, F_OK), 0);
}

// Records the arguments of each umount call, then runs the real one.
class UmountRecorder : public MountHelpers {
  protected:
    void SetUp() override {
        MountHelpers::SetUp();
        // The real binary is renamed aside first, so the script can exec it under its new name and
        // the unmounts still happen. TearDown renames it back before the base TearDown unmounts
        // anything.
        ASSERT_EQ(rename(kUmount, kUmountReal), 0);
        WriteFileBytes(kUmount, std::string("#!/bin/sh\necho \"$*\" >> ") + kUmountCalls +
                                    "\nexec " + kUmountReal + " \"$@\"\n");
        ASSERT_EQ(chmod(kUmount, 0755), 0);
        (void)unlink(kUmountCalls);
    }
    void TearDown() override {
        (void)rename(kUmountReal, kUmount);
        (void)unlink(kUmountCalls);
        MountHelpers::TearDown();
    }
};

TEST_F(UmountRecorder, ForcedInTheInstallerRecursiveOnARunningSystem) {
    ASSERT_EQ(UPDTMountRoot(kSystemDevice), 0);
    EXPECT_EQ(UPDTUmount(kUpdtRootMountPoint, false), 0);
    ASSERT_EQ(UPDTMountRoot(kSystemDevice), 0);
    EXPECT_EQ(UPDTUmount(kUpdtRootMountPoint, true), 0);
    // false gives the recursive form and true the forced one, recorded in call order: -R first,
    // then -f.
    EXPECT_EQ(ReadFileBytes(kUmountCalls), "-R /tmpRoot\n-f /tmpRoot\n");
}

TEST(ExecuteOnDevice, FailureIsLoggedWithTheExitStatus) {
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(UPDTExecute("exit 0"), 0);
    EXPECT_TRUE(orxsim::SimInsideSyslogSince(mark).empty());
    EXPECT_EQ(UPDTExecute("exit 1"), -1);
    std::vector<std::string> logged = orxsim::SimInsideSyslogSince(mark);
    ASSERT_EQ(logged.size(), 1u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        logged[0], match,
        std::regex(R"(shell\.cpp:(\d+) UPDTExecute\((\d+)\): failed to execute cmd=\[exit 1\], )"
                   R"(ret = 1)")))
        << logged[0];
    // The line number inside UPDTExecute(...) must equal the one in the location prefix.
    EXPECT_EQ(match[1], match[2]);
}

}  // namespace
