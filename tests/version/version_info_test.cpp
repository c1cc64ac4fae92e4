// Reading the version records of the installed system and of a patch.
#include "version/version_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Keeps a system root with etc.defaults and a separate patch directory under one fresh temporary
// directory per test.
class VersionInfoTest : public ::testing::Test {
  protected:
    // ASSERT in SetUp stops the test if mkdtemp fails, before any path is used.
    void SetUp() override {
        char tmpl[] = "/tmp/version_info_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ + "/root/etc.defaults");
        fs::create_directories(dir_ + "/patch");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Replaces the file's contents; the stream is closed at the end of the statement, before the
    // reader runs.
    static void Write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string Root() const { return dir_ + "/root"; }
    std::string Patch() const { return dir_ + "/patch"; }
    // Writes both system files at once, so each case fully defines what the reader sees.
    void WriteSystem(const std::string& conf, const std::string& version) {
        Write(Root() + "/etc.defaults/quilinfo.conf", conf);
        Write(Root() + "/etc.defaults/VERSION", version);
    }

    std::string dir_;
};

// Valid conf and VERSION pair, reused where a case varies only the other file.
constexpr const char* kConf = "unique=\"quil_x86_64_ds920\"\nos_name=\"ORX\"\n";
constexpr const char* kVersion =
    "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"GM\"\nbuildnumber=\"25556\"\n"
    "productversion=\"6.2.4\"\n";

// Values differ from kConf and kVersion so each field is shown to come from the files: os_name
// from the conf, buildphase parsed as the number 3.
TEST_F(VersionInfoTest, SystemRecordFilledFromBothFiles) {
    WriteSystem("unique=\"quil_x86_64_ds920\"\nos_name=\"QOS\"\n",
                "majorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"3\"\nbuildnumber=\"42218\"\n"
                "productversion=\"7.1.1\"\n");
    SysVersionInfo info{};
    int error = 0;
    // ASSERT stops the test on failure, so the field checks never run on an unfilled record.
    ASSERT_EQ(GetSysVersionInfo(Root().c_str(), &info, &error), 0);
    EXPECT_EQ(info.major, 7);
    EXPECT_EQ(info.minor, 1);
    EXPECT_EQ(info.version, 701);
    EXPECT_EQ(info.buildnumber, 42218);
    EXPECT_EQ(info.buildphase, 3);
    EXPECT_STREQ(info.productversion, "7.1.1");
    EXPECT_STREQ(info.unique, "quil_x86_64_ds920");
    EXPECT_STREQ(info.os_name, "QOS");
    EXPECT_EQ(error, 0);
}

TEST_F(VersionInfoTest, SystemRecordCases) {
    const std::string longUnique(128, 'u');
    struct Case {
        const char* name;
        std::string conf;
        std::string version;
        int rc;
        int error;
        int32_t version_value;  // checked when the record got filled (rc 0 or a step-9 refusal)
        int32_t buildnumber;
        const char* os_name;
        const char* productversion;
    };
    // Worked values: minor 123 keeps 23, so 6.123 gives 623; a negative minor keeps the C++
    // remainder sign, -150 % 100 being -50, so 2 * 100 - 50 gives 150; a non-numeric major reads
    // as 0, giving version 2 and a refusal; an os_name absent or of nine characters falls back to
    // ORX.
    const Case cases[] = {
        {"os_name and productversion absent", "unique=\"a\"\n",
         "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"25556\"\n", 0, 0,
         602, 25556, "ORX", ""},
        {"os_name too long falls back", "unique=\"a\"\nos_name=\"ABCDEFGHI\"\n", kVersion, 0, 0,
         602, 25556, "ORX", "6.2.4"},
        {"unique of 128 characters", "unique=\"" + longUnique + "\"\n", kVersion, 0, 0, 602, 25556,
         "ORX", "6.2.4"},
        {"minor keeps its last two digits", kConf,
         "majorversion=\"6\"\nminorversion=\"123\"\nbuildphase=\"0\"\nbuildnumber=\"1\"\n", 0, 0,
         623, 1, "ORX", ""},
        {"version 1.0 passes here", kConf,
         "majorversion=\"1\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"1\"\n", 0, 0, 100,
         1, "ORX", ""},
        {"trailing text after digits ignored", kConf,
         "majorversion=\"6x\"\nminorversion=\"2b\"\nbuildphase=\"0\"\nbuildnumber=\"77abc\"\n", 0,
         0, 602, 77, "ORX", ""},
        {"product version too long is left empty", kConf,
         "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"3\"\n"
         "productversion=\"" +
             std::string(33, '9') + "\"\n",
         0, 0, 602, 3, "ORX", ""},
        {"buildnumber 0 rejected after filling", kConf,
         "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"0\"\n", -1, 6,
         602, 0, "ORX", ""},
        {"major 0 rejected after filling", kConf,
         "majorversion=\"0\"\nminorversion=\"99\"\nbuildphase=\"0\"\nbuildnumber=\"5\"\n", -1, 6,
         99, 5, "ORX", ""},
        {"non-numeric major counts as 0", kConf,
         "majorversion=\"abc\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"5\"\n", -1, 6,
         2, 5, "ORX", ""},
        {"negative minor follows the remainder sign", kConf,
         "majorversion=\"2\"\nminorversion=\"-150\"\nbuildphase=\"0\"\nbuildnumber=\"5\"\n", 0, 0,
         150, 5, "ORX", ""},
    };
    // Each case rewrites both files; version 1.0 passes the reader here, while major 1 is refused
    // later by CheckUpgradePath in the upgrade path test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSystem(c.conf, c.version);
        SysVersionInfo info{};
        int error = 0;
        EXPECT_EQ(GetSysVersionInfo(Root().c_str(), &info, &error), c.rc);
        EXPECT_EQ(error, c.error);
        // version and buildnumber are checked even on refusal, since buildnumber 0 and major 0 are
        // refused only after the record was filled.
        EXPECT_EQ(info.version, c.version_value);
        EXPECT_EQ(info.buildnumber, c.buildnumber);
        EXPECT_STREQ(info.os_name, c.os_name);
        if (c.rc == 0) {
            EXPECT_STREQ(info.productversion, c.productversion);
        }
    }
}

