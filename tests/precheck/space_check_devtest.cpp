// The first gate of an update run on a device: patch record, system partition
// room, upgrade path, platform, volume room, and the installed root of the
// installer. Each check runs in a child, where the platform flags are fresh.
#include "precheck/space_check.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "tests/precheck/space_check_devtest_util.h"

namespace {

using namespace spacetest;

// Each case rewrites the patch record in this directory; SetUp recreates the directory empty.
constexpr const char* kPatchDir = "/tmp/space_check_devtest_patch";
// The check writes this log once it has passed the upgrade path; RunningSystemChecks tests for its
// presence.
constexpr const char* kUpdateLog = "/var/log/quilupdate.log";
// The installer run mounts the installed root here; each test expects it to be unmounted again
// afterwards.
constexpr const char* kRootMount = "/tmpRoot";
constexpr const char* kScratch = "/tmp/space_check_devtest_mnt";
// Matches the unique that SetUp writes to quilinfo, so a default patch belongs to this platform.
constexpr const char* kUnique = "orx_x86_64_model";
// The system partition image of the device holds build 42218.
constexpr int kInstalledBuild = 42218;

// Builds a system or patch VERSION record in which only the build number varies; the 7.1 fields
// stay fixed.
std::string VersionText(int build) {
    return "majorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"0\"\nbuildnumber=\"" +
           std::to_string(build) + "\"\nproductversion=\"7.1\"\n";
}

// The defaults give a patch of build 50000, newer than the installed 42218, for this platform,
// with 1000 KiB sizes that fit anywhere. Tests override only the fields listed in their braces.
struct PatchPlan {
    int build = 50000;
    std::string unique = kUnique;
    int64_t extractKiB = 1000;
    int64_t packageKiB = 1000;
};

// An empty unique leaves the unique line out entirely, which is how "patch without unique"
// produces 9. indexdbextractsize is always 10, so RunCheck can tell whether the record was read
// back.
void WritePatch(const PatchPlan& p) {
    std::string text = p.unique.empty() ? "" : "unique=\"" + p.unique + "\"\n";
    text += VersionText(p.build) + "extractsize=\"" + std::to_string(p.extractKiB) +
            "\"\npackageextractsize=\"" + std::to_string(p.packageKiB) +
            "\"\nindexdbextractsize=\"10\"\nquilhdpackimgextractsize=\"10\"\n";
    WriteFile(std::string(kPatchDir) + "/VERSION", text);
}

// The check's result; 99 when it passed without handing back the patch record.
int RunCheck(int isNetworkInstall) {
    // The check runs in a forked child. Its result becomes the exit status, which keeps it in
    // 0..255.
    return InChild([&] {
        PatchVersionInfo patch{};
        // A sentinel value: the field becomes 10 only if CheckPackageSize fills the record from
        // the patch file.
        patch.indexdbextractsize = -1;
        int result = CheckPackageSize(kPatchDir, isNetworkInstall, &patch);
        // A pass whose record still lacks 10 maps to 99, a code that no case expects, so such a
        // run shows up as a mismatch.
        return result == 0 && patch.indexdbextractsize != 10 ? 99 : result;
    });
}

// Unmounts a mount of the device for the scope and mounts it back afterwards.
struct ScopedUnmount {
    std::string point, device, type;
    bool ok = false;
    explicit ScopedUnmount(std::string mountPoint) : point(std::move(mountPoint)) {
        // Scans /proc/mounts for the mount point. If it is listed more than once, the last entry's
        // device and type are the ones kept.
        std::istringstream in(ReadFile("/proc/mounts"));
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string dev, at, fsType;
            fields >> dev >> at >> fsType;
            if (at == point) {
                device = dev;
                type = fsType;
            }
        }
        // ok is set only when the point was found and actually unmounted, so the destructor never
        // mounts something that was not there.
        ok = !device.empty() && umount(point.c_str()) == 0;
    }
    ScopedUnmount(const ScopedUnmount&) = delete;
    ScopedUnmount& operator=(const ScopedUnmount&) = delete;
    // Remounts with the recorded device and type but with no flags or options; the result is
    // ignored.
    ~ScopedUnmount() {
        if (ok) {
            (void)mount(device.c_str(), point.c_str(), type.c_str(), 0, nullptr);
        }
    }
};

