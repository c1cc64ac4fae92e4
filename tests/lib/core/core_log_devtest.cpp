// The support library logs only the few failures it documents; every other
// failure is left to the caller through LibError.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "lib/core/file_util.h"
#include "lib/core/key_value.h"
#include "lib/core/proc.h"
#include "lib/core/sz_list.h"
#include "sim/device/sim_paths.h"
#include "sim/fixture/sim_inside.h"

namespace {

// The directory name is fixed because an expected log line below contains the full path of subdir.
constexpr const char* kLogWorkDir = "/tmp/orx-core-devtest";

// Raw log lines recorded since mark, "<priority>..." prefix included.
std::vector<std::string> RawLinesSince(size_t mark) {
    orxsim::SimInsideSync();
    std::vector<std::string> lines =
        orxsim::SimInsideLines(orxsim::SimInsideRead(orxsim::kDevSyslogLog));
    // Clamping to the line count yields an empty result, rather than an out-of-range start, when
    // mark exceeds the lines present.
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(mark, lines.size())),
                                    lines.end());
}

int Severity(const std::string& raw) {
    // A syslog priority is facility times 8 plus severity, so the low three bits hold the
    // severity. For example, "<11>" gives 11 & 7 = 3, which is LOG_ERR. stoi stops at the '>'.
    return raw.size() > 1 && raw[0] == '<' ? std::stoi(raw.substr(1)) & 7 : -1;
}

struct WorkDir {
    WorkDir() {
        (void)system((std::string("/bin/rm -rf ") + kLogWorkDir).c_str());
        mkdir(kLogWorkDir, 0755);
    }
    ~WorkDir() { (void)system((std::string("/bin/rm -rf ") + kLogWorkDir).c_str()); }
    std::string file(const char* name) const { return std::string(kLogWorkDir) + "/" + name; }
};

}  // namespace

TEST(CoreLog, DocumentedLogLines) {
    WorkDir dir;
    std::string conf = dir.file("conf");
    {
        FILE* fp = fopen(conf.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        // The 600-character value makes the check's inner QLIBCFileGetKeyValue fail. The check
        // then logs one debug line carrying that failure's code and source position.
        fprintf(fp, "long=%s\n", std::string(600, 'x').c_str());
        fclose(fp);
    }
    std::string subdir = dir.file("subdir");
    ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
    char buffer[8];

    struct Case {
        std::function<void()> call;
        int severity;
        std::string pattern;
    } cases[] = {
        {[] { (void)QLIBCFileTouch(nullptr); }, LOG_ERR, "file_util\\.cpp:[0-9]+ Bad parameters"},
        {[&] { (void)QLIBCFileTouch(subdir.c_str()); }, LOG_ERR,
         "file_util\\.cpp:[0-9]+ file exist: /tmp/orx-core-devtest/subdir, errno=Is a directory"},
        {[&] { (void)QLIBCSzListDump2Str(nullptr, ",", buffer, sizeof(buffer)); }, LOG_ERR,
         "sz_list\\.cpp:[0-9]+ Parameter error"},
        {[&] { (void)QLIBCFileCheckKeyValue(conf.c_str(), "long", "x", 5); }, LOG_DEBUG,
         "key_value\\.cpp:[0-9]+ QLIBCFileGetKeyValue\\(long\\) failed "
         "\\[0x0100 key_value\\.cpp:[0-9]+\\]"},
    };
    for (const Case& c : cases) {
        // Taking a mark before each call ties exactly one new line to that call.
        size_t mark = orxsim::SimInsideSyslogMark();
        c.call();
        std::vector<std::string> raw = RawLinesSince(mark);
        ASSERT_EQ(raw.size(), 1u) << c.pattern;
        EXPECT_EQ(Severity(raw[0]), c.severity) << raw[0];
        // regex_match must cover the whole text, so no extra words may appear around the expected
        // message.
        EXPECT_TRUE(std::regex_match(orxsim::SimSyslogText(raw[0]), std::regex(c.pattern)))
            << orxsim::SimSyslogText(raw[0]);
    }
}

TEST(CoreLog, OtherFailuresAreSilent) {
    WorkDir dir;
    std::string missing = dir.file("missing");
    // A single mark before all the calls means a line logged by any of them would raise the count.
    size_t mark = orxsim::SimInsideSyslogMark();
    char buffer[8];
    EXPECT_EQ(QLIBCFileGetKeyValue(missing.c_str(), "k", buffer, sizeof(buffer), 0), -1);
    EXPECT_EQ(QLIBCFileSetKeyValue(kLogWorkDir, "k", "v", nullptr), -1);
    EXPECT_EQ(QLIBCFileSetKeyValue(missing.c_str(), "k", "v", "%s=%n"), -1);
    EXPECT_EQ(QLIBCFileReplaceSubStr(missing.c_str(), "a", "b"), -1);
    EXPECT_EQ(QLIBCProcExecl(missing.c_str(), 0, nullptr), 255);
    EXPECT_EQ(QLIBCProcPopen("/bin/true", "rx", nullptr), nullptr);
    EXPECT_EQ(QLIBCProcPclose(stdin), -1);
    SzList* null = nullptr;
    EXPECT_EQ(QLIBCFileEnumDir(missing.c_str(), nullptr, &null, 0), -1);
    // A missing file makes the check return 0. Its debug line is the only one the test expects.
    EXPECT_EQ(QLIBCFileCheckKeyValue(missing.c_str(), "k", "v", 3), 0);
    // The last call logs its debug line; nothing else was logged.
    std::vector<std::string> lines = orxsim::SimInsideSyslogSince(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("key_value\\.cpp:[0-9]+ "
                                                      "QLIBCFileGetKeyValue\\(k\\) failed "
                                                      "\\[0x0900 key_value\\.cpp:[0-9]+\\]")))
        << lines[0];
}

// The product's configuration files are rewritten in place of the old ones,
// keeping their owner and mode.
TEST(CoreLog, SetKeyValueOnADeviceConfigFile) {
    const char* path = "/etc/orx-core-devtest.conf";
    FILE* fp = fopen(path, "w");
    ASSERT_NE(fp, nullptr);
    fputs("# device settings\nupdate_channel=\"stable\"\n", fp);
    fclose(fp);
    ASSERT_EQ(chmod(path, 0644), 0);
    // The quoted format keeps the value in quotes, as the expected content shows.
    EXPECT_EQ(QLIBCFileSetKeyValue(path, "update_channel", "beta", kKeyValueQuotedFormat), 1);
    EXPECT_EQ(orxsim::SimInsideRead(path), "# device settings\nupdate_channel=\"beta\"\n");
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    // The rewrite must keep the 0644 mode set before it.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // With 0 as the last argument, "BETA" is expected to match the stored beta.
    EXPECT_EQ(QLIBCFileCheckKeyValue(path, "update_channel", "BETA", 0), 1);
    unlink(path);
}
