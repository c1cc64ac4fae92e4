// The full precheck in a simulated device: each blocking rule with the exact
// reason file it leaves, the warnings and their composition, and the cases
// that write no reason at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/storage/filesystem.h"
#include "precheck/full_precheck.h"
#include "sim/fixture/sim_inside.h"
#include "tests/devtest_log.h"

namespace {

namespace fs = std::filesystem;

// Tests pass kProgram, a path inside this directory, as the program path. The log expectations
// show the strings file is looked up under texts/<lang>/ next to it. TearDown removes all of
// /tmp/fpc afterwards.
constexpr const char* kPatchDir = "/tmp/fpc/patch";
constexpr const char* kProgram = "/tmp/fpc/patch/updater";
constexpr const char* kStrings = "/tmp/fpc/patch/texts/enu/strings";
// The running system's version record. SetUp keeps its content in savedVersion_ and TearDown
// writes it back, because WriteSystem overwrites it in every test.
constexpr const char* kVersionFile = "/etc.defaults/VERSION";
// The reason file the precheck leaves. Its exact text is built by ReasonFile. Tests that expect no
// file check with fs::exists, because ReadFile gives an empty string for a missing file.
constexpr const char* kReason = "/tmp/customized_reason";
constexpr const char* kVolume = "/volume1";
// FillVolumeTo creates its filler files here, and Clean deletes the whole directory, so the volume
// gets its room back between tests.
constexpr const char* kFillDir = "/volume1/fpc_fill";
// The two LUN config locations, current and old. LunVolumeAtTheFreeSpaceLimit shows that a section
// in either one makes the free-space rule apply.
constexpr const char* kLunConf = "/volume1/@iSCSITrg/iscsi_lun.conf";
constexpr const char* kOldLunConf = "/volume1/@iSCSI/LUN/iscsi_lun.conf";
// InstalledPackages replaces this tool with a script. The first replacement copies the real tool
// to kPackageToolSaved, and TearDown copies it back.
constexpr const char* kPackageTool = "/usr/quil/bin/quilpkg";
constexpr const char* kPackageToolSaved = "/tmp/fpc/quilpkg.saved";
constexpr const char* kLdapCfg = "/usr/quil/etc/quilservice.d/ldap-server.cfg";
// The available size on /volume1 at which the LUN rule blocks. The cases show that exactly this
// value blocks, while 1024 more passes.
constexpr uint64_t kLunLimit = 104857600;
constexpr const char* kClusterTool = "/var/packages/VmDeck/target/bin/quilccctool";
constexpr const char* kClusterInfo = "/usr/quil/etc/ccc/cccinfo.conf";
// The opening tag Items puts before each package name, matching the list markup the precheck
// writes into warning reasons.
constexpr const char* kItem = "<li style=\"list-style-position: inside;\">";

// Files a test may leave behind; each test starts and ends without them.
constexpr const char* kScratch[] = {
    kReason,
    "/tmp/.ha.running",
    "/tmp/.ha.not.running",
    "/tmp/ha_role_active",
    "/tmp/.systemdr.running",
    "/tmp/.systemdr.not.running",
    "/tmp/.skip_dr_upgrade_check",
    kClusterInfo,
    kClusterTool,
    "/tmp/.ccc.force.incompatible.upgrade",
    "/var/packages/SheetWork/INFO",
    "/var/packages/DriveSync/INFO",
    kLunConf,
    kOldLunConf,
    kLdapCfg,
};
// Package ids whose /var/packages directories Clean deletes. Tests enable some of them to trigger
// package warnings.
constexpr const char* kPackageIds[] = {"Marigold", "Tessera",     "Juniper",    "Calliope",
                                       "Ferrule",  "StoneLedger", "CopperKite", "GlassWarden"};

// A path that cannot be opened reads as an empty string. For a missing VERSION file, TearDown
// would therefore write back an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parent directories are created first so any path can be written. The explicit chmod sets the
// mode regardless of umask; 0755 makes the fake tool scripts executable.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

// The precheck logs the system version as major*100+minor. For example, 5.2 is logged as
// orgORXVersion=502, which TooOldSystemNamesTheRelease checks.
void WriteSystem(int major, int minor, int build) {
    WriteFile(kVersionFile, "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" +
                                std::to_string(minor) + "\"\nbuildphase=\"GM\"\nbuildnumber=\"" +
                                std::to_string(build) +
                                "\"\nunique=\"orx_x86_64_model\"\nsmallfixnumber=\"0\"\n");
}

// For example, ReasonFile("yes", "") gives "can_continue=yes\nreason=\n", the content expected
// when nothing is found.
std::string ReasonFile(const std::string& canContinue, const std::string& reason) {
    return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

// The names are joined with no separator. For example, Items({"A","B"}) gives
// kItem+"A</li>"+kItem+"B</li>".
std::string Items(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        out += kItem + name + "</li>";
    }
    return out;
}

// Compares whole log lines for equality, not substrings, so expected messages must match a line
// exactly.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line == text) {
            return true;
        }
    }
    return false;
}

