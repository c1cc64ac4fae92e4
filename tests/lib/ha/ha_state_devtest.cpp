// High-availability state on a device: the flag files under /tmp, the two
// settings, and the negative answer that sticks for the boot.
#include <gtest/gtest.h>

#include "lib/ha/ha_state.h"
#include "lib/storage/conf_flags.h"
#include "tests/lib/storage/storage_devtest_util.h"

namespace {

using namespace storage_test;

constexpr const char* RUNNING = "/tmp/.ha.running";
constexpr const char* NOT_RUNNING = "/tmp/.ha.not.running";
constexpr const char* ACTIVE = "/tmp/ha_role_active";

class HaStateDevTest : public ::testing::Test {
  protected:
    void SetUp() override { RemoveFlags(); }
    void TearDown() override { RemoveFlags(); }
    static void RemoveFlags() {
        for (const char* flag : {RUNNING, NOT_RUNNING, ACTIVE}) {
            fs::remove_all(flag);
        }
    }
    RestoredFile defaults{CONF_DEFAULTS_FILE};
    RestoredFile current{CONF_CURRENT_FILE};
};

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
            WriteFile(RUNNING, "");
        }
        if (c.notRunning) {
            WriteFile(NOT_RUNNING, "whatever");
        }
        WriteFile(CONF_DEFAULTS_FILE,
                  c.supportHa ? std::string("support_ha=\"") + c.supportHa + "\"\n" : "");
        WriteFile(CONF_CURRENT_FILE, c.runHa ? std::string("runha=\"") + c.runHa + "\"\n" : "");
        EXPECT_EQ(QUILHAIsRunning(), c.expected)
            << (c.supportHa ? c.supportHa : "-") << "/" << (c.runHa ? c.runHa : "-");
        EXPECT_EQ(Exists(NOT_RUNNING), c.notRunningAfter);
        EXPECT_EQ(Exists(RUNNING), c.running);
    }
}

TEST_F(HaStateDevTest, NegativeAnswerSticksUntilRunningFlagAppears) {
    WriteFile(CONF_DEFAULTS_FILE, "support_ha=\"yes\"\n");
    WriteFile(CONF_CURRENT_FILE, "");
    EXPECT_EQ(QUILHAIsRunning(), 0);
    EXPECT_EQ(ReadFile(NOT_RUNNING), "");
    WriteFile(CONF_CURRENT_FILE, "runha=\"yes\"\n");
    EXPECT_EQ(QUILHAIsRunning(), 0);
    WriteFile(RUNNING, "");
    EXPECT_EQ(QUILHAIsRunning(), 1);
    EXPECT_TRUE(Exists(NOT_RUNNING));  // never removed by a query
}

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
    WriteFile(CONF_DEFAULTS_FILE, "");
    for (const Case& c : cases) {
        RemoveFlags();
        WriteFile(c.running ? RUNNING : NOT_RUNNING, "");
        if (c.activeKind == 1) {
            WriteFile(ACTIVE, "");
        } else if (c.activeKind == 2) {
            fs::create_directories(ACTIVE);
        }
        EXPECT_EQ(QUILHAIsActiveRole(), c.expected) << c.running << " " << c.activeKind;
    }
    // A directory in place of the running flag does not count either.
    RemoveFlags();
    fs::create_directories(RUNNING);
    WriteFile(ACTIVE, "");
    EXPECT_EQ(QUILHAIsActiveRole(), 0);
}

}  // namespace
