// The boot media stage on the device's boot partition, with a short settle
// pause between writing the files and reading them back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "boot/boot_images.h"
#include "boot/boot_lock.h"
#include "boot/cksum.h"
#include "lib/core/proc.h"
#include "lib/updater_base/settings.h"
#include "lib/updater_base/status.h"
#include "tests/boot/boot_images_devutil.h"
#include "tests/boot/boot_lock_devutil.h"
#include "tests/updater/syscall_fault.h"
#include "updater/flash_stage.h"
#include "updater/run_context.h"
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
constexpr const char* kStagedArchive = "/volume1/QuilUpgrade.tar";

// Takes a device node away for the object's lifetime: mounting it then fails.
class HiddenDevice {
  public:
    explicit HiddenDevice(const char* node) : node_(node), hidden_(std::string(node) + ".hidden") {
        EXPECT_EQ(rename(node_.c_str(), hidden_.c_str()), 0) << node_;
    }
    ~HiddenDevice() { EXPECT_EQ(rename(hidden_.c_str(), node_.c_str()), 0) << node_; }
    HiddenDevice(const HiddenDevice&) = delete;
    HiddenDevice& operator=(const HiddenDevice&) = delete;

  private:
    std::string node_;
    std::string hidden_;
};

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
        ctx_ = UPDTRunContextMake();
        EXPECT_EQ(UPDTRunContextHoldPatchDir(&ctx_, UPDTSettings.szPatchDir), 0);
        run_.ctx = &ctx_;
        run_.flags.programPath = programPath_.c_str();
        run_.flags.smallUpdate = smallUpdate;
        run_.startDir = ScopedFd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        run_.stage = 'A';
        run_.bootMediaUntouched = smallUpdate;
        return UPDTFlashUpdateStageSettle(&run_, kSettleMs);
    }
    std::string Progress() { return boottest::ReadFile(kUpdtProgressFile).substr(0, 6); }
    // Installs the full patch and leaves the old files in the backup directory,
    // as a run that failed later would find them.
    void RunGoodStage() {
        WriteFullPatch();
        ASSERT_EQ(RunStage(), 0);
        ASSERT_NE(BootPartitionFiles(), original_);
    }

    PatchDir patch_;
    std::string programPath_;
    Files original_;
    RunContext ctx_ = UPDTRunContextMake();
    UpdateRun run_ = {};
};

TEST_F(FlashStageDevTest, InstallsVerifiedFilesAndLeavesTheLockFree) {
    std::string manifest = WriteFullPatch();
    Files before = original_;
    before["i211Tools.tgz"] = "network tools";
    bootimg::SetBootPartitionFiles(before);
    boottest::InstallFlagMark flag;
    boottest::SyslogMark log;

    EXPECT_EQ(RunStage(), 0);
    // Each stale archive under its own mount, then the install, verification
    // and the factory partition: six lock pairs.
    EXPECT_EQ(flag.Since(), "101010101010");
    EXPECT_EQ(boottest::BootSemValue(), 1);
    EXPECT_FALSE(run_.bootMediaUntouched);
    EXPECT_EQ(run_.stage, 'P');
    EXPECT_EQ(Progress(), "P:100:");
    Files after = BootPartitionFiles();
    EXPECT_EQ(after["zImage"], "new kernel image\n");
    EXPECT_EQ(after["checksum.quil"], manifest);
    EXPECT_EQ(after.count("i211Tools.tgz"), 0u);
    EXPECT_EQ(after.count("updater"), 0u);
    EXPECT_EQ(boottest::ReadFile(std::string(kBackupDir) + "/zImage"), original_["zImage"]);
    std::string logged = log.Since();
    EXPECT_EQ(CountLogged(logged, kFile, "==== Start flash update ===="), 1);
    EXPECT_EQ(CountLogged(logged, kFile, "==== Finish flash update ===="), 1);
}