// Uses up room on the volume until exactly target bytes are available.
// Large files first, then one-block files, so that indirect blocks of the
// large ones cannot overshoot the target.
bool FillVolumeTo(uint64_t target) {
    // Starting from an empty fill directory frees any earlier filling, so each call measures from
    // the volume's real free space.
    fs::remove_all(kFillDir);
    fs::create_directories(kFillDir);
    struct statvfs st;
    if (statvfs(kVolume, &st) != 0) {
        return false;
    }
    // The file system block size reported by statvfs. All filler sizes are whole multiples of it.
    const uint64_t block = st.f_bsize;
    std::vector<char> zeros(1 << 20, 0);
    // The number of rounds is bounded. If 5000 rounds do not reach the target exactly, the fill
    // counts as failed.
    for (int n = 0; n < 5000; ++n) {
        // Flushing before each measurement makes the available size include the files written so
        // far.
        sync();
        uint64_t avail = QUILFSGetFSAvailSize(kVolume);
        if (avail == target) {
            return true;
        }
        // Files are only added, never shrunk, so overshooting the target cannot be undone and the
        // fill fails.
        if (avail < target) {
            return false;
        }
        uint64_t delta = avail - target;
        // Large gaps get one file that leaves slack for metadata, and small gaps get single
        // blocks. For example, with 4096-byte blocks and a 104857600-byte gap:
        // 104857600-1638400-65536 = 103153664, which is exactly 25184 blocks.
        uint64_t size =
            delta <= 32 * block ? block : (delta - delta / 64 - 16 * block) / block * block;
        std::string path = std::string(kFillDir) + "/f" + std::to_string(n);
        // Each round writes a new file f<n>, so earlier filler stays in place.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) {
            return false;
        }
        // Writes zeros in chunks of at most 1 MiB and carries on after short writes. A write
        // returning 0 or an error, such as a full disk, ends the fill with false.
        for (uint64_t done = 0; done < size;) {
            size_t chunk = static_cast<size_t>(std::min<uint64_t>(zeros.size(), size - done));
            ssize_t w = write(fd, zeros.data(), chunk);
            if (w <= 0) {
                close(fd);
                return false;
            }
            done += static_cast<uint64_t>(w);
        }
        // fsync before closing so the blocks are allocated before the next measurement.
        fsync(fd);
        close(fd);
    }
    return false;
}

