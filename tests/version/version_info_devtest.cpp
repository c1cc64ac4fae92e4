// The log lines of unusable version records, as the device's log records them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "sim/sim_inside.h"
#include "version/version_info.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Logged(size_t mark) {
    std::vector<std::string> texts;
    const std::regex prefix(R"(^version_info\.cpp:\d+ )");
    for (const std::string& line : orxsim::SimInsideSyslogSince(mark)) {
        texts.push_back(std::regex_replace(line, prefix, ""));
    }
    return texts;
}

class VersionInfoDevTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/version_info_devtest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ + "/etc.defaults");
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    }
    std::string dir_;
};

TEST_F(VersionInfoDevTest, SystemRecordLogLines) {
    const std::string conf = dir_ + "//etc.defaults/quilinfo.conf";
    const std::string version = dir_ + "//etc.defaults/VERSION";
    const std::string head = "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n";
    struct Case {
        std::string conf;
        std::string version;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"", "", {"fail to read company in " + conf}},
        {"unique=\"a\"\n", "", {"fail to read major version in " + version}},
        {"unique=\"a\"\n", "majorversion=\"6\"\n", {"fail to read minor version in " + version}},
        {"unique=\"a\"\n",
         "majorversion=\"6\"\nminorversion=\"2\"\n",
         {"fail to read buildphase in " + version}},
        {"unique=\"a\"\n",
         head + "productversion=\"" + std::string(40, 'p') + "\"\n",
         {"fail to read porduct version in " + version, "fail to read buildnumber in " + version}},
        {"unique=\"a\"\n",
         head + "buildnumber=\"0\"\n",
         {"bad buildnumber or version of system in [" + dir_ + "]: 0, 6, 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged.back());
        Write("etc.defaults/quilinfo.conf", c.conf);
        Write("etc.defaults/VERSION", c.version);
        size_t mark = orxsim::SimInsideSyslogMark();
        SysVersionInfo info{};
        int error = 0;
        EXPECT_EQ(GetSysVersionInfo(dir_.c_str(), &info, &error), -1);
        EXPECT_EQ(Logged(mark), c.logged);
    }
}

TEST_F(VersionInfoDevTest, PatchRecordLogLines) {
    const std::string path = dir_ + "/VERSION";
    const std::string head =
        "unique=\"a\"\nmajorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"1\"\nbuildnumber="
        "\"9\"\n";
    struct Case {
        std::string text;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"", {"the file [" + path + "]"}},
        {"majorversion=\"7\"\n", {}},
        {"unique=\"a\"\n", {"Fail to read new major version"}},
        {"unique=\"a\"\nmajorversion=\"7\"\n", {"Fail to read new minor version"}},
        {"unique=\"a\"\nmajorversion=\"7\"\nminorversion=\"0\"\n",
         {"Fail to read new build phase"}},
        {"unique=\"a\"\nmajorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"1\"\n"
         "productversion=\"" +
             std::string(33, 'p') + "\"\n",
         {"Fail to read new product version", "Fail to read new build number"}},
        {head, {"Fail to get patch size"}},
        {head + "extractsize=\"1\"\n", {"Fail to get package size"}},
        {head + "extractsize=\"1\"\npackageextractsize=\"1\"\n", {"Fail to get indexdb size"}},
        {head + "extractsize=\"1\"\npackageextractsize=\"1\"\nindexdbextractsize=\"1\"\n",
         {"Fail to get quilhdpack size"}},
        {"unique=\"a\"\nmajorversion=\"0\"\nminorversion=\"99\"\nbuildphase=\"1\"\n"
         "buildnumber=\"9\"\nextractsize=\"1\"\npackageextractsize=\"1\"\n"
         "indexdbextractsize=\"1\"\nquilhdpackimgextractsize=\"1\"\n",
         {"bad buildnumber or version of patch in [" + path + "]: 9, 0, 99"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Write("VERSION", c.text);
        size_t mark = orxsim::SimInsideSyslogMark();
        PatchVersionInfo info{};
        int error = 0;
        EXPECT_EQ(GetPatchVersionInfo(dir_.c_str(), &info, &error), -1);
        EXPECT_EQ(Logged(mark), c.logged);
    }
}

}  // namespace
