// Cluster checks on a device, with shell-script stand-ins for the cluster tools
// that exit with a chosen status per argument and record every call.
#include "precheck/ccc.h"
#include "sim/fixture/sim_inside.h"
#include "tests/devtest_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Paths of the programs the cluster checks run. Tests install shell scripts there, and Clean
// removes them.
constexpr const char* kCccTool = "/var/packages/VmDeck/target/bin/quilccctool";
constexpr const char* kGuestTool = "/var/packages/VmDeck/target/bin/quilcccguest";
constexpr const char* kPrepareQuil = "/usr/quil/bin/quilcccupgradeprepare";
constexpr const char* kPreparePackage = "/var/packages/VmDeck/target/bin/quilcccupgradeprepare";
// State files the checks read: the cluster info file holding runccc, the incompatible-upgrade
// flag, the force flag and the compatibility override record.
constexpr const char* kInfoFile = "/usr/quil/etc/ccc/cccinfo.conf";
constexpr const char* kIncompatibleFlag = "/usr/quil/etc/ccc/incompatible.upgrading";
constexpr const char* kForceFlag = "/tmp/.ccc.force.incompatible.upgrade";
constexpr const char* kOverride = "/tmp/ccc.compatibility.record.overwrite.qc";
// This is a real system file, so the fixture saves it in SetUp and in TearDown either restores it
// or removes it if it was absent.
constexpr const char* kVersionFile = "/etc.defaults/VERSION";
// Every installed script appends one line per call here, and Calls reads the lines back in order.
constexpr const char* kCallsLog = "/tmp/ccc_devtest_calls.log";

// A status the stand-in reaches by killing itself: QLIBCExec reports -1.
constexpr int kKilled = -1;
// A stand-in that is not installed.
constexpr int kAbsent = -2;

std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const char* path, const std::string& text) {
    // Parent directories are created first, so a script or state file can be written under a
    // directory that does not exist yet.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Installs a stand-in that logs "<name> <args>" and exits with the status
// given for its first argument (0 for any other argument).
void InstallTool(const char* path, const std::map<std::string, int>& statuses) {
    // Only the program's base name is logged with its arguments, so the expected calls do not
    // depend on the install path.
    std::string script = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + std::string(kCallsLog) +
                         "\ncase \"$1\" in\n";
    for (const auto& [arg, status] : statuses) {
        // An empty key becomes "", the case pattern a call without arguments matches; the prepare
        // programs are installed this way.
        std::string key = arg.empty() ? "\"\"" : "\"" + arg + "\"";
        // kKilled makes the script send SIGKILL to itself, so the caller sees death by a signal
        // instead of an exit status.
        script +=
            "  " + key + ") " +
            (status == kKilled ? std::string("kill -9 $$") : "exit " + std::to_string(status)) +
            ";;\n";
    }
    // Any argument not listed falls through the case and exits 0.
    script += "esac\nexit 0\n";
    WriteFile(path, script);
    ASSERT_EQ(chmod(path, 0755), 0);
}

std::vector<std::string> Calls() {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(kCallsLog));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Major and minor numbers are fixed. smallfixnumber is left out when no value is given.
void SetInstalled(int build, std::optional<int> smallfix) {
    std::string text =
        "majorversion=\"7\"\nminorversion=\"1\"\nbuildnumber=\"" + std::to_string(build) + "\"\n";
    if (smallfix) {
        text += "smallfixnumber=\"" + std::to_string(*smallfix) + "\"\n";
    }
    WriteFile(kVersionFile, text);
}

class CccDevTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedVersion_ =
            fs::exists(kVersionFile) ? std::optional(ReadFile(kVersionFile)) : std::nullopt;
        Clean();
    }
    void TearDown() override {
        Clean();
        if (savedVersion_) {
            WriteFile(kVersionFile, *savedVersion_);
        } else {
            fs::remove(kVersionFile);
        }
    }
    // remove_all also clears a directory left at a flag path. Each table case calls Clean first,
    // so it starts with no scripts and no state files.
    static void Clean() {
        for (const char* path : {kCccTool, kGuestTool, kPrepareQuil, kPreparePackage, kInfoFile,
                                 kIncompatibleFlag, kForceFlag, kOverride, kCallsLog}) {
            fs::remove_all(path);
        }
    }

    std::optional<std::string> savedVersion_;
};

