// Boot file table operations on private directories: the mount point, the
// backup directory and the collection file are all under a fresh mkdtemp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot/boot_backup_record.h"
#include "boot/boot_images.h"
#include "boot/boot_set.h"
#include "tests/boot/boot_images_test_util.h"
#include "version/version_info.h"

namespace {

using boottest::Exists;
using boottest::ReadFile;
using boottest::WriteFile;

constexpr const char* kSysVersion =
    "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"GM\"\nbuildnumber=\"25556\"\n";
constexpr const char* kPatchVersion =
    "unique=\"orx_x86\"\nmajorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"GM\"\n"
    "buildnumber=\"40000\"\nextractsize=\"1\"\npackageextractsize=\"1\"\n"
    "indexdbextractsize=\"1\"\nquilhdpackimgextractsize=\"1\"\n";

// The patch's manifest: a line per file, decoys that only look alike, and a
// summary line that no file name matches.
constexpr const char* kPatchManifest =
    "111 7 zImage 9 300\n"
    "222 6 rd.gz 8 301\n"
    "999 6 rdXgz 8 301\n"
    "333 9 vendor 11 302\n"
    "444 4 grub_cksum.quil 5 303\n"
    "555 8 hda1.tgz 9 304\n"
    "# Quilcksum 40 50 1511\n";

class BootImagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/boot_images_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        patch_ = base_ + "/patch";
        mount_ = base_ + "/mnt";
        backup_ = base_ + "/backup";
        collect_ = base_ + "/collect.tmp";
        root_ = base_ + "/root";
        for (const std::string& dir : {patch_, mount_, root_, root_ + "/etc.defaults"}) {
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        }
        WriteFile(root_ + "/etc.defaults/quilinfo.conf", "unique=\"orx_x86\"\n");
        WriteFile(root_ + "/etc.defaults/VERSION", kSysVersion);
        // Started from the base, not the patch: the files are found through
        // the patch directory of the paths.
        ASSERT_NE(getcwd(savedCwd_, sizeof(savedCwd_)), nullptr);
        ASSERT_EQ(chdir(base_.c_str()), 0);
        paths_ = {mount_.c_str(), backup_.c_str(), collect_.c_str(),
                  root_.c_str(),  patch_.c_str(),  false};
        for (int i = 0; i < kBootPatchTableRows; ++i) {
            table_[i] = kBootPatchTable[i];
        }
    }
    void TearDown() override {
        ASSERT_EQ(chdir(savedCwd_), 0);
        std::string command = "rm -rf '" + base_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    // A whole update: every table file, with its content named after it.
    void WriteFullPatch() {
        for (const char* name :
             {"zImage", "rd.gz", "vender", "grub_cksum.quil", "hda1.tgz", "updater"}) {
            WriteFile(patch_ + "/" + name, std::string("new ") + name);
        }
        WriteFile(patch_ + "/VERSION", kPatchVersion);
        WriteFile(patch_ + "/checksum.quil", kPatchManifest);
    }
    // The partition before the update; it has no vendor.
    void WriteOldPartition() {
        for (const char* name : {"zImage", "rd.gz", "grub_cksum.quil", "hda1.tgz", "updater",
                                 "VERSION", "checksum.quil"}) {
            WriteFile(mount_ + "/" + name, std::string("old ") + name);
        }
    }
    // A run of the update in the patch directory: examine, back up (or keep
    // the backup there), install.
    void BackUpAndInstall() {
        ASSERT_EQ(QUILBootInitPatchIn(&paths_, table_, kBootPatchTableRows), 0);
        ASSERT_EQ(QUILBootBackupImagesIn(&paths_, table_, kBootPatchTableRows), 0);
        ASSERT_EQ(QUILBootInstallPatchIn(&paths_, table_, kBootPatchTableRows, 0), 0);
    }
    std::vector<std::string> MountFiles() {
        std::vector<std::string> out;
        for (const char* name : {"zImage", "rd.gz", "vendor", "vender", "grub_cksum.quil",
                                 "hda1.tgz", "updater", "VERSION", "checksum.quil"}) {
            std::string path = mount_ + "/" + name;
            out.push_back(std::string(name) + "=" + (Exists(path) ? ReadFile(path) : "<none>"));
        }
        return out;
    }

    std::string base_, patch_, mount_, backup_, collect_, root_;
    char savedCwd_[PATH_MAX];
    BootImagePaths paths_;
    BootPatchInfo table_[kBootPatchTableRows];
};

