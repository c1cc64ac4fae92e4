// Boot file backup, install and restore on the device's boot partition, with
// manifests made by the device's checksum tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "boot/boot_images.h"
#include "boot/boot_lock.h"
#include "boot/cksum.h"
#include "lib/core/proc.h"
#include "lib/updater_base/settings.h"
#include "tests/boot/boot_images_devutil.h"
#include "tests/boot/boot_lock_devutil.h"

namespace {
// While set, renameat2 answers an exchange as a file system without it does.
bool gNoRenameExchange = false;
}  // namespace

// No file system of the device lacks the exchange: this binary's renameat2
// stands in for one that does.
extern "C" int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath,
                         unsigned int flags) noexcept {
    // While the switch is set, any call asking for RENAME_EXCHANGE fails with EINVAL, the answer
    // of a file system without the exchange, before the kernel is reached.
    if (gNoRenameExchange && (flags & RENAME_EXCHANGE)) {
        errno = EINVAL;
        return -1;
    }
    // Every other call goes to the kernel unchanged through the raw system call, so the code under
    // test still renames as usual.
    return static_cast<int>(syscall(SYS_renameat2, oldDir, oldPath, newDir, newPath, flags));
}

namespace {

using bootimg::Balanced;
using bootimg::BootPartitionFiles;
using bootimg::CountLogged;
using bootimg::Exists;
using bootimg::Files;
using bootimg::PatchDir;

// The source name that CountLogged expects before ":<line> " in each log line checked below.
constexpr const char* kFile = "boot_images.cpp";
// The backup directory of the code under test; its half-built form is the same path with
// ".partial" appended.
constexpr const char* kBackupDir = "/volume1/quilb@ckup";

class BootImagesDevTest : public ::testing::Test {
  protected:
    // The partition's set is recorded before any test changes it, so TearDown can put it back.
    void SetUp() override {
        original_ = BootPartitionFiles();
        // The tests need a boot set; without zImage there is nothing to back up or restore.
        ASSERT_TRUE(original_.count("zImage")) << "no boot set on the device";
        QLIBCExec("/bin/rm", "-rf", kBackupDir);
        // Init writes each row's update flag, so every test works on its own copy of the constant
        // table.
        for (int i = 0; i < kBootPatchTableRows; ++i) {
            table_[i] = kBootPatchTable[i];
        }
    }
    void TearDown() override {
        // An ASSERT can end a test while the partition is still mounted; it is unmounted first,
        // because SetBootPartitionFiles asserts on its own mount.
        if (mounted_) {
            QUILBootPartitionUnmount();
        }
        bootimg::SetBootPartitionFiles(original_);
        QLIBCExec("/bin/rm", "-rf", kBackupDir);
        // An install can leave its collected manifest lines behind; removing them keeps the next
        // test from seeing them.
        unlink(kBootManifestCollectFile);
    }
    // mounted_ follows Mount and Unmount so that TearDown unmounts only what a failed test left
    // mounted.
    void Mount() {
        ASSERT_EQ(QUILBootPartitionMount(), 0);
        mounted_ = true;
    }
    void Unmount() {
        QUILBootPartitionUnmount();
        mounted_ = false;
    }
    // A whole update; returns the manifest lines of the boot files, in table order.
    std::string WriteFullPatch() {
        std::string lines;
        lines += patch_.Add("zImage", "new kernel image\n");
        lines += patch_.Add("rd.gz", "new ramdisk, somewhat longer\n");
        // The line is made under the name vendor, so the partition manifest names the file as
        // installed; the patch then holds it as vender.
        lines += patch_.Add("vender", "ORX-SIM 2\n", "vendor");
        lines += patch_.Add("grub_cksum.quil", "1 1 grub.cfg 1 1\n");
        // hda1.tgz has a line in the patch manifest but is left out of the result: off eMMC, the
        // partition's manifest gets only the four boot lines.
        std::string hda1 = patch_.Add("hda1.tgz", "system archive");
        // updater gets no manifest line.
        patch_.Add("updater", "#!/bin/sh\n");
        patch_.Manifest(lines + hda1);
        return lines;
    }

    // The run as the update gives it: this patch, the product's volume.
    BootImageRun Run() const { return {patch_.path().c_str(), "/volume1", false}; }