// A relative program path is found from where the run starts; the stage,
// run from elsewhere, reaches the directory by the absolute path found.
TEST_F(FlashStageDevTest, RelativeProgramPathIsEnteredAgain) {
    WriteFullPatch();
    ASSERT_EQ(chdir("/tmp"), 0);
    programPath_ = patch_.path().substr(strlen("/tmp/")) + "/updater";
    RunContext found = UPDTRunContextMake();
    ASSERT_EQ(UPDTFindPatchDir(&found, programPath_.c_str()), 0);
    EXPECT_EQ(std::string(found.patchDirPath), patch_.path());
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(RunStage(), 0);
    EXPECT_EQ(Progress(), "P:100:");
    EXPECT_EQ(BootPartitionFiles()["zImage"], "new kernel image\n");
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

// Failures before the verified install end the stage at once with their
// code and letter; the boot partition holds its old files afterwards.
TEST_F(FlashStageDevTest, EarlyFailuresEndWithTheirCodes) {
    enum Breakage { kNoRamdisk, kNoRamdiskLine, kBackupDirIsAFile, kNoBootDevice };
    struct Case {
        const char* what;
        Breakage breakage;
        int code;
        char stage;
        const char* stageLogged;  // by the stage
        const char* file;         // the step that failed logs this
        const char* logged;
    };
    const Case cases[] = {
        {"missing ramdisk", kNoRamdisk, 19, 'P', "fail to initialize patch info", "boot_images.cpp",
         "Lake of rd.gz for upgrade"},
        // zImage is already copied when the ramdisk has no line: it is put back.
        {"no manifest line for the ramdisk", kNoRamdiskLine, 16, 'P', "failed to install images",
         "boot_images.cpp", "Restoring [zImage]"},
        {"backup directory cannot be made", kBackupDirIsAFile, 15, 'P', "failed to backup images",
         "boot_images.cpp", "fail to create quilb@ckup."},
        {"boot partition cannot be mounted", kNoBootDevice, 21, 'A', nullptr, "boot_images.cpp",
         "Failed to mount boot partition"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string manifest = WriteFullPatch();
        std::optional<HiddenDevice> hidden;
        switch (c.breakage) {
            case kNoRamdisk:
                unlink((patch_ / "rd.gz").c_str());
                break;
            case kNoRamdiskLine: {
                size_t second = manifest.find('\n') + 1;
                patch_.Manifest(manifest.substr(0, second) +
                                manifest.substr(manifest.find('\n', second) + 1));
                break;
            }
            case kBackupDirIsAFile:
                boottest::WriteFile(kBackupDir, "");
                break;
            case kNoBootDevice:
                hidden.emplace(kBootPartitionDevice);
                break;
        }
        boottest::InstallFlagMark flag;
        boottest::SyslogMark log;
        EXPECT_EQ(RunStage(), c.code);
        hidden.reset();
        EXPECT_EQ(run_.exitCode, c.code);
        EXPECT_EQ(run_.stage, c.stage);
        std::string logged = log.Since();
        if (c.stageLogged) {
            EXPECT_EQ(CountLogged(logged, kFile, c.stageLogged), 1) << logged;
        }
        EXPECT_EQ(CountLogged(logged, c.file, c.logged), 1) << logged;
        EXPECT_EQ(BootPartitionFiles(), original_);
        EXPECT_TRUE(Balanced(flag.Since())) << flag.Since();
        EXPECT_EQ(boottest::BootSemValue(), 1);
        QLIBCExec("/bin/rm", "-rf", kBackupDir);
    }
}

// The update's bootloader script runs in the patch directory, told "-g" in a
// group update; what it exits with does not stop the stage. It runs with the
// boot partition unmounted (and so its lock free).
TEST_F(FlashStageDevTest, BootloaderScriptRunsWithItsGroupFlagAndItsStatusIsIgnored) {
    const std::string argsFile = patch_ / "script.args";
    for (bool group : {false, true}) {
        SCOPED_TRACE(group ? "group update" : "single update");
        WriteFullPatch();
        boottest::WriteFile(
            patch_ / "uboot_do_upd.sh",
            "echo \"[$*] $(pwd) $(grep -c ' /tmp/bootmnt ' /proc/mounts)\" > script.args\n"
            "exit 7\n");
        UPDTSettings.isGroupUpdate = group;
        boottest::InstallFlagMark flag;
        EXPECT_EQ(RunStage(), 0);
        EXPECT_EQ(boottest::ReadFile(argsFile),
                  std::string(group ? "[-g] " : "[] ") + patch_.path() + " 0\n");
        // Three stale archives, install, verification, factory partition.
        EXPECT_EQ(flag.Since(), "101010101010");
        EXPECT_EQ(Progress(), "P:100:");
        unlink(argsFile.c_str());
        bootimg::SetBootPartitionFiles(original_);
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

// The backup's removal is made durable by a flush of the volume's directory;
// a flush that fails is logged and changes nothing else.
TEST_F(FlashStageDevTest, TheBackupsRemovalIsFlushedAndAFailedFlushIsLogged) {
    ASSERT_EQ(mkdir(kBackupDir, 0755), 0);
    boottest::WriteFile(std::string(kBackupDir) + "/zImage", "old kernel");
    boottest::SyslogMark log;
    EXPECT_EQ(orxtest::RunWithFailingSyscalls({SYS_fsync, SYS_fdatasync}, EIO,
                                              [this] {
                                                  UPDTRemoveBackupDir(ctx_);
                                                  return 0;
                                              }),
              0);
    EXPECT_FALSE(Exists(kBackupDir));
    // The child's line reaches the device's log on its own time.
    const char* line = "fail to flush /volume1 [Input/output error]";
    for (int wait = 0; wait < 40 && CountLogged(log.Since(), kFile, line) == 0; ++wait) {
        usleep(50 * 1000);
    }
    EXPECT_EQ(CountLogged(log.Since(), kFile, line), 1) << log.Since();
}

// A rollback that cannot mount the boot partition ends at once: the staged
// files and the backup stay for the next run.
TEST_F(FlashStageDevTest, RollbackThatCannotMountKeepsTheBackupAndTheStagedFiles) {
    RunGoodStage();
    boottest::WriteFile(kStagedArchive, "staged");
    Files installed = BootPartitionFiles();
    boottest::SyslogMark log;
    {
        HiddenDevice hidden(kBootPartitionDevice);
        UPDTRollbackDecision(&run_, 26, 'C');
    }
    EXPECT_EQ(run_.exitCode, 26);
    EXPECT_EQ(run_.stage, 'C');
    EXPECT_EQ(CountLogged(log.Since(), kFile, "fail to rollback flash (mount)"), 1) << log.Since();
    EXPECT_EQ(BootPartitionFiles(), installed);
    EXPECT_EQ(boottest::ReadFile(std::string(kBackupDir) + "/zImage"), original_["zImage"]);
    EXPECT_TRUE(Exists(kStagedArchive));
    EXPECT_EQ(boottest::BootSemValue(), 1);
    unlink(kStagedArchive);
}

// A row that cannot be put back does not stop the others; the staged files
// go, and the backup stays as the only copy of what could not be restored.
TEST_F(FlashStageDevTest, RollbackWithAFailedRestorePutsBackTheRestAndKeepsTheBackup) {
    RunGoodStage();
    boottest::WriteFile(kStagedArchive, "staged");
    Files installed = BootPartitionFiles();
    // A directory where the old kernel's copy should be cannot be copied back.
    std::string kernelBackup = std::string(kBackupDir) + "/zImage";
    ASSERT_EQ(unlink(kernelBackup.c_str()), 0);
    ASSERT_EQ(mkdir(kernelBackup.c_str(), 0755), 0);
    boottest::InstallFlagMark flag;
    boottest::SyslogMark log;
    UPDTRollbackDecision(&run_, 61, 'C');
    EXPECT_EQ(run_.exitCode, 61);
    EXPECT_EQ(run_.stage, 'C');
    std::string logged = log.Since();
    EXPECT_EQ(CountLogged(logged, kFile, "fail to rollback flash (restore)"), 1) << logged;
    EXPECT_EQ(
        CountLogged(logged, "boot_images.cpp", "Restore [zImage] fail, remove it from quilboot"),
        1);
    Files expected = original_;
    expected["zImage"] = installed["zImage"];
    EXPECT_EQ(BootPartitionFiles(), expected);
    EXPECT_FALSE(Exists(kStagedArchive));
    EXPECT_TRUE(Exists(std::string(kBackupDir) + "/rd.gz"));
    EXPECT_TRUE(Balanced(flag.Since())) << flag.Since();
}

// The factory partition's file at path, read under the boot lock.
std::string FactoryFile(const std::string& path) {
    std::string content = "<none>";
    if (QUILFactoryPartitionMount() == 0) {
        std::string full = std::string(kBootMountPoint) + "/" + path;
        if (Exists(full)) {
            content = boottest::ReadFile(full);
        }
        QUILFactoryPartitionUnmount();
    }
    return content;
}

// Writes the factory partition's file at path under the boot lock.
void SetFactoryFile(const std::string& path, const std::string& content) {
    ASSERT_EQ(QUILFactoryPartitionMount(), 0);
    boottest::WriteFile(std::string(kBootMountPoint) + "/" + path, content);
    QUILFactoryPartitionUnmount();
}

// A failed factory partition update rolls the boot partition back; a group
// update that gave up after its first failed verification ends without the
// rollback, so even an older backup directory stays.
TEST_F(FlashStageDevTest, FactoryFailureRollsBackUnlessAGroupUpdateGaveUp) {
    const char* factoryFiles[] = {"EFI/boot/QuilBootLoader.efi", "EFI/boot/checksum.quil",
                                  "GRUB_VER"};
    Files factory;
    for (const char* path : factoryFiles) {
        factory[path] = FactoryFile(path);
        ASSERT_NE(factory[path], "<none>") << path;
    }
    struct Case {
        const char* what;
        bool group;
        bool loaderLine;  // the patch manifest has a line for the loader
        bool rolledBack;
    };
    const Case cases[] = {
        {"loader without a manifest line", false, false, true},
        {"group update, loader that does not verify", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string manifest = WriteFullPatch();
        std::string loaderLine = patch_.Add("QuilBootLoader.efi", "loader as listed\n");
        boottest::WriteFile(patch_ / "QuilBootLoader.efi", "loader as shipped\n");
        boottest::WriteFile(patch_ / "GRUB_VER", "GRUB_VERSION=99\n");
        patch_.Manifest(manifest + (c.loaderLine ? loaderLine : ""));
        UPDTSettings.isGroupUpdate = c.group;
        // A group update makes no backup: one that is there stays when it gives up.
        if (c.group) {
            ASSERT_EQ(mkdir(kBackupDir, 0755), 0);
        }
        boottest::InstallFlagMark flag;
        boottest::SyslogMark log;

        EXPECT_EQ(RunStage(), 21);
        EXPECT_EQ(run_.stage, 'P');
        std::string logged = log.Since();
        EXPECT_EQ(CountLogged(logged, kFile, "fail to upgrade factory partition"),
                  c.rolledBack ? 1 : 0)
            << logged;
        EXPECT_EQ(Exists(kBackupDir), !c.rolledBack);
        if (c.rolledBack) {
            EXPECT_EQ(BootPartitionFiles(), original_);
        } else {
            EXPECT_EQ(CountLogged(logged, "factory.cpp", "failed to verify images, retry 0"), 1);
            EXPECT_EQ(BootPartitionFiles()["zImage"], "new kernel image\n");
        }
        EXPECT_TRUE(Balanced(flag.Since())) << flag.Since();
        EXPECT_EQ(boottest::BootSemValue(), 1);

        for (const char* path : factoryFiles) {
            SetFactoryFile(path, factory[path]);
        }
        bootimg::SetBootPartitionFiles(original_);
        QLIBCExec("/bin/rm", "-rf", kBackupDir);
    }
}

TEST_F(FlashStageDevTest, GroupUpdateCopiesTheBootFilesToTheFactoryPartitionWhenAsked) {
    WriteFullPatch();
    UPDTSettings.isGroupUpdate = true;
    // Without the marker the factory partition keeps its files.
    boottest::SyslogMark skipped;
    EXPECT_EQ(RunStage(), 0);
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
    EXPECT_EQ(RunStage(), 0);
    EXPECT_EQ(FactoryFile("zImage"), "new kernel image\n");
    EXPECT_EQ(FactoryFile("rd.gz"), "new ramdisk, somewhat longer\n");
    EXPECT_EQ(FactoryFile("EFI/boot/grub.conf"), "menuentry orx\n");
    ASSERT_EQ(QUILFactoryPartitionMount(), 0);
    for (const char* name : {"zImage", "rd.gz", "EFI/boot/grub.conf"}) {
        unlink((std::string(kBootMountPoint) + "/" + name).c_str());
    }
    QUILFactoryPartitionUnmount();
}

}  // namespace