class FullPrecheckDevTest : public ::testing::Test {
  protected:
    // Each test starts from system 7.1-42218, a patch record for 7.2-64551 and an English strings
    // file. The strings file has one key for each text the tests expect in reasons.
    void SetUp() override {
        savedVersion_ = ReadFile(kVersionFile);
        Clean();
        WriteSystem(7, 1, 42218);
        WriteFile(
            std::string(kPatchDir) + "/VERSION",
            "majorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"GM\"\nbuildnumber=\"64551\"\n"
            "productversion=\"7.2\"\nunique=\"orx_x86_64_model\"\nextractsize=\"1024\"\n"
            "packageextractsize=\"1024\"\nindexdbextractsize=\"0\"\n"
            "quilhdpackimgextractsize=\"0\"\n");
        WriteFile(
            kStrings,
            "vmm_incompatible_upgrade_suggest=\"Stop the cluster\"\n"
            "not_enough_version=\"Update to %s first. %n%x%999999s %s\"\n"
            "full_volume_desc=\"Volume full\"\n"
            "ldap_with_qha_desc=\"LDAP on a pair\"\n"
            "not_supported_pkg_for_qha=\"Remove %s from the pair\"\n"
            "block_new_orx_dr_desc=\"Disaster recovery runs\"\n"
            "incompatible_desc=\"Incompatible:\"\n"
            "never_support_desc=\"Never supported:\"\n"
            "update_to_office3=\"Update Office\"\n"
            "update_to_office3_and_replace_cloud=\"Update Office and Cloud\"\n"
            "vmm_will_enter_incompatible_after_update_desc=\"Cluster will be incompatible\"\n");
        // A machine outside any pair, without disaster recovery.
        WriteFile("/tmp/.ha.not.running", "");
        // Clean deletes these markers too, so SetUp must write them after Clean, as
        // PackageWarnings does inside its loop.
        WriteFile("/tmp/.systemdr.not.running", "");
    }
    // Restores the version record and the package tool before removing /tmp/fpc, because the saved
    // copy of the tool lives there.
    void TearDown() override {
        Clean();
        WriteFile(kVersionFile, savedVersion_);
        if (fs::exists(kPackageToolSaved)) {
            fs::copy_file(kPackageToolSaved, kPackageTool, fs::copy_options::overwrite_existing);
        }
        fs::remove_all("/tmp/fpc");
    }
    void Clean() {
        for (const char* path : kScratch) {
            fs::remove(path);
        }
        for (const char* id : kPackageIds) {
            fs::remove_all(std::string("/var/packages/") + id);
        }
        fs::remove_all(kFillDir);
    }
    void Enable(const char* id) { WriteFile(std::string("/var/packages/") + id + "/enabled", ""); }
    // Unlike PassiveNodeTouchesNothing, this also writes the active role marker. That makes the
    // pair rules apply.
    void ActivePair() {
        fs::remove("/tmp/.ha.not.running");
        WriteFile("/tmp/.ha.running", "");
        WriteFile("/tmp/ha_role_active", "");
    }
    // The package tool answers "installed" (0) for the given ids only.
    void InstalledPackages(const std::string& pattern) {
        if (!fs::exists(kPackageToolSaved)) {
            fs::create_directories(fs::path(kPackageToolSaved).parent_path());
            fs::copy_file(kPackageTool, kPackageToolSaved);
        }
        WriteFile(kPackageTool,
                  "#!/bin/sh\ncase \"$2\" in\n" + pattern + ") exit 0;;\nesac\nexit 1\n", 0755);
    }
    // A cluster of two hosts whose new version is incompatible; the cluster
    // tool answers the question whether every machine stopped with vmStop.
    void IncompatibleCluster(const char* runccc, int vmStop) {
        WriteFile(kClusterInfo, std::string("runccc=\"") + runccc + "\"\n");
        WriteFile("/tmp/.ccc.force.incompatible.upgrade", "");
        WriteFile(kClusterTool,
                  "#!/bin/sh\ncase \"$1\" in\n--cluster-size) exit 2;;\n"
                  "--is-all-vm-stop-in-cluster) exit " +
                      std::to_string(vmStop) + ";;\nesac\nexit 0\n",
                  0755);
    }
    std::string savedVersion_;
    const char* lang_ = "enu";  // the language of the texts
};

// With the SetUp defaults every rule passes: the result is 0 and the reason file allows continuing
// with an empty reason.
TEST_F(FullPrecheckDevTest, NothingFound) {
    EXPECT_EQ(CheckPackageSizeFullVolume(kProgram, lang_), 0);
    EXPECT_EQ(ReadFile(kReason), ReasonFile("yes", ""));
}

// A running pair without the active role marker. The precheck returns 0 and leaves the old reason
// file as it was, even though no strings file exists.
TEST_F(FullPrecheckDevTest, PassiveNodeTouchesNothing) {
    fs::remove("/tmp/.ha.not.running");
    WriteFile("/tmp/.ha.running", "");
    WriteFile(kReason, ReasonFile("no", "old"));
    fs::remove(kStrings);
    EXPECT_EQ(CheckPackageSizeFullVolume(kProgram, lang_), 0);
    EXPECT_EQ(ReadFile(kReason), ReasonFile("no", "old"));
}

