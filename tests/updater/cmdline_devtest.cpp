// The program's start inside a simulated device: the eMMC-boot flag read from
// the platform configuration steers -g, and a refused option leaves its record.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/storage/conf_flags.h"
#include "lib/updater_base/status.h"
#include "sim/fixture/sim_inside.h"
#include "updater/cmdline.h"

namespace {

// Reads a file whole and unchanged, which lets the progress-file check compare exact bytes.
std::string ReadAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteAll(const char* path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The pointers point into the by-value copy of words, which lives until UPDTMain returns; the null
// entry is not counted in argc.
int RunMain(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return UPDTMain(static_cast<int>(words.size()), argv.data());
}

struct EmmcCase {
    const char* flag;  // value of support_emmc_boot
    std::vector<std::string> words;
    const char* volume;
};

// In every case the invalid option -z ends the run with -1 after the options before it have been
// applied. With eMMC, -v followed by -g ends on /tmp, -g followed by -v ends on the given volume,
// and without eMMC -g leaves the volume alone.
TEST(ProgramStart, EmmcFlagSteersGroupUpdateVolume) {
    const std::string savedConf = ReadAll(kConfDefaultsFile);
    const EmmcCase cases[] = {
        {"yes", {"updater", "-v", "/volume2", "-g", "-z"}, "/tmp"},
        {"yes", {"updater", "-g", "-v", "/volume2", "-z"}, "/volume2"},
        {"no", {"updater", "-v", "/volume2", "-g", "-z"}, "/volume2"},
        {"yes", {"updater", "-z"}, "/volume1"},
    };
    for (const EmmcCase& c : cases) {
        std::string trace = c.flag;
        for (const std::string& word : c.words) {
            trace += " " + word;
        }
        SCOPED_TRACE(trace);
        // Each case adds its flag line to the saved configuration, which is written back after the
        // loop.
        WriteAll(kConfDefaultsFile, savedConf + "support_emmc_boot=\"" + c.flag + "\"\n");
        (void)unlink(kUpdtProgressFile);
        // Only syslog lines written after this mark are checked, so earlier runs' lines are not
        // counted.
        size_t mark = orxsim::SimInsideSyslogMark();
        EXPECT_EQ(RunMain(c.words), -1);
        EXPECT_EQ(UPDTSettings.isEmmcBoot, std::string(c.flag) == "yes");
        EXPECT_STREQ(UPDTSettings.szVolume, c.volume);
        EXPECT_EQ(ReadAll(kUpdtProgressFile), "A:-21:      ");
        std::vector<std::string> logged = orxsim::SimInsideSyslogSince(mark);
        ASSERT_EQ(logged.size(), 2u);
        // Text up to the first space is cut off, so only the message itself is compared.
        EXPECT_EQ(logged[0].substr(logged[0].find(' ') + 1), "Start of the updater...");
        EXPECT_EQ(logged[1].substr(logged[1].find(' ') + 1), "updater: invalid option [?]");
    }
    WriteAll(kConfDefaultsFile, savedConf);
    (void)unlink(kUpdtProgressFile);
}

}  // namespace