// Order of reads: with neither file the conf is the first failure, error 8; once the conf exists
// the missing VERSION gives 6.
TEST_F(VersionInfoTest, SystemRecordWithoutFiles) {
    SysVersionInfo info{};
    int error = 0;
    EXPECT_EQ(GetSysVersionInfo(Root().c_str(), &info, &error), -1);
    EXPECT_EQ(error, 8);

    Write(Root() + "/etc.defaults/quilinfo.conf", kConf);
    error = 0;
    EXPECT_EQ(GetSysVersionInfo(Root().c_str(), &info, &error), -1);
    EXPECT_EQ(error, 6);
}

TEST_F(VersionInfoTest, SystemRootTooLongForPathIsUnreadable) {
    // A root whose file paths do not fit 128 bytes must not read the cut path,
    // even when a file of that cut name exists.
    std::string root = Root();
    // Pads the root to 110 or 111 characters; with the 28 characters of
    // //etc.defaults/quilinfo.conf the full path is at least 138 bytes.
    while (root.size() < 110) {
        root += "/d";
    }
    const std::string confPath = root + "//etc.defaults/quilinfo.conf";
    // 127 characters plus the terminator is exactly what a 128-byte copy of the path would keep.
    const std::string cutPath = confPath.substr(0, 127);
    fs::create_directories(fs::path(cutPath).parent_path());
    Write(cutPath, kConf);
    SysVersionInfo info{};
    int error = 0;
    EXPECT_EQ(GetSysVersionInfo(root.c_str(), &info, &error), -1);
    EXPECT_EQ(error, 8);
}

// Every null argument, to either reader, returns -1 without writing the error, so the sentinel 42
// survives all six calls.
TEST_F(VersionInfoTest, NullArgumentsLeaveErrorUntouched) {
    SysVersionInfo sys{};
    PatchVersionInfo patch{};
    int error = 42;
    EXPECT_EQ(GetSysVersionInfo(nullptr, &sys, &error), -1);
    EXPECT_EQ(GetSysVersionInfo(Root().c_str(), nullptr, &error), -1);
    EXPECT_EQ(GetSysVersionInfo(Root().c_str(), &sys, nullptr), -1);
    EXPECT_EQ(GetPatchVersionInfo(nullptr, &patch, &error), -1);
    EXPECT_EQ(GetPatchVersionInfo(Patch().c_str(), nullptr, &error), -1);
    EXPECT_EQ(GetPatchVersionInfo(Patch().c_str(), &patch, nullptr), -1);
    EXPECT_EQ(error, 42);
}