    // Built before each test: a new patch directory under /tmp, with the working directory set to
    // "/".
    PatchDir patch_;
    Files original_;
    BootPatchInfo table_[kBootPatchTableRows];
    bool mounted_ = false;
};

TEST_F(BootImagesDevTest, InstalledFilesVerifyAndRestoreBringsBackTheOldSet) {
    std::string lines = WriteFullPatch();
    // updater, VERSION and hda1.tgz are files the install removes, so the restore must bring them
    // back.
    Files before = original_;
    before["updater"] = "old updater";
    before["VERSION"] = "old VERSION";
    before["hda1.tgz"] = "old archive";
    bootimg::SetBootPartitionFiles(before);
    boottest::InstallFlagMark flag;
    boottest::SyslogMark log;

    Mount();
    ASSERT_EQ(QUILBootInitPatch(Run(), table_, kBootPatchTableRows), 0);
    ASSERT_EQ(QUILBootBackupImages(Run(), table_, kBootPatchTableRows), 0);
    ASSERT_EQ(QUILBootInstallPatch(Run(), table_, kBootPatchTableRows, 0), 0);
    Unmount();

    Files after = BootPartitionFiles();
    EXPECT_EQ(after["zImage"], "new kernel image\n");
    EXPECT_EQ(after["vendor"], "ORX-SIM 2\n");
    EXPECT_EQ(after["checksum.quil"], lines);
    // vender is installed as vendor, so that name stays off the partition, as do the three files
    // the install removes.
    for (const char* gone : {"updater", "VERSION", "hda1.tgz", "vender"}) {
        EXPECT_EQ(after.count(gone), 0u) << gone;
    }
    Mount();
    EXPECT_EQ(QUILBootVerifyPatch(kBootMountPoint), 0);
    EXPECT_EQ(QUILBootRestoreImages(Run(), table_, kBootPatchTableRows), 0);
    Unmount();
    // The whole set, removed files included, comes back byte for byte.
    EXPECT_EQ(BootPartitionFiles(), before);

    std::string logged = log.Since();
    EXPECT_EQ(CountLogged(logged, kFile, "file [/tmp/bootmnt/updater] is being removed"), 1);
    EXPECT_EQ(CountLogged(logged, kFile, "file [zImage] is being copied to [/tmp/bootmnt]"), 1);
    EXPECT_EQ(CountLogged(logged, kFile, "Restoring [zImage]"), 1);
    // Every install flag write is a lock followed by an unlock, and the boot semaphore ends at 1.
    EXPECT_TRUE(Balanced(flag.Since())) << flag.Since();
    EXPECT_EQ(boottest::BootSemValue(), 1);
}

TEST_F(BootImagesDevTest, AFileTheUpdateAddedIsRemovedByTheRestore) {
    WriteFullPatch();
    Files before = original_;
    before.erase("grub_cksum.quil");
    bootimg::SetBootPartitionFiles(before);
    Mount();
    ASSERT_EQ(QUILBootInitPatch(Run(), table_, kBootPatchTableRows), 0);
    // grub_cksum.quil is required in the backup: without it the backup fails.
    boottest::SyslogMark log;
    EXPECT_EQ(QUILBootBackupImages(Run(), table_, kBootPatchTableRows), -1);
    EXPECT_EQ(CountLogged(log.Since(), kFile,
                          "fail to backup images. cp -f /tmp/bootmnt/grub_cksum.quil "
                          "/volume1/quilb@ckup/grub_cksum.quil"),
              1);
    // vendor is optional: it is restored by removing it when it had no backup.
    Unmount();
    // Init is not run again: table_ keeps the flags from the Init above.
    before = original_;
    before.erase("vendor");
    bootimg::SetBootPartitionFiles(before);
    Mount();
    ASSERT_EQ(QUILBootBackupImages(Run(), table_, kBootPatchTableRows), 0);
    ASSERT_EQ(QUILBootInstallPatch(Run(), table_, kBootPatchTableRows, 0), 0);
    // The install puts vendor on the partition even though the backup had none.
    EXPECT_TRUE(Exists("/tmp/bootmnt/vendor"));
    EXPECT_EQ(QUILBootRestoreImages(Run(), table_, kBootPatchTableRows), 0);
    Unmount();
    EXPECT_EQ(BootPartitionFiles(), before);
}

// A backup directory only ever holds a whole set, and a run that ended
// removed its own: one that is there was left by a run that died, and is kept
// as it is without checking the partition (backing a half-installed partition
// up would make a rollback restore the mix). A half-built backup is never used.
TEST_F(BootImagesDevTest, BackupLeftByAnInterruptedRunIsKeptWhileThePartitionIsAMix) {
    struct Case {
        const char* what;
        bool partitionMixed;
        const char* leftKernel;  // zImage of the backup the dead run left
        const char* partialKernel;
        const char* backedUpKernel;
    };
    // Case 1: the dead run's whole backup is kept over a half-installed partition. Case 2: it is
    // also kept when the partition verifies. Case 3: only a half-built backup exists, so it is
    // dropped and a new backup of the partition's zImage is made.
    const Case cases[] = {
        {"half-installed partition, whole backup", true, "left backup\n", nullptr, "left backup\n"},
        {"partition verifies, older backup", false, "left backup\n", nullptr, "left backup\n"},
        {"only a half-built backup", false, nullptr, "half-built\n", nullptr},
    };
    WriteFullPatch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a whole backup; the ".partial" left by a case is checked gone
        // at the end of that case.
        QLIBCExec("/bin/rm", "-rf", kBackupDir);
        bootimg::SetBootPartitionFiles(original_);
        if (c.leftKernel) {
            ASSERT_EQ(QLIBCExec("/bin/mkdir", "-p", kBackupDir), 0);
            boottest::WriteFile(std::string(kBackupDir) + "/zImage", c.leftKernel);
        }
        std::string partial = std::string(kBackupDir) + ".partial";
        if (c.partialKernel) {
            ASSERT_EQ(QLIBCExec("/bin/mkdir", "-p", partial.c_str()), 0);
            boottest::WriteFile(partial + "/zImage", c.partialKernel);
        }
        if (c.partitionMixed) {
            Files mixed = original_;
            // A mix: the new kernel together with the rest of the old set.
            mixed["zImage"] = "new kernel image\n";
            bootimg::SetBootPartitionFiles(mixed);
        }
        Mount();
        ASSERT_EQ(QUILBootInitPatch(Run(), table_, kBootPatchTableRows), 0);
        boottest::SyslogMark log;
        EXPECT_EQ(QUILBootBackupImages(Run(), table_, kBootPatchTableRows), 0);
        Unmount();
        // The kept backup costs no check of the partition.
        EXPECT_EQ(log.Since().find("QUILBootVerifyPatch"), std::string::npos) << log.Since();
        EXPECT_EQ(CountLogged(log.Since(), kFile,
                              "keep the backup /volume1/quilb@ckup of an interrupted update"),
                  c.leftKernel ? 1 : 0);
        EXPECT_EQ(boottest::ReadFile(std::string(kBackupDir) + "/zImage"),
                  c.backedUpKernel ? c.backedUpKernel : original_["zImage"]);
        EXPECT_FALSE(Exists(partial));
    }
}

