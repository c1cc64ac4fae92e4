// Staging pieces that write the device's fixed paths: the progress file, the
// staging volume and the archive's checksum record. How soon the wait returns
// after the decompressor's exit is measured by the staging benchmark.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "boot/cksum.h"
#include "lib/core/proc.h"
#include "lib/updater_base/settings.h"
#include "sim/fixture/sim_inside.h"
#include "tests/devtest_log.h"
#include "updater/staging.h"
#include "updater/staging_internal.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// A scratch staging volume inside the device, used as UPDTSettings.szVolume.
class StagingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/volume1/sXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        volume_ = pattern;
        snprintf(UPDTSettings.szVolume, sizeof(UPDTSettings.szVolume), "%s", volume_.c_str());
        char patch[] = "/tmp/patchXXXXXX";
        ASSERT_NE(mkdtemp(patch), nullptr);
        patchDir_ = patch;
        snprintf(UPDTSettings.szPatchDir, sizeof(UPDTSettings.szPatchDir), "%s", patchDir_.c_str());
    }
    void TearDown() override {
        QLIBCExec("/bin/rm", "-rf", volume_.c_str());
        QLIBCExec("/bin/rm", "-rf", patchDir_.c_str());
    }
    std::string volume_;
    std::string patchDir_;
};

TEST_F(StagingTest, WaitReapsTheChildAndRecordsTheStagedShare) {
    unlink("/tmp/update.progress");  // no longer record of an earlier test
    std::string target = volume_ + "/QuilUpgrade.tar";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Grows the target to 500 KiB, then exits between two ticks.
        WriteAll(target, std::string(500 * 1024, 'x'));
        usleep(1300 * 1000);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(UPDTWaitWithProgress(child, target.c_str(), 1000, kProgressIntervalMs, &status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);  // already reaped
    EXPECT_EQ(ReadAll("/tmp/update.progress"), "C:35:      ");
}

TEST_F(StagingTest, ChecksumRecordOfAMovedArchiveVerifies) {
    WriteAll(patchDir_ + "/hda1.tgz", std::string(70000, 'a') + "tail");
    PatchVersionInfo patch = {};  // sizes 0: the archive is moved, not decompressed
    ASSERT_EQ(UPDTStageSystemArchive(&patch, false), 0);
    EXPECT_FALSE(Exists(patchDir_ + "/hda1.tgz"));
    ASSERT_TRUE(Exists(volume_ + "/QuilUpgrade.tar.gz"));
    std::string record = ReadAll(volume_ + "/checksum.quil");
    EXPECT_NE(record.find(" QuilUpgrade.tar.gz "), std::string::npos) << record;
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 1);
    EXPECT_EQ(QUILCksumVerify(volume_.c_str(), 0), 0);
}

TEST_F(StagingTest, NoArchiveStagesNothing) {
    PatchVersionInfo patch = {};
    EXPECT_EQ(UPDTStageSystemArchive(&patch, true), 0);
    EXPECT_FALSE(Exists(volume_ + "/checksum.quil"));
    EXPECT_FALSE(Exists(volume_ + "/QuilUpgrade.tar"));
}

TEST_F(StagingTest, HostileNamesStayPlainNames) {
    // The volume path itself holds shell syntax; nothing may run and every
    // artifact must land under its fixed name.
    std::string hostile = volume_ + "/ ;$(touch p)'";
    ASSERT_EQ(mkdir(hostile.c_str(), 0755), 0);
    snprintf(UPDTSettings.szVolume, sizeof(UPDTSettings.szVolume), "%s", hostile.c_str());
    if (std::string(UPDTSettings.szVolume) != hostile) {
        GTEST_SKIP() << "volume path does not fit the settings field";
    }
    WriteAll(patchDir_ + "/hda1.tgz", "archive");
    WriteAll(patchDir_ + "/indexdb.txz", "index");
    PatchVersionInfo patch = {};
    ASSERT_EQ(UPDTStageSystemArchive(&patch, false), 0);
    UPDTStageExtras();
    EXPECT_TRUE(Exists(hostile + "/QuilUpgrade.tar.gz"));
    EXPECT_TRUE(Exists(hostile + "/QuilUpgradeIndexdb.txz"));
    EXPECT_FALSE(Exists("/p"));
    EXPECT_FALSE(Exists("p"));
    EXPECT_FALSE(Exists(patchDir_ + "/p"));
    UPDTRemoveStagedFiles();
    EXPECT_FALSE(Exists(hostile + "/QuilUpgrade.tar.gz"));
    EXPECT_FALSE(Exists(hostile + "/QuilUpgradeIndexdb.txz"));
    // The checksum record is not one of the staged files.
    EXPECT_TRUE(Exists(hostile + "/checksum.quil"));
}

TEST_F(StagingTest, DecompressionFailureIsReported) {
    WriteAll(patchDir_ + "/hda1.tgz", "this is not an xz stream");
    PatchVersionInfo patch = {};
    patch.extractsize = 1;
    EXPECT_EQ(UPDTStageSystemArchive(&patch, true), -1);
}