// No strings file exists for "deu". The old reason file is deleted rather than kept, and the
// result is 62.
TEST_F(FullPrecheckDevTest, MissingStringsFileLeavesNoReason) {
    WriteFile(kReason, ReasonFile("no", "old"));
    lang_ = "deu";
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(CheckPackageSizeFullVolume(kProgram, lang_), 62);
    EXPECT_FALSE(fs::exists(kReason));
    std::vector<std::string> logged = orxtest::Logged(mark);
    ASSERT_FALSE(logged.empty());
    // An rfind at position 0 tests that the last log line starts with this text; the bracketed
    // remainder is not compared.
    EXPECT_EQ(logged.back().rfind("Failed to get strings! /tmp/fpc/patch/texts/deu/strings[0x", 0),
              0u)
        << logged.back();
}

// By the table, the named release depends on the system version, and 6.0-7321 is the first build
// that is not too old.
TEST_F(FullPrecheckDevTest, TooOldSystemNamesTheRelease) {
    struct Case {
        int major, minor, build;
        const char* label;  // null: not too old
    } cases[] = {
        {6, 0, 7320, "ORX 6.0-7321"}, {5, 2, 5564, "ORX 5.2-5565"}, {4, 3, 3000, "ORX 5.0"},
        {4, 2, 3000, "ORX 4.3"},      {6, 0, 7321, nullptr},
    };
    for (const Case& c : cases) {
        WriteSystem(c.major, c.minor, c.build);
        fs::remove(kReason);
        if (c.label == nullptr) {
            EXPECT_EQ(CheckPackageSizeFullVolume(kProgram, lang_), 0) << c.build;
            EXPECT_EQ(ReadFile(kReason), ReasonFile("yes", ""));
            continue;
        }
        size_t mark = orxsim::SimInsideSyslogMark();
        EXPECT_EQ(CheckPackageSizeFullVolume(kProgram, lang_), 62) << c.label;
        // The strings text is data: only its first "%s" is replaced.
        EXPECT_EQ(ReadFile(kReason), ReasonFile("no", std::string("Update to ") + c.label +
                                                          " first. %n%x%999999s %s"));
        std::vector<std::string> logged = orxtest::Logged(mark);
        EXPECT_TRUE(Contains(logged, "orgORXVersion=" + std::to_string(c.major * 100 + c.minor)));
        EXPECT_TRUE(Contains(logged, "Version not enough"));
    }
}

// Without the not_enough_version text, a too-old system does not block and the reason stays empty.
TEST_F(FullPrecheckDevTest, TooOldWithoutTextDoesNotBlock) {
    WriteSystem(6, 0, 7320);
    WriteFile(kStrings, "full_volume_desc=\"Volume full\"\n");
    EXPECT_EQ(CheckPackageSizeFullVolume(kProgram, lang_), 0);
    EXPECT_EQ(ReadFile(kReason), ReasonFile("yes", ""));
}

// Case one has its section after a comment line. Case two uses the old location with trailing
// spaces. Case four has only an indented bracket line, which does not count as a section.
TEST_F(FullPrecheckDevTest, LunVolumeAtTheFreeSpaceLimit) {
    struct Case {
        const char* conf;
        const char* text;
        uint64_t avail;
        bool blocked;
    } cases[] = {
        {kLunConf, "; no LUN yet\n[lun-1]\nsize=1\n", kLunLimit, true},
        {kOldLunConf, "[lun-1]  \n", kLunLimit, true},
        {kLunConf, "[lun-1]\n", kLunLimit + 1024, false},
        {kLunConf, "size=1\n  [not a section]\n", kLunLimit, false},
    };
    for (const Case& c : cases) {
        fs::remove(kLunConf);
        fs::remove(kOldLunConf);
        fs::remove(kReason);
        WriteFile(c.conf, c.text);
        // ASSERT ends the test when the volume cannot be brought to exactly the case's size, since
        // the boundary cases depend on it.
        ASSERT_TRUE(FillVolumeTo(c.avail)) << c.avail;
        ASSERT_EQ(QUILFSGetFSAvailSize(kVolume), c.avail);
        if (c.blocked) {
            size_t mark = orxsim::SimInsideSyslogMark();
            EXPECT_EQ(CheckPackageSizeFullVolume(kProgram, lang_), 62) << c.conf;
            EXPECT_EQ(ReadFile(kReason), ReasonFile("no", "Volume full<br>[/volume1]"));
            std::vector<std::string> logged = orxtest::Logged(mark);
            EXPECT_TRUE(
                Contains(logged, "Out of free space for iSCSI LUN updater. root path: /volume1"));
            EXPECT_TRUE(Contains(
                logged, "Failed to pass free volume space hard check for iSCSI LUN updater."));
        } else {
            EXPECT_EQ(CheckPackageSizeFullVolume(kProgram, lang_), 0) << c.conf << " " << c.avail;
            EXPECT_EQ(ReadFile(kReason), ReasonFile("yes", ""));
        }
    }
}

