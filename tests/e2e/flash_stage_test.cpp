// The boot media stage inside whole update runs on simulated devices: what
// the boot partition and the recover patch hold afterwards, the verify
// retries and their rollback, and runs killed in the middle. These runs take
// the product's real settle pauses, so there are only a few of them.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "sim/patch_builder.h"
#include "sim/sim_device.h"
#include "sim/sim_expect.h"
#include "sim/sim_gtest.h"
#include "sim/sim_util.h"

namespace {

using orxsim::Count;
using orxsim::LoggedTexts;
using orxsim::PatchFile;
using orxsim::PatchPlan;
using orxsim::SimDevice;
using orxsim::SimResult;

constexpr const char* kBootDevice = "/dev/quilboot2";
constexpr const char* kBackupDir = "/volume1/quilb@ckup";
constexpr const char* kProgress = "/tmp/update.progress";

const PatchFile kKernel = {"zImage", "new kernel image of the update\n", 0644, true};
const PatchFile kRamdisk = {"rd.gz", "new ramdisk of the update, a little longer\n", 0644, true};
const PatchFile kGrubSums = {"grub_cksum.quil", "1 1 grub.cfg 1 1\n", 0644, true};
const std::vector<std::string> kBootNames = {"zImage", "rd.gz", "grub_cksum.quil", "vendor",
                                             "checksum.quil"};

PatchPlan FullPatch() {
    PatchPlan patch;
    patch.files = {kKernel, kRamdisk, kGrubSums};
    patch.hda1 = true;
    patch.hda1Files = {{"etc/orx-release", "new system\n"}};
    patch.hda1InManifest = true;
    return patch;
}

std::string UpdaterIn(const PatchPlan& patch) {
    return patch.dir + "/updater";
}

// Lock and unlock pairs only, and at least one of them.
bool Balanced(const std::string& writes) {
    return !writes.empty() && std::regex_match(writes, std::regex("(10)+"));
}

class FlashStageE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ORX_REQUIRE_SIM();
        dev_ = std::make_unique<SimDevice>();
        ASSERT_TRUE(dev_->Ok()) << dev_->Error();
        for (const std::string& name : kBootNames) {
            std::string content;
            if (dev_->ReadPartitionFile(kBootDevice, name, &content)) {
                original_.push_back(name + "=" + content);
            }
        }
    }
    std::vector<std::string> BootFiles(const std::vector<std::string>& names) {
        std::vector<std::string> files;
        for (const std::string& name : names) {
            std::string content;
            if (dev_->ReadPartitionFile(kBootDevice, name, &content)) {
                files.push_back(name + "=" + content);
            }
        }
        return files;
    }
    void Build(const PatchPlan& patch) {
        std::string err;
        ASSERT_TRUE(orxsim::BuildPatch(*dev_, patch, &err)) << err;
    }
    // The recover patch check of the program, against the system partition.
    int CheckRecoverPatch() {
        return dev_
            ->Shell(
                "mkdir -p /tmpRoot && mount /dev/md0 /tmpRoot && \"$1\" -a /tmpRoot; s=$?; "
                "umount /tmpRoot; exit $s",
                {UpdaterIn(FullPatch())})
            .status;
    }

    std::unique_ptr<SimDevice> dev_;
    std::vector<std::string> original_;
};

TEST_F(FlashStageE2E, AFullRunInstallsTheBootFilesAndTheRecoverPatch) {
    for (const char* name : {"updater", "VERSION", "hda1.tgz"}) {
        ASSERT_TRUE(dev_->WritePartitionFile(kBootDevice, name, "left by an old system"));
    }
    // A manifest with a line for every file of the patch, as an update ships it.
    PatchPlan patch = FullPatch();
    PatchFile notes = {"notes.txt", "eligible for the recover patch\n", 0644, false};
    std::string updater;
    ASSERT_TRUE(orxsim::ReadWholeFile(orxsim::UpdaterPath(), &updater));
    std::string manifest = orxsim::ManifestText({kKernel,
                                                 kRamdisk,
                                                 kGrubSums,
                                                 notes,
                                                 {"VERSION", orxsim::KeyValueText(patch.version)},
                                                 {"updater", updater}},
                                                patch.samplePick, false);
    patch.files.push_back(notes);
    patch.files.push_back({"checksum.quil", manifest, 0644, false});
    Build(patch);

    SimResult r = dev_->Run({UpdaterIn(patch)});
    ASSERT_EQ(r.status, 0) << r.err << ::testing::PrintToString(LoggedTexts(*dev_));

    EXPECT_EQ(BootFiles({"zImage", "rd.gz", "grub_cksum.quil", "checksum.quil"}),
              (std::vector<std::string>{
                  "zImage=" + kKernel.content,
                  "rd.gz=" + kRamdisk.content,
                  "grub_cksum.quil=" + kGrubSums.content,
                  "checksum.quil=" +
                      orxsim::ManifestText({kKernel, kRamdisk, kGrubSums}, patch.samplePick, false),
              }));
    for (const char* gone : {"updater", "VERSION", "hda1.tgz"}) {
        EXPECT_FALSE(dev_->PartitionFileExists(kBootDevice, gone)) << gone;
    }
    EXPECT_FALSE(dev_->Exists(kBackupDir));
    EXPECT_TRUE(Balanced(dev_->InstallFlagWrites())) << dev_->InstallFlagWrites();

    // The recover patch holds the eligible files only, and verifies.
    SimResult listed = dev_->ShellOnPartition("/dev/md0", "ls -A .quil/patch | sort");
    EXPECT_EQ(listed.out,
              "VERSION\nchecksum.quil\ngrub_cksum.quil\nnotes.txt\nrd.gz\nupdater\nzImage\n")
        << ::testing::PrintToString(LoggedTexts(*dev_));
    EXPECT_EQ(CheckRecoverPatch(), 0);
    ASSERT_TRUE(dev_->WritePartitionFile("/dev/md0", ".quil/patch/notes.txt",
                                         "changed after the backup\n"));
    EXPECT_EQ(CheckRecoverPatch(), 255);
}

