// The hook run modes ("-k pre", "-k post") of the program on simulated
// devices: which hooks run for the installed build, how a failing hook ends
// the run, and what a high-availability pair is told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sim_device.h"
#include "sim/sim_expect.h"
#include "sim/sim_gtest.h"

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

TEST(HooksE2E, InstalledBuildDecidesWhichPreHooksRun) {
    ORX_REQUIRE_SIM();
    struct Case {
        int build;
        bool vault;
    } cases[] = {{23722, true}, {23723, false}};
    for (const Case& c : cases) {
        SimDevice dev(WithBuild(c.build));
        ASSERT_TRUE(dev.Ok()) << dev.Error();
        Cluster(dev, 1);
        Pair(dev, "healthy");
        dev.ClearSyslog();
        dev.ClearCallsLog();
        dev.ClearInstallFlagWrites();
        SimResult r = dev.Run({orxsim::UpdaterPath(), "-k", "pre"});
        // The vault hook has no vault to rekey: a soft failure, the run succeeds.
        EXPECT_EQ(r.status, 0) << c.build << r.err;
        EXPECT_EQ(CallsOf(dev, kCccTool), 2) << c.build;  // size, then boot-up flag
        EXPECT_EQ(CallsOf(dev, kQuilha), 3) << c.build;
        std::vector<std::string> logged = LoggedTexts(dev);
        EXPECT_EQ(Contains(logged, "execute hook action for version: 23722"), c.vault);
        EXPECT_EQ(Contains(logged, "failed to execute action: 23722"), c.vault);
        EXPECT_EQ(dev.InstallFlagWrites(), c.vault ? "10" : "");
    }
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
    EXPECT_TRUE(
        Contains(LoggedTexts(dev), "upgrade flow is interruptted by hard type pre-hook, err=57"));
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

TEST(HooksE2E, DegradedPairIsLeftAlone) {
    ORX_REQUIRE_SIM();
    SimDevice dev(WithBuild(42218));
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    Pair(dev, "degraded");
    dev.ClearSyslog();
    dev.ClearCallsLog();
    SimResult r = dev.Run({orxsim::UpdaterPath(), "-k", "pre"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(LoggedTexts(dev), "HA is not healthy(degraded), skip run pre hook"));
    EXPECT_EQ(dev.CallsLog(), std::vector<std::string>{std::string(kQuilha) + "\t--status"});
    EXPECT_EQ(dev.ReadFile(kHandler), kHandlerText);
}

}  // namespace
