// Upgrade path refusals that write no status file (the others run on a device).
#include "version/upgrade_path.h"

#include <gtest/gtest.h>

namespace {

// Builds a system record whose version is major times 100 plus minor modulo 100: System(6, 2, 100)
// gives version 602 and buildnumber 100.
SysVersionInfo System(int major, int minor, int build) {
    SysVersionInfo s{};
    s.major = major;
    s.minor = minor;
    s.version = major * 100 + minor % 100;
    s.buildnumber = build;
    return s;
}

// Patch counterpart of System with the same version rule, so each case states both sides in the
// same three numbers.
PatchVersionInfo Patch(int major, int minor, int build) {
    PatchVersionInfo p{};
    p.major = major;
    p.minor = minor;
    p.version = major * 100 + minor % 100;
    p.buildnumber = build;
    return p;
}

TEST(UpgradePathTest, RefusalsBeforeAnyStatusWrite) {
    struct Case {
        const char* name;
        SysVersionInfo system;
        PatchVersionInfo patch;
        int isNetworkInstall;
        int againstInstalledRoot;
        int error;
    };
    // Major 1 or 0 on either side is expected to give error 13 whatever the builds and flags; a
    // patch build at or below the system build gives 10 under every flag mix shown.
    const Case cases[] = {
        {"patch major 1 beats every other rule", System(6, 2, 100), Patch(1, 9, 99999), 0, 0, 13},
        {"system major 1", System(1, 9, 99999), Patch(7, 0, 99999), 1, 1, 13},
        {"system major 0", System(0, 0, 0), Patch(7, 0, 99999), 0, 0, 13},
        {"equal builds on a running system", System(6, 0, 7321), Patch(6, 0, 7321), 0, 0, 10},
        {"older patch on a running system", System(7, 1, 42218), Patch(7, 0, 41890), 0, 0, 10},
        {"older patch from the installer", System(6, 0, 7320), Patch(6, 0, 7319), 1, 0, 10},
        {"older patch onto the installed root", System(7, 1, 42218), Patch(7, 0, 41890), 1, 1, 10},
        {"older patch, root flag alone", System(7, 1, 42218), Patch(7, 0, 41890), 0, 1, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int error = 0;
        // Every case is a refusal, so only the error code tells them apart.
        EXPECT_EQ(CheckUpgradePath(&c.system, &c.patch, c.isNetworkInstall, c.againstInstalledRoot,
                                   &error),
                  -1);
        EXPECT_EQ(error, c.error);
    }
}

// Each null argument alone is expected to return -1 without writing through the error pointer, so
// 42 survives all three calls.
TEST(UpgradePathTest, NullArgumentsLeaveErrorUntouched) {
    SysVersionInfo s = System(7, 0, 40000);
    PatchVersionInfo p = Patch(7, 1, 42000);
    int error = 42;
    EXPECT_EQ(CheckUpgradePath(nullptr, &p, 0, 0, &error), -1);
    EXPECT_EQ(CheckUpgradePath(&s, nullptr, 0, 0, &error), -1);
    EXPECT_EQ(CheckUpgradePath(&s, &p, 0, 0, nullptr), -1);
    EXPECT_EQ(error, 42);
}

}  // namespace
