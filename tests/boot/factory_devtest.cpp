// The factory partition update with its verify-and-retry loop, and the
// recover-patch check.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boot/cksum.h"
#include "boot/factory.h"
#include "tests/boot/grub_devutil.h"

namespace {

using boottest::InstallFlagMark;
using boottest::kPartitionLoader;
using boottest::SyslogMark;
using boottest::TempDir;
using boottest::WriteFile;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// How often a log text matches.
int Count(const std::string& log, const std::string& pattern) {
    std::regex re(pattern);
    return static_cast<int>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator()));
}

class FactoryUpdateTest : public boottest::GrubFixture {
  protected:
    void SetUp() override {
        GrubFixture::SetUp();
        SetModel("QX880\n");
        SetBuild("6000");
        SetInstalledGrub("3");
        SetNewGrub("4");
    }
    // The patch's manifest line for the loader no longer matches the loader.
    void BreakLoaderLine() {
        WriteFile(patch_ / "QuilBootLoader.efi", std::string(boottest::kNewLoader) + "changed");
    }

    bool group_ = false;
};

TEST_F(FactoryUpdateTest, NothingToDoIsOneAttemptWithoutVerification) {
    SetNewGrub("3");
    InstallFlagMark flag;
    SyslogMark log;
    int gaveUp = -1;
    EXPECT_EQ(QUILFactoryUpdate(Patch(), group_, &gaveUp), 0);
    EXPECT_EQ(gaveUp, 0);
    // Mounted to read the installed version and to decide; not for a check.
    EXPECT_EQ(flag.Since(), "1010");
    EXPECT_EQ(log.Since(), "");
    ExpectReleased();
}

TEST_F(FactoryUpdateTest, InstalledLoaderIsVerified) {
    InstallFlagMark flag;
    int gaveUp = -1;
    EXPECT_EQ(QUILFactoryUpdate(Patch(), group_, &gaveUp), 0);
    EXPECT_EQ(gaveUp, 0);
    EXPECT_EQ(flag.Since(), "101010");
    EXPECT_EQ(PartitionFile(kPartitionLoader), boottest::kNewLoader);
    ExpectReleased();
}

TEST_F(FactoryUpdateTest, FailingLoaderUpdateIsTriedFiveTimes) {
    WriteFile(patch_ / "checksum.quil", "0 0 zImage 0 0\n");
    SyslogMark log;
    int gaveUp = -1;
    EXPECT_EQ(QUILFactoryUpdate(Patch(), group_, &gaveUp), -1);
    EXPECT_EQ(gaveUp, 0);
    std::string text = log.Since();
    for (int attempt = 0; attempt < 5; ++attempt) {
        EXPECT_THAT(text, ContainsRegex("<14>.*factory\\.cpp:[0-9]+ failed to update factory "
                                        "partition, retry " +
                                        std::to_string(attempt) + "\n"));
    }
    EXPECT_EQ(Count(text, "failed to update factory partition"), 5);
    ExpectReleased();
}

// An install that does not verify is installed again on every attempt and
// the update fails: the version file on the partition already names the new
// version, but that must not pass for a loader that failed its check.
TEST_F(FactoryUpdateTest, UnverifiedInstallIsRetriedAndFails) {
    BreakLoaderLine();
    SyslogMark log;
    int gaveUp = -1;
    EXPECT_EQ(QUILFactoryUpdate(Patch(), group_, &gaveUp), 21);
    EXPECT_EQ(gaveUp, 0);
    std::string text = log.Since();
    EXPECT_EQ(Count(text, "factory\\.cpp:[0-9]+ failed to verify images, retry [0-4]\n"), 5);
    EXPECT_EQ(Count(text, "QUILFactoryVerifyPatch\\([0-9]+\\): fail to verify checksum\\."), 5);
    ExpectReleased();

    // The next run finds the new version named on the partition, but the
    // loader there still fails its check: not current, installed again.
    EXPECT_EQ(PartitionFile(boottest::kPartitionGrubVer), "GRUB_VERSION=4\n");
    EXPECT_EQ(QUILFactoryUpdate(Patch(), group_, &gaveUp), 21);

    // Fixed on a later run: a loader that verifies ends the retries.
    WritePatchManifest();
    EXPECT_EQ(QUILFactoryUpdate(Patch(), group_, &gaveUp), 0);
    EXPECT_EQ(PartitionFile(kPartitionLoader), std::string(boottest::kNewLoader) + "changed");
    ASSERT_EQ(QUILFactoryPartitionMount(), 0);
    EXPECT_EQ(QUILFactoryVerifyPatch(1), 0);
    EXPECT_EQ(QUILFactoryPartitionUnmount(), 0);
}