// The LDAP server config blocks on a pair at system 7.0-15016 but not at 15017. For the second run
// the package tool reports every real id as not installed.
TEST_F(FullPrecheckDevTest, DirectoryServerOnAPair) {
    ActivePair();
    WriteFile(kLdapCfg, R"({"auto_start": "pause", "init_job_map": {"upstart": ["ldap-server"]}})");
    WriteSystem(7, 0, 15016);
    EXPECT_EQ(CheckPackageSizeFullVolume(kProgram, lang_), 62);
    EXPECT_EQ(ReadFile(kReason), ReasonFile("no", "LDAP on a pair<br>"));
    WriteSystem(7, 0, 15017);
    InstalledPackages("none");
    EXPECT_EQ(CheckPackageSizeFullVolume(kProgram, lang_), 0);
    EXPECT_EQ(ReadFile(kReason), ReasonFile("yes", ""));
}

// The tool's pattern lists ScaleVault first, yet the reason lists VmDeck first. The order comes
// from the precheck, not from the pattern.
TEST_F(FullPrecheckDevTest, ConflictingPackagesOnAPairInTableOrder) {
    ActivePair();
    InstalledPackages("ScaleVault|VmDeck");
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(CheckPackageSizeFullVolume(kProgram, lang_), 62);
    EXPECT_EQ(ReadFile(kReason), ReasonFile("no", "Remove VmDeck, ScaleVault from the pair"));
    EXPECT_TRUE(Contains(orxtest::Logged(mark), "Failed to check if any conflict pkg exists."));
}

// A running disaster recovery blocks, and the skip marker alone lets the next run pass.
TEST_F(FullPrecheckDevTest, DisasterRecoveryBlocksUnlessSkipped) {
    fs::remove("/tmp/.systemdr.not.running");
    WriteFile("/tmp/.systemdr.running", "");
    EXPECT_EQ(CheckPackageSizeFullVolume(kProgram, lang_), 62);
    EXPECT_EQ(ReadFile(kReason), ReasonFile("no", "Disaster recovery runs<br>"));
    WriteFile("/tmp/.skip_dr_upgrade_check", "");
    EXPECT_EQ(CheckPackageSizeFullVolume(kProgram, lang_), 0);
    EXPECT_EQ(ReadFile(kReason), ReasonFile("yes", ""));
}

// Exit codes 2 and 1 block. Code 0 and an unexpected code such as 9 give a warning with
// can_continue=yes but still return 62. runccc="no" skips the cluster rule entirely.
TEST_F(FullPrecheckDevTest, ClusterRules) {
    struct Case {
        const char* name;
        const char* runccc;
        int vmStop;
        int result;
        std::string reason;
        const char* logged;  // null: nothing in particular
    } cases[] = {
        {"machines still run", "yes", 2, 62, ReasonFile("no", "Stop the cluster"),
         "vmm related check fail 2."},
        {"cluster not healthy", "yes", 1, 62, ReasonFile("no", "Stop the cluster"),
         "vmm related check fail 1."},
        {"all stopped", "yes", 0, 62, ReasonFile("yes", "Cluster will be incompatible<br>"),
         nullptr},
        {"hard check error", "yes", 9, 62, ReasonFile("yes", "Cluster will be incompatible<br>"),
         "Unknown error -1 when precheck"},
        {"no cluster on this host", "no", 2, 0, ReasonFile("yes", ""), nullptr},
    };
    for (const Case& c : cases) {
        fs::remove(kReason);
        IncompatibleCluster(c.runccc, c.vmStop);
        size_t mark = orxsim::SimInsideSyslogMark();
        EXPECT_EQ(CheckPackageSizeFullVolume(kProgram, lang_), c.result) << c.name;
        EXPECT_EQ(ReadFile(kReason), c.reason) << c.name;
        if (c.logged != nullptr) {
            EXPECT_TRUE(Contains(orxtest::Logged(mark), c.logged)) << c.name;
        }
    }
}

