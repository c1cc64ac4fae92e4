// The boot media stage on the device's boot partition, with a short settle
// pause between writing the files and reading them back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "boot/boot_images.h"
#include "boot/boot_lock.h"
#include "boot/cksum.h"
#include "lib/core/proc.h"
#include "lib/updater_base/settings.h"
#include "lib/updater_base/status.h"
#include "tests/boot/boot_images_devutil.h"
#include "tests/boot/boot_lock_devutil.h"
#include "updater/flash_stage.h"
#include "updater/update_run.h"

namespace {

using bootimg::Balanced;
using bootimg::BootPartitionFiles;
using bootimg::CountLogged;
using bootimg::Exists;
using bootimg::Files;
using bootimg::PatchDir;

constexpr const char* kFile = "flash_stage.cpp";
constexpr const char* kBackupDir = "/volume1/quilb@ckup";
constexpr unsigned kSettleMs = 10;

class FlashStageDevTest : public ::testing::Test {
  protected:
    void SetUp() override {
        original_ = BootPartitionFiles();
        ASSERT_TRUE(original_.count("zImage")) << "no boot set on the device";
        QLIBCExec("/bin/rm", "-rf", kBackupDir);
        UPDTSettings.isGroupUpdate = false;
        programPath_ = patch_ / "updater";
    }
    void TearDown() override {
        UPDTSettings.isGroupUpdate = false;
        if (run_.startDirFd >= 0) {
            close(run_.startDirFd);
        }
        bootimg::SetBootPartitionFiles(original_);
        QLIBCExec("/bin/rm", "-rf", kBackupDir);
    }
    // A whole update whose files verify; returns the boot partition manifest
    // that installing it must produce.
    std::string WriteFullPatch() {
        std::string lines = patch_.Add("zImage", "new kernel image\n");
        lines += patch_.Add("rd.gz", "new ramdisk, somewhat longer\n");
        lines += patch_.Add("grub_cksum.quil", "1 1 grub.cfg 1 1\n");
        patch_.Add("updater", "#!/bin/sh\n");
        patch_.Manifest(lines);
        return lines;
    }
    int RunStage(bool smallUpdate = false) {
        run_ = {};
        run_.flags.programPath = programPath_.c_str();
        run_.flags.smallUpdate = smallUpdate;
        run_.startDirFd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        run_.stage = 'A';
        run_.bootMediaUntouched = smallUpdate;
        return UPDTFlashUpdateStageSettle(&run_, kSettleMs);
    }
    std::string Progress() { return boottest::ReadFile(UPDT_PROGRESS_FILE).substr(0, 6); }

