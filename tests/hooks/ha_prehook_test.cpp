// The high-availability pre-hook against scripted tools in a private
// directory: what runs in which order with which arguments, what the handler
// script becomes, and where a failure stops the hook.
#include "hooks/ha_prehook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The handler has one branch. Tests compare the file against this text to tell whether sed edited
// it. The two spaces after STRUCT must match the sed address exactly.
constexpr const char* kHandler =
    "case \"$1\" in\n"
    "\"STRUCT  \")\n"
    "  handle_struct\n"
    ";;\n"
    "esac\n";

// The sed program, byte for byte as sed must receive it in one argument.
constexpr const char* kSedProgram =
    R"SED(/"STRUCT  ")/ i "UPDT_PRE")\nlog "[UPDT_PRE]"\n{\nwhile [ 1 ]; do\nif ([ -f /user@example.com ] || [ -f /upd@te_passv.pat ]) && [ "" != "$(/bin/crm status|grep standby|grep "\\<$($HA_PREFIX/sbin/quilha --local-name)\\>")" ]; then\nbreak\nfi\nsleep 1\ndone\ncount=0\nwhile [ 1 ]; do\nif [ -f /tmp/ha/ha_remote_busy ]; then\n/bin/rm /tmp/ha/ha_remote_busy\nfi\nif [ $count -ge 10 ]; then\nif [ "" != "$(/bin/crm status|grep Online|grep "\\<$($HA_PREFIX/sbin/quilha --local-name)\\>")" ]; then\nbreak\nfi\ncount=0\nelse\ncount=$(( count + 1 ))\nsleep 1\nfi\ndone\n}&\n;;)SED";

// The branch sed inserts, as the handler script shows it afterwards.
constexpr const char* kInsertedBranch =
    "\"UPDT_PRE\")\n"
    "log \"[UPDT_PRE]\"\n"
    "{\n"
    "while [ 1 ]; do\n"
    "if ([ -f /user@example.com ] || [ -f /upd@te_passv.pat ]) && [ \"\" != \"$(/bin/crm "
    "status|grep standby|grep \"\\<$($HA_PREFIX/sbin/quilha --local-name)\\>\")\" ]; then\n"
    "break\n"
    "fi\n"
    "sleep 1\n"
    "done\n"
    "count=0\n"
    "while [ 1 ]; do\n"
    "if [ -f /tmp/ha/ha_remote_busy ]; then\n"
    "/bin/rm /tmp/ha/ha_remote_busy\n"
    "fi\n"
    "if [ $count -ge 10 ]; then\n"
    "if [ \"\" != \"$(/bin/crm status|grep Online|grep \"\\<$($HA_PREFIX/sbin/quilha "
    "--local-name)\\>\")\" ]; then\n"
    "break\n"
    "fi\n"
    "count=0\n"
    "else\n"
    "count=$(( count + 1 ))\n"
    "sleep 1\n"
    "fi\n"
    "done\n"
    "}&\n"
    ";;\n";

// A missing file yields an empty string, which Calls() returns when no tool has run.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// chmod runs after writing because std::ofstream keeps an existing file's mode. This is how the
// tool stubs become executable.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

