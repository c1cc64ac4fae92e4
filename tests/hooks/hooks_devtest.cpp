// The hook tables and the high-availability pre-hook in a simulated device:
// which hooks run for which installed build, and each way the pair hook does
// nothing or fails. A failing hard hook, a failing post hook and a healthy
// pair are run through the program in tests/e2e/hooks_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hooks/ha_prehook.h"
#include "hooks/hooks.h"
#include "tests/hooks/hooks_devtest_util.h"

using namespace hooktest;

namespace {

constexpr const char* kVersionFile = "/etc.defaults/VERSION";
constexpr const char* kCccInfo = "/usr/quil/etc/ccc/cccinfo.conf";
constexpr const char* kCccTool = "/var/packages/VmDeck/target/bin/quilccctool";
constexpr const char* kHaRunning = "/tmp/.ha.running";
constexpr const char* kHaNotRunning = "/tmp/.ha.not.running";
constexpr const char* kHaActive = "/tmp/ha_role_active";
constexpr const char* kHandler = "/tmp/ha/handle_ais.sh";
constexpr const char* kPairGuard = "/var/packages/PairGuard/INFO";
constexpr const char* kQuilha = "/usr/quil/quilha/sbin/quilha";
constexpr const char* kHandlerText = "case \"$1\" in\n\"STRUCT  \")\n  struct\n;;\nesac\n";

void WriteVersion(const std::string& build) {
    WriteFile(kVersionFile, "majorversion=\"7\"\nminorversion=\"1\"\nbuildnumber=\"" + build +
                                "\"\nunique=\"orx_x86_64_model\"\nsmallfixnumber=\"0\"\n");
}

class HooksDevTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = ReadFile(kVersionFile);
        ClearTools();
        for (const char* path :
             {kCccInfo, kCccTool, kHaRunning, kHaNotRunning, kHaActive, kHandler, kPairGuard}) {
            fs::remove(path);
        }
    }
    void TearDown() override {
        WriteFile(kVersionFile, saved_);
        for (const char* path :
             {kCccInfo, kCccTool, kHaRunning, kHaNotRunning, kHaActive, kHandler, kPairGuard}) {
            fs::remove(path);
        }
        ClearTools();
    }
    // A healthy active node of a pair, with its handler script.
    void HealthyActivePair() {
        WriteFile(kHaRunning, "");
        WriteFile(kHaActive, "");
        WriteFile(kHandler, kHandlerText);
        SetTool("quilha", "--status", "healthy\n");
        SetTool("quilha", "--remote-name", "node-b\n");
        SetTool("quilha", "--remote-drbdip", "169.254.1.2\n");
    }
    // A cluster whose size query fails: the prepare hook answers 57, the
    // rollback hook fails for want of nothing but its tool.
    void FailingCluster() {
        WriteFile(kCccInfo, "runccc=\"yes\"\n");
        WriteFile(kCccTool, "#!/bin/sh\nexit 0\n", 0755);
    }
    int QuilhaCalls() {
        int n = 0;
        for (const std::string& call : Calls()) {
            n += call.rfind(kQuilha, 0) == 0;
        }
        return n;
    }
    std::string saved_;
};

TEST_F(HooksDevTest, VaultHookRunsUpToBuild23722) {
    struct Case {
        const char* build;  // null: no version file
        bool vaultRuns;
    } cases[] = {{"23722", true}, {"23723", false}, {"42218", false}, {nullptr, true}};
    for (const Case& c : cases) {
        if (c.build != nullptr) {
            WriteVersion(c.build);
        } else {
            fs::remove(kVersionFile);
        }
        size_t mark = orxsim::SimInsideSyslogMark();
        std::string flagBefore = orxsim::SimInsideInstallFlagWrites();
        // No vault on the boot partition: the soft hook fails and the run goes on.
        EXPECT_EQ(UPDTRunHooks(kHookRunPre), 0) << (c.build ? c.build : "none");
        // Only the vault hook takes the boot lock.
        EXPECT_EQ(orxsim::SimInsideInstallFlagWrites().substr(flagBefore.size()),
                  c.vaultRuns ? "10" : "");
        std::vector<std::string> logged = orxtest::Logged(mark);
        EXPECT_EQ(Contains(logged, "execute hook action for version: 23722"), c.vaultRuns);
        EXPECT_EQ(Contains(logged, "UpdateQuilPKIVaultKey fail (load)"), c.vaultRuns);
        EXPECT_EQ(Contains(logged, "failed to execute action: 23722"), c.vaultRuns);
        EXPECT_EQ(Contains(logged, "Failed to get buildnum from /etc.defaults/VERSION"),
                  c.build == nullptr);
        EXPECT_FALSE(
            Contains(logged, "upgrade flow is interruptted by hard type pre-hook, err=255"));
    }
}

