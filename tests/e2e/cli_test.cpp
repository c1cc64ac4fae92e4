// The program's command line on a simulated device: help, refused options,
// the progress record they leave, and the jobs that enter a directory first.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "sim/fixture/sim_device.h"
#include "sim/fixture/sim_expect.h"
#include "sim/fixture/sim_gtest.h"

namespace {

using orxsim::Contains;
using orxsim::LoggedTexts;
using orxsim::SimDevice;
using orxsim::SimResult;

// The record reads "<stage>:<code>:" followed by padding, as the expected texts below show.
constexpr const char* kProgress = "/tmp/update.progress";
constexpr const char* kUpdateLog = "/var/log/quilupdate.log";

// A date and time stamp, a tab, then the start text; matched whole against the last line of the
// update log.
const std::regex kStartEntry(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\tStart of the update\.\.\.)");

// Splits on '\n' and keeps an unterminated last piece; "a\nb" gives {"a", "b"}, and "a\n" gives
// {"a"} with no empty last element.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

TEST(CommandLine, HelpPrintsBannerAndUsageAndTouchesNoProgress) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    dev.ClearSyslog();
    // -h comes first, so the later -z, refused on its own in RefusedOptions below, does not fail
    // the run and the status is 0.
    SimResult r = dev.Run({orxsim::UpdaterPath(), "-h", "-z"});
    EXPECT_EQ(r.status, 0) << r.err;

    std::vector<std::string> out = Lines(r.out);
    ASSERT_EQ(out.size(), 10u) << r.out;
    // 19 + 4 + 36 = 59 characters, with characters 19 to 22 a year beginning with 20.
    ASSERT_EQ(out[0].size(), 19u + 4u + 36u) << out[0];
    EXPECT_TRUE(std::regex_match(out[0].substr(19, 4), std::regex(R"(20\d\d)"))) << out[0];
    EXPECT_EQ(out[1], "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]");
    EXPECT_EQ(out[9], " -b: update bios.");
    EXPECT_EQ(r.out.back(), '\n');

    // Help writes no progress record, yet the start still reaches the update log and the system
    // log.
    EXPECT_FALSE(dev.Exists(kProgress));
    std::vector<std::string> log = Lines(dev.ReadFile(kUpdateLog));
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(std::regex_match(log.back(), kStartEntry)) << log.back();

    std::vector<std::string> syslog = dev.Syslog();
    ASSERT_FALSE(syslog.empty());
    EXPECT_TRUE(
        std::regex_match(syslog[0], std::regex(R"(cmdline\.cpp:\d+ Start of the updater\.\.\.)")))
        << syslog[0];
}

TEST(CommandLine, VersionPrintsOneLineAndTouchesNoStatusFile) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    // A record written beforehand must come through untouched, as must the update log and the
    // system log.
    ASSERT_TRUE(dev.WriteFile(kProgress, "C:40:      "));
    std::string logBefore = dev.ReadFile(kUpdateLog);
    dev.ClearSyslog();
    // Words after it are not looked at.
    for (const char* extra : {"", "-z"}) {
        std::vector<std::string> argv = {orxsim::UpdaterPath(), "--version"};
        if (extra[0] != '\0') {
            argv.push_back(extra);
        }
        SimResult r = dev.Run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        // Three dotted numbers, then twelve hex digits with an optional -dirty, or "unknown".
        EXPECT_TRUE(std::regex_match(
            r.out,
            std::regex(R"(updater \d+\.\d+\.\d+ \(commit ([0-9a-f]{12}(-dirty)?|unknown)\)\n)")))
            << r.out;
    }
    EXPECT_EQ(dev.ReadFile(kProgress), "C:40:      ");
    EXPECT_EQ(dev.ReadFile(kUpdateLog), logBefore);
    EXPECT_TRUE(dev.Syslog().empty()) << testing::PrintToString(dev.Syslog());
}

struct RefusedCase {
    std::vector<std::string> args;
    std::string logged;
};

TEST(CommandLine, RefusedOptionsLeaveTheFailureRecord) {
    ORX_REQUIRE_SIM();
    const RefusedCase cases[] = {
        {{"-z"}, "updater: invalid option [?]"},
        {{"-x", "-v"}, "updater: invalid option [?]"},
        {{"-k", "prepost"}, "updater: invalid option for -k [pre/post]"},
        {{"-k", ""}, "updater: invalid option for -k [pre/post]"},
        // Only --version as the first word is answered; these stay unknown.
        {{"-V"}, "updater: invalid option [?]"},
        {{"--help"}, "updater: invalid option [?]"},
        {{"-g", "--version"}, "updater: invalid option [?]"},
    };
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        // Either removed or already absent, so the record read below was written by this run
        // alone.
        ASSERT_TRUE(dev.Remove(kProgress) || !dev.Exists(kProgress));
        dev.ClearSyslog();
        std::vector<std::string> argv = {orxsim::UpdaterPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SimResult r = dev.Run(argv);
        // The caller sees the exit code modulo 256, so -1 arrives as 255.
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_EQ(dev.ReadFile(kProgress), "A:-21:      ");
        std::vector<std::string> texts = LoggedTexts(dev);
        EXPECT_TRUE(Contains(texts, c.logged)) << testing::PrintToString(texts);
    }
}