// Warnings keep can_continue=yes but return 62. The listed names are display names in the
// precheck's own order: Juniper and Marigold are enabled, yet Marigold is listed first.
TEST_F(FullPrecheckDevTest, PackageWarnings) {
    struct Case {
        std::vector<const char*> enabled;
        std::string reason;
    } cases[] = {
        {{"Calliope", "StoneLedger"},
         "Never supported:" + Items({"Calliope", "Stone Ledger"}) + "<br>"},
        {{"Juniper", "Marigold"}, "Incompatible:" + Items({"Marigold", "Juniper"}) + "<br>"},
        {{"GlassWarden", "Tessera"},
         "Incompatible:" + Items({"Tessera"}) + "<br>Never supported:" + Items({"Glass Warden"}) +
             "<br>"},
    };
    for (const Case& c : cases) {
        // Clean also deletes the pair and disaster-recovery markers, so they are written again for
        // each case.
        Clean();
        WriteFile("/tmp/.ha.not.running", "");
        WriteFile("/tmp/.systemdr.not.running", "");
        for (const char* id : c.enabled) {
            Enable(id);
        }
        EXPECT_EQ(CheckPackageSizeFullVolume(kProgram, lang_), 62) << c.reason;
        EXPECT_EQ(ReadFile(kReason), ReasonFile("yes", c.reason));
    }
}

// By the table, versions 2.4 and 1 warn, while 3.0.1, 0.9 and an empty version do not. A DriveSync
// INFO file switches to the text that also names Cloud.
TEST_F(FullPrecheckDevTest, OfficeVersionWarning) {
    struct Case {
        const char* version;
        bool cloudSync;
        const char* reason;
    } cases[] = {
        {"3.0.1", false, ""},
        {"2.4", false, "Update Office<br>"},
        {"2.4", true, "Update Office and Cloud<br>"},
        {"1", false, "Update Office<br>"},
        {"0.9", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        WriteFile("/var/packages/SheetWork/INFO", std::string("version=\"") + c.version + "\"\n");
        if (c.cloudSync) {
            WriteFile("/var/packages/DriveSync/INFO", "version=\"1.0\"\n");
        } else {
            fs::remove("/var/packages/DriveSync/INFO");
        }
        EXPECT_EQ(CheckPackageSizeFullVolume(kProgram, lang_), c.reason[0] == '\0' ? 0 : 62)
            << c.version;
        EXPECT_EQ(ReadFile(kReason), ReasonFile("yes", c.reason)) << c.version;
    }
}

// The expected order is never-supported packages, full volume, Office, then cluster. Each part
// ends in <br>.
TEST_F(FullPrecheckDevTest, WarningsComposeInOrder) {
    Enable("Ferrule");
    IncompatibleCluster("yes", 0);
    WriteFile("/var/packages/SheetWork/INFO", "version=\"2.1\"\n");
    // Needs 2 x 100 GiB on the volume: no room.
    WriteFile(std::string(kPatchDir) + "/VERSION",
              "majorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"GM\"\nbuildnumber=\"64551\"\n"
              "unique=\"orx_x86_64_model\"\nextractsize=\"1024\"\n"
              "packageextractsize=\"104857600\"\nindexdbextractsize=\"0\"\n"
              "quilhdpackimgextractsize=\"0\"\n");
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(CheckPackageSizeFullVolume(kProgram, lang_), 62);
    EXPECT_EQ(ReadFile(kReason), ReasonFile("yes", "Never supported:" + Items({"Ferrule"}) +
                                                       "<br>Volume full<br>Update Office<br>"
                                                       "Cluster will be incompatible<br>"));
    std::vector<std::string> logged = orxtest::Logged(mark);
    EXPECT_TRUE(Contains(logged, "Inform user or block update flow"));
    EXPECT_TRUE(Contains(
        logged,
        "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]"));
}

// Without the patch VERSION record the precheck fails with 62 and writes no reason file, logging
// error number 7.
TEST_F(FullPrecheckDevTest, UnreadablePatchRecordFailsWithoutReason) {
    fs::remove(std::string(kPatchDir) + "/VERSION");
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(CheckPackageSizeFullVolume(kProgram, lang_), 62);
    EXPECT_FALSE(fs::exists(kReason));
    std::vector<std::string> logged = orxtest::Logged(mark);
    EXPECT_TRUE(Contains(logged, "Failed to get patch info, errorNum = 7"));
    EXPECT_TRUE(Contains(logged, "soft check failed"));
}

}  // namespace
