// Upgrade path rules on a device: the intermediate-version message written to
// the message file, and the update-log line of an allowed update.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fixture/sim_inside.h"
#include "tests/devtest_log.h"
#include "version/upgrade_path.h"

namespace {

namespace fs = std::filesystem;

// The key-value file the check writes an extramsg into when the system must first reach an
// intermediate version.
constexpr const char* kMessageFile = "/tmp/update.message";
// Gets a timestamped line only when an update is allowed.
constexpr const char* kUpdateLog = "/var/log/quilupdate.log";

bool Exists(const char* path) {
    return access(path, F_OK) == 0;
}

std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Encodes the version as major * 100 + minor % 100, so 6.0 gives 600 and 4.99 gives 499; an empty
// product string is the default.
SysVersionInfo System(int major, int minor, int build, const char* product = "") {
    SysVersionInfo s{};
    s.major = major;
    s.minor = minor;
    s.version = major * 100 + minor % 100;
    s.buildnumber = build;
    snprintf(s.productversion, sizeof(s.productversion), "%s", product);
    return s;
}

// Same encoding as System; the product string is what the update log shows before the build, so
// "7.0" with 41890 reads "7.0.41890".
PatchVersionInfo Patch(int major, int minor, int build, const char* product) {
    PatchVersionInfo p{};
    p.major = major;
    p.minor = minor;
    p.version = major * 100 + minor % 100;
    p.buildnumber = build;
    snprintf(p.productversion, sizeof(p.productversion), "%s", product);
    return p;
}

class UpgradePathDevTest : public ::testing::Test {
  protected:
    void SetUp() override { Clean(); }
    void TearDown() override { Clean(); }
    // Removing both files lets Exists show what this case alone wrote; /var/log is created so the
    // update log can be written.
    static void Clean() {
        fs::remove(kMessageFile);
        fs::remove(kUpdateLog);
        fs::create_directories("/var/log");
    }
};

TEST_F(UpgradePathDevTest, TooOldSystemGetsIntermediateVersionMessage) {
    struct Case {
        int major;
        int minor;
        int build;
        const char* message;
    };
    // Each system below a step is sent to that step: 4.99 still gets 5.0, and a build one below
    // 5565 or 7321 names that exact build.
    const Case cases[] = {
        {2, 0, 100, "Please upgrade to ORX 2.1 first."},
        {2, 1, 100, "Please upgrade to ORX 4.3 first."},
        {4, 2, 7000, "Please upgrade to ORX 4.3 first."},
        {4, 3, 7320, "Please upgrade to ORX 5.0 first."},
        {4, 99, 100, "Please upgrade to ORX 5.0 first."},
        {5, 0, 5564, "Please upgrade to ORX 5.2-5565 first."},
        {5, 2, 5565, "Please upgrade to ORX 6.0-7321 first."},
        {6, 0, 7320, "Please upgrade to ORX 6.0-7321 first."},
    };
    // One patch, newer than every system in the table, so only the intermediate rule refuses.
    const PatchVersionInfo patch = Patch(7, 0, 41890, "7.0");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "-" +
                     std::to_string(c.build));
        Clean();
        const SysVersionInfo system = System(c.major, c.minor, c.build);
        size_t mark = orxsim::SimInsideSyslogMark();
        int error = 0;
        // The installed-root flag does not lift the rule; only the installer does.
        EXPECT_EQ(CheckUpgradePath(&system, &patch, 0, 1, &error), -1);
        // Every intermediate-version refusal in these tests gives 20, while build-order refusals
        // give 10.
        EXPECT_EQ(error, 20);
        // The key is written in shell style, extramsg="...", ending in a newline.
        EXPECT_EQ(ReadFile(kMessageFile), std::string("extramsg=\"") + c.message + "\"\n");
        EXPECT_FALSE(Exists(kUpdateLog));
        // The only line from upgrade_path.cpp is the encoded system version, e.g. 499 for 4.99.
        EXPECT_EQ(orxtest::Logged(mark, "upgrade_path.cpp"),
                  std::vector<std::string>{"orgORXVersion=" + std::to_string(system.version)});
    }
}

TEST_F(UpgradePathDevTest, MessageReplacesOnlyItsOwnKey) {
    // A file that already holds another key: lang is kept in place and only the extramsg value
    // changes.
    std::ofstream(kMessageFile) << "lang=\"enu\"\nextramsg=\"old\"\n";
    const SysVersionInfo system = System(5, 2, 5565);
    const PatchVersionInfo patch = Patch(7, 0, 41890, "7.0");
    int error = 0;
    EXPECT_EQ(CheckUpgradePath(&system, &patch, 0, 0, &error), -1);
    EXPECT_EQ(error, 20);
    EXPECT_EQ(ReadFile(kMessageFile),
              "lang=\"enu\"\nextramsg=\"Please upgrade to ORX 6.0-7321 first.\"\n");
}