TEST_F(BootImagesTest, CollectsEveryLineContainingTheNameAsPlainText) {
    struct Case {
        const char* name;
        const char* manifest;
        int expected;
        const char* collected;
    };
    const Case cases[] = {
        // The dot is a dot, not any character; case is ignored.
        {"rd.gz", "1 2 rd.gz 3 4\n1 2 rdXgz 3 4\n5 6 RD.GZ 7 8\n", MANIFEST_COLLECT_OK,
         "1 2 rd.gz 3 4\n5 6 RD.GZ 7 8\n"},
        // Shell and pattern characters are taken literally.
        {"$(x)*[a]", "1 2 $(X)*[A] 3 4\n1 2 x 3 4\n", MANIFEST_COLLECT_OK, "1 2 $(X)*[A] 3 4\n"},
        // A last line without a line feed is collected with one.
        {"zImage", "1 2 rd.gz 3 4\n1 2 zImage 3 4", MANIFEST_COLLECT_OK, "1 2 zImage 3 4\n"},
        {"zImage", "1 2 rd.gz 3 4\n", MANIFEST_COLLECT_NO_LINE, ""},
        {"zImage", "", MANIFEST_COLLECT_NO_LINE, ""},
    };
    for (const Case& c : cases) {
        std::string manifest = base_ + "/manifest";
        WriteFile(manifest, c.manifest);
        unlink(collect_.c_str());
        EXPECT_EQ(QUILManifestCollectLines(manifest.c_str(), c.name, collect_.c_str()), c.expected)
            << c.name;
        EXPECT_EQ(ReadFile(collect_), c.collected) << c.name;
    }
}

TEST_F(BootImagesTest, CollectingAppendsAndFailsWithoutAManifest) {
    std::string manifest = base_ + "/manifest";
    WriteFile(manifest, "1 2 zImage 3 4\n");
    WriteFile(collect_, "0 0 earlier 0 0\n");
    EXPECT_EQ(QUILManifestCollectLines(manifest.c_str(), "zimage", collect_.c_str()),
              MANIFEST_COLLECT_OK);
    EXPECT_EQ(ReadFile(collect_), "0 0 earlier 0 0\n1 2 zImage 3 4\n");
    EXPECT_EQ(QUILManifestCollectLines((base_ + "/none").c_str(), "zImage", collect_.c_str()),
              MANIFEST_COLLECT_IO_ERROR);
    EXPECT_EQ(QUILManifestCollectLines(manifest.c_str(), "zImage", (base_ + "/no/dir").c_str()),
              MANIFEST_COLLECT_IO_ERROR);
}

TEST_F(BootImagesTest, InitMarksPresentFilesAndRequiresTheBootFiles) {
    WriteFullPatch();
    unlink((patch_ + "/vender").c_str());
    unlink((patch_ + "/updater").c_str());
    ASSERT_EQ(QUILBootInitPatchIn(&paths_, table_, kBootPatchTableRows), 0);
    const int expected[kBootPatchTableRows] = {1, 1, 0, 1, 1, 0, 1, 1};
    for (int i = 0; i < kBootPatchTableRows; ++i) {
        EXPECT_EQ(table_[i].update, expected[i]) << table_[i].name;
    }
    for (const char* required : {"zImage", "rd.gz", "grub_cksum.quil"}) {
        WriteFullPatch();
        unlink((patch_ + "/" + required).c_str());
        EXPECT_EQ(QUILBootInitPatchIn(&paths_, table_, kBootPatchTableRows), -1) << required;
    }
}

TEST_F(BootImagesTest, BackupNeedsTheRequiredFilesOnly) {
    WriteFullPatch();
    WriteOldPartition();
    ASSERT_EQ(QUILBootInitPatchIn(&paths_, table_, kBootPatchTableRows), 0);
    // A vendor copy left in a half-built backup by a killed run must not
    // survive: the partition has no vendor now, so a restore has to remove it.
    std::string partial = backup_ + ".partial";
    ASSERT_EQ(mkdir(partial.c_str(), 0755), 0);
    WriteFile(partial + "/vendor", "stale");
    ASSERT_EQ(QUILBootBackupImagesIn(&paths_, table_, kBootPatchTableRows), 0);
    EXPECT_EQ(ReadFile(backup_ + "/zImage"), "old zImage");
    EXPECT_EQ(ReadFile(backup_ + "/checksum.quil"), "old checksum.quil");
    EXPECT_FALSE(Exists(backup_ + "/vendor"));
    EXPECT_FALSE(Exists(partial));

    ASSERT_EQ(system(("rm -rf " + backup_).c_str()), 0);
    unlink((mount_ + "/zImage").c_str());
    EXPECT_EQ(QUILBootBackupImagesIn(&paths_, table_, kBootPatchTableRows), -1);
}