// From here on this process can make no child: every system call that makes
// a process fails with EAGAIN, as it does when the process table is full.
bool ForbidNewProcesses() {
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fork, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_vfork, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
    };
    struct sock_fprog filter = {static_cast<unsigned short>(std::size(program)), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

TEST_F(StagingTest, DecompressionThatCannotStartSaysWhy) {
    WriteAll(patchDir_ + "/hda1.tgz", "never read");
    size_t mark = orxsim::SimInsideSyslogMark();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        PatchVersionInfo patch = {};
        patch.extractsize = 1;
        _exit(ForbidNewProcesses() ? -UPDTStageSystemArchive(&patch, true) : 99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::vector<std::string> logged = orxtest::Logged(mark);
    std::vector<std::string> expected = {"Decompress hda1.tgz to QuilUpgrade.tar",
                                         "fork error, errno=Resource temporarily unavailable",
                                         "QLIBCProcFork fail[0x9700 proc_system.cpp:"};
    ASSERT_EQ(logged.size(), expected.size()) << ::testing::PrintToString(logged);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(logged[i].rfind(expected[i], 0), 0u) << logged[i];
    }
}

TEST_F(StagingTest, ExtrasAreMovedUnderTheirNamesAndAFailedMoveIsOnlyLogged) {
    struct Case {
        const char* name;
        const char* blocked;  // staged name made impossible to move onto, or null
        const char* logged;   // the move's own failure line, or null
    } cases[] = {
        {"all moved", nullptr, nullptr},
        {"packages cannot move", "QuilUpgradePackages",
         "mv packages to %V/QuilUpgradePackages fail."},
        {"image cannot move", "QuilUpgradeQuilhdpackImg.txz",
         "mv quilhdpack_img.txz to %V/QuilUpgradeQuilhdpackImg.txz fail."},
    };
    struct Artifact {
        const char* source;
        const char* staged;
        const char* file;  // the file that carries the content, below the artifact
        const char* content;
    } artifacts[] = {
        {"packages", "QuilUpgradePackages", "/Pkg.spk", "package"},
        {"indexdb.txz", "QuilUpgradeIndexdb.txz", "", "index"},
        {"quilhdpack_img.txz", "QuilUpgradeQuilhdpackImg.txz", "", "image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QLIBCExec("/bin/rm", "-rf", volume_.c_str());
        ASSERT_EQ(mkdir(volume_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((patchDir_ + "/packages").c_str(), 0755), 0);
        for (const Artifact& a : artifacts) {
            WriteAll(patchDir_ + "/" + a.source + a.file, a.content);
        }
        std::string blocked = c.blocked ? volume_ + "/" + c.blocked : "";
        if (c.blocked && std::string(c.blocked) == "QuilUpgradePackages") {
            WriteAll(blocked, "a file: a directory cannot replace it");
        } else if (c.blocked) {
            // A directory that holds a non-empty directory of the source's name.
            ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
            ASSERT_EQ(mkdir((blocked + "/quilhdpack_img.txz").c_str(), 0755), 0);
            WriteAll(blocked + "/quilhdpack_img.txz/x", "");
        }
        size_t mark = orxsim::SimInsideSyslogMark();
        UPDTStageExtras();
        EXPECT_EQ(ReadAll("/tmp/update.progress"), "C:70:      ");
        for (const Artifact& a : artifacts) {
            bool moved = c.blocked == nullptr || std::string(a.staged) != c.blocked;
            EXPECT_EQ(Exists(patchDir_ + "/" + a.source), !moved) << a.source;
            if (moved) {
                EXPECT_EQ(ReadAll(volume_ + "/" + a.staged + a.file), a.content) << a.staged;
            }
        }
        std::vector<std::string> logged = orxtest::Logged(mark);
        if (c.logged == nullptr) {
            EXPECT_EQ(logged, std::vector<std::string>{});
        } else {
            std::string line = std::regex_replace(c.logged, std::regex("%V"), volume_);
            EXPECT_NE(std::find(logged.begin(), logged.end(), line), logged.end()) << line;
        }
        for (const Artifact& a : artifacts) {
            QLIBCExec("/bin/rm", "-rf", (patchDir_ + "/" + a.source).c_str());
        }
    }
}

TEST_F(StagingTest, SasToolIsStagedOnlyWhenExecutable) {
    std::string tool = patchDir_ + "/sas_fw_upgrade_tool";
    WriteAll(tool, "#!/bin/sh\n");
    chmod(tool.c_str(), 0644);
    UPDTStageExtras();
    EXPECT_FALSE(Exists(volume_ + "/sas_fw_upgrade_tool"));
    chmod(tool.c_str(), 0755);
    UPDTStageExtras();
    EXPECT_TRUE(Exists(volume_ + "/sas_fw_upgrade_tool"));
}

}  // namespace
