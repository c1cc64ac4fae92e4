// Flashing the BIOS with a stand-in flashing tool inside a simulated device.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firmware/bios.h"
#include "lib/core/lib_error.h"
#include "lib/core/scoped.h"
#include "sim/device/sim_paths.h"
#include "tests/boot/boot_lock_devutil.h"

namespace {

using boottest::ReadFile;
using boottest::Recorded;
using boottest::SyslogMark;
using boottest::TempDir;
using boottest::WriteFile;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// Tests write these installed-module paths before a run to stand for modules that are already
// installed, and Clean removes them so each case starts with none.
constexpr const char* kInstalledIsfl = "/lib/modules/isfl_drv_x64.ko";
constexpr const char* kInstalledLfdd = "/lib/modules/lfdd_drv.ko";
// Writing "1" here makes the simulated insmod fail, as the module-load failure case does; Clean
// removes the file so later runs load normally.
constexpr const char* kInsmodExit = "/var/sim/tools/insmod.exit";
// Each call-log line is the program path, a tab, then its argument. Both rmmod lines appear even
// when the update skips or fails before flashing.
constexpr const char* kUnloads = "/sbin/rmmod\tisfl_drv\n/sbin/rmmod\tlfdd_drv\n";
// The complete sequence once flashing is reached: both modules loaded in this order, then both
// unloaded.
constexpr const char* kLoadsAndUnloads =
    "/sbin/insmod\t/lib/modules/isfl_drv_x64.ko\n"
    "/sbin/insmod\t/lib/modules/lfdd_drv.ko\n"
    "/sbin/rmmod\tisfl_drv\n/sbin/rmmod\tlfdd_drv\n";

// Since() returns only what reached the calls log after construction, so building it just before
// an update isolates that update's calls.
struct CallsMark : Recorded {
    CallsMark() : Recorded(orxsim::kCallsLog) {}
};

class BiosUpdateTest : public ::testing::Test {
  protected:
    // The fixture moves into the patch directory so that relative writes such as
    // WriteFile("bios.ROM") land there. The saved directory lets TearDown return. /lib/modules
    // must exist for module copies to succeed.
    void SetUp() override {
        ASSERT_NE(getcwd(savedCwd_, sizeof(savedCwd_)), nullptr);
        ASSERT_EQ(chdir(patch_.path().c_str()), 0);
        std::filesystem::create_directories("/lib/modules");
        Prepare();
    }
    // A complete patch, nothing installed, the tool succeeding.
    static void Prepare() {
        // Clean first, so a case that calls Prepare inside a loop does not inherit installed
        // modules, device nodes or an insmod failure from the previous case.
        Clean();
        WriteFile("bios.ROM", "image");
        WriteFile("platform.ini", "[tool]\n");
        WriteFile("isfl_drv_x64.ko", "patch isfl");
        WriteFile("lfdd_drv.ko", "patch lfdd");
        // Builds for 3.2.40 are present too. The simulated kernel is a different version, so the
        // general builds above are the ones copied.
        WriteFile("isfl_drv_x64_3_2_40.ko", "patch isfl for 3.2.40");
        WriteFile("lfdd_drv_3_2_40.ko", "patch lfdd for 3.2.40");
        SetToolExit("0");
    }
    void TearDown() override {
        Clean();
        (void)chdir(savedCwd_);
    }
    // Unlink results are ignored because most of these paths are normally absent.
    static void Clean() {
        for (const char* path :
             {kInstalledIsfl, kInstalledLfdd, "/dev/mem", "/dev/isfl", kInsmodExit}) {
            (void)unlink(path);
        }
    }
    // The flashing tool: records its arguments and ends as the shell text says.
    static void SetToolExit(const std::string& ending) {
        // The script writes tool.args into its working directory. The file's location therefore
        // shows where the tool ran, and its absence shows the tool never started.
        WriteFile("H2OFFT-Lx64", "#!/bin/sh\necho \"$@\" > tool.args\n" + ending + "\n");
        // Without the execute bit, starting the tool would fail and every flash case would fail
        // with it.
        ASSERT_EQ(chmod("H2OFFT-Lx64", 0755), 0);
    }
    // A status such as "5" becomes the shell line "exit 5".
    static void SetToolExit(const char* status) { SetToolExit(std::string("exit ") + status); }

