// Proves that device tests run inside a simulated device: the device's own
// /initrd and boot partition node are there, and its log socket records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include "sim/fixture/sim_inside.h"

TEST(SimProbe, RunsInsideADevice) {
    struct stat st;
    ASSERT_EQ(0, stat("/initrd", &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(0, stat("/dev/quilboot2", &st));
    EXPECT_TRUE(S_ISBLK(st.st_mode));
}

TEST(SimProbe, SyslogLinesAreReadableInside) {
    size_t mark = orxsim::SimInsideSyslogMark();
    syslog(LOG_ERR, "sim probe %d", 42);
    std::vector<std::string> lines = orxsim::SimInsideSyslogSince(mark);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("sim probe 42", lines[0]);
}