// Mounts the system partition on a scratch directory for the scope.
struct ScopedSystemPartition {
    bool ok = false;
    ScopedSystemPartition() {
        fs::create_directories(kScratch);
        // Tries each filesystem type in turn and stops at the first mount of /dev/md0 that
        // succeeds.
        for (const char* type : {"ext2", "ext4", "ext3"}) {
            if (mount("/dev/md0", kScratch, type, 0, nullptr) == 0) {
                ok = true;
                break;
            }
        }
    }
    ScopedSystemPartition(const ScopedSystemPartition&) = delete;
    ScopedSystemPartition& operator=(const ScopedSystemPartition&) = delete;
    // The scratch directory is removed even when the mount failed, since the constructor created
    // it either way.
    ~ScopedSystemPartition() {
        if (ok) {
            (void)umount(kScratch);
        }
        std::error_code ignored;
        fs::remove(kScratch, ignored);
    }
    std::string Path(const char* name) const { return std::string(kScratch) + name; }
};

class SpaceCheckDevTest : public ::testing::Test {
  protected:
    // The ScopedRestore members are built before SetUp runs, so they save the device's real
    // VERSION and quilinfo before these lines overwrite them.
    void SetUp() override {
        fs::remove_all(kPatchDir);
        fs::create_directories(kPatchDir);
        fs::create_directories("/var/log");
        Clean();
        WriteFile(kVersion, VersionText(kInstalledBuild));
        WriteFile(kQuilinfo, std::string("unique=\"") + kUnique + "\"\nsupportraid=\"yes\"\n");
    }
    void TearDown() override {
        Clean();
        fs::remove_all(kPatchDir);
        // A check that left /tmpRoot mounted would fail here, after the test body.
        EXPECT_FALSE(IsMounted(kRootMount));
    }
    static void Clean() {
        fs::remove(kMessageFile);
        fs::remove(kUpdateLog);
    }

    ScopedRestore version_{kVersion};
    ScopedRestore quilinfo_{kQuilinfo};
};

// Every case runs as a non-installer check (argument 0) and rewrites both system files. The patch
// record is removed so that the "no patch record" case finds none. Result codes seen: 7 no patch
// file, 9 patch without unique, 16 system room, 20 upgrade path, 10 not newer, 6 unusable system
// record, 8 system without unique, 12 platform.
TEST_F(SpaceCheckDevTest, RunningSystemChecks) {
    struct Case {
        const char* name;
        std::string systemVersion;
        std::string quilinfo;
        PatchPlan patch;
        bool patchFile;
        int expected;
        const char* message;  // "extramsg" written, or null for none
    };
    const std::string conf = std::string("unique=\"") + kUnique + "\"\nsupportraid=\"yes\"\n";
    const std::string v = VersionText(kInstalledBuild);
    // A 1<<40 KiB extract size is far beyond any system partition. A system at build 7000 must
    // first reach 6.0-7321. The unique compare ignores case. A 1<<40 KiB package still passes at
    // build 42218, because the volume rule does not apply to that build.
    const Case cases[] = {
        {"all checks pass", v, conf, {}, true, 0, nullptr},
        {"no patch record", v, conf, {}, false, 7, nullptr},
        {"patch without unique", v, conf, {50000, ""}, true, 9, nullptr},
        {"system partition too small",
         v,
         conf,
         {50000, kUnique, 1LL << 40},
         true,
         16,
         "System volume is insufficient to extract upgrade patch, please backup all files and "
         "restore to factory default."},
        {"system must step through 6.0",
         VersionText(7000),
         conf,
         {},
         true,
         20,
         "Please upgrade to ORX 6.0-7321 first."},
        {"patch not newer", v, conf, {kInstalledBuild}, true, 10, nullptr},
        {"system record unusable", "majorversion=\"7\"\n", conf, {}, true, 6, nullptr},
        {"system without unique", v, "supportraid=\"yes\"\n", {}, true, 8, nullptr},
        {"another platform", v, conf, {50000, "orx_arm_other"}, true, 12, nullptr},
        {"unique differs only in case", v, conf, {50000, "ORX_X86_64_Model"}, true, 0, nullptr},
        {"later build skips the volume rule",
         v,
         conf,
         {50000, kUnique, 1000, 1LL << 40},
         true,
         0,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        WriteFile(kVersion, c.systemVersion);
        WriteFile(kQuilinfo, c.quilinfo);
        fs::remove(std::string(kPatchDir) + "/VERSION");
        if (c.patchFile) {
            WritePatch(c.patch);
        }
        EXPECT_EQ(RunCheck(0), c.expected);
        if (c.message == nullptr) {
            EXPECT_FALSE(fs::exists(kMessageFile));
        } else {
            EXPECT_EQ(ReadFile(kMessageFile), std::string("extramsg=\"") + c.message + "\"\n");
        }
        // The upgrade path logs its line before the platform is compared.
        EXPECT_EQ(fs::exists(kUpdateLog), c.expected == 0 || c.expected == 12);
    }
}

// On a platform mismatch, the last line logged from space_check.cpp names both uniques: the
// system's first, then the patch's.
TEST_F(SpaceCheckDevTest, PlatformMismatchIsLogged) {
    WritePatch({50000, "orx_arm_other"});
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(RunCheck(0), 12);
    std::vector<std::string> logged =
        orxtest::Logged(mark, "space_check.cpp", orxtest::LoggedLines::kOfSource);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), "Org Unique = [orx_x86_64_model], New Unique=[orx_arm_other]");
}

