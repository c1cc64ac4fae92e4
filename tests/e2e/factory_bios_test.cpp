// The single jobs of the boot media on simulated devices: flashing the BIOS
// (-b), updating the factory partition (-f) and checking a recover patch (-a).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/fixture/patch_builder.h"
#include "sim/fixture/sim_device.h"
#include "sim/fixture/sim_expect.h"
#include "sim/fixture/sim_gtest.h"

namespace {

using orxsim::LoggedTexts;
using orxsim::PatchFile;
using orxsim::PatchPlan;
using orxsim::SimDevice;
using orxsim::SimResult;

constexpr const char* kPatchDir = "/volume1/@autoupdate";
constexpr const char* kLoaderOnPartition = "EFI/boot/QuilBootLoader.efi";
constexpr const char* kFlashTool = "H2OFFT-Lx64";
const std::vector<std::string> kLoadsAndUnloads = {
    "/sbin/insmod\t/lib/modules/isfl_drv_x64.ko",
    "/sbin/insmod\t/lib/modules/lfdd_drv.ko",
    "/sbin/rmmod\tisfl_drv",
    "/sbin/rmmod\tlfdd_drv",
};
const std::vector<std::string> kUnloads = {"/sbin/rmmod\tisfl_drv", "/sbin/rmmod\tlfdd_drv"};

bool Logged(const SimDevice& dev, const std::string& text) {
    return orxsim::Contains(LoggedTexts(dev), text);
}

// A patch with a BIOS image, the flashing tool ending with `toolExit`, its
// configuration and both kernel modules.
PatchPlan BiosPatch(int toolExit) {
    PatchPlan patch;
    patch.files = {
        {"bios.ROM", "bios image"},
        {"platform.ini", "[platform]\n"},
        {kFlashTool, "#!/bin/sh\nexit " + std::to_string(toolExit) + "\n", 0755},
        {"isfl_drv_x64.ko", "isfl module"},
        {"lfdd_drv.ko", "lfdd module"},
    };
    return patch;
}

// A patch with a new loader and its manifest line, and GRUB version `grub`.
PatchPlan LoaderPatch(const std::string& grub, bool loaderInManifest = true) {
    PatchPlan patch;
    patch.files = {
        {"QuilBootLoader.efi", "the new loader\n", 0644, loaderInManifest},
        {"GRUB_VER", "GRUB_VERSION=" + grub + "\n"},
        {"zImage", "kernel", 0644, true},
    };
    return patch;
}

class SingleJobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ORX_REQUIRE_SIM();
        ASSERT_TRUE(dev_.Ok()) << dev_.Error();
        ASSERT_EQ(dev_.Shell("mkdir -p /lib/modules").status, 0);
    }
    void Build(const PatchPlan& patch) {
        std::string err;
        ASSERT_TRUE(orxsim::BuildPatch(dev_, patch, &err)) << err;
        dev_.ClearSyslog();
        dev_.ClearCallsLog();
        dev_.ClearInstallFlagWrites();
    }
    SimResult Updater(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {orxsim::UpdaterPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return dev_.Run(argv);
    }

    SimDevice dev_;
};

// The -b job's exit statuses as the caller sees them. What the flashing does
// for each tool status (modules, device nodes, log lines) is a device case of
// tests/firmware/bios_devtest.cpp; the job adds only the mapping to 0, 21
// and 3, and its own line on failure.
TEST_F(SingleJobTest, BiosJobExitStatuses) {
    struct Case {
        const char* what;
        int toolExit;  // -1: no BIOS image in the patch
        const char* dir;
        int status;
    };
    const Case cases[] = {
        {"accepted tool status", 5, kPatchDir, 0},
        {"tool fails", 1, kPatchDir, 21},
        {"no image", -1, kPatchDir, 0},
        {"no directory", 0, "/volume1/no-such-patch", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PatchPlan patch = BiosPatch(c.toolExit);
        if (c.toolExit < 0) {
            patch.files.erase(patch.files.begin());
        }
        Build(patch);
        SimResult r = Updater({"-b", c.dir});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(Logged(dev_, "fail to upgrade BIOS"), c.status == 21);
        if (c.status != 3) {
            EXPECT_EQ(dev_.CallsLog(), c.toolExit < 0 ? kUnloads : kLoadsAndUnloads);
        }
    }
}

TEST_F(SingleJobTest, FactoryPartitionGetsTheNewerLoader) {
    Build(LoaderPatch("4"));
    SimResult r = Updater({"-f", kPatchDir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dev_.ReadFile(std::string(kPatchDir) + "/QuilBootLoader.efi"), "the new loader\n");
    std::string loader;
    ASSERT_TRUE(dev_.ReadPartitionFile("/dev/quilboot1", kLoaderOnPartition, &loader));
    EXPECT_EQ(loader, "the new loader\n");
    std::string grubVer;
    ASSERT_TRUE(dev_.ReadPartitionFile("/dev/quilboot1", "GRUB_VER", &grubVer));
    EXPECT_EQ(grubVer, "GRUB_VERSION=4\n");
    // Read the installed version, decide and install, verify: three lock pairs.
    EXPECT_EQ(dev_.InstallFlagWrites(), "101010");

    // Run again: nothing left to do.
    dev_.ClearInstallFlagWrites();
    r = Updater({"-f", kPatchDir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dev_.InstallFlagWrites(), "1010");
}

TEST_F(SingleJobTest, FactoryPartitionUpdateFailures) {
    // The patch manifest has no line for the loader: every attempt fails.
    Build(LoaderPatch("4", false));
    std::string before;
    ASSERT_TRUE(dev_.ReadPartitionFile("/dev/quilboot1", kLoaderOnPartition, &before));
    SimResult r = Updater({"-f", kPatchDir});
    EXPECT_EQ(r.status, 255) << r.err;
    int retries = 0;
    for (const std::string& text : LoggedTexts(dev_)) {
        retries += text.rfind("failed to update factory partition, retry ", 0) == 0;
    }
    EXPECT_EQ(retries, 5);
    std::string after;
    ASSERT_TRUE(dev_.ReadPartitionFile("/dev/quilboot1", kLoaderOnPartition, &after));
    EXPECT_EQ(after, before);

    r = Updater({"-f", "/volume1/no-such-patch"});
    EXPECT_EQ(r.status, 3) << r.err;
}

TEST_F(SingleJobTest, RecoverPatchCheck) {
    SimResult r = Updater({"-a", "/tmpRoot"});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(Logged(dev_, "fail to verify recover patch at /tmpRoot/.quil/patch"));

    std::vector<PatchFile> files = {{"zImage", "kernel image"}, {"rd.gz", "ramdisk"}};
    for (const PatchFile& file : files) {
        ASSERT_TRUE(dev_.WriteFile("/tmpRoot/.quil/patch/" + file.name, file.content));
    }
    ASSERT_TRUE(dev_.WriteFile("/tmpRoot/.quil/patch/checksum.quil",
                               orxsim::ManifestText(files, 3, false)));
    r = Updater({"-a", "/tmpRoot"});
    EXPECT_EQ(r.status, 0) << r.err;

    ASSERT_TRUE(dev_.WriteFile("/tmpRoot/.quil/patch/rd.gz", "ramdisK"));
    r = Updater({"-a", "/tmpRoot"});
    EXPECT_EQ(r.status, 255) << r.err;
}

}  // namespace
