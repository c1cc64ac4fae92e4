// The recover patch backup onto the device's system partition.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "boot/cksum.h"
#include "boot/recover_patch.h"
#include "lib/updater_base/shell.h"
#include "tests/boot/boot_images_devutil.h"
#include "tests/boot/boot_lock_devutil.h"

namespace {

using bootimg::CountLogged;
using bootimg::Files;
using bootimg::PatchDir;

// Where the backup lands, under the /tmpRoot mount point that RootMounted looks for; the tests
// reach it only through RecoverPatch and VerifyRecoverPatch, which mount /dev/md0 first.
constexpr const char* kRecoverDir = "/tmpRoot/.quil/patch";

// Looks for /tmpRoot as the mount point field of a /proc/mounts line; the spaces on both sides
// keep a longer path such as /tmpRoot/x from matching.
bool RootMounted() {
    return boottest::ReadFile("/proc/mounts").find(" /tmpRoot ") != std::string::npos;
}

class RecoverPatchDevTest : public ::testing::Test {
  protected:
    // The recover patch as the system partition holds it afterwards.
    Files RecoverPatch() {
        // EXPECT rather than ASSERT: gtest's ASSERT macros need a function returning void, and
        // this helper returns the files it read.
        EXPECT_EQ(UPDTMountRoot("/dev/md0"), 0);
        Files files = bootimg::ReadDir(kRecoverDir);
        UPDTUmount(kUpdtRootMountPoint, false);
        return files;
    }
    int VerifyRecoverPatch() {
        EXPECT_EQ(UPDTMountRoot("/dev/md0"), 0);
        // 0 when every line of the saved checksum.quil matches its file, -1 once one does not, as
        // the test below shows.
        int result = QUILBootVerifyPatch(kRecoverDir);
        UPDTUmount(kUpdtRootMountPoint, false);
        return result;
    }
    PatchDir patch_;
};

TEST_F(RecoverPatchDevTest, BacksUpTheEligibleFilesWithTheirLines) {
    std::string lines = patch_.Add("zImage", "kernel\n");
    lines += patch_.Add("rd.gz", "ramdisk\n");
    // hda1.tgz has a manifest line but is not a file the backup keeps, so neither the file nor its
    // line may reach the saved patch.
    std::string hda1 = patch_.Add("hda1.tgz", "archive");
    patch_.Manifest(lines + hda1);
    // With VERSION gone the patch holds only the files added here and the manifest.
    unlink((patch_ / "VERSION").c_str());

    boottest::SyslogMark log;
    // Every return of the backup must leave the system partition unmounted, which RootMounted
    // checks right after.
    ASSERT_EQ(QUILRecoverPatchBackup(patch_.held(), false), 0);
    EXPECT_FALSE(RootMounted());
    EXPECT_EQ(CountLogged(log.Since(), "recover_patch.cpp",
                          "successfully backup image for System Migration in path "
                          "(/tmpRoot/.quil/patch)."),
              1);
    Files saved = RecoverPatch();
    // The list comes in directory order; the lines follow it.
    std::string manifest = saved["checksum.quil"];
    // With lines as "<zImage line>\n<rd.gz line>\n", both that order and the rd.gz line first are
    // accepted, since the file list follows directory order.
    EXPECT_TRUE(manifest == lines || manifest == lines.substr(lines.find('\n') + 1) +
                                                     lines.substr(0, lines.find('\n') + 1))
        << manifest;
    // Dropped so that the rest compares the copied contents alone.
    saved.erase("checksum.quil");
    EXPECT_EQ(saved, (Files{{"zImage", "kernel\n"}, {"rd.gz", "ramdisk\n"}}));
    EXPECT_EQ(VerifyRecoverPatch(), 0);

    // A changed file no longer verifies.
    ASSERT_EQ(UPDTMountRoot("/dev/md0"), 0);
    // "kernel\n" and "kernel!" are both seven bytes, so only the content differs from what the
    // manifest recorded.
    boottest::WriteFile(std::string(kRecoverDir) + "/zImage", "kernel!");
    UPDTUmount(kUpdtRootMountPoint, false);
    EXPECT_EQ(VerifyRecoverPatch(), -1);

    // The next backup replaces the whole directory.
    unlink((patch_ / "rd.gz").c_str());
    // rd.gz is gone but still has a manifest line; the saved directory must end with just zImage
    // and checksum.quil, two entries, and no rd.gz left from the first backup.
    patch_.Manifest(lines);
    ASSERT_EQ(QUILRecoverPatchBackup(patch_.held(), false), 0);
    saved = RecoverPatch();
    EXPECT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved["zImage"], "kernel\n");
    EXPECT_EQ(VerifyRecoverPatch(), 0);
}

TEST_F(RecoverPatchDevTest, ATooLongListFailsAndLeavesNothingMounted) {
    // i runs to kRecoverPatchMaxFiles inclusive, one file more than the list holds.
    for (int i = 0; i <= kRecoverPatchMaxFiles; ++i) {
        patch_.Add(std::string("f").append(std::to_string(i)), "x");
    }
    boottest::SyslogMark log;
    EXPECT_EQ(QUILRecoverPatchBackup(patch_.held(), false), -1);
    EXPECT_FALSE(RootMounted());
    std::string logged = log.Since();
    // The overflow is logged once by the list helper and once more by the backup, and nothing
    // stays mounted.
    EXPECT_EQ(CountLogged(logged, "lib/system/system_patch_file_get",
                          "not enough space for rgszPathInfo[][]"),
              1);
    EXPECT_EQ(CountLogged(logged, "recover_patch.cpp", "fail to get system patch file names"), 1);
}

TEST_F(RecoverPatchDevTest, AnEmptyPatchFailsForWantOfAManifest) {
    // With no VERSION and an empty manifest there is no line to write, so the checksum step fails
    // and the backup reports a failed back-up.
    unlink((patch_ / "VERSION").c_str());
    patch_.Manifest("");
    boottest::SyslogMark log;
    EXPECT_EQ(QUILRecoverPatchBackup(patch_.held(), false), -1);
    EXPECT_FALSE(RootMounted());
    std::string logged = log.Since();
    EXPECT_EQ(CountLogged(logged, "recover_patch.cpp", "failed to update recover patch checksum"),
              1);
    EXPECT_EQ(
        CountLogged(logged, "recover_patch.cpp", "fail to back up image to /tmpRoot/.quil/patch"),
        1);
}

}  // namespace
