// Staging pieces that write the device's fixed paths: the progress file, the
// staging volume and the archive's checksum record. How soon the wait returns
// after the decompressor's exit is measured by the staging benchmark.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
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
#include "tests/updater/syscall_fault.h"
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

TEST_F(StagingTest, DecompressionThatCannotStartSaysWhy) {
    WriteAll(patchDir_ + "/hda1.tgz", "never read");
    size_t mark = orxsim::SimInsideSyslogMark();
    // Every system call that makes a process fails, as when the process table is full.
    int result =
        orxtest::RunWithFailingSyscalls({SYS_clone, SYS_clone3, SYS_fork, SYS_vfork}, EAGAIN, [] {
            PatchVersionInfo patch = {};
            patch.extractsize = 1;
            return -UPDTStageSystemArchive(&patch, true);
        });
    EXPECT_EQ(result, 1);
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

// What a disk that fails does to the staging: a staged archive or its record
// that cannot be written or flushed fails the step, with the line that says
// which; so does an archive that the decompressor cannot write whole or that
// ends early. Nothing vouches for the archive then: no record is left.
TEST_F(StagingTest, AnArchiveOrRecordThatDoesNotReachTheDiskFailsTheStaging) {
    enum class Fault { kNone, kFlushEio, kFileSizeLimit };
    struct Case {
        const char* what;
        bool decompress;
        bool cutArchive;  // the xz stream ends early
        Fault fault;
        const char* lastLogged;  // %V the volume, %A the staged archive
    };
    const Case cases[] = {
        {"the moved archive cannot be flushed", false, false, Fault::kFlushEio,
         "fail to flush %V/QuilUpgrade.tar.gz [Input/output error]"},
        {"the decompressed archive cannot be flushed", true, false, Fault::kFlushEio,
         "fail to flush %V/QuilUpgrade.tar [Input/output error]"},
        {"the record cannot be written", false, false, Fault::kFileSizeLimit,
         "Failed to write checksum of %V/QuilUpgrade.tar.gz under %V"},
        {"the decompressor cannot write the archive", true, false, Fault::kFileSizeLimit,
         "UPDTExecute(/usr/bin/xz -cd '%P/hda1.tgz' > '%V/QuilUpgrade.tar') fail."},
        {"the archive ends early", true, true, Fault::kNone,
         "UPDTExecute(/usr/bin/xz -cd '%P/hda1.tgz' > '%V/QuilUpgrade.tar') fail."},
    };
    // The patch on the volume, as the product has it: the archive is moved by a rename.
    patchDir_ = volume_ + "/upd@te";
    ASSERT_EQ(mkdir(patchDir_.c_str(), 0755), 0);
    snprintf(UPDTSettings.szPatchDir, sizeof(UPDTSettings.szPatchDir), "%s", patchDir_.c_str());
    std::string plain = patchDir_ + "/plain";
    WriteAll(plain, std::string(200000, 'a') + "tail");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string archive = patchDir_ + "/hda1.tgz";
        ASSERT_EQ(QLIBCProcSystem(("/usr/bin/xz -c '" + plain + "' > '" + archive + "'").c_str()),
                  0);
        unlink((volume_ + "/checksum.quil").c_str());
        if (c.cutArchive) {
            ASSERT_EQ(truncate(archive.c_str(), 100), 0);
        }
        size_t mark = orxsim::SimInsideSyslogMark();
        auto stage = [&c] {
            PatchVersionInfo patch = {};  // sizes 0: moved unless decompression is forced
            return -UPDTStageSystemArchive(&patch, c.decompress);
        };
        int result = 0;
        if (c.fault == Fault::kFlushEio) {
            result = orxtest::RunWithFailingSyscalls({SYS_fsync, SYS_fdatasync}, EIO, stage);
        } else if (c.fault == Fault::kFileSizeLimit) {
            // Any write past a few bytes of a file fails, here and in the children.
            result = orxtest::RunInChild([&stage] {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit limit = {8, 8};
                return setrlimit(RLIMIT_FSIZE, &limit) == 0 ? stage() : 98;
            });
        } else {
            result = stage();
        }
        EXPECT_EQ(result, 1);
        std::vector<std::string> logged = orxtest::Logged(mark);
        ASSERT_FALSE(logged.empty());
        std::string expected = std::regex_replace(c.lastLogged, std::regex("%V"), volume_);
        expected = std::regex_replace(expected, std::regex("%P"), patchDir_);
        EXPECT_EQ(logged.back(), expected) << ::testing::PrintToString(logged);
        // The run removes what was staged; the record must not vouch for it.
        EXPECT_FALSE(Exists(volume_ + "/checksum.quil"));
        UPDTRemoveStagedFiles();
    }
}

// After the extras, every staged artifact is flushed before the run may report
// success; one that cannot be flushed fails, named in the log.
TEST_F(StagingTest, StagedFilesThatCannotBeFlushedAreReported) {
    WriteAll(patchDir_ + "/indexdb.txz", "index");
    UPDTStageExtras();
    ASSERT_TRUE(Exists(volume_ + "/QuilUpgradeIndexdb.txz"));
    EXPECT_EQ(UPDTSyncStagedFiles(), 0);
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(orxtest::RunWithFailingSyscalls({SYS_fsync, SYS_fdatasync}, EIO,
                                              [] { return -UPDTSyncStagedFiles(); }),
              1);
    EXPECT_EQ(orxtest::Logged(mark),
              std::vector<std::string>{"fail to flush " + volume_ +
                                       "/QuilUpgradeIndexdb.txz [Input/output error]"});
}

}  // namespace