// Backups on a volume whose file system has no exchange of two names: the
// first is published, and one already there stays whole.
TEST_F(BootImagesDevTest, BackupOnAFileSystemWithoutTheExchange) {
    WriteFullPatch();
    QLIBCExec("/bin/rm", "-rf", kBackupDir);
    bootimg::SetBootPartitionFiles(original_);
    // Run 0 finds no backup and has to publish the first one; run 1 finds that backup and has to
    // leave it whole.
    gNoRenameExchange = true;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Mount();
        ASSERT_EQ(QUILBootInitPatch(Run(), table_, kBootPatchTableRows), 0);
        EXPECT_EQ(QUILBootBackupImages(Run(), table_, kBootPatchTableRows), 0);
        Unmount();
        EXPECT_EQ(boottest::ReadFile(std::string(kBackupDir) + "/zImage"), original_["zImage"]);
        // Neither run may leave a half-built backup behind.
        EXPECT_FALSE(Exists(std::string(kBackupDir) + ".partial"));
    }
    gNoRenameExchange = false;
}

TEST_F(BootImagesDevTest, SmallUpdateLeavesTheManifestAlone) {
    WriteFullPatch();
    // The manifest names no file, and the install is called with 1 as its last argument.
    patch_.Manifest("");
    Mount();
    ASSERT_EQ(QUILBootInitPatch(Run(), table_, kBootPatchTableRows), 0);
    ASSERT_EQ(QUILBootInstallPatch(Run(), table_, kBootPatchTableRows, 1), 0);
    Unmount();
    Files after = BootPartitionFiles();
    EXPECT_EQ(after["zImage"], "new kernel image\n");
    EXPECT_EQ(after["checksum.quil"], original_["checksum.quil"]);
    // No lines were collected, so the collection file was never made.
    EXPECT_FALSE(Exists(kBootManifestCollectFile));
}

