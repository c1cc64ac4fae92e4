// The status channels inside a simulated device, where the system log can be
// read: a message file that cannot be written is logged from the caller's
// line. The record, entry and message formats are host tests
// (status_test.cpp); the real paths are what the end-to-end runs read back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "lib/updater_base/status.h"
#include "sim/fixture/sim_inside.h"
#include "temp_dir.h"

namespace {

TEST(StatusOnDevice, ExtraMessageFailureIsLoggedFromTheCaller) {
    (void)unlink(kUpdtMessageFile);
    ASSERT_EQ(mkdir(kUpdtMessageFile, 0755), 0);
    size_t mark = orxsim::SimInsideSyslogMark();
    int line = __LINE__ + 1;
    UPDT_SET_EXTRA_MESSAGE("Please upgrade to ORX 4.3 first.");
    std::vector<std::string> logged = orxsim::SimInsideSyslogSince(mark);
    ASSERT_EQ(logged.size(), 1u);
    std::string expected = "status_devtest.cpp:" + std::to_string(line) +
                           " Failed to QLIBCFileSetKeyValue\\[0x[0-9A-F]{4} [a-z_]+\\.cpp:\\d+\\]";
    EXPECT_TRUE(std::regex_match(logged[0], std::regex(expected))) << logged[0];
    EXPECT_EQ(rmdir(kUpdtMessageFile), 0);
}

}  // namespace