class HAPreHookTest : public ::testing::Test {
  protected:
    // mkdtemp creates the directory with mode 0700. The directory-permission test changes that
    // mode and then restores it.
    void SetUp() override {
        char tmpl[] = "/tmp/ha_prehook_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Each tool records its name and arguments, one per line, then a blank line.
        std::string record =
            "#!/bin/sh\n{ echo \"$(basename \"$0\")\"; for a in \"$@\"; do printf "
            "'%s\\n' \"$a\"; done; echo; } >> " +
            dir_ + "/calls\n";
        // The quilha stub prints the status, name or ip file for the matching option, so a test
        // changes a tool's output by rewriting that file.
        WriteFile(dir_ + "/quilha",
                  record + "case \"$1\" in\n--status) cat " + dir_ +
                      "/status;;\n--remote-name) cat " + dir_ + "/name;;\n--remote-drbdip) cat " +
                      dir_ + "/ip;;\nesac\n",
                  0755);
        // The sed stub runs the real sed, so the handler really is edited. It returns sed's own
        // failure code, or else the code from sed.exit.
        WriteFile(dir_ + "/sed",
                  record + "/bin/sed \"$@\" || exit $?\nexit $(cat " + dir_ + "/sed.exit)\n", 0755);
        // The exit code file is read on every call, so rewriting it changes the next run's result.
        WriteFile(dir_ + "/rsync", record + "exit $(cat " + dir_ + "/rsync.exit)\n", 0755);
        WriteFile(dir_ + "/crm_node", record + "exit $(cat " + dir_ + "/crm_node.exit)\n", 0755);
        WriteFile(dir_ + "/status", "healthy\n");
        // Only the first word of the remote name is used, as --node=node-b in the expected calls
        // shows.
        WriteFile(dir_ + "/name", "node-b extra words\n");
        WriteFile(dir_ + "/ip", "169.254.1.2\n");
        WriteFile(dir_ + "/sed.exit", "0");
        WriteFile(dir_ + "/rsync.exit", "0");
        WriteFile(dir_ + "/crm_node.exit", "0");
        WriteFile(dir_ + "/handle_ais.sh", kHandler);
        pairGuard_ = dir_ + "/PairGuard.INFO";
        script_ = dir_ + "/handle_ais.sh";
        quilha_ = dir_ + "/quilha";
        sed_ = dir_ + "/sed";
        rsync_ = dir_ + "/rsync";
        crm_ = dir_ + "/crm_node";
        // paths_ holds c_str() pointers into the strings above, so it is rebuilt only after they
        // are set. The password file is only passed along as an argument; it is never created.
        paths_ = {quilha_.c_str(), pairGuard_.c_str(), script_.c_str(), sed_.c_str(),
                  rsync_.c_str(),  "/etc/pw/rsync.pw", crm_.c_str()};
    }
    void TearDown() override {
        // The directory name is quoted so the shell sees it as one word.
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string Calls() { return ReadFile(dir_ + "/calls"); }

    std::string dir_, pairGuard_, script_, quilha_, sed_, rsync_, crm_;
    HAPreHookPaths paths_;
};

// The order is status, remote name, remote address, the sed edit, rsync of the handler, then
// crm_node.
TEST_F(HAPreHookTest, HealthyPairRunsEveryStepInOrder) {
    EXPECT_EQ(UPDTHAPreHookRun(&paths_), 0);
    std::string expected =
        "quilha\n--status\n\n"
        "quilha\n--remote-name\n\n"
        "quilha\n--remote-drbdip\n\n"
        "sed\n-i\n" +
        std::string(kSedProgram) + "\n" + script_ +
        "\n\n"
        "rsync\n--port=874\n-ltsRcp\n--password-file=/etc/pw/rsync.pw\n" +
        script_ +
        "\n"
        // The address is used as read: its line feed is part of the target.
        "root@169.254.1.2\n::quilha_root\n\n"
        "crm_node\n--node=node-b\n--mesg=UPDT_PRE\n\n";
    EXPECT_EQ(Calls(), expected);
    // The new branch is inserted just before the STRUCT line, and the original branch follows it
    // unchanged.
    EXPECT_EQ(ReadFile(script_), std::string("case \"$1\" in\n") + kInsertedBranch +
                                     "\"STRUCT  \")\n  handle_struct\n;;\nesac\n");
}

// Any PairGuard.INFO file, even an empty one, makes the hook return 0 without running a single
// tool.
TEST_F(HAPreHookTest, NothingRunsWhenTheAddOnPackageIsInstalled) {
    WriteFile(pairGuard_, "");
    EXPECT_EQ(UPDTHAPreHookRun(&paths_), 0);
    EXPECT_EQ(Calls(), "");
    EXPECT_EQ(ReadFile(script_), kHandler);
}

// Any status other than exactly "healthy" stops after the first call with 0, while empty output
// gives -1. An empty or blank name fails after two calls, an empty address after three. An rsync
// failure comes after the edit.
TEST_F(HAPreHookTest, OutcomeByToolOutput) {
    struct Case {
        const char* file;  // tool output or exit file to change
        const char* content;
        int result;
        int quilhaCalls;  // how far the hook got
        bool scriptEdited;
        bool rsyncRan;
        bool crmRan;
    } cases[] = {
        {"status", "degraded\n", 0, 1, false, false, false},
        {"status", "", -1, 1, false, false, false},
        {"status", "healthy-ish\n", 0, 1, false, false, false},
        {"name", "", -1, 2, false, false, false},
        {"name", "\n\n", -1, 2, false, false, false},
        {"ip", "", -1, 3, false, false, false},
        {"rsync.exit", "5", -1, 3, true, true, false},
        // Only a failure to start sed or crm_node counts; their exit codes do not.
        {"sed.exit", "4", 0, 3, true, true, true},
        {"crm_node.exit", "1", 0, 3, true, true, true},
    };
    for (const Case& c : cases) {
        // Rebuilding the fixture gives each case a fresh directory, calls log and handler.
        TearDown();
        SetUp();
        WriteFile(dir_ + "/" + c.file, c.content);
        EXPECT_EQ(UPDTHAPreHookRun(&paths_), c.result) << c.file << "=" << c.content;
        std::string calls = Calls();
        size_t quilha = 0;
        // Each recorded call starts with the tool name, then its first argument, so this counts
        // quilha calls. Advancing pos by one past each match start avoids counting the same match
        // twice.
        for (size_t pos = 0; (pos = calls.find("quilha\n--", pos)) != std::string::npos; ++pos) {
            ++quilha;
        }
        EXPECT_EQ(quilha, static_cast<size_t>(c.quilhaCalls)) << c.file;
        // The handler differs from kHandler exactly when sed changed it.
        EXPECT_EQ(ReadFile(script_) != kHandler, c.scriptEdited) << c.file;
        EXPECT_EQ(calls.find("rsync\n") != std::string::npos, c.rsyncRan) << c.file;
        EXPECT_EQ(calls.find("crm_node\n") != std::string::npos, c.crmRan) << c.file;
    }
}

// The edit is not checked for an existing branch, so each run inserts another copy before the
// STRUCT line.
TEST_F(HAPreHookTest, SecondRunInsertsASecondBranch) {
    EXPECT_EQ(UPDTHAPreHookRun(&paths_), 0);
    EXPECT_EQ(UPDTHAPreHookRun(&paths_), 0);
    EXPECT_EQ(ReadFile(script_), std::string("case \"$1\" in\n") + kInsertedBranch +
                                     kInsertedBranch +
                                     "\"STRUCT  \")\n  handle_struct\n;;\nesac\n");
}

// A handler that is not a regular file of its own (a link to another file, a
// FIFO, a hard link) is neither edited nor sent: the hook fails before sed.
TEST_F(HAPreHookTest, PlantedHandlerIsNeitherEditedNorSent) {
    const char* kinds[] = {"symlink", "fifo", "hardlink"};
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        TearDown();
        SetUp();
        // The victim has the handler's content, so any edit reaching it through the planted path
        // would show.
        const std::string victim = dir_ + "/victim";
        WriteFile(victim, kHandler);
        ASSERT_EQ(unlink(script_.c_str()), 0);
        if (strcmp(kind, "symlink") == 0) {
            ASSERT_EQ(symlink(victim.c_str(), script_.c_str()), 0);
        } else if (strcmp(kind, "fifo") == 0) {
            ASSERT_EQ(mkfifo(script_.c_str(), 0644), 0);
        } else {
            ASSERT_EQ(link(victim.c_str(), script_.c_str()), 0);
        }
        EXPECT_EQ(UPDTHAPreHookRun(&paths_), -1);
        EXPECT_EQ(ReadFile(victim), kHandler);
        EXPECT_EQ(Calls().find("sed\n"), std::string::npos);
        EXPECT_EQ(Calls().find("rsync\n"), std::string::npos);
    }
}

