// Unusable version records: the error code of each refusal and the lines the
// device's log records for it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "sim/fixture/sim_inside.h"
#include "tests/devtest_log.h"
#include "version/version_info.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory under /tmp as the root, with etc.defaults already made so the
// system files can be written directly.
class VersionInfoDevTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template must be a writable
        // array, not a literal.
        char tmpl[] = "/tmp/version_info_devtest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ + "/etc.defaults");
    }
    // Removes the whole tree, so no case sees files left by another test.
    void TearDown() override { fs::remove_all(dir_); }
    // Writes name relative to dir_, replacing any earlier contents; the temporary stream is
    // flushed and closed at the end of the statement.
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    }
    std::string dir_;
};

// Every way the system record is refused: the error code and the lines the
// log gets. The last case is refused after the record was filled; the host
// test checks the filled values of such refusals, this one the log line.
TEST_F(VersionInfoDevTest, SystemRecordRefusals) {
    // The double slash matches the path as the reader builds it from the root, and the logged
    // lines are compared verbatim.
    const std::string conf = dir_ + "//etc.defaults/quilinfo.conf";
    const std::string version = dir_ + "//etc.defaults/VERSION";
    // Smallest conf that passes, so VERSION-side cases fail only on their own key.
    const std::string confOk = "unique=\"a\"\n";
    // Head of VERSION without buildnumber, so cases append the buildnumber line they test.
    const std::string head = "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n";
    const std::string full = head + "buildnumber=\"25556\"\n";
    const std::string readMajor = "fail to read major version in " + version;
    const std::string readBuild = "fail to read buildnumber in " + version;
    // logged holds every expected line in order: the too-long product version case expects its own
    // line first, then the line for the missing buildnumber that causes the refusal.
    struct Case {
        const char* name;
        std::string conf;
        std::string version;
        int error;
        std::vector<std::string> logged;
    };
    // Conf-side failures give 8 and VERSION-side failures 6; unique is refused at 129 characters
    // while the host test accepts 128, and buildphase is refused at 17 characters.
    const Case cases[] = {
        {"no unique", "os_name=\"ORX\"\n", full, 8, {"fail to read company in " + conf}},
        {"unique of 129 characters",
         "unique=\"" + std::string(129, 'u') + "\"\n",
         full,
         8,
         {"fail to read company in " + conf}},
        {"no majorversion",
         confOk,
         "minorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"1\"\n",
         6,
         {readMajor}},
        {"majorversion of five digits",
         confOk,
         "majorversion=\"12345\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"1\"\n",
         6,
         {readMajor}},
        {"no minorversion",
         confOk,
         "majorversion=\"6\"\nbuildphase=\"0\"\nbuildnumber=\"1\"\n",
         6,
         {"fail to read minor version in " + version}},
        {"no buildphase",
         confOk,
         "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"1\"\n",
         6,
         {"fail to read buildphase in " + version}},
        {"buildphase of 17 characters",
         confOk,
         "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"" + std::string(17, '1') +
             "\"\nbuildnumber=\"1\"\n",
         6,
         {"fail to read buildphase in " + version}},
        {"no buildnumber", confOk, head, 6, {readBuild}},
        {"buildnumber of nine digits",
         confOk,
         head + "buildnumber=\"123456789\"\n",
         6,
         {readBuild}},
        {"empty buildnumber counts as absent", confOk, head + "buildnumber=\n", 6, {readBuild}},
        {"product version too long, then no buildnumber",
         confOk,
         head + "productversion=\"" + std::string(40, 'p') + "\"\n",
         6,
         {"fail to read porduct version in " + version, readBuild}},
        {"buildnumber 0",
         confOk,
         head + "buildnumber=\"0\"\n",
         6,
         {"bad buildnumber or version of system in [" + dir_ + "]: 0, 6, 2"}},
    };
    // Both files are rewritten for every case, so each starts from its own conf and VERSION text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("etc.defaults/quilinfo.conf", c.conf);
        Write("etc.defaults/VERSION", c.version);
        // Marks the log position before the call so only lines written by this call are compared.
        size_t mark = orxsim::SimInsideSyslogMark();
        SysVersionInfo info{};
        int error = 0;
        // A zero-initialised record and error show that the call itself set the error code.
        EXPECT_EQ(GetSysVersionInfo(dir_.c_str(), &info, &error), -1);
        EXPECT_EQ(error, c.error);
        // Equality on the whole vector means no extra line may be logged for a case.
        EXPECT_EQ(orxtest::Logged(mark, "version_info.cpp"), c.logged);
    }
}