// The volume rule applies to systems up to build 7277; such a system passes
// the upgrade path only from the installer, so these cases run as one.
class VolumeRoomDevTest : public SpaceCheckDevTest {
  protected:
    // The base SetUp writes build 42218 first, so this must run after it to lower the system to
    // 7277.
    void SetUp() override {
        SpaceCheckDevTest::SetUp();
        WriteFile(kVersion, VersionText(7277));
    }
};

// /volume2 is 307200 KiB. A package of 153599 KiB needs 2 × 153599 = 307198 and passes. A package
// of 153600 needs exactly 307200 and fails, so the room must be strictly more than twice the
// package. The message names 301.00 MB: the 150 MiB package doubled, plus one.
TEST_F(VolumeRoomDevTest, InternalVolumeNeedsMoreThanTwicePackageSize) {
    ScopedTmpfs volume2("/volume2", 307200);
    ASSERT_TRUE(volume2.ok);
    struct Case {
        int64_t packageKiB;
        int expected;
        std::vector<std::string> logged;
        const char* message;
    };
    const Case cases[] = {
        {153599,
         0,
         {"[CheckPackageSize] Find [2] internal volume, external volume count= [0]",
          "CheckPackageSize, err=0"},
         nullptr},
        {153600,
         16,
         {"[CheckPackageSize] Find [2] internal volume, external volume count= [0]",
          "CheckPackageSize, err=-1"},
         "Insufficient capacity for update. Please make sure the volume has at least 301.00 MB "
         "available."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packageKiB);
        Clean();
        WritePatch({50000, kUnique, 1000, c.packageKiB});
        size_t mark = orxsim::SimInsideSyslogMark();
        // Runs as the installer (argument 1), the only way a build-7277 system gets past the
        // upgrade path to the volume rule.
        EXPECT_EQ(RunCheck(1), c.expected);
        EXPECT_EQ(orxtest::Logged(mark, "space_check.cpp", orxtest::LoggedLines::kOfSource),
                  c.logged);
        if (c.message == nullptr) {
            EXPECT_FALSE(fs::exists(kMessageFile));
        } else {
            EXPECT_EQ(ReadFile(kMessageFile), std::string("extramsg=\"") + c.message + "\"\n");
        }
    }
}

// A 400 MiB package on an 800 MiB volume fails, and the message asks for 2 × 400 + 1 = 801.00 MB.
TEST_F(VolumeRoomDevTest, MessageNamesTheRoomNeeded) {
    ScopedTmpfs volume2("/volume2", 800 * 1024);
    ASSERT_TRUE(volume2.ok);
    WritePatch({50000, kUnique, 1000, 400 * 1024});
    EXPECT_EQ(RunCheck(1), 16);
    EXPECT_EQ(ReadFile(kMessageFile),
              "extramsg=\"Insufficient capacity for update. Please make sure the volume has at "
              "least 801.00 MB available.\"\n");
}

// /volume3 is read-only and is not counted, so the log reports one internal volume. A 1 GiB
// package then needs more than 2 GiB, and the check fails with 16.
TEST_F(VolumeRoomDevTest, ReadOnlyVolumesAreNotListed) {
    ScopedTmpfs volume3("/volume3", 1024 * 1024, true);
    ASSERT_TRUE(volume3.ok);
    WritePatch({50000, kUnique, 1000, 1024 * 1024});
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(RunCheck(1), 16);
    EXPECT_EQ(orxtest::Logged(mark, "space_check.cpp", orxtest::LoggedLines::kOfSource),
              (std::vector<std::string>{
                  "[CheckPackageSize] Find [1] internal volume, external volume count= [0]",
                  "CheckPackageSize, err=-1"}));
}