TEST_F(BootImagesDevTest, InitNamesTheMissingBootFile) {
    WriteFullPatch();
    unlink((patch_ / "vender").c_str());
    Mount();
    EXPECT_EQ(QUILBootInitPatch(Run(), table_, kBootPatchTableRows), 0);
    // Row 2 of the table is vender; it is optional, so Init succeeds and only clears that row's
    // flag.
    EXPECT_EQ(table_[2].update, 0);
    unlink((patch_ / "rd.gz").c_str());
    boottest::SyslogMark log;
    // rd.gz is required, so its absence fails Init and is logged under its name.
    EXPECT_EQ(QUILBootInitPatch(Run(), table_, kBootPatchTableRows), -1);
    EXPECT_EQ(CountLogged(log.Since(), kFile, "Lake of rd.gz for upgrade"), 1);
}

TEST_F(BootImagesDevTest, InstallFailsOnAFileWithoutManifestLine) {
    std::string lines = WriteFullPatch();
    // WriteFullPatch returns zImage's line first, so dropping the first line removes only zImage's
    // line.
    patch_.Manifest(lines.substr(lines.find('\n') + 1));  // no zImage line
    Mount();
    ASSERT_EQ(QUILBootInitPatch(Run(), table_, kBootPatchTableRows), 0);
    boottest::SyslogMark log;
    EXPECT_EQ(QUILBootInstallPatch(Run(), table_, kBootPatchTableRows, 0), -1);
    EXPECT_EQ(CountLogged(log.Since(), kFile,
                          "Fail to get checksum. [grep -i -F 'zImage' checksum.quil >> "
                          "/tmp/checksum.quil.tmp]"),
              1);
    Unmount();
    // The failure comes before anything reaches the partition.
    EXPECT_EQ(BootPartitionFiles(), original_);
}

TEST_F(BootImagesDevTest, RemoveFileMountsRemovesAndUnlocks) {
    Files before = original_;
    before["i211Tools.tgz"] = "tools";
    bootimg::SetBootPartitionFiles(before);
    boottest::InstallFlagMark flag;
    EXPECT_EQ(QUILBootRemoveFile("i211Tools.tgz"), 0);
    // The second call finds the file already gone and still returns 0.
    EXPECT_EQ(QUILBootRemoveFile("i211Tools.tgz"), 0);
    // Each call takes and releases the lock: two "1" and "0" pairs.
    EXPECT_EQ(flag.Since(), "1010");
    EXPECT_EQ(boottest::BootSemValue(), 1);
    EXPECT_EQ(BootPartitionFiles(), original_);
}

// Lines of the log that contain text.
int CountContaining(const std::string& log, const std::string& text) {
    int count = 0;
    // Counts occurrences, not lines. The next search starts at at + 1, so overlapping hits count:
    // "aa" in "aaa" is found at 0 and 1, which gives 2.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++count;
    }
    return count;
}