// Every way the patch record is refused: the error code and the lines the log
// gets (a patch without "unique" is refused silently).
TEST_F(VersionInfoDevTest, PatchRecordRefusals) {
    // The patch file sits directly in the given directory, joined with a single slash, unlike the
    // system files under etc.defaults.
    const std::string path = dir_ + "/VERSION";
    // A complete version head; size cases add every size key but the one under test.
    const std::string head =
        "unique=\"a\"\nmajorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"1\"\nbuildnumber="
        "\"9\"\n";
    // Every size key with value 1, for cases that must get past the size checks; a size of 128
    // characters is refused, while the host test reads one of 127 digits.
    const std::string sizes =
        "extractsize=\"1\"\npackageextractsize=\"1\"\nindexdbextractsize=\"1\"\n"
        "quilhdpackimgextractsize=\"1\"\n";
    const std::string readBuild = "Fail to read new build number";
    struct Case {
        const char* name;
        std::string text;
        int error;
        std::vector<std::string> logged;
    };
    // Patch failures give 7, except a missing unique, which gives 9 and no log line; the
    // bad-version line lists buildnumber, major and minor, as 9, 0, 99 for major 0 minor 99, whose
    // version 99 is below 100.
    const Case cases[] = {
        {"empty file", "", 7, {"the file [" + path + "]"}},
        {"no unique", "majorversion=\"7\"\n" + sizes, 9, {}},
        {"no majorversion",
         "unique=\"a\"\nminorversion=\"2\"\nbuildphase=\"1\"\nbuildnumber=\"1\"\n" + sizes,
         7,
         {"Fail to read new major version"}},
        {"no minorversion",
         "unique=\"a\"\nmajorversion=\"7\"\nbuildphase=\"1\"\nbuildnumber=\"1\"\n" + sizes,
         7,
         {"Fail to read new minor version"}},
        {"no buildphase",
         "unique=\"a\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildnumber=\"1\"\n" + sizes,
         7,
         {"Fail to read new build phase"}},
        {"no buildnumber",
         "unique=\"a\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"1\"\n" + sizes,
         7,
         {readBuild}},
        {"buildnumber of nine digits",
         "unique=\"a\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"1\"\n"
         "buildnumber=\"123456789\"\n" +
             sizes,
         7,
         {readBuild}},
        {"product version too long, then no buildnumber",
         "unique=\"a\"\nmajorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"1\"\n"
         "productversion=\"" +
             std::string(33, 'p') + "\"\n",
         7,
         {"Fail to read new product version", readBuild}},
        {"no extractsize",
         head +
             "packageextractsize=\"1\"\nindexdbextractsize=\"1\"\nquilhdpackimgextractsize=\"1\"\n",
         7,
         {"Fail to get patch size"}},
        {"no packageextractsize",
         head + "extractsize=\"1\"\nindexdbextractsize=\"1\"\nquilhdpackimgextractsize=\"1\"\n",
         7,
         {"Fail to get package size"}},
        {"no indexdbextractsize",
         head + "extractsize=\"1\"\npackageextractsize=\"1\"\nquilhdpackimgextractsize=\"1\"\n",
         7,
         {"Fail to get indexdb size"}},
        {"no quilhdpackimgextractsize",
         head + "extractsize=\"1\"\npackageextractsize=\"1\"\nindexdbextractsize=\"1\"\n",
         7,
         {"Fail to get quilhdpack size"}},
        {"size of 128 characters",
         head + "extractsize=\"" + std::string(128, '1') +
             "\"\npackageextractsize=\"1\"\nindexdbextractsize=\"1\"\nquilhdpackimgextractsize="
             "\"1\"\n",
         7,
         {"Fail to get patch size"}},
        {"buildnumber 0",
         "unique=\"a\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"1\"\n"
         "buildnumber=\"0\"\n" +
             sizes,
         7,
         {"bad buildnumber or version of patch in [" + path + "]: 0, 7, 2"}},
        {"version below 1.0",
         "unique=\"a\"\nmajorversion=\"0\"\nminorversion=\"99\"\nbuildphase=\"1\"\n"
         "buildnumber=\"9\"\n" +
             sizes,
         7,
         {"bad buildnumber or version of patch in [" + path + "]: 9, 0, 99"}},
    };
    // Only VERSION is rewritten per case, replacing the previous case's text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("VERSION", c.text);
        size_t mark = orxsim::SimInsideSyslogMark();
        PatchVersionInfo info{};
        int error = 0;
        EXPECT_EQ(GetPatchVersionInfo(dir_.c_str(), &info, &error), -1);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(orxtest::Logged(mark, "version_info.cpp"), c.logged);
    }
}

}  // namespace