// At build 7278 nothing at all is logged from space_check.cpp, even for a 1 GiB package, so the
// volume rule is skipped rather than passed.
TEST_F(VolumeRoomDevTest, LaterBuildSkipsTheRule) {
    WriteFile(kVersion, VersionText(7278));
    WritePatch({50000, kUnique, 1000, 1024 * 1024});
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(RunCheck(1), 0);
    EXPECT_EQ(orxtest::Logged(mark, "space_check.cpp", orxtest::LoggedLines::kOfSource),
              std::vector<std::string>{});
}

// With /volume1 unmounted there is no internal volume. The "Find" line is not logged, and the
// check passes whatever the package size.
TEST_F(VolumeRoomDevTest, NoInternalVolumePasses) {
    ScopedUnmount volume1("/volume1");
    ASSERT_TRUE(volume1.ok);
    WritePatch({50000, kUnique, 1000, 1024 * 1024});

    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(RunCheck(1), 0);
    EXPECT_EQ(orxtest::Logged(mark, "space_check.cpp", orxtest::LoggedLines::kOfSource),
              std::vector<std::string>{"CheckPackageSize, err=0"});

    // A USB share mounted afterwards still produces no "Find" line and no message, so it does not
    // bring the volume rule back.
    ScopedTmpfs usb("/volumeUSB1/usbshare", 1024);
    ASSERT_TRUE(usb.ok);
    mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(RunCheck(1), 0);
    EXPECT_EQ(orxtest::Logged(mark, "space_check.cpp", orxtest::LoggedLines::kOfSource),
              std::vector<std::string>{"CheckPackageSize, err=0"});
    EXPECT_FALSE(fs::exists(kMessageFile));
}

// In the installer run, the running root at 40000 would allow build 41000, but the installed root
// holds 42218, so the result is 10. A patch of 42218 then passes here, although the same equality
// is rejected with 10 in the running-system "patch not newer" case.
TEST_F(SpaceCheckDevTest, InstallerChecksTheInstalledRoot) {
    // The running root allows the patch; the installed root is newer.
    WriteFile(kVersion, VersionText(40000));
    WritePatch({41000});
    EXPECT_EQ(RunCheck(1), 10);
    EXPECT_FALSE(IsMounted(kRootMount));

    WritePatch({kInstalledBuild});
    EXPECT_EQ(RunCheck(1), 0);
    EXPECT_FALSE(IsMounted(kRootMount));
}

// The system partition is mounted only long enough to rename its VERSION away. It is unmounted
// again before the check, which mounts it itself and then passes because the record is missing.
TEST_F(SpaceCheckDevTest, InstallerPassesADiskWithoutVersion) {
    WriteFile(kVersion, VersionText(40000));
    WritePatch({41000});
    {
        ScopedSystemPartition system;
        ASSERT_TRUE(system.ok);
        ASSERT_EQ(rename(system.Path("/etc.defaults/VERSION").c_str(),
                         system.Path("/etc.defaults/VERSION.saved").c_str()),
                  0);
    }
    EXPECT_EQ(RunCheck(1), 0);
    EXPECT_FALSE(IsMounted(kRootMount));

    // Mounts the partition again to put VERSION back under its name for the tests that follow.
    ScopedSystemPartition system;
    ASSERT_TRUE(system.ok);
    ASSERT_EQ(rename(system.Path("/etc.defaults/VERSION.saved").c_str(),
                     system.Path("/etc.defaults/VERSION").c_str()),
              0);
}

// A plain file at /tmpRoot stops the mount point from being made. The check then fails with 5 and
// logs the mount failure last.
TEST_F(SpaceCheckDevTest, InstallerCannotMountTheInstalledRoot) {
    WritePatch({});
    std::error_code ignored;
    fs::remove(kRootMount, ignored);
    WriteFile(kRootMount, "");  // mkdir -p cannot make the mount point
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(RunCheck(1), 5);
    std::vector<std::string> logged =
        orxtest::Logged(mark, "space_check.cpp", orxtest::LoggedLines::kOfSource);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), "fail to mount root partition at /tmpRoot");
    // Removes the file so that later installer runs can create /tmpRoot as a directory.
    fs::remove(kRootMount);
}

}  // namespace
