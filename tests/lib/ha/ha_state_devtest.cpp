// High-availability state on a device: the flag files under /tmp, the two
// settings, and the negative answer that sticks for the boot.
#include <gtest/gtest.h>

#include "lib/ha/ha_state.h"
#include "lib/storage/conf_flags.h"
#include "tests/lib/storage/storage_devtest_util.h"

namespace {

using namespace storage_test;

constexpr const char* kRunning = "/tmp/.ha.running";
constexpr const char* kNotRunning = "/tmp/.ha.not.running";
constexpr const char* kActive = "/tmp/ha_role_active";

// Each test starts and ends with no flag files, including directories planted in their place,
// which remove_all also deletes.
class HaStateDevTest : public ::testing::Test {
  protected:
    void SetUp() override { RemoveFlags(); }
    void TearDown() override { RemoveFlags(); }
    static void RemoveFlags() {
        for (const char* flag : {kRunning, kNotRunning, kActive}) {
            fs::remove_all(flag);
        }
    }
    RestoredFile defaults{kConfDefaultsFile};
    RestoredFile current{kConfCurrentFile};
};

// The running flag alone gives 1 whatever the settings say; otherwise the not-running flag gives
// 0, and with neither flag support_ha must be yes in any letter case and runha yes, or the answer
// is 0 and the not-running flag is created.
TEST_F(HaStateDevTest, RunningFromFlagsAndSettings) {
    struct Case {
        bool running;
        bool notRunning;
        const char* supportHa;  // null: key absent
        const char* runHa;
        int expected;
        bool notRunningAfter;
    };
    const Case cases[] = {
        {true, true, "no", "no", 1, true},       {true, false, nullptr, nullptr, 1, false},
        {false, true, "yes", "yes", 0, true},    {false, false, "YES", "yes", 1, false},
        {false, false, "yes", nullptr, 0, true}, {false, false, nullptr, "yes", 0, true},
        {false, false, "yes", "no", 0, true},
    };
    for (const Case& c : cases) {
        RemoveFlags();
        if (c.running) {
            WriteFile(kRunning, "");
        }
        if (c.notRunning) {
            // Its contents do not matter; existence alone decides.
            WriteFile(kNotRunning, "whatever");
        }
        WriteFile(kConfDefaultsFile,
                  c.supportHa ? std::string("support_ha=\"") + c.supportHa + "\"\n" : "");
        WriteFile(kConfCurrentFile, c.runHa ? std::string("runha=\"") + c.runHa + "\"\n" : "");
        EXPECT_EQ(QUILHAIsRunning(), c.expected)
            << (c.supportHa ? c.supportHa : "-") << "/" << (c.runHa ? c.runHa : "-");
        EXPECT_EQ(Exists(kNotRunning), c.notRunningAfter);
        // A query never creates the running flag.
        EXPECT_EQ(Exists(kRunning), c.running);
    }
}

// Once a 0 answer has written the not-running flag, turning runha on does not change the answer;
// only the running flag does, and the not-running flag stays.
TEST_F(HaStateDevTest, NegativeAnswerSticksUntilRunningFlagAppears) {
    WriteFile(kConfDefaultsFile, "support_ha=\"yes\"\n");
    WriteFile(kConfCurrentFile, "");
    EXPECT_EQ(QUILHAIsRunning(), 0);
    EXPECT_EQ(ReadFile(kNotRunning), "");
    WriteFile(kConfCurrentFile, "runha=\"yes\"\n");
    EXPECT_EQ(QUILHAIsRunning(), 0);
    WriteFile(kRunning, "");
    EXPECT_EQ(QUILHAIsRunning(), 1);
    EXPECT_TRUE(Exists(kNotRunning));  // never removed by a query
}

// Active role needs the running answer and an active flag that is a regular file; a directory at
// either flag path gives 0.
TEST_F(HaStateDevTest, ActiveRoleNeedsRunningAndARegularFlag) {
    struct Case {
        bool running;
        int activeKind;  // 0 none, 1 regular file, 2 directory
        int expected;
    };
    const Case cases[] = {
        {true, 1, 1},
        {true, 2, 0},
        {true, 0, 0},
        {false, 1, 0},
    };
    // Empty settings, so the answer depends on the flags alone.
    WriteFile(kConfDefaultsFile, "");
    for (const Case& c : cases) {
        RemoveFlags();
        // Each case writes exactly one of the two running flags.
        WriteFile(c.running ? kRunning : kNotRunning, "");
        if (c.activeKind == 1) {
            WriteFile(kActive, "");
        } else if (c.activeKind == 2) {
            fs::create_directories(kActive);
        }
        EXPECT_EQ(QUILHAIsActiveRole(), c.expected) << c.running << " " << c.activeKind;
    }
    // A directory in place of the running flag does not count either.
    RemoveFlags();
    fs::create_directories(kRunning);
    WriteFile(kActive, "");
    EXPECT_EQ(QUILHAIsActiveRole(), 0);
}

}  // namespace
