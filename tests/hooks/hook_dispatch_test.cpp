// The hook dispatcher over test tables: which entries run for which installed
// build, how hard and soft failures end a run, and what a child reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "hooks/hooks.h"

namespace {

// Each action runs in a child process: it leaves its mark in a file.
std::string g_marks;

// Each action runs in its own child, so appending keeps the marks of successive children in run
// order. A failed open drops the mark silently.
void Mark(const char* name) {
    FILE* f = fopen(g_marks.c_str(), "a");
    if (f != nullptr) {
        fprintf(f, "%s\n", name);
        fclose(f);
    }
}

int ActA() {
    Mark("a");
    return 0;
}
int ActB() {
    Mark("b");
    return 0;
}
int ActVault() {
    Mark("vault");
    return 0;
}
int ActFail57() {
    Mark("fail57");
    return 57;
}
// Returned as an exit status, -1 is reported as 255, as EntryResults checks.
int ActFailMinus1() {
    Mark("failm1");
    return -1;
}
int ActExit3() {
    exit(3);
}
// SIGKILL ends the child before it can return or leave a mark, so it reports no exit status at
// all.
int ActKilled() {
    raise(SIGKILL);
    return 0;
}

class HookDispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/hook_dispatch_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        g_marks = dir_ + "/marks";
    }
    // rmdir succeeds only if the marks and VERSION files were the directory's sole contents.
    void TearDown() override {
        unlink(g_marks.c_str());
        unlink((dir_ + "/VERSION").c_str());
        rmdir(dir_.c_str());
    }
    std::string Marks() {
        std::ifstream in(g_marks);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_;
};

// The shape of the real pre-update table: two every-build entries, then one
// for installed builds up to 23722.
const HookEntry kLikePre[] = {
    {0, ActA, kHookKindHard},
    {0, ActB, kHookKindHard},
    {23722, ActVault, kHookKindSoft},
    {0, nullptr, 0},
};

// Entries with 0 run for every build, and 23722 limits an entry to installed builds up to that
// number. Build 0, which is also what a missing VERSION file yields, still runs that entry. A
// table ends at the entry with a null action.
TEST_F(HookDispatchTest, InstalledBuildSelectsEntries) {
    struct Case {
        uint32_t build;
        const char* marks;
    } cases[] = {
        {23722, "a\nb\nvault\n"},
        {23723, "a\nb\n"},
        {0, "a\nb\nvault\n"},
        {4294967295u, "a\nb\n"},
    };
    for (const Case& c : cases) {
        unlink(g_marks.c_str());
        EXPECT_EQ(UPDTRunHookTable(kLikePre, kHookRunPre, c.build), 0) << c.build;
        EXPECT_EQ(Marks(), c.marks) << c.build;
    }
}

// A hard pre-run failure returns the child's code, 57, and no later entry starts.
TEST_F(HookDispatchTest, HardPreFailureStopsTheRunWithItsCode) {
    const HookEntry table[] = {
        {0, ActFail57, kHookKindHard},
        {0, ActB, kHookKindHard},
        {23722, ActVault, kHookKindSoft},
        {0, nullptr, 0},
    };
    EXPECT_EQ(UPDTRunHookTable(table, kHookRunPre, 100), 57);
    EXPECT_EQ(Marks(), "fail57\n");
}

// A soft failure is passed over, and the run continues to the next entry.
TEST_F(HookDispatchTest, SoftPreFailureIsPassedOver) {
    const HookEntry table[] = {
        {0, ActA, kHookKindHard},
        {23722, ActFailMinus1, kHookKindSoft},
        {0, ActB, 7},  // any kind but 2 is soft
        {0, nullptr, 0},
    };
    EXPECT_EQ(UPDTRunHookTable(table, kHookRunPre, 100), 0);
    EXPECT_EQ(Marks(), "a\nfailm1\nb\n");
}

// In a post run every entry runs, even after failures, and the result stays 0.
TEST_F(HookDispatchTest, PostFailuresNeverChangeTheResult) {
    const HookEntry table[] = {
        {0, ActFailMinus1, kHookKindHard},
        {0, ActFail57, kHookKindHard},
        {0, ActA, kHookKindHard},
        {0, nullptr, 0},
    };
    EXPECT_EQ(UPDTRunHookTable(table, kHookRunPost, 0), 0);
    EXPECT_EQ(Marks(), "failm1\nfail57\na\n");
}

// A null entry gives -1. An entry whose build limit excludes the installed build returns 0 without
// starting, so only one mark is left.
TEST_F(HookDispatchTest, EntryResults) {
    const HookEntry failing = {23722, ActFailMinus1, kHookKindSoft};
    EXPECT_EQ(UPDTRunHookEntry(nullptr, 0), -1);
    EXPECT_EQ(UPDTRunHookEntry(&failing, 23722), 255);  // -1 as an exit status
    EXPECT_EQ(UPDTRunHookEntry(&failing, 23723), 0);    // does not apply: never started
    EXPECT_EQ(Marks(), "failm1\n");
}

TEST_F(HookDispatchTest, ActionReportsTheChildExitCode) {
    EXPECT_EQ(UPDTRunHookAction(ActA), 0);
    EXPECT_EQ(UPDTRunHookAction(ActFail57), 57);
    EXPECT_EQ(UPDTRunHookAction(ActExit3), 3);
}

// A hook that crashed did not do its work: a hard hook must stop the update.
TEST_F(HookDispatchTest, ChildKilledBySignalIsAFailure) {
    EXPECT_EQ(UPDTRunHookAction(ActKilled), -1);
    const HookEntry table[] = {
        {0, ActKilled, kHookKindHard},
        {0, ActB, kHookKindHard},
        {0, nullptr, 0},
    };
    EXPECT_EQ(UPDTRunHookTable(table, kHookRunPre, 0), -1);
    EXPECT_EQ(Marks(), "");
}

// Only a quoted, numeric buildnumber value counts. A missing key, a non-numeric or empty value, or
// a missing file all give 0.
TEST_F(HookDispatchTest, InstalledBuildFromVersionFile) {
    struct Case {
        const char* content;  // null: no file
        uint32_t build;
    } cases[] = {
        {"majorversion=\"7\"\nbuildnumber=\"23722\"\n", 23722},
        {"buildnumber=\"23723\"\n", 23723},
        {"majorversion=\"7\"\n", 0},
        {"buildnumber=\"abc\"\n", 0},
        {"buildnumber=\"\"\n", 0},
        {nullptr, 0},
    };
    std::string path = dir_ + "/VERSION";
    for (const Case& c : cases) {
        unlink(path.c_str());
        if (c.content != nullptr) {
            std::ofstream(path) << c.content;
        }
        EXPECT_EQ(UPDTInstalledBuild(path.c_str()), c.build) << (c.content ? c.content : "none");
    }
}

// Prepare results 0 and 1 map to 0, 2 to 56 and 3 to 58. Every other value checked, including 4,
// 200 and -1, maps to 57.
TEST(HookTables, ClusterPrepareResultMapping) {
    struct Case {
        int prepare;
        int hook;
    } cases[] = {{0, 0}, {1, 0}, {2, 56}, {3, 58}, {4, 57}, {200, 57}, {-1, 57}};
    for (const Case& c : cases) {
        EXPECT_EQ(UPDTCCCPrepareResult(c.prepare), c.hook) << c.prepare;
    }
}

}  // namespace