TEST_F(CccDevTest, StateTests) {
    EXPECT_EQ(CCCIsRunning(), 0);
    // runccc is compared without regard to case: YES counts and no does not. A missing file counts
    // as not running.
    WriteFile(kInfoFile, "runccc=\"YES\"\n");
    EXPECT_EQ(CCCIsRunning(), 1);
    WriteFile(kInfoFile, "runccc=\"no\"\n");
    EXPECT_EQ(CCCIsRunning(), 0);

    EXPECT_EQ(CCCIsIncompatibleUpgrading(), 0);
    // A directory at the flag path does not count; only a file does.
    fs::create_directories(kIncompatibleFlag);
    EXPECT_EQ(CCCIsIncompatibleUpgrading(), 0);
    fs::remove(kIncompatibleFlag);
    WriteFile(kIncompatibleFlag, "");
    EXPECT_EQ(CCCIsIncompatibleUpgrading(), 1);
}

// Raw log lines since mark, priority included, without the "ccc.cpp:<line> " prefix.
std::vector<std::string> LoggedRaw(size_t mark) {
    // The log is synced before it is read, so lines just written are present; lines before the
    // mark are skipped by index.
    orxsim::SimInsideSync();
    std::vector<std::string> lines = orxsim::SimInsideLines(ReadFile(orxsim::kDevSyslogLog));
    std::vector<std::string> texts;
    const std::regex prefix(R"(^ccc\.cpp:\d+ )");
    for (size_t i = mark; i < lines.size(); ++i) {
        // Everything up to and including the first '>' is kept, which is the <priority> tag.
        texts.push_back(lines[i].substr(0, lines[i].find('>') + 1) +
                        std::regex_replace(orxsim::SimSyslogText(lines[i]), prefix, ""));
    }
    return texts;
}

// The state files are readable by root only; a caller whose effective ids are
// not root still gets the right answer, and its ids back afterwards.
TEST_F(CccDevTest, StateTestsRaiseAndRestorePrivileges) {
    constexpr uid_t kUser = 1000;
    constexpr gid_t kGroup = 1000;
    WriteFile(kInfoFile, "runccc=\"yes\"\n");
    // Mode 0600 on the info file and 0700 on the flag's directory hide both from uid 1000. A
    // correct answer under that uid therefore shows that privileges were raised.
    ASSERT_EQ(chmod(kInfoFile, 0600), 0);
    WriteFile(kIncompatibleFlag, "");
    ASSERT_EQ(chmod(fs::path(kIncompatibleFlag).parent_path().c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::function<int()> test;
    } cases[] = {
        {"cluster runs", CCCIsRunning},
        {"incompatible upgrade", CCCIsIncompatibleUpgrading},
    };
    // LOG_AUTH | LOG_INFO
    const std::vector<std::string> changes = {
        "<38>WARNING: setresgid(-1, 0, -1)", "<38>WARNING: setresuid(-1, 0, -1)",
        "<38>WARNING: setresgid(-1, 1000, -1)", "<38>WARNING: setresuid(-1, 1000, -1)"};
    // Each check runs once as root, which must log nothing. It then runs with effective ids 1000
    // and must log four id changes: gid then uid raised to 0, then gid and uid set back to 1000.
    // Priority 38 is 32 for LOG_AUTH plus 6 for LOG_INFO.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = orxsim::SimInsideSyslogMark();
        EXPECT_EQ(c.test(), 1);  // as root: nothing changes, nothing is logged
        EXPECT_EQ(LoggedRaw(mark), std::vector<std::string>{});

        ASSERT_EQ(setresgid(-1, kGroup, -1), 0);
        ASSERT_EQ(setresuid(-1, kUser, -1), 0);
        mark = orxsim::SimInsideSyslogMark();
        int result = c.test();
        // The effective ids are read before the test restores root, so they show what the call
        // left behind.
        uid_t euid = geteuid();
        gid_t egid = getegid();
        // uid is restored before gid, because a process with effective uid 1000 may not set its
        // effective gid to 0.
        ASSERT_EQ(setresuid(-1, 0, -1), 0);
        ASSERT_EQ(setresgid(-1, 0, -1), 0);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(euid, kUser);
        EXPECT_EQ(egid, kGroup);
        EXPECT_EQ(LoggedRaw(mark), changes);
    }
    // The directory gets mode 0755 back for the tests that follow.
    ASSERT_EQ(chmod(fs::path(kIncompatibleFlag).parent_path().c_str(), 0755), 0);
}