    PatchDir patch_;
    std::string programPath_;
    Files original_;
    UpdateRun run_ = {.startDirFd = -1};
};

TEST_F(FlashStageDevTest, InstallsVerifiedFilesAndLeavesTheLockFree) {
    std::string manifest = WriteFullPatch();
    Files before = original_;
    before["i211Tools.tgz"] = "network tools";
    bootimg::SetBootPartitionFiles(before);
    boottest::InstallFlagMark flag;
    boottest::SyslogMark log;

    EXPECT_EQ(RunStage(), 0);
    EXPECT_FALSE(run_.bootMediaUntouched);
    EXPECT_EQ(run_.stage, 'P');
    EXPECT_EQ(Progress(), "P:100:");
    Files after = BootPartitionFiles();
    EXPECT_EQ(after["zImage"], "new kernel image\n");
    EXPECT_EQ(after["checksum.quil"], manifest);
    EXPECT_EQ(after.count("i211Tools.tgz"), 0u);
    EXPECT_EQ(after.count("updater"), 0u);
    EXPECT_EQ(boottest::ReadFile(std::string(kBackupDir) + "/zImage"), original_["zImage"]);
    EXPECT_TRUE(Balanced(flag.Since())) << flag.Since();
    EXPECT_EQ(boottest::BootSemValue(), 1);
    std::string logged = log.Since();
    EXPECT_EQ(CountLogged(logged, kFile, "==== Start flash update ===="), 1);
    EXPECT_EQ(CountLogged(logged, kFile, "==== Finish flash update ===="), 1);
}

TEST_F(FlashStageDevTest, SkipsEverythingWithNoFlashUpdate) {
    WriteFullPatch();
    boottest::WriteFile(patch_ / "noflashupdate", "");
    boottest::InstallFlagMark flag;
    boottest::SyslogMark log;
    EXPECT_EQ(RunStage(), 0);
    EXPECT_TRUE(run_.bootMediaUntouched);
    EXPECT_EQ(flag.Since(), "");
    EXPECT_EQ(CountLogged(log.Since(), kFile, "==== Skip flash update ===="), 1);
    // A later failure of the run restores nothing.
    UPDTRollbackDecision(&run_, 26, 'C');
    EXPECT_EQ(run_.exitCode, 26);
    EXPECT_EQ(run_.stage, 'C');
    EXPECT_EQ(flag.Since(), "");
    EXPECT_EQ(BootPartitionFiles(), original_);
}

TEST_F(FlashStageDevTest, FiveFailedVerificationsRestoreTheOldFiles) {
    std::string manifest = WriteFullPatch();
    // A checksum that no file has: every verification fails.
    patch_.Manifest("1" + manifest);
    boottest::InstallFlagMark flag;
    boottest::SyslogMark log;

    EXPECT_EQ(RunStage(), 21);
    EXPECT_EQ(run_.exitCode, 21);
    EXPECT_EQ(run_.stage, 'P');
    EXPECT_FALSE(run_.bootMediaUntouched);
    std::string logged = log.Since();
    for (int r = 0; r < 5; ++r) {
        EXPECT_EQ(CountLogged(logged, kFile, "failed to verify images, retry " + std::to_string(r)),
                  1)
            << r;
    }
    EXPECT_EQ(CountLogged(logged, kFile, "failed to verify images, retry 5"), 0);
    EXPECT_EQ(BootPartitionFiles(), original_);
    EXPECT_FALSE(Exists(kBackupDir));
    EXPECT_TRUE(Balanced(flag.Since())) << flag.Since();
    EXPECT_EQ(boottest::BootSemValue(), 1);
}

TEST_F(FlashStageDevTest, GroupUpdateStopsAtTheFirstFailedVerificationWithoutBackup) {
    std::string manifest = WriteFullPatch();
    patch_.Manifest("1" + manifest);
    UPDTSettings.isGroupUpdate = true;
    boottest::SyslogMark log;
    EXPECT_EQ(RunStage(), 21);
    std::string logged = log.Since();
    EXPECT_EQ(CountLogged(logged, kFile, "failed to verify images, retry 0"), 1);
    EXPECT_EQ(CountLogged(logged, kFile, "failed to verify images, retry 1"), 0);
    EXPECT_FALSE(Exists(kBackupDir));
    EXPECT_EQ(BootPartitionFiles()["zImage"], "new kernel image\n");
}

TEST_F(FlashStageDevTest, SmallUpdateInstallsOnceWithoutVerifying) {
    WriteFullPatch();
    patch_.Manifest("");
    boottest::SyslogMark log;
    EXPECT_EQ(RunStage(true), 0);
    EXPECT_FALSE(run_.bootMediaUntouched);
    Files after = BootPartitionFiles();
    EXPECT_EQ(after["zImage"], "new kernel image\n");
    EXPECT_EQ(after["checksum.quil"], original_["checksum.quil"]);
    std::string logged = log.Since();
    EXPECT_EQ(CountLogged(logged, kFile, "failed to verify images, retry 0"), 0);
    EXPECT_EQ(CountLogged(logged, kFile, "==== Finish flash update ===="), 1);
}

TEST_F(FlashStageDevTest, EarlyFailuresEndWithTheirCodes) {
    struct Case {
        const char* what;
        const char* drop;  // patch file removed
        bool noLine;       // manifest without the zImage line
        int code;
        const char* logged;
        bool restored;  // the partition holds the old files afterwards
    };
    const Case cases[] = {
        {"missing ramdisk", "rd.gz", false, 19, "fail to initialize patch info", true},
        {"no manifest line", nullptr, true, 16, "failed to install images", true},
    };
    for (const Case& c : cases) {
        std::string manifest = WriteFullPatch();
        if (c.drop) {
            unlink((patch_ / c.drop).c_str());
        }
        if (c.noLine) {
            patch_.Manifest(manifest.substr(manifest.find('\n') + 1));
        }
        boottest::InstallFlagMark flag;
        boottest::SyslogMark log;
        EXPECT_EQ(RunStage(), c.code) << c.what;
        EXPECT_EQ(run_.stage, 'P') << c.what;
        EXPECT_EQ(CountLogged(log.Since(), kFile, c.logged), 1) << c.what;
        EXPECT_EQ(BootPartitionFiles(), original_) << c.what;
        EXPECT_TRUE(Balanced(flag.Since())) << c.what << " " << flag.Since();
    }
}

TEST_F(FlashStageDevTest, ABiosFailureRollsBackTheInstalledFiles) {
    WriteFullPatch();
    // An image without the files the flashing needs fails the BIOS step.
    boottest::WriteFile(patch_ / "bios.ROM", "bios");
    boottest::InstallFlagMark flag;
    boottest::SyslogMark log;
    EXPECT_EQ(RunStage(), 21);
    EXPECT_EQ(CountLogged(log.Since(), kFile, "fail to upgrade BIOS"), 1);
    EXPECT_EQ(BootPartitionFiles(), original_);
    EXPECT_FALSE(Exists(kBackupDir));
    EXPECT_TRUE(Balanced(flag.Since())) << flag.Since();
}

TEST_F(FlashStageDevTest, RollbackAfterTheStageRestoresTheOldFiles) {
    WriteFullPatch();
    ASSERT_EQ(RunStage(), 0);
    ASSERT_NE(BootPartitionFiles(), original_);
    UPDTRollbackDecision(&run_, 26, 'C');
    EXPECT_EQ(run_.exitCode, 26);
    EXPECT_EQ(run_.stage, 'C');
    EXPECT_EQ(BootPartitionFiles(), original_);
    EXPECT_FALSE(Exists(kBackupDir));
}

// The factory partition's file at path, read under the boot lock.
std::string FactoryFile(const std::string& path) {
    std::string content = "<none>";
    if (QUILFactoryPartitionMount() == 0) {
        std::string full = std::string(BOOT_MOUNT_POINT) + "/" + path;
        if (Exists(full)) {
            content = boottest::ReadFile(full);
        }
        QUILFactoryPartitionUnmount();
    }
    return content;
}

TEST_F(FlashStageDevTest, GroupUpdateCopiesTheBootFilesToTheFactoryPartitionWhenAsked) {
    WriteFullPatch();
    UPDTSettings.isGroupUpdate = true;
    // Without the marker the factory partition keeps its files.
    boottest::SyslogMark skipped;
    RunStage();
    EXPECT_EQ(FactoryFile("zImage"), "<none>");
    EXPECT_EQ(CountLogged(skipped.Since(), kFile, "fail to specially upgrade factory partition"),
              0);

    // With it, but without grub.conf, every attempt fails.
    boottest::WriteFile(patch_ / ".update_quilboot1", "");
    boottest::InstallFlagMark flag;
    boottest::SyslogMark failed;
    EXPECT_EQ(RunStage(), 21);
    std::string logged = failed.Since();
    EXPECT_EQ(CountLogged(logged, kFile, "Failed to update grub.conf on quilboot1"), 5);
    EXPECT_EQ(CountLogged(logged, kFile, "failed to specially update factory partition, retry 4"),
              1);
    EXPECT_EQ(CountLogged(logged, kFile, "fail to specially upgrade factory partition"), 1);
    EXPECT_TRUE(Balanced(flag.Since())) << flag.Since();

    boottest::WriteFile(patch_ / "grub.conf", "menuentry orx\n");
    RunStage();
    EXPECT_EQ(FactoryFile("zImage"), "new kernel image\n");
    EXPECT_EQ(FactoryFile("rd.gz"), "new ramdisk, somewhat longer\n");
    EXPECT_EQ(FactoryFile("EFI/boot/grub.conf"), "menuentry orx\n");
    ASSERT_EQ(QUILFactoryPartitionMount(), 0);
    for (const char* name : {"zImage", "rd.gz", "EFI/boot/grub.conf"}) {
        unlink((std::string(BOOT_MOUNT_POINT) + "/" + name).c_str());
    }
    QUILFactoryPartitionUnmount();
}

}  // namespace