TEST_F(BootImagesTest, InstallCopiesRemovesAndWritesExactlyTheCopiedFilesLines) {
    struct Case {
        bool emmc;
        std::vector<std::string> files;
        const char* manifest;
    };
    const Case cases[] = {
        {false,
         {"zImage=new zImage", "rd.gz=new rd.gz", "vendor=new vender", "vender=<none>",
          "grub_cksum.quil=new grub_cksum.quil", "hda1.tgz=<none>", "updater=<none>",
          "VERSION=<none>"},
         "111 7 zImage 9 300\n222 6 rd.gz 8 301\n333 9 vendor 11 302\n"
         "444 4 grub_cksum.quil 5 303\n"},
        // Booting from eMMC, the system archive is a boot file like the others.
        {true,
         {"zImage=new zImage", "rd.gz=new rd.gz", "vendor=new vender", "vender=<none>",
          "grub_cksum.quil=new grub_cksum.quil", "hda1.tgz=new hda1.tgz", "updater=<none>",
          "VERSION=<none>"},
         "111 7 zImage 9 300\n222 6 rd.gz 8 301\n333 9 vendor 11 302\n"
         "444 4 grub_cksum.quil 5 303\n555 8 hda1.tgz 9 304\n"},
    };
    for (const Case& c : cases) {
        paths_.emmcBoot = c.emmc;
        WriteFullPatch();
        WriteOldPartition();
        ASSERT_EQ(QUILBootInitPatchIn(&paths_, table_, kBootPatchTableRows), 0);
        ASSERT_EQ(QUILBootInstallPatchIn(&paths_, table_, kBootPatchTableRows, 0), 0);
        std::vector<std::string> files = MountFiles();
        files.pop_back();
        EXPECT_EQ(files, c.files) << c.emmc;
        EXPECT_EQ(ReadFile(mount_ + "/checksum.quil"), c.manifest) << c.emmc;
    }
}

TEST_F(BootImagesTest, SmallUpdateCopiesWithoutTouchingTheManifest) {
    WriteFullPatch();
    WriteFile(patch_ + "/checksum.quil", "no lines for any file\n");
    WriteOldPartition();
    ASSERT_EQ(QUILBootInitPatchIn(&paths_, table_, kBootPatchTableRows), 0);
    ASSERT_EQ(QUILBootInstallPatchIn(&paths_, table_, kBootPatchTableRows, 1), 0);
    EXPECT_EQ(ReadFile(mount_ + "/zImage"), "new zImage");
    EXPECT_EQ(ReadFile(mount_ + "/checksum.quil"), "old checksum.quil");
    EXPECT_FALSE(Exists(collect_));
}

TEST_F(BootImagesTest, InstallStopsAtAFileWithoutManifestLine) {
    WriteFullPatch();
    WriteFile(patch_ + "/checksum.quil", "111 7 zImage 9 300\n");
    WriteOldPartition();
    ASSERT_EQ(QUILBootInitPatchIn(&paths_, table_, kBootPatchTableRows), 0);
    EXPECT_EQ(QUILBootInstallPatchIn(&paths_, table_, kBootPatchTableRows, 0), -1);
    // The boot files and their manifest go in as one set, only after every
    // row was examined: rd.gz failing leaves the whole old set.
    EXPECT_EQ(ReadFile(mount_ + "/zImage"), "old zImage");
    EXPECT_EQ(ReadFile(mount_ + "/rd.gz"), "old rd.gz");
    EXPECT_EQ(ReadFile(mount_ + "/checksum.quil"), "old checksum.quil");
}

TEST_F(BootImagesTest, InstallReturnsTheVersionReadersCode) {
    WriteFullPatch();
    WriteOldPartition();
    ASSERT_EQ(QUILBootInitPatchIn(&paths_, table_, kBootPatchTableRows), 0);
    WriteFile(patch_ + "/VERSION", "unique=\"orx_x86\"\n");
    EXPECT_EQ(QUILBootInstallPatchIn(&paths_, table_, kBootPatchTableRows, 0),
              VERSION_ERR_PATCH_RECORD);
    unlink((root_ + "/etc.defaults/VERSION").c_str());
    EXPECT_EQ(QUILBootInstallPatchIn(&paths_, table_, kBootPatchTableRows, 0),
              VERSION_ERR_SYSTEM_RECORD);
    EXPECT_EQ(ReadFile(mount_ + "/zImage"), "old zImage");
}