    // The patch directory as the run holds it. The fixture works from inside
    // it for brevity; GivenDirectoryWhereverTheCallerIs leaves it.
    PatchDir Patch() {
        // The directory is opened once and cached for the fixture's life. O_PATH gives a handle to
        // resolve names against without read access, and O_CLOEXEC keeps it out of the tool's
        // process.
        if (dir_.fd < 0) {
            dir_ = ScopedFd(open(patch_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        // The path points into patch_, so it stays valid as long as the fixture does.
        return PatchDir{dir_.fd, patch_.path().c_str()};
    }

    TempDir patch_;
    ScopedFd dir_;
    char savedCwd_[PATH_MAX];
};

// Without an image the update returns success, yet both modules are still unloaded and the tool
// never starts.
TEST_F(BiosUpdateTest, NoImageSkipsButStillUnloads) {
    ASSERT_EQ(unlink("bios.ROM"), 0);
    CallsMark calls;
    SyslogMark log;
    EXPECT_EQ(QUILBiosUpdate(Patch()), 0);
    EXPECT_EQ(calls.Since(), kUnloads);
    EXPECT_THAT(log.Since(),
                ContainsRegex("bios\\.cpp:[0-9]+ No image provided, skip BIOS "
                              "updating\\. System updating sequence continue\\.\\.\\."));
    // access returns -1 here only because tool.args does not exist.
    EXPECT_EQ(access("tool.args", F_OK), -1);
}

// With both modules already installed, nothing is copied and nothing is logged.
TEST_F(BiosUpdateTest, FlashesWithInstalledModulesAndNewNodes) {
    WriteFile(kInstalledIsfl, "installed isfl");
    WriteFile(kInstalledLfdd, "installed lfdd");
    CallsMark calls;
    SyslogMark log;
    EXPECT_EQ(QUILBiosUpdate(Patch()), 0);
    EXPECT_EQ(calls.Since(), kLoadsAndUnloads);
    EXPECT_EQ(log.Since(), "");
    // echo ends the recorded arguments with a line feed.
    EXPECT_EQ(ReadFile("tool.args"), "bios.ROM -BIOS -ALL -N\n");
    // Nothing copied over modules already installed.
    EXPECT_EQ(ReadFile(kInstalledIsfl), "installed isfl");
    EXPECT_EQ(ReadFile(kInstalledLfdd), "installed lfdd");
    // Each node must be a character device with exactly mode 0640 and the listed major and minor
    // numbers.
    struct Node {
        const char* path;
        unsigned major;
        unsigned minor;
    } nodes[] = {{"/dev/mem", 1, 1}, {"/dev/isfl", 100, 0}};
    for (const Node& node : nodes) {
        struct stat info;
        ASSERT_EQ(stat(node.path, &info), 0) << node.path;
        EXPECT_TRUE(S_ISCHR(info.st_mode)) << node.path;
        // Masking with 07777 drops the file-type bits, so setuid, setgid or sticky bits would also
        // fail the comparison.
        EXPECT_EQ(info.st_mode & 07777, 0640u) << node.path;
        EXPECT_EQ(major(info.st_rdev), node.major) << node.path;
        EXPECT_EQ(minor(info.st_rdev), node.minor) << node.path;
    }
    // Nodes that exist already are accepted.
    EXPECT_EQ(QUILBiosUpdate(Patch()), 0);
}

// Only lfdd is installed, yet both patch modules are copied, which overwrites the installed lfdd.
TEST_F(BiosUpdateTest, OneModuleMissingCopiesBoth) {
    WriteFile(kInstalledLfdd, "installed lfdd");
    SyslogMark log;
    EXPECT_EQ(QUILBiosUpdate(Patch()), 0);
    EXPECT_EQ(ReadFile(kInstalledIsfl), "patch isfl");
    EXPECT_EQ(ReadFile(kInstalledLfdd), "patch lfdd");
    // This kernel is not 3.2.40: the general builds are taken, with a note.
    EXPECT_THAT(log.Since(), ContainsRegex("bios\\.cpp:[0-9]+ Can't find correct isfl and lfdd "
                                           "driver, insert current isfl and lfdd"));
}

TEST_F(BiosUpdateTest, ToolExitStatuses) {
    // Exit statuses 0, 5 and 7 count as success. Statuses 1 and 6 count as failure, and so does a
    // tool killed by a signal.
    struct Case {
        std::string ending;
        int rc;
    } cases[] = {
        {"exit 0", 0},  {"exit 5", 0},  {"exit 7", 0},
        {"exit 1", -1}, {"exit 6", -1}, {"kill -9 $$", -1},  // killed: no exit status at all
    };
    // Installing the modules first keeps the copy note out of the log, so success can be checked
    // as an empty log.
    WriteFile(kInstalledIsfl, "installed isfl");
    WriteFile(kInstalledLfdd, "installed lfdd");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        SetToolExit(c.ending);
        CallsMark calls;
        SyslogMark log;
        // Clearing the recorded library error makes the code and file checked below come from this
        // iteration's failure, not an earlier one.
        LibErrorSet(0, nullptr, 0);
        EXPECT_EQ(QUILBiosUpdate(Patch()), c.rc);
        // Loads and unloads happen the same way whether the tool succeeds or fails.
        EXPECT_EQ(calls.Since(), kLoadsAndUnloads);
        if (c.rc == 0) {
            EXPECT_EQ(log.Since(), "");
        } else {
            EXPECT_THAT(log.Since(), ContainsRegex("bios\\.cpp:[0-9]+ \\./H2OFFT-Lx64 bios\\.ROM "
                                                   "-BIOS -ALL -N failed!"));
            // A failed tool run records this error code with bios.cpp as its source file.
            EXPECT_EQ(LibErrorCode(), 0x2A00u);
            EXPECT_STREQ(LibErrorFile(), "bios.cpp");
        }
    }
}

// Each case fails before the tool starts, returns -1, still unloads, and logs from bios.cpp.
TEST_F(BiosUpdateTest, FailuresBeforeTheToolStillUnload) {
    struct Case {
        const char* what;
        // The named patch file is removed; null leaves the patch complete.
        const char* remove;  // a patch file taken away, or null
        bool insmodFails;
        const char* message;
        const char* calls;
    } cases[] = {
        {"no tool configuration", "platform.ini", false, "Bios upgrade needed file is not exist",
         kUnloads},
        {"no tool", "H2OFFT-Lx64", false, "Bios upgrade needed file is not exist", kUnloads},
        {"no module to copy", "lfdd_drv.ko", false, "driver module copy fail", kUnloads},
        {"module does not load", nullptr, true, "insert module failed!",
         "/sbin/insmod\t/lib/modules/isfl_drv_x64.ko\n/sbin/rmmod\tisfl_drv\n"
         "/sbin/rmmod\tlfdd_drv\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Prepare restores the full patch, because the previous case removed a file or made insmod
        // fail.
        Prepare();
        if (c.remove) {
            ASSERT_EQ(unlink(c.remove), 0);
        }
        if (c.insmodFails) {
            // When isfl fails to load, lfdd is never loaded, yet both rmmods still run.
            WriteFile(kInsmodExit, "1");
        }
        CallsMark calls;
        SyslogMark log;
        EXPECT_EQ(QUILBiosUpdate(Patch()), -1);
        EXPECT_EQ(calls.Since(), c.calls);
        EXPECT_THAT(log.Since(), HasSubstr(std::string("bios.cpp:")));
        EXPECT_THAT(log.Since(), HasSubstr(c.message));
        EXPECT_EQ(access("tool.args", F_OK), -1);
    }
}

}  // namespace

namespace {

// Given the patch directory, the update takes its files from there and runs
// the tool there, wherever the caller is; the copied modules come from the
// path it was given.
TEST_F(BiosUpdateTest, GivenDirectoryWhereverTheCallerIs) {
    // The test opens its own handle to the patch directory, separate from the fixture's cached
    // one.
    ScopedFd dir(open(patch_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir.fd, 0);
    // Moving to / means any file the update found by relative path would be looked up in the wrong
    // place.
    ASSERT_EQ(chdir("/"), 0);
    SyslogMark log;
    EXPECT_EQ(QUILBiosUpdate(PatchDir{dir.fd, patch_.path().c_str()}), 0);
    // tool.args lands in the patch directory, so the tool ran there and not in the caller's
    // directory checked below.
    EXPECT_EQ(ReadFile(patch_.path() + "/tool.args"), "bios.ROM -BIOS -ALL -N\n");
    // Prepare left no modules installed, so the copy must have read them from the patch directory
    // it was given.
    EXPECT_EQ(ReadFile(kInstalledIsfl), "patch isfl");
    EXPECT_EQ(access("/tool.args", F_OK), -1);

    // The full path is needed because the working directory is now /. The skip still returns 0.
    ASSERT_EQ(unlink((patch_.path() + "/bios.ROM").c_str()), 0);
    EXPECT_EQ(QUILBiosUpdate(PatchDir{dir.fd, patch_.path().c_str()}), 0);
    EXPECT_THAT(log.Since(), HasSubstr("No image provided"));
}

}  // namespace