TEST_F(FlashStageE2E, FiveFailedVerificationsEndWith21AndTheOldBootFiles) {
    PatchPlan patch = FullPatch();
    // The manifest line of zImage names a checksum that the file does not have.
    std::string manifest =
        orxsim::ManifestText({kKernel, kRamdisk, kGrubSums}, patch.samplePick, false);
    patch.files.push_back({"checksum.quil", "9" + manifest, 0644, false});
    Build(patch);

    SimResult r = dev_->Run({UpdaterIn(patch)});
    EXPECT_EQ(r.status, 21) << r.err;
    std::vector<std::string> logged = LoggedTexts(*dev_);
    for (int retry = 0; retry < 5; ++retry) {
        EXPECT_EQ(Count(logged, "failed to verify images, retry " + std::to_string(retry)), 1);
    }
    EXPECT_EQ(BootFiles(kBootNames), original_);
    EXPECT_FALSE(dev_->Exists(kBackupDir));
    EXPECT_EQ(dev_->ReadFile(kProgress).substr(0, 6), "P:-21:");
    EXPECT_TRUE(Balanced(dev_->InstallFlagWrites())) << dev_->InstallFlagWrites();
}

TEST_F(FlashStageE2E, ABiosFailureAfterAGoodInstallRollsBack) {
    PatchPlan patch = FullPatch();
    patch.files.push_back({"bios.ROM", "image without its flashing tool", 0644, false});
    Build(patch);
    SimResult r = dev_->Run({UpdaterIn(patch)});
    EXPECT_EQ(r.status, 21) << r.err;
    EXPECT_EQ(Count(LoggedTexts(*dev_), "fail to upgrade BIOS"), 1);
    EXPECT_EQ(BootFiles(kBootNames), original_);
    EXPECT_FALSE(dev_->Exists(kBackupDir));
    EXPECT_TRUE(Balanced(dev_->InstallFlagWrites())) << dev_->InstallFlagWrites();
}

TEST_F(FlashStageE2E, AnIncompletePatchLeavesTheBootFilesAlone) {
    struct Case {
        const char* what;
        bool dropRamdisk;  // the patch has no rd.gz at all
        bool dropLine;     // the manifest has no line for rd.gz
        int status;
        const char* logged;
    };
    const Case cases[] = {
        {"missing ramdisk", true, false, 19, "Lake of rd.gz for upgrade"},
        {"missing manifest line", false, true, 16, "failed to install images"},
    };
    for (const Case& c : cases) {
        dev_->ClearSyslog();
        dev_->ClearInstallFlagWrites();
        PatchPlan patch = FullPatch();
        if (c.dropRamdisk) {
            patch.files = {kKernel, kGrubSums};
        }
        if (c.dropLine) {
            patch.files[1].inManifest = false;
        }
        Build(patch);
        SimResult r = dev_->Run({UpdaterIn(patch)});
        EXPECT_EQ(r.status, c.status) << c.what << r.err;
        EXPECT_EQ(Count(LoggedTexts(*dev_), c.logged), 1) << c.what;
        EXPECT_EQ(BootFiles(kBootNames), original_) << c.what;
        EXPECT_TRUE(Balanced(dev_->InstallFlagWrites())) << c.what << dev_->InstallFlagWrites();
    }
}

TEST_F(FlashStageE2E, ARunKilledInTheStageIsCompletedByTheNextRun) {
    PatchPlan patch = FullPatch();
    Build(patch);
    // Killed during the settle pause, with the new files written but not verified.
    SimResult killed = dev_->Shell(
        "\"$1\" & pid=$!; "
        "while ! grep -q '^P:60' /tmp/update.progress 2>/dev/null; do sleep 0.1; done; "
        "kill -9 $pid; wait $pid; exit $?",
        {UpdaterIn(patch)});
    EXPECT_EQ(killed.status, 128 + 9) << killed.err;

    dev_->ClearInstallFlagWrites();
    SimResult r = dev_->Run({UpdaterIn(patch)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(BootFiles({"zImage", "checksum.quil"}),
              (std::vector<std::string>{
                  "zImage=" + kKernel.content,
                  "checksum.quil=" +
                      orxsim::ManifestText({kKernel, kRamdisk, kGrubSums}, patch.samplePick, false),
              }));
    EXPECT_TRUE(Balanced(dev_->InstallFlagWrites())) << dev_->InstallFlagWrites();
}

TEST_F(FlashStageE2E, ARunKilledWithTheBootPartitionMountedIsCompletedByTheNextRun) {
    PatchPlan patch = FullPatch();
    Build(patch);
    // What a run killed while it held the boot partition leaves behind: the
    // mount (the kernel gives the semaphore back, not the mount).
    SimResult left = dev_->Shell("mkdir -p /tmp/bootmnt && mount /dev/quilboot2 /tmp/bootmnt");
    ASSERT_EQ(left.status, 0) << left.err;
    SimResult r = dev_->Run({UpdaterIn(patch)});
    EXPECT_EQ(r.status, 0) << r.err << ::testing::PrintToString(LoggedTexts(*dev_));
    EXPECT_EQ(BootFiles({"zImage"}), (std::vector<std::string>{"zImage=" + kKernel.content}));
    EXPECT_TRUE(Balanced(dev_->InstallFlagWrites())) << dev_->InstallFlagWrites();
}

}  // namespace