// A failed install logs what happened to each row: each copy as it starts,
// each file the set did put in place as done, then the failure. The files the
// update removes from the partition go only once every copy is in place, so
// here they stay. The manifest is copied by the shell, whose failure line
// UPDTExecute logs.
TEST_F(BootImagesDevTest, AFailedInstallLogsWhatHappenedToEachRow) {
    // Breakage kinds: the shell copy of the manifest is blocked, the patch holds a directory named
    // rd.gz, or the partition's rd.gz is blocked.
    enum Breakage { kManifestCopyFails, kRamdiskNotAFile, kRamdiskCannotBeReplaced };
    struct Logged {
        const char* text;
        int count;
    };
    const char* manifestCopy =
        "/bin/cp -f '/tmp/checksum.quil.tmp' '/tmp/bootmnt/checksum.quil.upd-new'";
    struct Case {
        const char* what;
        Breakage breakage;
        std::vector<Logged> logged;
    };
    // In case 2 the copies stop at rd.gz, so nothing after it starts. In case 3 every row except
    // rd.gz is reported done, and the manifest is updated before the install fails.
    const Case cases[] = {
        {"the manifest copy fails",
         kManifestCopyFails,
         {{"file [zImage] is being copied to [/tmp/bootmnt]", 1},
          {"file [vender] is being copied to [/tmp/bootmnt]", 1},
          {"file [grub_cksum.quil] is being copied to [/tmp/bootmnt]", 1},
          {"process done.", 0},
          {"checksum file updated by", 0},
          {"fail to install patch.", 0},
          {"is being removed", 0}}},
        {"the patch's ramdisk is not a file",
         kRamdiskNotAFile,
         {{"file [zImage] is being copied to [/tmp/bootmnt]", 1},
          {"file [rd.gz] is being copied", 0},
          {"file [vender] is being copied", 0},
          {"process done.", 0},
          {"fail to install patch.", 1},
          {"is being removed", 0}}},
        {"the partition's ramdisk cannot be replaced",
         kRamdiskCannotBeReplaced,
         {{"file [grub_cksum.quil] is being copied to [/tmp/bootmnt]", 1},
          {"file [/tmp/bootmnt/zImage] process done.", 1},
          {"file [/tmp/bootmnt/rd.gz] process done.", 0},
          {"file [/tmp/bootmnt/vender] process done.", 1},
          {"file [/tmp/bootmnt/grub_cksum.quil] process done.", 1},
          {"checksum file updated by [", 1},
          {"fail to install patch.", 1},
          {"is being removed", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rewrites the patch for each case, because case 2 turns rd.gz into a directory.
        WriteFullPatch();
        Files before = original_;
        before["updater"] = "old updater";
        before["VERSION"] = "old VERSION";
        before["hda1.tgz"] = "old archive";
        bootimg::SetBootPartitionFiles(before);
        // The obstacle sits on the manifest's staging name or on the partition's rd.gz, depending
        // on the case.
        const std::string inTheWay = c.breakage == kManifestCopyFails
                                         ? "/tmp/bootmnt/checksum.quil.upd-new"
                                         : "/tmp/bootmnt/rd.gz";
        if (c.breakage == kRamdiskNotAFile) {
            unlink((patch_ / "rd.gz").c_str());
            // Init still returns 0 with a directory there (asserted below); the install is what
            // fails.
            ASSERT_EQ(mkdir((patch_ / "rd.gz").c_str(), 0755), 0);
        }
        Mount();
        if (c.breakage != kRamdiskNotAFile) {
            // A directory the copy cannot replace.
            unlink(inTheWay.c_str());
            // A directory that holds a directory cannot be overwritten or removed as a file. Its
            // inner entry carries the source's name, so a copy into the directory fails as well.
            ASSERT_EQ(QLIBCExec("/bin/mkdir", "-p", (inTheWay + "/checksum.quil.tmp/x").c_str()),
                      0);
        }
        ASSERT_EQ(QUILBootInitPatch(Run(), table_, kBootPatchTableRows), 0);
        boottest::SyslogMark log;
        EXPECT_EQ(QUILBootInstallPatch(Run(), table_, kBootPatchTableRows, 0), -1);
        if (c.breakage != kRamdiskNotAFile) {
            // The directory is removed while the partition is still mounted. SetBootPartitionFiles
            // unlinks only regular files, so it would otherwise be left for the next case.
            QLIBCExec("/bin/rm", "-rf", inTheWay.c_str());
        }
        Unmount();
        std::string logged = log.Since();
        for (const Logged& l : c.logged) {
            EXPECT_EQ(CountContaining(logged, l.text), l.count) << l.text << "\n" << logged;
        }
        if (c.breakage == kManifestCopyFails) {
            // Both failure lines are logged: the executor's, with cp's exit code 1, and the
            // caller's, with -1.
            EXPECT_EQ(CountContaining(logged, std::string("failed to execute cmd=[") +
                                                  manifestCopy + "], ret = 1"),
                      1)
                << logged;
            EXPECT_EQ(
                CountContaining(logged, std::string("Cmd [") + manifestCopy + "] fail, ret = -1"),
                1)
                << logged;
        }
        Files after = BootPartitionFiles();
        // In every case the files the update removes stay, because removal waits until all copies
        // are in place.
        for (const char* kept : {"updater", "VERSION", "hda1.tgz"}) {
            EXPECT_EQ(after[kept], before[kept]) << kept;
        }
        // When the partition's rd.gz is blocked, other rows were already put in place, so only the
        // kept files can be compared.
        if (c.breakage != kRamdiskCannotBeReplaced) {
            EXPECT_EQ(after, before);
        }
        // Removes the patch's rd.gz whether it is a file or a directory, so the next case can
        // write it again.
        QLIBCExec("/bin/rm", "-rf", (patch_ / "rd.gz").c_str());
    }
}

}  // namespace