TEST_F(CccDevTest, CompatibilityCheck) {
    struct Case {
        const char* name;
        std::string version;
        const char* override;  // null: no override file
        int expected;
    };
    // Expected results: 0 compatible, 2 incompatible, 1 when the build number cannot be read. The
    // built-in record accepts build 23527, so 23526 is older whatever its small-fix. An override
    // sets both numbers, so 30000 with small-fix 1 against 2 is incompatible. An override without
    // critnum_compatible is ignored even though it names 99999.
    const Case cases[] = {
        {"built-in record, equal", "buildnumber=\"23527\"\nsmallfixnumber=\"0\"\n", nullptr, 0},
        {"built-in record, older", "buildnumber=\"23526\"\nsmallfixnumber=\"9\"\n", nullptr, 2},
        {"no small-fix number", "buildnumber=\"23527\"\n", nullptr, 0},
        {"no build number counts as 0", "smallfixnumber=\"3\"\n", nullptr, 2},
        {"build number too long", "buildnumber=\"" + std::string(64, '9') + "\"\n", nullptr, 1},
        {"small-fix too long counts as 0",
         "buildnumber=\"30000\"\nsmallfixnumber=\"" + std::string(16, '9') + "\"\n",
         "vernum_compatible=\"30000\"\ncritnum_compatible=\"1\"\n", 2},
        {"override, lower small-fix", "buildnumber=\"30000\"\nsmallfixnumber=\"1\"\n",
         "vernum_compatible=\"30000\"\ncritnum_compatible=\"2\"\n", 2},
        {"override, equal", "buildnumber=\"30000\"\nsmallfixnumber=\"2\"\n",
         "vernum_compatible=\"30000\"\ncritnum_compatible=\"2\"\n", 0},
        {"override, newer build", "buildnumber=\"30001\"\n",
         "vernum_compatible=\"30000\"\ncritnum_compatible=\"2\"\n", 0},
        {"override without small-fix key is ignored", "buildnumber=\"23527\"\n",
         "vernum_compatible=\"99999\"\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        WriteFile(kVersionFile, c.version);
        if (c.override != nullptr) {
            WriteFile(kOverride, c.override);
        }
        EXPECT_EQ(CCCCompatibilityCheck(), c.expected);
    }
}

// Cluster state for one hard/soft/prepare case.
struct Cluster {
    // tool installs quilccctool, and clusterSize and allVmStop are its exit statuses for the two
    // queries. force and incompatibleUpgrading create the matching flag files.
    bool tool;
    int clusterSize;
    int allVmStop;
    int installedBuild;  // 23527 compatible, below incompatible, 0 unreadable record
    bool force;
    bool incompatibleUpgrading;
};

void Arrange(const Cluster& c) {
    if (c.tool) {
        InstallTool(kCccTool, {{"--cluster-size", c.clusterSize},
                               {"--is-all-vm-stop-in-cluster", c.allVmStop}});
    }
    if (c.installedBuild == 0) {
        // A 70-digit build number cannot be read, so the compatibility step fails; the checks
        // expect -1 in that case.
        WriteFile(kVersionFile, "buildnumber=\"" + std::string(70, '1') + "\"\n");
    } else {
        // Small-fix 0 is written, so only the build number is compared with 23527.
        SetInstalled(c.installedBuild, 0);
    }
    if (c.force) {
        WriteFile(kForceFlag, "");
    }
    if (c.incompatibleUpgrading) {
        WriteFile(kIncompatibleFlag, "");
    }
}

// 23527 is the build the built-in record accepts, and 20000 lies below it. 0 makes Arrange write
// an unreadable build number.
constexpr int kCompatible = 23527;
constexpr int kIncompatible = 20000;
constexpr int kUnreadable = 0;

TEST_F(CccDevTest, HardCheck) {
    struct Case {
        const char* name;
        Cluster cluster;
        int expected;
        std::vector<std::string> calls;
    };
    const std::string size = "quilccctool --cluster-size";
    const std::string stop = "quilccctool --is-all-vm-stop-in-cluster";
    // Results: 0 go on, 1 unhealthy, 2 machines still running, -1 a failed query, tool or version
    // read. From --cluster-size, exit 1 means a single host and 255 an old package, and both end
    // the check with 0; exit 0 is a failed size query. The stop query is asked only for an
    // incompatible or forced upgrade, where 0 means all stopped, 255 an old package, and any other
    // status or a kill gives -1.
    const Case cases[] = {
        {"already upgrading", {true, 3, 2, kIncompatible, false, true}, 0, {}},
        {"single host", {true, 1, 2, kIncompatible, false, false}, 0, {size}},
        {"old package", {true, 255, 2, kIncompatible, false, false}, 0, {size}},
        {"size query failed", {true, 0, 0, kCompatible, false, false}, -1, {size}},
        {"compatible cluster", {true, 3, 2, kCompatible, false, false}, 0, {size}},
        {"incompatible, all stopped", {true, 3, 0, kIncompatible, false, false}, 0, {size, stop}},
        {"incompatible, unhealthy", {true, 3, 1, kIncompatible, false, false}, 1, {size, stop}},
        {"incompatible, machines run", {true, 2, 2, kIncompatible, false, false}, 2, {size, stop}},
        {"incompatible, old package", {true, 3, 255, kIncompatible, false, false}, 0, {size, stop}},
        {"incompatible, unknown answer",
         {true, 3, 7, kIncompatible, false, false},
         -1,
         {size, stop}},
        {"incompatible, tool killed",
         {true, 3, kKilled, kIncompatible, false, false},
         -1,
         {size, stop}},
        {"forced, all stopped", {true, 3, 0, kCompatible, true, false}, 0, {size, stop}},
        {"unreadable version", {true, 3, 0, kUnreadable, false, false}, -1, {size}},
        {"no tool, compatible", {false, 0, 0, kCompatible, false, false}, 0, {}},
        {"no tool, incompatible", {false, 0, 0, kIncompatible, false, false}, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        Arrange(c.cluster);
        EXPECT_EQ(CCCUpgradePreHardCheck(), c.expected);
        // The calls prove which queries ran, and that a cluster already upgrading runs none.
        EXPECT_EQ(Calls(), c.calls);
    }
}

TEST_F(CccDevTest, SoftCheck) {
    struct Case {
        const char* name;
        Cluster cluster;
        int expected;
    };
    // Where the hard check would fail or stop, the soft check returns 1: a failed size query, an
    // old package, no tool and a forced upgrade all give 1. A single host, a compatible cluster
    // and a cluster already upgrading give 0, and an unreadable version gives -1.
    const Case cases[] = {
        {"already upgrading", {true, 3, 0, kIncompatible, true, true}, 0},
        {"single host", {true, 1, 0, kIncompatible, true, false}, 0},
        {"size query failed goes on", {true, 0, 0, kIncompatible, false, false}, 1},
        {"old package goes on", {true, 255, 0, kIncompatible, false, false}, 1},
        {"compatible cluster", {true, 3, 0, kCompatible, false, false}, 0},
        {"forced, all stopped", {true, 3, 0, kCompatible, true, false}, 1},
        {"no tool, incompatible", {false, 0, 0, kIncompatible, false, false}, 1},
        {"unreadable version", {true, 3, 0, kUnreadable, false, false}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        Arrange(c.cluster);
        EXPECT_EQ(CCCUpgradePreSoftCheck(), c.expected);
        // The soft check never asks whether machines still run.
        for (const std::string& call : Calls()) {
            EXPECT_EQ(call, "quilccctool --cluster-size");
        }
    }
}

TEST_F(CccDevTest, Prepare) {
    // Statuses of the preparing stand-ins; kAbsent leaves one uninstalled.
    struct Tools {
        int guestShutdown;
        int quilPrepare;     // "/usr/quil/bin/quilcccupgradeprepare"
        int packagePrepare;  // the package's own quilcccupgradeprepare
        int toolPrepare;     // quilccctool --orx-upgrade-prepare
    };
    struct Case {
        const char* name;
        Cluster cluster;
        Tools tools;
        int expected;
        std::vector<std::string> calls;
    };
    const std::string size = "quilccctool --cluster-size";
    const std::string flagRemove = "quilccctool --bootup-init-flag-remove";
    const std::string toolPrepare = "quilccctool --orx-upgrade-prepare";
    const std::string guest = "quilcccguest -S";
    const std::string standalone = "quilcccupgradeprepare ";
    // onlyGuest installs a guest tool that exits 0 and a cluster tool whose prepare exits 0, and
    // leaves out both standalone prepare programs.
    const Tools onlyGuest = {0, kAbsent, kAbsent, 0};
    const Cluster incompatible = {true, 3, 0, kIncompatible, false, false};
    const Cluster compatible = {true, 3, 0, kCompatible, false, false};
    // Results: 1 when already upgrading, -1 for a failed size query or version read, 4 when no
    // prepare program runs or the cluster tool's prepare is killed, and otherwise the prepare
    // program's status. A compatible cluster only shuts guests down, and the guest tool's failure
    // or absence does not change the result. An incompatible one runs the first prepare program
    // found, in the order /usr/quil, then the package's, then the cluster tool. A non-zero result
    // skips the boot-up flag removal.
    const Case cases[] = {
        {"already upgrading", {true, 3, 0, kIncompatible, false, true}, onlyGuest, 1, {}},
        {"size query failed", {true, 0, 0, kIncompatible, false, false}, onlyGuest, -1, {size}},
        {"single host",
         {true, 1, 0, kIncompatible, false, false},
         onlyGuest,
         0,
         {size, flagRemove}},
        {"compatible, guests shut down", compatible, onlyGuest, 0, {size, guest, flagRemove}},
        {"compatible, no guest tool",
         compatible,
         {kAbsent, kAbsent, kAbsent, 0},
         0,
         {size, flagRemove}},
        {"compatible, guest tool killed",
         compatible,
         {kKilled, kAbsent, kAbsent, 0},
         0,
         {size, guest, flagRemove}},
        {"prepare result 3", incompatible, {0, 3, kAbsent, 0}, 3, {size, standalone}},
        {"first prepare program wins",
         {true, 255, 0, kIncompatible, false, false},
         {0, 0, 5, 0},
         0,
         {size, standalone, flagRemove}},
        {"package prepare program", incompatible, {0, kAbsent, 2, 0}, 2, {size, standalone}},
        {"cluster tool prepares", incompatible, onlyGuest, 0, {size, toolPrepare, flagRemove}},
        {"forced, tool prepare killed",
         {true, 3, 0, kCompatible, true, false},
         {0, kAbsent, kAbsent, kKilled},
         4,
         {size, toolPrepare}},
        {"no tool to prepare with", {false, 0, 0, kIncompatible, false, false}, onlyGuest, 4, {}},
        {"unreadable version", {true, 3, 0, kUnreadable, false, false}, onlyGuest, -1, {size}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        Arrange(c.cluster);
        // The cluster tool is installed again so it answers --orx-upgrade-prepare; its stop query
        // is now unlisted and would exit 0.
        if (c.cluster.tool) {
            InstallTool(kCccTool, {{"--cluster-size", c.cluster.clusterSize},
                                   {"--orx-upgrade-prepare", c.tools.toolPrepare}});
        }
        if (c.tools.guestShutdown != kAbsent) {
            InstallTool(kGuestTool, {{"-S", c.tools.guestShutdown}});
        }
        if (c.tools.quilPrepare != kAbsent) {
            InstallTool(kPrepareQuil, {{"", c.tools.quilPrepare}});
        }
        if (c.tools.packagePrepare != kAbsent) {
            InstallTool(kPreparePackage, {{"", c.tools.packagePrepare}});
        }
        EXPECT_EQ(CCCUpgradePrepare(), c.expected);
        EXPECT_EQ(Calls(), c.calls);
    }
}

TEST_F(CccDevTest, PrepareRollback) {
    // Without the cluster tool, rollback gives -1. A non-zero exit status such as 5 still gives 0,
    // and only death by a signal gives -1 again.
    EXPECT_EQ(CCCUpgradePrepareRollback(), -1);

    InstallTool(kCccTool, {{"--orx-upgrade-prepare-rollback", 5}});
    EXPECT_EQ(CCCUpgradePrepareRollback(), 0);
    EXPECT_EQ(Calls(), std::vector<std::string>{"quilccctool --orx-upgrade-prepare-rollback"});

    InstallTool(kCccTool, {{"--orx-upgrade-prepare-rollback", kKilled}});
    EXPECT_EQ(CCCUpgradePrepareRollback(), -1);
}

TEST_F(CccDevTest, LogLines) {
    struct Case {
        const char* name;
        Cluster cluster;
        std::function<int()> run;
        int expected;
        std::vector<std::string> logged;
    };
    const Cluster incompatible = {true, 2, 2, kIncompatible, false, false};
    const Cluster compatible = {true, 3, 0, kCompatible, false, false};
    const Case cases[] = {
        {"hard check, machines run",
         incompatible,
         CCCUpgradePreHardCheck,
         2,
         {"CCC host upgrade pre-hardchecking...",
          "Cluster has 2 member, need to check incompatible version",
          "New version ORX is INCOMPATIBLE", "Some vm are still running during precheck"}},
        {"hard check, size query failed",
         {true, 0, 0, kCompatible, false, false},
         CCCUpgradePreHardCheck,
         -1,
         {"CCC host upgrade pre-hardchecking...", "Failed to check cluster size"}},
        {"soft check, unreadable version",
         {true, 255, 0, kUnreadable, false, false},
         CCCUpgradePreSoftCheck,
         -1,
         {"CCC host upgrade pre-softchecking...",
          "Old package version, skip softcheck cluster size",
          "Get buildnumber fail[0x0100 key_value.cpp:LINE]",
          "Failed to check compatible version [1]"}},
        {"prepare, no guest tool",
         compatible,
         CCCUpgradePrepare,
         0,
         {"CCC host upgrade preparing...",
          "Cluster has 3 member, need to check incompatible version",
          "New version ORX is compatible with current cluster",
          "Start to shutdown guests before upgrading",
          "Failed to exec /var/packages/VmDeck/target/bin/quilcccguest, file not exist"}},
        {"prepare, nothing to prepare with",
         {false, 0, 0, kIncompatible, false, false},
         CCCUpgradePrepare,
         4,
         {"CCC host upgrade preparing...", "New version ORX is INCOMPATIBLE",
          "Failed to find upgrade prepare binary", "CCC upgrade prepare failed"}},
        {"already upgrading",
         {true, 3, 0, kIncompatible, false, true},
         CCCUpgradePrepare,
         1,
         {"CCC host upgrade preparing...", "Cluster is already under incompatible upgrading..."}},
        {"rollback without tool",
         {false, 0, 0, kCompatible, false, false},
         CCCUpgradePrepareRollback,
         -1,
         {"Failed to exec /var/packages/VmDeck/target/bin/quilccctool, file not exist"}},
        {"rollback",
         compatible,
         CCCUpgradePrepareRollback,
         0,
         {"CCC upgrade prepare rollback result[0]"}},
    };
    // Library locations carry line numbers, which are replaced by LINE so the expected lines do
    // not depend on them.
    const std::regex libLine(R"(cpp:\d+\])");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        Arrange(c.cluster);
        size_t mark = orxsim::SimInsideSyslogMark();
        EXPECT_EQ(c.run(), c.expected);
        std::vector<std::string> logged = orxtest::Logged(mark, "ccc.cpp");
        for (std::string& line : logged) {
            line = std::regex_replace(line, libLine, "cpp:LINE]");
        }
        EXPECT_EQ(logged, c.logged);
    }
}

TEST_F(CccDevTest, OverrideRecordIsLogged) {
    SetInstalled(30000, 2);
    WriteFile(kOverride, "vernum_compatible=\"30000\"\ncritnum_compatible=\"2\"\n");
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(CCCCompatibilityCheck(), 0);
    // The override in use is logged as build:small-fix.
    EXPECT_EQ(orxtest::Logged(mark, "ccc.cpp"),
              std::vector<std::string>{"use compatibility.record.overwrite.qc 30000:2"});
}

}  // namespace