// The handler is edited by path: a directory someone else can change (or a
// link to one) could swap the file between the check and the edit.
TEST_F(HAPreHookTest, HandlerInADirectoryOfOthersIsNeitherEditedNorSent) {
    // Mode 0703 gives other users write access, and 0730 gives it to the group. In the linked case
    // the script path runs through a symlink to the directory.
    const char* kinds[] = {"writable by others", "writable by the group", "linked"};
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        TearDown();
        SetUp();
        std::string linked = dir_ + "/linked";
        if (strcmp(kind, "linked") == 0) {
            ASSERT_EQ(symlink(dir_.c_str(), linked.c_str()), 0);
            linked += "/handle_ais.sh";
            // Only the path given to the hook goes through the link. script_ still names the real
            // file, which is read back below.
            paths_.script = linked.c_str();
        } else {
            ASSERT_EQ(chmod(dir_.c_str(), strcmp(kind, "writable by others") == 0 ? 0703 : 0730),
                      0);
        }
        EXPECT_EQ(UPDTHAPreHookRun(&paths_), -1);
        EXPECT_EQ(ReadFile(script_), kHandler);
        EXPECT_EQ(Calls().find("sed\n"), std::string::npos);
        EXPECT_EQ(Calls().find("rsync\n"), std::string::npos);
        ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    }
}

// A missing quilha fails the hook before the handler is touched.
TEST_F(HAPreHookTest, MissingToolFailsTheHook) {
    std::string missing = dir_ + "/no-such-tool";
    paths_.haTool = missing.c_str();
    EXPECT_EQ(UPDTHAPreHookRun(&paths_), -1);
    EXPECT_EQ(ReadFile(script_), kHandler);
}

}  // namespace