constexpr const char* kPatchHead =
    "unique=\"quil_x86_64_ds920\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"1\"\n"
    "productversion=\"7.2\"\nbuildnumber=\"64570\"\n";
// quilhdpackimgextractsize of 5000000000 does not fit 32 bits, which shows sizes are held as
// 64-bit values.
constexpr const char* kPatchSizes =
    "extractsize=\"512000\"\npackageextractsize=\"409600\"\nindexdbextractsize=\"2048\"\n"
    "quilhdpackimgextractsize=\"5000000000\"\n";

TEST_F(VersionInfoTest, PatchRecordFilled) {
    Write(Patch() + "/VERSION", std::string(kPatchHead) + kPatchSizes);
    PatchVersionInfo info{};
    int error = 0;
    ASSERT_EQ(GetPatchVersionInfo(Patch().c_str(), &info, &error), 0);
    EXPECT_STREQ(info.unique, "quil_x86_64_ds920");
    EXPECT_STREQ(info.productversion, "7.2");
    EXPECT_EQ(info.major, 7);
    EXPECT_EQ(info.minor, 2);
    EXPECT_EQ(info.version, 702);
    EXPECT_EQ(info.buildphase, 1);
    EXPECT_EQ(info.buildnumber, 64570);
    EXPECT_EQ(info.extractsize, 512000);
    EXPECT_EQ(info.packageextractsize, 409600);
    EXPECT_EQ(info.indexdbextractsize, 2048);
    EXPECT_EQ(info.quilhdpackimgextractsize, 5000000000LL);
}

// 127 nines overflow int64 and clamp to INT64_MAX rather than failing; 128 characters are refused,
// as the device test shows.
TEST_F(VersionInfoTest, PatchSizeOf127DigitsSaturates) {
    Write(Patch() + "/VERSION", std::string(kPatchHead) + "extractsize=\"" + std::string(127, '9') +
                                    "\"\npackageextractsize=\"1\"\nindexdbextractsize=\"1\"\n"
                                    "quilhdpackimgextractsize=\"1\"\n");
    PatchVersionInfo info{};
    int error = 0;
    ASSERT_EQ(GetPatchVersionInfo(Patch().c_str(), &info, &error), 0);
    EXPECT_EQ(info.extractsize, INT64_MAX);
}

TEST_F(VersionInfoTest, PatchVersionFileMustBeReadableRegularFile) {
    const std::string path = Patch() + "/VERSION";
    PatchVersionInfo info{};
    int error = 0;

    // No VERSION at all gives 7; a directory of that name gives 7 too, as the file must be
    // regular.
    EXPECT_EQ(GetPatchVersionInfo(Patch().c_str(), &info, &error), -1);
    EXPECT_EQ(error, 7);

    fs::create_directory(path);
    error = 0;
    EXPECT_EQ(GetPatchVersionInfo(Patch().c_str(), &info, &error), -1);
    EXPECT_EQ(error, 7);
    fs::remove(path);

    // The owner-read bit decides, even for root, who could read it anyway.
    Write(path, std::string(kPatchHead) + kPatchSizes);
    // Mode 0044 gives read to group and others only.
    ASSERT_EQ(chmod(path.c_str(), 0044), 0);
    error = 0;
    EXPECT_EQ(GetPatchVersionInfo(Patch().c_str(), &info, &error), -1);
    EXPECT_EQ(error, 7);

    // Owner read alone, 0400, is enough for the call to succeed.
    ASSERT_EQ(chmod(path.c_str(), 0400), 0);
    error = 0;
    EXPECT_EQ(GetPatchVersionInfo(Patch().c_str(), &info, &error), 0);
}

// Parses an optional sign and leading digits, stops at the first non-digit, treats null or empty
// as 0, and clamps overflow to INT64_MAX or INT64_MIN.
TEST(VersionDecimalTest, LeadingDigitsOnly) {
    struct Case {
        const char* text;
        int64_t value;
    };
    const Case cases[] = {
        {"42", 42},
        {"-7", -7},
        {"+9", 9},
        {"12ab", 12},
        {"abc", 0},
        {"", 0},
        {nullptr, 0},
        {"99999999999999999999999", INT64_MAX},
        {"-99999999999999999999999", INT64_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(VersionDecimal(c.text), c.value);
    }
}

}  // namespace
