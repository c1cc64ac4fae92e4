// The status channels at their real paths, inside a simulated device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "lib/updater_base/status.h"
#include "sim/sim_inside.h"
#include "temp_dir.h"

namespace {

TEST(StatusOnDevice, ProgressRecordsOverwriteTheProgressFile) {
    (void)unlink(UPDT_PROGRESS_FILE);
    UPDTSetProgress('C', 100);
    EXPECT_EQ(ReadFileBytes(UPDT_PROGRESS_FILE), "C:100:      ");
    UPDTSetProgress('R', 0);
    EXPECT_EQ(ReadFileBytes(UPDT_PROGRESS_FILE), "R:0:        ");
    UPDTSetProgress('A', -26);
    EXPECT_EQ(ReadFileBytes(UPDT_PROGRESS_FILE), "A:-26:      ");
    (void)unlink(UPDT_PROGRESS_FILE);
}

TEST(StatusOnDevice, UpdateLogGainsOneEntryPerCall) {
    (void)unlink(UPDT_UPDATE_LOG);
    UPDTLog("Start of the update...");
    std::string content = ReadFileBytes(UPDT_UPDATE_LOG);
    EXPECT_TRUE(std::regex_match(
        content, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\tStart of the update\.\.\.\n)")))
        << content;
    (void)unlink(UPDT_UPDATE_LOG);
}

TEST(StatusOnDevice, UnwritableUpdateLogIsNoFailure) {
    (void)unlink(UPDT_UPDATE_LOG);
    ASSERT_EQ(mkdir(UPDT_UPDATE_LOG, 0755), 0);
    UPDTLog("Start of the update...");  // returns; the entry is lost
    EXPECT_EQ(rmdir(UPDT_UPDATE_LOG), 0);
}

TEST(StatusOnDevice, ExtraMessageKeepsOtherKeys) {
    WriteFileBytes(UPDT_MESSAGE_FILE, "title=\"Update\"\nextramsg=\"old\"\n");
    size_t mark = orxsim::SimInsideSyslogMark();
    UPDT_SET_EXTRA_MESSAGE("Please upgrade to ORX 4.3 first.");
    EXPECT_EQ(ReadFileBytes(UPDT_MESSAGE_FILE),
              "title=\"Update\"\nextramsg=\"Please upgrade to ORX 4.3 first.\"\n");
    EXPECT_TRUE(orxsim::SimInsideSyslogSince(mark).empty());
    (void)unlink(UPDT_MESSAGE_FILE);
}

TEST(StatusOnDevice, ExtraMessageFailureIsLoggedFromTheCaller) {
    (void)unlink(UPDT_MESSAGE_FILE);
    ASSERT_EQ(mkdir(UPDT_MESSAGE_FILE, 0755), 0);
    size_t mark = orxsim::SimInsideSyslogMark();
    int line = __LINE__ + 1;
    UPDT_SET_EXTRA_MESSAGE("Please upgrade to ORX 4.3 first.");
    std::vector<std::string> logged = orxsim::SimInsideSyslogSince(mark);
    ASSERT_EQ(logged.size(), 1u);
    std::string expected = "status_devtest.cpp:" + std::to_string(line) +
                           " Failed to QLIBCFileSetKeyValue\\[0x[0-9A-F]{4} [a-z_]+\\.cpp:\\d+\\]";
    EXPECT_TRUE(std::regex_match(logged[0], std::regex(expected))) << logged[0];
    EXPECT_EQ(rmdir(UPDT_MESSAGE_FILE), 0);
}

}  // namespace