TEST_F(UpgradePathDevTest, MessageWriteFailureKeepsTheCode) {
    // A directory at the message path makes the key-value write fail, yet the check still returns
    // -1 with 20.
    fs::create_directory(kMessageFile);  // a directory cannot be rewritten as a file
    const SysVersionInfo system = System(6, 0, 7000);
    const PatchVersionInfo patch = Patch(7, 0, 41890, "7.0");
    size_t mark = orxsim::SimInsideSyslogMark();
    int error = 0;
    EXPECT_EQ(CheckUpgradePath(&system, &patch, 0, 0, &error), -1);
    EXPECT_EQ(error, 20);
    EXPECT_TRUE(fs::is_directory(kMessageFile));
    const std::vector<std::string> logged = orxtest::Logged(mark, "upgrade_path.cpp");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], "orgORXVersion=600");
    // The failure line carries a four-digit hex code and source location, matched loosely since
    // they vary.
    EXPECT_TRUE(std::regex_match(
        logged[1], std::regex(R"(Failed to QLIBCFileSetKeyValue\[0x[0-9A-F]{4} \S+:\d+\])")))
        << logged[1];
}

TEST_F(UpgradePathDevTest, BuildOrderDecidesAndAllowedUpdateIsLogged) {
    struct Case {
        const char* name;
        SysVersionInfo system;
        PatchVersionInfo patch;
        int isNetworkInstall;
        int againstInstalledRoot;
        int rc;
        int error;
        const char* logText;  // update-log text of an allowed update
    };
    // A patch of the same build as the system passes only with the installer or the installed-root
    // flag; the installer with both flags also passes 6.0-7320, which the intermediate rule
    // refuses above, but an older build is refused even then.
    const Case cases[] = {
        {"newer build on a running system", System(6, 2, 25556, "6.2.4"), Patch(7, 0, 41890, "7.0"),
         0, 0, 0, 0, "Upgrade from version 6.2.4.25556 to version 7.0.41890"},
        {"first build past the intermediate step", System(6, 0, 7321), Patch(6, 0, 7322, "6.0"), 0,
         0, 0, 0, "Upgrade from version 6.0.0.7321 to version 6.0.7322"},
        {"same build refused on a running system", System(6, 0, 7321), Patch(6, 0, 7321, "6.0"), 0,
         0, -1, 10, nullptr},
        {"same build allowed from the installer", System(6, 0, 7321), Patch(6, 0, 7321, "6.0"), 1,
         0, 0, 0, "Upgrade from version 6.0.0.7321 to version 6.0.7321"},
        {"same build allowed onto the installed root", System(6, 0, 7321), Patch(6, 0, 7321, "6.0"),
         0, 1, 0, 0, "Upgrade from version 6.0.0.7321 to version 6.0.7321"},
        {"installer skips the intermediate step", System(6, 0, 7320), Patch(6, 0, 7320, "6.0"), 1,
         1, 0, 0, "Upgrade from version 6.0.0.7320 to version 6.0.7320"},
        {"installer with an older patch", System(6, 0, 7320), Patch(6, 0, 7319, "6.0"), 1, 1, -1,
         10, nullptr},
    };
    // Date, time and a tab that open each update-log line.
    const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\t)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        size_t mark = orxsim::SimInsideSyslogMark();
        int error = 0;
        EXPECT_EQ(CheckUpgradePath(&c.system, &c.patch, c.isNetworkInstall, c.againstInstalledRoot,
                                   &error),
                  c.rc);
        EXPECT_EQ(error, c.error);
        // Every case, allowed or not, logs one build comparison line and writes no message file.
        EXPECT_EQ(
            orxtest::Logged(mark, "upgrade_path.cpp"),
            std::vector<std::string>{"orgBuildNumber = " + std::to_string(c.system.buildnumber) +
                                     ", newBuildNumber=" + std::to_string(c.patch.buildnumber)});
        EXPECT_FALSE(Exists(kMessageFile));
        if (c.logText == nullptr) {
            EXPECT_FALSE(Exists(kUpdateLog));
            continue;
        }
        const std::string log = ReadFile(kUpdateLog);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(log, match, stamp)) << log;
        // The stamp must open the log, and the rest must be exactly the expected text and one
        // newline.
        EXPECT_EQ(match.position(0), 0);
        EXPECT_EQ(log.substr(match.length(0)), std::string(c.logText) + "\n");
    }
}

TEST_F(UpgradePathDevTest, BuildPhaseAppearsInFourNumberForm) {
    SysVersionInfo system = System(6, 2, 25556);
    // With empty product strings, the system reads major.minor.buildphase.build, 6.2.3.25556, and
    // the patch reads its empty product then ".41890".
    system.buildphase = 3;
    const PatchVersionInfo patch = Patch(7, 0, 41890, "");
    int error = 0;
    ASSERT_EQ(CheckUpgradePath(&system, &patch, 0, 0, &error), 0);
    const std::string log = ReadFile(kUpdateLog);
    const std::string expected = "\tUpgrade from version 6.2.3.25556 to version .41890\n";
    ASSERT_GE(log.size(), expected.size());
    // Only the tail is compared, since the line opens with a timestamp.
    EXPECT_EQ(log.substr(log.size() - expected.size()), expected);
}

}  // namespace