TEST(CommandLine, ProgressRecordOverwritesInPlace) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    // The record is written over the front of the file without shortening it: "A:-21:" and its
    // padding replace the first bytes, and the rest of the spaces and "tail" stay as they were.
    ASSERT_TRUE(dev.WriteFile(kProgress, "C:100:            tail"));
    EXPECT_EQ(dev.Run({orxsim::UpdaterPath(), "-q"}).status, 255);
    EXPECT_EQ(dev.ReadFile(kProgress), "A:-21:            tail");
}

struct ChdirCase {
    std::vector<std::string> args;
    std::string logged;
};

TEST(CommandLine, JobsThatCannotEnterTheirDirectoryExitWith3) {
    ORX_REQUIRE_SIM();
    const ChdirCase cases[] = {
        {{"-b", "/volume1/no-such-patch"}, "fail to chdir, errno = 2, No such file or directory"},
        {{"-f", "/volume1/no-such-patch"}, "fail to chdir, errno = 2, No such file or directory"},
        // The third word is "-b" itself.
        {{"-g", "-b", "/volume1"}, "fail to chdir, errno = 2, No such file or directory"},
        // No third word at all.
        {{"-b/volume1"}, "fail to chdir, errno = 2, No such file or directory"},
        // Too long for the patch directory field: refused, never cut short.
        {{"-f", "/volume1/" + std::string(300, 'p')},
         "fail to chdir, errno = 36, File name too long"},
    };
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    // The first 255 characters of the long word name this directory.
    ASSERT_TRUE(dev.Shell("mkdir -p /volume1/" + std::string(246, 'p')).status == 0);
    for (const ChdirCase& c : cases) {
        SCOPED_TRACE(c.args[0]);
        dev.ClearSyslog();
        std::vector<std::string> argv = {orxsim::UpdaterPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SimResult r = dev.Run(argv);
        // Exit 3 and the errno text for every case, and no progress record is written.
        EXPECT_EQ(r.status, 3) << r.err;
        std::vector<std::string> texts = LoggedTexts(dev);
        EXPECT_TRUE(Contains(texts, c.logged)) << testing::PrintToString(texts);
        EXPECT_FALSE(dev.Exists(kProgress));
    }
}

struct NcqCase {
    bool initrd;
    int scriptStatus;
    bool ran;
    bool logged;
};

TEST(CommandLine, InstallerRunsTheNcqScript) {
    ORX_REQUIRE_SIM();
    const char* script = "/usr/quil/etc/rc.d/J30DisableNCQ.sh";
    // Installer with exit 0: runs and logs; installer with exit 1: runs without the done line;
    // running system: never runs.
    const NcqCase cases[] = {
        {false, 0, true, true},
        {false, 1, true, false},
        {true, 0, false, false},
    };
    for (const NcqCase& c : cases) {
        SCOPED_TRACE(std::string(c.initrd ? "running system" : "installer") + ", script exits " +
                     std::to_string(c.scriptStatus));
        orxsim::SimOptions options;
        options.initrd = c.initrd;
        SimDevice dev(options);
        ASSERT_TRUE(dev.Ok()) << dev.Error();
        ASSERT_TRUE(dev.Shell("mkdir -p /usr/quil/etc/rc.d").status == 0);
        ASSERT_TRUE(dev.WriteFile(
            script,
            "#!/bin/sh\necho ran >> /tmp/ncq.calls\nexit " + std::to_string(c.scriptStatus) + "\n",
            0755));
        dev.ClearSyslog();
        // The exit status is not checked; only whether the script ran, and what was logged,
        // matters.
        dev.Run({orxsim::UpdaterPath(), "-d", "/volume1/no-patch"});
        // An absent calls file counts as empty, i.e. the script never ran.
        EXPECT_EQ(dev.Exists("/tmp/ncq.calls") ? dev.ReadFile("/tmp/ncq.calls") : "",
                  c.ran ? "ran\n" : "");
        EXPECT_EQ(Contains(LoggedTexts(dev), "Disable NCQ done"), c.logged);
    }
}

TEST(CommandLine, InstallerIgnoresPrecheckAndStartsTheUpdateRun) {
    ORX_REQUIRE_SIM();
    orxsim::SimOptions options;
    options.initrd = false;
    SimDevice dev(options);
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    SimResult r = dev.Run({orxsim::UpdaterPath(), "-p", "-k", "pre"});
    EXPECT_NE(r.status, 0);
    // In the installer -p is not acted on: no reason file is written.
    EXPECT_FALSE(dev.Exists("/tmp/customized_reason"));
    // The update run's failure end: the negated exit code in stage A.
    EXPECT_EQ(dev.ReadFile(kProgress), "A:-" + std::to_string(r.status) + ":      ");
}

}  // namespace
