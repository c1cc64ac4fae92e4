// The hook run modes ("-k pre", "-k post") of the program on simulated
// devices: the exit status of a failing hard hook and of a failing post hook,
// and what a healthy high-availability pair is told. The dispatcher's rules
// are host cases over test tables (tests/hooks/hook_dispatch_test.cpp); here
// the real hooks run through the program, so the exit status, the stand-in
// tools' calls and the pair's handler file are what a user gets. Which hooks
// run for which build, and the pair hook's other cases, are device tests
// (tests/hooks/hooks_devtest.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/fixture/sim_device.h"
#include "sim/fixture/sim_expect.h"
#include "sim/fixture/sim_gtest.h"

namespace {

using orxsim::Contains;
using orxsim::LoggedTexts;
using orxsim::SimDevice;
using orxsim::SimOptions;
using orxsim::SimResult;

constexpr const char* kCccTool = "/var/packages/VmDeck/target/bin/quilccctool";
constexpr const char* kQuilha = "/usr/quil/quilha/sbin/quilha";
constexpr const char* kHandler = "/tmp/ha/handle_ais.sh";
constexpr const char* kHandlerText = "case \"$1\" in\n\"STRUCT  \")\n  struct\n;;\nesac\n";

SimOptions WithBuild(int build) {
    SimOptions options;
    options.versionText =
        "majorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"GM\"\nbuildnumber=\"" +
        std::to_string(build) +
        "\"\nproductversion=\"7.1\"\nunique=\"orx_x86_64_model\"\n"
        "smallfixnumber=\"0\"\n";
    return options;
}

// Calls of one stand-in, by path prefix.
int CallsOf(const SimDevice& dev, const std::string& path) {
    int n = 0;
    for (const std::string& call : dev.CallsLog()) {
        n += call.rfind(path + "\t", 0) == 0 || call == path;
    }
    return n;
}

// A host in a cluster whose size the cluster tool reports with `sizeStatus`.
void Cluster(SimDevice& dev, int sizeStatus) {
    ASSERT_TRUE(dev.WriteFile("/usr/quil/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n"));
    ASSERT_TRUE(dev.ToolInstall(kCccTool));
    ASSERT_TRUE(dev.ToolSet("quilccctool", sizeStatus, "", "--cluster-size"));
}

// The active node of a pair whose tool reports `status`.
void Pair(SimDevice& dev, const std::string& status) {
    ASSERT_TRUE(dev.WriteFile("/tmp/.ha.running", ""));
    ASSERT_TRUE(dev.WriteFile("/tmp/ha_role_active", ""));
    ASSERT_TRUE(dev.WriteFile(kHandler, kHandlerText));
    ASSERT_TRUE(dev.ToolSet("quilha", 0, status + "\n", "--status"));
    ASSERT_TRUE(dev.ToolSet("quilha", 0, "node-b\n", "--remote-name"));
    ASSERT_TRUE(dev.ToolSet("quilha", 0, "169.254.1.2\n", "--remote-drbdip"));
}

TEST(HooksE2E, HardHookFailureStopsTheRun) {
    ORX_REQUIRE_SIM();
    SimDevice dev(WithBuild(23722));
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    Cluster(dev, 0);  // the size query fails: the prepare hook answers 57
    Pair(dev, "healthy");
    dev.ClearSyslog();
    dev.ClearCallsLog();
    dev.ClearInstallFlagWrites();
    SimResult r = dev.Run({orxsim::UpdaterPath(), "-k", "pre"});
    EXPECT_EQ(r.status, 57) << r.err;
    std::vector<std::string> logged = LoggedTexts(dev);
    EXPECT_TRUE(Contains(logged, "upgrade flow is interruptted by hard type pre-hook, err=57"));
    // Neither the pair hook nor the vault hook started.
    EXPECT_FALSE(Contains(logged, "execute hook action for version: 23722"));
    EXPECT_EQ(CallsOf(dev, kQuilha), 0);
    EXPECT_EQ(dev.InstallFlagWrites(), "");
    EXPECT_EQ(dev.ReadFile(kHandler), kHandlerText);
}

TEST(HooksE2E, PostHookFailureIsLoggedAndTheRunSucceeds) {
    ORX_REQUIRE_SIM();
    SimDevice dev(WithBuild(42218));
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    // A cluster member without its cluster tool: the rollback cannot run.
    ASSERT_TRUE(dev.WriteFile("/usr/quil/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n"));
    dev.ClearSyslog();
    SimResult r = dev.Run({orxsim::UpdaterPath(), "-k", "post"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> logged = LoggedTexts(dev);
    EXPECT_TRUE(Contains(logged, "Failed to rollback upgrade prepare, ret: -1"));
    EXPECT_TRUE(Contains(logged, "post-hook of version 0 failed, err=255"));
}

TEST(HooksE2E, HealthyActiveNodePreparesItsPartner) {
    ORX_REQUIRE_SIM();
    SimDevice dev(WithBuild(42218));
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    Pair(dev, "healthy");
    dev.ClearCallsLog();
    SimResult r = dev.Run({orxsim::UpdaterPath(), "-k", "pre"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected = {
        std::string(kQuilha) + "\t--status",
        std::string(kQuilha) + "\t--remote-name",
        std::string(kQuilha) + "\t--remote-drbdip",
        // The address is used as read: its line feed (recorded as \n) is in the target.
        "/usr/bin/rsync\t--port=874\t-ltsRcp\t--password-file=/usr/quil/quilha/etc/confsync/"
        "rsync.pw\t/tmp/ha/handle_ais.sh\troot@169.254.1.2\\n::quilha_root",
        "/bin/crm_node\t--node=node-b\t--mesg=UPDT_PRE",
    };
    EXPECT_EQ(dev.CallsLog(), expected);
    std::string script = dev.ReadFile(kHandler);
    EXPECT_EQ(script.rfind("case \"$1\" in\n\"UPDT_PRE\")\nlog \"[UPDT_PRE]\"\n{\n", 0), 0u)
        << script;
    EXPECT_NE(script.find("}&\n;;\n\"STRUCT  \")\n  struct\n;;\nesac\n"), std::string::npos);
}

}  // namespace
