// The loader update on the factory partition, by model, build and GRUB version.
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boot/boot_set.h"
#include "boot/cksum.h"
#include "boot/factory.h"
#include "boot/grub.h"
#include "tests/boot/grub_devutil.h"
#include "tests/boot/tool_trace_devutil.h"

namespace {

using boottest::kInstalledLoader;
using boottest::kNewLoader;
using boottest::kOldLoader;
using boottest::kPartitionGrubVer;
using boottest::kPartitionLoader;
using boottest::kPartitionManifest;
using boottest::SyslogMark;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

class GrubUpdateTest : public boottest::GrubFixture {};

std::vector<std::string> gRenamed;

void RecordRenames(BootSetStep step, const char* name) {
    if (step == BootSetStep::kRename) {
        gRenamed.push_back(name);
    } else if (step == BootSetStep::kSyncDir) {
        gRenamed.push_back("flush");
    }
}

TEST_F(GrubUpdateTest, ModelBuildAndVersionRules) {
    struct Case {
        const char* what;
        const char* model;
        const char* build;
        const char* installed;  // null: no "GRUB_VER" on the partition
        const char* available;  // null: none in the patch
        int rc;
        const char* loader;  // on the partition afterwards, null: the one it had
        const char* grubVerAfter;
    } cases[] = {
        {"old model below its build", "KT480+-j\n", "7172", "3", "3", 1, kOldLoader,
         "GRUB_VERSION=3\n"},
        {"other old model at its build", "KR9100+-j\n", "7173", "3", "3", 0, nullptr,
         "GRUB_VERSION=3\n"},
        {"old model, newer GRUB", "KR9100+-j\n", "7200", "3", "4", 1, kOldLoader,
         "GRUB_VERSION=4\n"},
        {"old model named with its line end", "KT480+\n", "7000", "3", "3", 1, kOldLoader,
         "GRUB_VERSION=3\n"},
        {"newer GRUB", "QX880\n", "6000", "3", "4", 1, kNewLoader, "GRUB_VERSION=4\n"},
        {"same GRUB", "QX880\n", "6000", "3", "3", 0, nullptr, "GRUB_VERSION=3\n"},
        {"older GRUB in the patch", "QX880\n", "6000", "5", "4", 0, nullptr, "GRUB_VERSION=5\n"},
        {"below the build", "QX880\n", "5565", "3", "3", 1, kNewLoader, "GRUB_VERSION=3\n"},
        // The build number converts as strtol does: leading digits, else 0.
        {"build not a number is 0", "QX880\n", "notanumber", "3", "3", 1, kNewLoader,
         "GRUB_VERSION=3\n"},
        {"empty build is 0", "QX880\n", "", "3", "3", 1, kNewLoader, "GRUB_VERSION=3\n"},
        {"build with a tail", "QX880\n", "6000abc", "3", "3", 0, nullptr, "GRUB_VERSION=3\n"},
        {"old model, build with a tail", "KT480+\n", "7172-1", "3", "3", 1, kOldLoader,
         "GRUB_VERSION=3\n"},
        {"no GRUB_VER on the partition", "QX880\n", "6000", nullptr, "4", 0, nullptr,
         "GRUB_VERSION=4\n"},
        {"installed 0 is invalid", "QX880\n", "6000", "0", "4", 0, nullptr, "GRUB_VERSION=0\n"},
        {"new 100 is invalid", "QX880\n", "6000", "3", "100", 0, nullptr, "GRUB_VERSION=3\n"},
        {"no GRUB_VER anywhere", "QX880\n", "6000", nullptr, nullptr, 0, nullptr, "(absent)"},
        {"no GRUB_VER in the patch", "QX880\n", "6000", "3", nullptr, 0, nullptr,
         "GRUB_VERSION=3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClearPartition();
        SetModel(c.model);
        SetBuild(c.build);
        SetInstalledGrub(c.installed);
        SetNewGrub(c.available);
        EXPECT_EQ(QUILGrubUpdate(Patch()), c.rc);
        ExpectReleased();
        EXPECT_EQ(PartitionFile(kPartitionLoader), c.loader ? c.loader : kInstalledLoader);
        EXPECT_EQ(PartitionFile(kPartitionGrubVer), c.grubVerAfter);
    }
}

TEST_F(GrubUpdateTest, OldModelManifestNamesTheInstalledLoader) {
    SetModel("KT480+-j\n");
    SetBuild("7000");
    SetNewGrub("3");
    SetInstalledGrub("3");
    ASSERT_EQ(QUILGrubUpdate(Patch()), 1);
    std::string manifest = PartitionFile(kPartitionManifest);
    EXPECT_THAT(manifest, ContainsRegex("^[0-9]+ 31 QuilBootLoader\\.efi [0-9]+ [0-9]+\n$"));
    ASSERT_EQ(QUILFactoryPartitionMount(), 0);
    EXPECT_EQ(QUILFactoryVerifyPatch(1), 0);
    EXPECT_EQ(QUILFactoryPartitionUnmount(), 0);
}

TEST_F(GrubUpdateTest, SecondCallFindsNothingToDo) {
    SetModel("QX880\n");
    SetBuild("6000");
    SetInstalledGrub("3");
    SetNewGrub("4");
    ASSERT_EQ(QUILGrubUpdate(Patch()), 1);
    EXPECT_EQ(QUILGrubUpdate(Patch()), 0);
    ExpectReleased();
}

TEST_F(GrubUpdateTest, MissingFactsInstallNothing) {
    SetModel("QX880\n");
    boottest::WriteFile(kSystemVersionFile, "majorversion=\"7\"\n");
    SetInstalledGrub("3");
    SetNewGrub("4");
    SyslogMark log;
    EXPECT_EQ(QUILGrubUpdate(Patch()), 0);
    EXPECT_THAT(log.Since(), ContainsRegex("grub\\.cpp:[0-9]+ Failed to get build number"));

    SetBuild("6000");
    SetModel("");
    SyslogMark noModel;
    EXPECT_EQ(QUILGrubUpdate(Patch()), 0);
    EXPECT_THAT(noModel.Since(), ContainsRegex("grub\\.cpp:[0-9]+ Failed to get HW version"));
    EXPECT_EQ(PartitionFile(kPartitionLoader), kInstalledLoader);
    ExpectReleased();
}

// A loader that does not pass its manifest is not current, whatever version
// "GRUB_VER" names: a failed or interrupted install left it so.
TEST_F(GrubUpdateTest, LoaderThatFailsItsCheckIsReplaced) {
    SetModel("QX880\n");
    SetBuild("6000");
    SetInstalledGrub("4");
    SetNewGrub("4");
    OnPartition([] { boottest::WriteFile(kPartitionLoader, "half written"); });
    SyslogMark log;
    EXPECT_EQ(QUILGrubUpdate(Patch()), 1);
    EXPECT_THAT(log.Since(), ContainsRegex("grub\\.cpp:[0-9]+ GRUB loader on the factory "
                                           "partition does not verify"));
    EXPECT_EQ(PartitionFile(kPartitionLoader), kNewLoader);
    EXPECT_EQ(PartitionFile(kPartitionGrubVer), "GRUB_VERSION=4\n");
    EXPECT_EQ(QUILGrubUpdate(Patch()), 0);
    ExpectReleased();
}

// The repair never downgrades: a loader that fails its check stays when the
// patch's version is older than the installed one (or unknown).
TEST_F(GrubUpdateTest, LoaderThatFailsItsCheckIsNotReplacedByAnOlderOne) {
    struct Case {
        const char* installed;
        const char* available;
        int rc;
    } cases[] = {
        {"3", "2", 0},
        {"3", nullptr, 0},
        {"3", "3", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.installed) + " <- " + (c.available ? c.available : "none"));
        ClearPartition();
        SetModel("QX880\n");
        SetBuild("6000");
        SetInstalledGrub(c.installed);
        SetNewGrub(c.available);
        OnPartition([] { boottest::WriteFile(kPartitionLoader, "half written"); });
        SyslogMark log;
        EXPECT_EQ(QUILGrubUpdate(Patch()), c.rc);
        ExpectReleased();
        if (c.rc == 0) {
            EXPECT_THAT(log.Since(), ContainsRegex("grub\\.cpp:[0-9]+ GRUB loader is left as it "
                                                   "is: the patch's version -?[0-9]+ is older "
                                                   "than the installed 3"));
            EXPECT_EQ(PartitionFile(kPartitionLoader), "half written");
        } else {
            EXPECT_EQ(PartitionFile(kPartitionLoader), kNewLoader);
        }
        EXPECT_EQ(PartitionFile(kPartitionGrubVer), "GRUB_VERSION=3\n");
    }
}

TEST_F(GrubUpdateTest, NoLoaderInThePatch) {
    ASSERT_EQ(unlink((patch_ / "QuilBootLoader.efi").c_str()), 0);
    SetModel("QX880\n");
    SetBuild("6000");
    SetInstalledGrub("3");
    SetNewGrub("4");
    SyslogMark log;
    // The installed version counts as 5566: the versions cannot ask for it.
    EXPECT_EQ(QUILGrubUpdate(Patch()), 0);
    EXPECT_THAT(log.Since(), ContainsRegex("grub\\.cpp:[0-9]+ GRUB upgrade needed file "
                                           "QuilBootLoader\\.efi does not exist"));
}

TEST_F(GrubUpdateTest, InstallFailures) {
    SetModel("QX880\n");
    SetBuild("6000");
    SetInstalledGrub("3");
    SetNewGrub("4");
    boottest::WriteFile(patch_ / "checksum.quil", "0 0 zImage 0 0\n");
    SyslogMark log;
    EXPECT_EQ(QUILGrubUpdate(Patch()), -1);
    EXPECT_THAT(log.Since(),
                ContainsRegex("grub\\.cpp:[0-9]+ Failed to get checksum, Error\\[1\\]"));
    ExpectReleased();
    // Nothing was copied and the old version stays.
    EXPECT_EQ(PartitionFile(kPartitionLoader), kInstalledLoader);
    EXPECT_EQ(PartitionFile(kPartitionGrubVer), "GRUB_VERSION=3\n");

    // The partition cannot be mounted for the decision.
    boottest::WriteFile(patch_ / "checksum.quil", "");
    WritePatchManifest();
    const std::string aside = std::string(kBootFactoryDevice) + ".aside";
    ASSERT_EQ(rename(kBootFactoryDevice, aside.c_str()), 0);
    SyslogMark unmountable;
    EXPECT_EQ(QUILGrubUpdate(Patch()), -1);
    EXPECT_THAT(unmountable.Since(), HasSubstr("Failed to mount factory partition"));
    EXPECT_NE(boottest::BootSemValue(), 0);
    ASSERT_EQ(rename(aside.c_str(), kBootFactoryDevice), 0);
}

// Loader and manifest line are renamed back to back and flushed as one set;
// the new version is recorded only after that set is durable.
TEST_F(GrubUpdateTest, LoaderAndManifestGoInAsOneSetBeforeTheVersion) {
    SetModel("QX880\n");
    SetBuild("6000");
    SetInstalledGrub("3");
    SetNewGrub("4");
    gRenamed.clear();
    QUILBootSetObserve(RecordRenames);
    EXPECT_EQ(QUILGrubUpdate(Patch()), 1);
    QUILBootSetObserve(nullptr);
    EXPECT_EQ(gRenamed, (std::vector<std::string>{"flush", "QuilBootLoader.efi", "checksum.quil",
                                                  "flush", "flush", "GRUB_VER", "flush", "flush"}));
    EXPECT_EQ(PartitionFile(kPartitionLoader), kNewLoader);
    EXPECT_EQ(PartitionFile(kPartitionGrubVer), "GRUB_VERSION=4\n");
    ExpectReleased();
}

// Where the next replace meets a failing disk: the rename over the version
// file, or the drop of the loader set's record after its renames are durable.
enum class DiskFails { kNowhere, kVersionRename, kLoaderRecordDrop };
DiskFails gDiskFails = DiskFails::kNowhere;

void FailOnDisk(BootSetStep step, const char* name) {
    const std::string at = std::string(kBootMountPoint) + "/";
    if (gDiskFails == DiskFails::kVersionRename && step == BootSetStep::kRename &&
        strcmp(name, "GRUB_VER") == 0) {
        boottest::PutDirectoryAt(at + name);
    } else if (gDiskFails == DiskFails::kLoaderRecordDrop && step == BootSetStep::kDropRecord) {
        boottest::PutDirectoryAt(std::string(name) + "/" + kBootSetRecordName);
    }
}

// A disk that fails under the loader update fails the update (the factory
// update then tries again): a partition that cannot be mounted to read its
// version, or a version file that was copied but cannot be put in place, is
// never "nothing to do" or "done". A loader set whose record cannot be
// dropped after its renames does not get its version written in that call.
TEST_F(GrubUpdateTest, AFailingDiskFailsTheUpdate) {
    struct Case {
        const char* what;
        const char* installed;  // null: no "GRUB_VER" on the partition
        bool mountFailsOnce;
        DiskFails fails;
        const char* logged;
        const char* loaderAfter;
        const char* grubVerAfter;  // null: not a file
    };
    const Case cases[] = {
        {"partition not mountable for its version", "3", true, DiskFails::kNowhere,
         "Failed to mount factory partition", boottest::kInstalledLoader, "GRUB_VERSION=3\n"},
        {"first version file not put in place", nullptr, false, DiskFails::kVersionRename,
         "Failed to write /tmp/bootmnt/GRUB_VER", boottest::kInstalledLoader, nullptr},
        {"new version file not put in place", "3", false, DiskFails::kVersionRename,
         "Failed to write /tmp/bootmnt/GRUB_VER", kNewLoader, nullptr},
        {"loader set durable, its record not dropped", "3", false, DiskFails::kLoaderRecordDrop,
         "Failed to update GRUB, Error[1]", kNewLoader, "GRUB_VERSION=3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearPartition();
        SetModel("QX880\n");
        SetBuild("6000");
        SetInstalledGrub(c.installed);
        SetNewGrub("4");
        std::optional<boottest::ToolTrace> mkdirs;
        if (c.mountFailsOnce) {
            mkdirs.emplace("/bin/mkdir");
            ASSERT_TRUE(mkdirs->ok());
            mkdirs->Fail(kBootMountPoint, 1, true);
        }
        gDiskFails = c.fails;
        QUILBootSetObserve(FailOnDisk);
        SyslogMark log;
        EXPECT_EQ(QUILGrubUpdate(Patch()), -1);
        QUILBootSetObserve(nullptr);
        mkdirs.reset();
        std::string logged = log.Since();
        EXPECT_THAT(logged, ContainsRegex("grub\\.cpp:[0-9]+ Failed to"));
        EXPECT_THAT(logged, HasSubstr(c.logged));
        ExpectReleased();
        EXPECT_EQ(PartitionFile(kPartitionLoader), c.loaderAfter);
        if (c.grubVerAfter != nullptr) {
            EXPECT_EQ(PartitionFile(kPartitionGrubVer), c.grubVerAfter);
        }
        OnPartition([] { std::filesystem::remove_all(kPartitionGrubVer); });
    }
}

// Every copy of the loader update runs through the command interpreter in its
// command line, started in the patch directory so that bare names are its
// files, with every value quoted and the work name in place of the final
// name; "Error[%d]" shows the exit status of the copy that failed.
TEST_F(GrubUpdateTest, CopiesRunThroughTheShellInTheirCommandLines) {
    const std::string grep =
        "/bin/grep -i 'QuilBootLoader.efi' 'checksum.quil' > /tmp/'checksum.quil'.boot1";
    const std::string mkdir = "/bin/mkdir -p '/tmp/bootmnt'/'EFI/boot/'";
    const std::string loader =
        "/bin/cp -af 'QuilBootLoader.efi' '/tmp/bootmnt'/'EFI/boot/QuilBootLoader.efi.upd-new'";
    const std::string manifest =
        "/bin/cp -af /tmp/'checksum.quil'.boot1 '/tmp/bootmnt'/'EFI/boot/''checksum.quil.upd-new'";
    const std::string grubVer = "cp -f 'GRUB_VER' '/tmp/bootmnt'/'GRUB_VER.upd-new'";
    struct Case {
        const char* what;
        const char* model;
        const char* installed;
        const char* failText;  // a line that holds it exits with failStatus
        int failStatus;
        int rc;
        std::vector<std::string> lines;
        const char* logged;
        const char* loaderAfter;
    };
    const Case cases[] = {
        {"newer GRUB",
         "QX880\n",
         "3",
         nullptr,
         0,
         1,
         {grep, mkdir, loader, manifest, grubVer},
         nullptr,
         kNewLoader},
        {"old model",
         "KT480+\n",
         "4",
         nullptr,
         0,
         1,
         {"/bin/grep -i 'grub.oldmodel' 'checksum.quil' > /tmp/'checksum.quil'.boot1", mkdir,
          "/bin/cp -af 'grub.oldmodel' '/tmp/bootmnt'/'EFI/boot/'/'QuilBootLoader.efi.upd-new'",
          manifest, grubVer},
         nullptr,
         kOldLoader},
        {"no GRUB_VER on the partition",
         "QX880\n",
         nullptr,
         nullptr,
         0,
         0,
         {"cp -af 'GRUB_VER' '/tmp/bootmnt/GRUB_VER.upd-new'"},
         nullptr,
         kInstalledLoader},
        {"loader copy fails",
         "QX880\n",
         "3",
         "QuilBootLoader.efi.upd-new",
         7,
         -1,
         {grep, mkdir, loader},
         "Failed to update GRUB, Error[7]",
         kInstalledLoader},
        {"manifest copy fails",
         "QX880\n",
         "3",
         "checksum.quil.upd-new",
         9,
         -1,
         {grep, mkdir, loader, manifest},
         "Failed to update checksum, Error[9]",
         kInstalledLoader},
        // The version copy's own status is not a failure: only a copy that was
        // made and then not put in place is.
        {"version copy fails",
         "QX880\n",
         "3",
         "GRUB_VER.upd-new",
         1,
         1,
         {grep, mkdir, loader, manifest, grubVer},
         nullptr,
         kNewLoader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearPartition();
        SetModel(c.model);
        SetBuild("7000");
        SetInstalledGrub(c.installed);
        SetNewGrub("4");
        boottest::ToolTrace shell("/bin/sh");
        ASSERT_TRUE(shell.ok());
        shell.Fail(c.failText, c.failStatus);
        SyslogMark log;
        EXPECT_EQ(QUILGrubUpdate(Patch()), c.rc);
        std::vector<std::string> expected;
        for (const std::string& line : c.lines) {
            expected.push_back(patch_.path() + "\t/bin/sh\t-c\t" + line);
        }
        EXPECT_EQ(shell.Take(), expected);
        ExpectReleased();
        if (c.logged != nullptr) {
            std::string logged = log.Since();
            EXPECT_THAT(logged, ContainsRegex("grub\\.cpp:[0-9]+ Failed to update"));
            EXPECT_THAT(logged, HasSubstr(c.logged));
        }
        EXPECT_EQ(PartitionFile(kPartitionLoader), c.loaderAfter);
        EXPECT_EQ(PartitionFile("/tmp/bootmnt/EFI/boot/QuilBootLoader.efi.upd-new"), "(absent)");
    }
}

}  // namespace
