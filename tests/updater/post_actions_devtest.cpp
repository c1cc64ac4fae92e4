// The service reason reset of a failed update on a device: which installed
// builds it acts on, which services it changes, and what it logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fixture/sim_inside.h"
#include "tests/devtest_log.h"
#include "tests/lib/storage/storage_devtest_util.h"
#include "updater/post_actions.h"

namespace {

namespace fs = std::filesystem;
using storage_test::ReadFile;
using storage_test::WriteFile;

// The reset reads the build number from this file, so SetUp saves it and TearDown puts it back.
constexpr const char* kVersionFile = "/etc.defaults/VERSION";
constexpr const char* kBaseDir = "/usr/quil/etc/quilservice.d";
constexpr const char* kOverrideDir = "/usr/quil/etc/quilservice.override";
constexpr const char* kRuntimeDir = "/run/quilservice/service";

// The runtime copy of a service's config, the only file the reset rewrites; "b-pkg" gives
// /run/quilservice/service/b-pkg.cfg.
std::string Runtime(const std::string& service) {
    return std::string(kRuntimeDir) + "/" + service + ".cfg";
}

class ResetServiceReasonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // ReadFile gives nullopt when the file is absent, so TearDown rewrites it only if it was
        // there and leaves a device without one as it found it.
        savedVersion_ = ReadFile(kVersionFile);
        Clean();
    }
    void TearDown() override {
        Clean();
        fs::remove(kVersionFile);
        if (savedVersion_) {
            WriteFile(kVersionFile, *savedVersion_);
        }
    }
    // Emptying all three trees means each case sees only the services PlaceServices writes.
    static void Clean() {
        for (const char* dir : {kBaseDir, kOverrideDir, kRuntimeDir}) {
            fs::remove_all(dir);
        }
    }
    // Three services: packages with and without the upgrade reason, and a
    // plain service that has it.
    static void PlaceServices() {
        // An unclosed JSON prefix: each service appends its last key and the closing brace, and
        // "is_package": "yes" marks b-pkg and c-pkg as packages.
        const char* base = R"({"auto_start": "yes", "init_job_map": {"upstart": ["s"]}, )";
        WriteFile(std::string(kBaseDir) + "/b-pkg.cfg",
                  std::string(base) + R"("is_package": "yes"})");
        // Of the three, only b-pkg is both a package and carries "orx-upgrade"; c-pkg lacks the
        // reason and d-plain is not a package.
        WriteFile(Runtime("b-pkg"), R"({"custom": ["keep", "orx-upgrade", "other"]})");
        WriteFile(std::string(kBaseDir) + "/c-pkg.cfg",
                  std::string(base) + R"("is_package": "yes"})");
        WriteFile(Runtime("c-pkg"), R"({"custom": ["keep"]})");
        WriteFile(std::string(kBaseDir) + "/d-plain.cfg", std::string(base) + "\"x\": 1}");
        WriteFile(Runtime("d-plain"), R"({"custom": ["orx-upgrade"]})");
    }
    std::optional<std::string> savedVersion_;
};

TEST_F(ResetServiceReasonTest, OnlyBuild7135TakesTheReasonOffPackages) {
    // The exact bytes of b-pkg after a reset: "orx-upgrade" dropped, "keep" and "other" kept in
    // order, written with two-space indent and no space after the colon.
    const std::string resetB = "{\n  \"custom\":[\n    \"keep\",\n    \"other\"\n  ]\n}";
    struct Case {
        const char* name;
        // "07135" is refused though numerically equal to 7135, and the log echoes the number as
        // read; a missing file and a 16-digit number fail with different library codes.
        std::optional<std::string> version;  // none: no VERSION file
        bool reset;
        std::vector<std::string> logged;
    } cases[] = {
        {"7135",
         "majorversion=\"6\"\nbuildnumber=\"7135\"\n",
         true,
         {"Start reset reason for v.7135 "}},
        {"leading zero",
         "buildnumber=\"07135\"\n",
         false,
         {"No need to reset reason for v.07135 "}},
        {"next build", "buildnumber=\"7136\"\n", false, {"No need to reset reason for v.7136 "}},
        {"no build number", "majorversion=\"6\"\n", false, {"No need to reset reason for v. "}},
        {"no VERSION file",
         std::nullopt,
         false,
         {"Failed to get build number [0x0900 key_value.cpp:LINE]"}},
        {"build number too long",
         "buildnumber=\"7135000000000000\"\n",
         false,
         {"Failed to get build number [0x0100 key_value.cpp:LINE]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        PlaceServices();
        // Removed before each case so a case without a VERSION file does not see the previous
        // case's file.
        fs::remove(kVersionFile);
        if (c.version) {
            WriteFile(kVersionFile, *c.version);
        }
        // Snapshots taken before the call, so unchanged files are checked byte for byte.
        const std::optional<std::string> before[] = {
            ReadFile(Runtime("b-pkg")), ReadFile(Runtime("c-pkg")), ReadFile(Runtime("d-plain"))};
        size_t mark = orxsim::SimInsideSyslogMark();
        UPDTResetServiceReason();
        // Only lines logged after the mark count, and library source line numbers are masked as
        // LINE.
        EXPECT_EQ(orxtest::WithLibErrorLinesMasked(orxtest::Logged(mark)), c.logged);
        EXPECT_EQ(ReadFile(Runtime("b-pkg")), c.reset ? resetB : before[0]);
        EXPECT_EQ(ReadFile(Runtime("c-pkg")), before[1]);
        EXPECT_EQ(ReadFile(Runtime("d-plain")), before[2]);
    }
}

}  // namespace