// The pre-update run for an old and a newer installed build: the cluster
// hook, then the pair hook, then (old builds only) the vault hook; a failing
// pair hook stops the run before the vault hook.
TEST_F(HooksDevTest, PreHooksRunInOrderForTheirBuilds) {
    struct Case {
        const char* build;
        int rsyncStatus;
        int result;
        bool vaultRuns;
    } cases[] = {
        {"23722", 0, 0, true},
        {"23723", 0, 0, false},
        {"23722", 5, 255, false},
    };
    const std::vector<std::string> clusterAndPair = {
        std::string(kCccTool) + "\t--cluster-size",
        std::string(kCccTool) + "\t--bootup-init-flag-remove",
        std::string(kQuilha) + "\t--status",
        std::string(kQuilha) + "\t--remote-name",
        std::string(kQuilha) + "\t--remote-drbdip",
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.build) + " rsync " + std::to_string(c.rsyncStatus));
        ClearTools();
        WriteVersion(c.build);
        HealthyActivePair();
        SetTool("rsync", "--port=874", "", c.rsyncStatus);
        // A single-host cluster: its tool records its calls like the stand-ins.
        WriteFile(kCccInfo, "runccc=\"yes\"\n");
        WriteFile(kCccTool,
                  std::string("#!/bin/sh\nprintf '%s\\t%s\\n' \"$0\" \"$1\" >> ") +
                      orxsim::kCallsLog + "\n[ \"$1\" = --cluster-size ] && exit 1\nexit 0\n",
                  0755);
        size_t mark = orxsim::SimInsideSyslogMark();
        EXPECT_EQ(UPDTRunHooks(kHookRunPre), c.result);
        std::vector<std::string> calls = Calls();
        ASSERT_GE(calls.size(), clusterAndPair.size() + 1);
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5), clusterAndPair);
        EXPECT_EQ(calls[5].rfind("/usr/bin/rsync\t", 0), 0u) << calls[5];
        std::vector<std::string> logged = orxtest::Logged(mark);
        EXPECT_EQ(Contains(logged, "execute hook action for version: 23722"), c.vaultRuns);
        EXPECT_EQ(Contains(logged, "UpdateQuilPKIVaultKey fail (load)"), c.vaultRuns);
    }
}

TEST_F(HooksDevTest, NothingToDoRunsNoProgram) {
    struct Case {
        const char* name;
        bool running;
        bool active;
        bool pairGuard;
    } cases[] = {
        {"not running", false, false, false},
        {"passive node", true, false, false},
        {"add-on package installed", true, true, true},
    };
    for (const Case& c : cases) {
        HealthyActivePair();
        fs::remove(kHaNotRunning);
        if (!c.running) {
            fs::remove(kHaRunning);
        }
        if (!c.active) {
            fs::remove(kHaActive);
        }
        if (c.pairGuard) {
            WriteFile(kPairGuard, "package=\"PairGuard\"\n");
        }
        EXPECT_EQ(UPDTHAPreHook(), 0) << c.name;
        EXPECT_TRUE(Calls().empty()) << c.name;
        EXPECT_EQ(ReadFile(kHandler), kHandlerText) << c.name;
        fs::remove(kPairGuard);
    }
}

TEST_F(HooksDevTest, DegradedPairIsSkippedWithoutChanges) {
    HealthyActivePair();
    SetTool("quilha", "--status", "degraded\n");
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(UPDTHAPreHook(), 0);
    EXPECT_TRUE(Contains(orxtest::Logged(mark), "HA is not healthy(degraded), skip run pre hook"));
    EXPECT_EQ(QuilhaCalls(), 1);
    EXPECT_EQ(ReadFile(kHandler), kHandlerText);
}

TEST_F(HooksDevTest, PairFailuresStopTheUpdate) {
    struct Case {
        const char* name;
        const char* arg;  // quilha option whose output is emptied, or null
        int rsyncStatus;
        const char* log;
        bool edited;
    } cases[] = {
        {"no partner name", "--remote-name", 0, "Failed to get remote host name", false},
        {"no partner address", "--remote-drbdip", 0, "Failed to get remote drbd ip", false},
        {"rsync fails", nullptr, 5, "Failed to sync the updated handle ais file to remote", true},
    };
    WriteVersion("42218");
    for (const Case& c : cases) {
        ClearTools();
        HealthyActivePair();
        if (c.arg != nullptr) {
            SetTool("quilha", c.arg, "");
        }
        SetTool("rsync", "--port=874", "", c.rsyncStatus);
        size_t mark = orxsim::SimInsideSyslogMark();
        // As the second hard pre-hook: the run stops with the hook's exit status.
        EXPECT_EQ(UPDTRunHooks(kHookRunPre), 255) << c.name;
        std::vector<std::string> logged = orxtest::Logged(mark);
        EXPECT_TRUE(Contains(logged, c.log)) << c.name;
        EXPECT_TRUE(Contains(logged, "upgrade flow is interruptted by hard type pre-hook, err=255"))
            << c.name;
        EXPECT_EQ(ReadFile(kHandler) != kHandlerText, c.edited) << c.name;
        for (const std::string& call : Calls()) {
            EXPECT_EQ(call.find("/bin/crm_node"), std::string::npos) << c.name;
        }
    }
}

}  // namespace