TEST_F(FactoryUpdateTest, GroupUpdateGivesUpAtTheFirstFailedVerification) {
    BreakLoaderLine();
    group_ = true;
    SyslogMark log;
    int gaveUp = -1;
    EXPECT_EQ(QUILFactoryUpdate(Patch(), group_, &gaveUp), 21);
    EXPECT_EQ(gaveUp, 1);
    std::string text = log.Since();
    EXPECT_THAT(text, ContainsRegex("factory\\.cpp:[0-9]+ failed to verify images, retry 0\n"));
    EXPECT_EQ(Count(text, "failed to verify images"), 1);
    ExpectReleased();
}

TEST_F(FactoryUpdateTest, BadArguments) {
    SyslogMark log;
    EXPECT_EQ(QUILFactoryUpdate(Patch(), group_, nullptr), 21);
    EXPECT_THAT(log.Since(), ContainsRegex("factory\\.cpp:[0-9]+ Error parameter"));

    ASSERT_EQ(QUILFactoryPartitionMount(), 0);
    SyslogMark verifyLog;
    EXPECT_EQ(QUILFactoryVerifyPatch(0), -1);
    // No manifest in "EFI/boot/".
    ASSERT_EQ(unlink(boottest::kPartitionManifest), 0);
    EXPECT_EQ(QUILFactoryVerifyPatch(1), -1);
    EXPECT_EQ(QUILFactoryPartitionUnmount(), 0);
    std::string text = verifyLog.Since();
    EXPECT_THAT(text, ContainsRegex("QUILFactoryVerifyPatch\\([0-9]+\\): invalid parameters\\."));
    EXPECT_THAT(text, ContainsRegex("QUILFactoryVerifyPatch\\([0-9]+\\): fail to verify "
                                    "checksum\\."));
}

TEST(RecoverPatchTest, VerifiesTheBackedUpFiles) {
    TempDir root;
    std::string patch = root.path() + "/.quil/patch";
    std::filesystem::create_directories(patch);
    std::string lines;
    for (const char* name : {"zImage", "rd.gz"}) {
        WriteFile(patch + "/" + name, std::string(name) + " content of the recover patch");
        char line[512];
        ASSERT_EQ(QUILCksumMakeLine(patch.c_str(), name, line, sizeof(line)), CKSUM_OK);
        lines += line;
    }
    WriteFile(patch + "/checksum.quil", lines);
    EXPECT_EQ(UPDTCheckRecoverPatch(root.path().c_str()), 0);

    WriteFile(patch + "/rd.gz", "rd.gz content of the recover patcH");
    SyslogMark log;
    EXPECT_EQ(UPDTCheckRecoverPatch(root.path().c_str()), -1);
    EXPECT_THAT(log.Since(), HasSubstr("factory.cpp:"));
    EXPECT_THAT(log.Since(), HasSubstr(" fail to verify recover patch at " + patch + "\n"));
}

TEST(RecoverPatchTest, MissingPatchDirectory) {
    TempDir root;
    SyslogMark log;
    EXPECT_EQ(UPDTCheckRecoverPatch(root.path().c_str()), -1);
    std::string text = log.Since();
    EXPECT_THAT(text, ContainsRegex("QUILBootVerifyPatch\\([0-9]+\\): fail to copy checksum "
                                    "file\\.\n"));
    EXPECT_THAT(text,
                HasSubstr("fail to verify recover patch at " + root.path() + "/.quil/patch\n"));
}

}  // namespace