TEST_F(BootImagesTest, RestoreBringsBackThePartitionByteForByte) {
    WriteFullPatch();
    WriteOldPartition();
    std::vector<std::string> before = MountFiles();
    ASSERT_EQ(QUILBootInitPatchIn(&paths_, table_, kBootPatchTableRows), 0);
    ASSERT_EQ(QUILBootBackupImagesIn(&paths_, table_, kBootPatchTableRows), 0);
    ASSERT_EQ(QUILBootInstallPatchIn(&paths_, table_, kBootPatchTableRows, 0), 0);
    ASSERT_NE(MountFiles(), before);
    // Restoring twice is as good as once: files already gone stay gone.
    EXPECT_EQ(QUILBootRestoreImagesIn(&paths_, table_, kBootPatchTableRows), 0);
    EXPECT_EQ(MountFiles(), before);
    EXPECT_EQ(QUILBootRestoreImagesIn(&paths_, table_, kBootPatchTableRows), 0);
    EXPECT_EQ(MountFiles(), before);
}

TEST_F(BootImagesTest, RestoreTriesEveryRowAndReportsAFailure) {
    WriteFullPatch();
    WriteOldPartition();
    ASSERT_EQ(QUILBootInitPatchIn(&paths_, table_, kBootPatchTableRows), 0);
    ASSERT_EQ(QUILBootBackupImagesIn(&paths_, table_, kBootPatchTableRows), 0);
    ASSERT_EQ(QUILBootInstallPatchIn(&paths_, table_, kBootPatchTableRows, 0), 0);
    // zImage cannot be put back (a directory stands in its way); the rows
    // after it are still restored.
    unlink((mount_ + "/zImage").c_str());
    ASSERT_EQ(mkdir((mount_ + "/zImage").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((mount_ + "/zImage/zImage").c_str(), 0755), 0);
    EXPECT_EQ(QUILBootRestoreImagesIn(&paths_, table_, kBootPatchTableRows), -1);
    EXPECT_EQ(ReadFile(mount_ + "/rd.gz"), "old rd.gz");
    EXPECT_EQ(ReadFile(mount_ + "/checksum.quil"), "old checksum.quil");
    EXPECT_EQ(ReadFile(mount_ + "/grub_cksum.quil"), "old grub_cksum.quil");
    EXPECT_FALSE(Exists(mount_ + "/vendor"));
}

// A backup kept from a run whose table lacked a row (no "vender" in its
// patch) gains that row from the partition before the next run installs, so
// that run's restore puts back exactly the set the partition held when it
// started; so does a backup made before backups kept their record.
TEST_F(BootImagesTest, AKeptBackupGainsTheRowsOfTheNextRunBeforeItInstalls) {
    struct Case {
        const char* what;
        bool withRecord;  // the first run's backup keeps its record
        bool partitionHasVendor;
        bool cutCopy;  // a copy of vendor cut short, which the record does not name
    };
    const Case cases[] = {
        {"record, the partition holds vendor", true, true, false},
        {"record, the partition has no vendor", true, false, false},
        {"record and a cut copy, the partition holds vendor", true, true, true},
        {"record and a cut copy, the partition has no vendor", true, false, true},
        {"no record, the partition holds vendor", false, true, false},
        {"no record, the partition has no vendor", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(("rm -rf " + backup_ + " " + mount_ + "/*").c_str()), 0);
        WriteOldPartition();
        if (c.partitionHasVendor) {
            WriteFile(mount_ + "/vendor", "old vendor");
        }
        const std::vector<std::string> before = MountFiles();
        // The first run's patch has no vender; it dies after its backup.
        WriteFullPatch();
        unlink((patch_ + "/vender").c_str());
        ASSERT_EQ(QUILBootInitPatchIn(&paths_, table_, kBootPatchTableRows), 0);
        ASSERT_EQ(QUILBootBackupImagesIn(&paths_, table_, kBootPatchTableRows), 0);
        if (!c.withRecord) {
            ASSERT_EQ(unlink((backup_ + "/" + kBootBackupRecordName).c_str()), 0);
        }
        if (c.cutCopy) {
            WriteFile(backup_ + "/vendor", "old ven");
        }
        // The next run, with vender, keeps that backup, installs and rolls back.
        WriteFullPatch();
        ASSERT_NO_FATAL_FAILURE(BackUpAndInstall());
        ASSERT_EQ(ReadFile(mount_ + "/vendor"), "new vender");
        EXPECT_EQ(QUILBootRestoreImagesIn(&paths_, table_, kBootPatchTableRows), 0);
        EXPECT_EQ(MountFiles(), before);
        EXPECT_EQ(ReadFile(backup_ + "/" + kBootBackupRecordName),
                  std::string("held zImage\nheld rd.gz\n") +
                      (c.partitionHasVendor ? "held" : "absent") +
                      " vendor\nheld grub_cksum.quil\nheld hda1.tgz\nheld updater\nheld "
                      "VERSION\nheld checksum.quil\n");
    }
}

// The restore removes a file only where the backup records the partition had
// none; a row the backup does not name is left as it is, and so is every row
// that a damaged record line names, or names with a path.
TEST_F(BootImagesTest, RestoreRemovesOnlyWhatTheBackupRecordsAbsent) {
    struct Case {
        const char* record;  // vendor's line; nullptr: no record (made before records)
        int restored;
        const char* vendor;  // vendor after the restore
    };
    const Case cases[] = {
        {"absent vendor\n", 0, "<none>"},
        {nullptr, 0, "new vender"},
        {"", 0, "new vender"},
        {"absent vendor", 0, "new vender"},  // cut short: no line feed
        {"absent vendor\nheld vendor\n", 0, "new vender"},
        {"absent  vendor\n", 0, "new vender"},
        {"Absent vendor\n", 0, "new vender"},
        {"absent ../mnt/vendor\n", 0, "new vender"},
        {"absent vendor/\n", 0, "new vender"},
        {"absent vender\n", 0, "new vender"},
        // Held, but the backup lost the file: that row fails, the rest goes back.
        {"held vendor\n", -1, "new vender"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record ? c.record : "no record");
        ASSERT_EQ(system(("rm -rf " + backup_ + " " + mount_ + "/*").c_str()), 0);
        WriteFullPatch();
        WriteOldPartition();
        ASSERT_NO_FATAL_FAILURE(BackUpAndInstall());
        std::string record = backup_ + "/" + kBootBackupRecordName;
        ASSERT_NE(ReadFile(record).find("absent vendor\n"), std::string::npos);
        unlink(record.c_str());
        if (c.record) {
            // Every other row as the backup made it; vendor's line last.
            WriteFile(record,
                      std::string("held zImage\nheld rd.gz\nheld grub_cksum.quil\nheld hda1.tgz\n"
                                  "held updater\nheld VERSION\nheld checksum.quil\n") +
                          c.record);
        }
        EXPECT_EQ(QUILBootRestoreImagesIn(&paths_, table_, kBootPatchTableRows), c.restored);
        std::vector<std::string> files = MountFiles();
        EXPECT_EQ(files[2], std::string("vendor=") + c.vendor);
        EXPECT_EQ(files[0], "zImage=old zImage");
        EXPECT_EQ(files.back(), "checksum.quil=old checksum.quil");
    }
}

std::vector<std::string> gRenamed;

void RecordRename(BootSetStep step, const char* name) {
    if (step == BootSetStep::kRename) {
        gRenamed.push_back(name);
    }
}

// The restore puts the rows back in table order, the removal of a file the
// update added in its row's place, and the manifest last.
TEST_F(BootImagesTest, RestorePutsTheRowsBackInTableOrderWithTheManifestLast) {
    WriteFullPatch();
    WriteOldPartition();
    ASSERT_NO_FATAL_FAILURE(BackUpAndInstall());
    gRenamed.clear();
    QUILBootSetObserve(RecordRename);
    EXPECT_EQ(QUILBootRestoreImagesIn(&paths_, table_, kBootPatchTableRows), 0);
    QUILBootSetObserve(nullptr);
    EXPECT_EQ(gRenamed,
              (std::vector<std::string>{"zImage", "rd.gz", "vendor", "grub_cksum.quil", "hda1.tgz",
                                        "updater", "VERSION", "checksum.quil"}));
    EXPECT_FALSE(Exists(mount_ + "/vendor"));
}

}  // namespace
