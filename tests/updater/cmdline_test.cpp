/*
 * Exercises the updater's command-line handling: UPDTParseCommandLine over many argument vectors,
 * UPDTChooseRunMode on the parsed result, and the text UPDTPrintHelp writes. Parse builds each
 * argument vector from owned strings, seeds settings with the default volume and language, and
 * returns everything together so the pointers the parse keeps stay valid. The table test checks
 * every output field against a Case whose defaults equal a parse with no options. ModeFlags and
 * RunFlags turn groups of booleans into letter strings, so a single comparison reports which flag
 * differs.
 */
#include "updater/cmdline.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Used as argv[0] in every parse; the -p case and the run flags expect this exact string back as
// the program path.
constexpr const char* kProgram = "/volume1/@autoupdate/updater";

// Each Parsed lives behind a unique_ptr at one heap address, so argv and any pointers kept by the
// parse keep pointing into words after Parse returns.
struct Parsed {
    std::vector<std::string> words;  // argv points into these; the parse keeps pointers
    std::vector<char*> argv;
    UPDTSettingsRecord settings;
    Cmdline cmdline;
};

// Parses "<program> words..." into fresh default settings.
std::unique_ptr<Parsed> Parse(const std::vector<std::string>& words, bool emmc = false) {
    auto parsed = std::make_unique<Parsed>();
    parsed->words = {kProgram};
    parsed->words.insert(parsed->words.end(), words.begin(), words.end());
    // argv is filled only after words is complete, because the insert above can reallocate and
    // move short strings whose characters sit inside the string objects.
    for (std::string& word : parsed->words) {
        parsed->argv.push_back(word.data());
    }
    // The trailing null matches a real argv, while the count passed below leaves it out.
    parsed->argv.push_back(nullptr);
    // Zeroing first makes every field the parse does not set read as empty or false, which the
    // table relies on for patchDir, progPath and the group and network flags.
    parsed->settings = {};
    snprintf(parsed->settings.szVolume, sizeof(parsed->settings.szVolume), "%s",
             kUpdtDefaultVolume);
    snprintf(parsed->settings.szLang, sizeof(parsed->settings.szLang), "%s", kUpdtDefaultLang);
    parsed->settings.isEmmcBoot = emmc;
    // The count includes the program name, so words {"-b", "/p"} become a count of 3.
    UPDTParseCommandLine(static_cast<int>(parsed->words.size()), parsed->argv.data(),
                         &parsed->settings, &parsed->cmdline);
    return parsed;
}

// Each default describes a parse that stopped normally with no options, so a row names only the
// fields its arguments change.
struct Case {
    const char* name;
    std::vector<std::string> words;
    bool emmc = false;
    CmdlineStop stop = CmdlineStop::Done;
    std::string volume = "/volume1";
    std::string lang = "enu";
    std::string patchDir = "";
    // The errno kept when -b or -f cannot take its path: ENOENT when there is no third word,
    // ENAMETOOLONG for a path of 256 or more characters.
    int patchDirError = 0;
    bool group = false;
    // Mode flags, in the order -d -a -p "-k pre" "-k post".
    std::string modes = "-----";
    std::string rootMount = "";
    // Update run flags, in the order -r -i -s -x.
    std::string runFlags = "----";
    std::string progPath = "";
};

// Hook modes print as P and Q so they stay distinct from -p; "-k post" alone gives "----Q".
std::string ModeFlags(const Cmdline& c) {
    std::string flags;
    flags += c.checkDisk ? 'd' : '-';
    flags += c.checkRecoverPatch ? 'a' : '-';
    flags += c.fullPrecheck ? 'p' : '-';
    flags += c.preHooks ? 'P' : '-';
    flags += c.postHooks ? 'Q' : '-';
    return flags;
}

// For example "-isx" as a single cluster gives "-isx", and "-x" alone gives "---x".
std::string RunFlags(const UpdateRunFlags& f) {
    std::string flags;
    flags += f.smallUpdate ? 'r' : '-';
    flags += f.migrationBackup ? 'i' : '-';
    flags += f.finishWithS ? 's' : '-';
    flags += f.alwaysDecompress ? 'x' : '-';
    return flags;
}

// k40 is longer than the 31 characters kept for a volume or root mount, k255 is the longest -f
// path kept whole and k256 is one character over.
const std::string k40(40, 'v');
const std::string k255(255, 'p');
const std::string k256(256, 'p');
const std::string kHuge(200000, 'w');

// The rows show that the parse stops at the first -h, unknown letter, missing argument or bad -k
// word, keeps every option before it and ignores everything after; -v, -r and -d all write the
// volume so the last one wins; -b and -f take the third argv word whatever was attached to them.
TEST(ParseCommandLine, TableOfArgumentVectors) {
    const Case cases[] = {
        {.name = "no options", .words = {}},
        {.name = "help", .words = {"-h"}, .stop = CmdlineStop::Help},
        {.name = "options after help are not looked at",
         .words = {"-h", "-z", "-k", "bad"},
         .stop = CmdlineStop::Help},
        {.name = "options before help are taken",
         .words = {"-x", "-h"},
         .stop = CmdlineStop::Help,
         .runFlags = "---x"},
        {.name = "unknown letter", .words = {"-z"}, .stop = CmdlineStop::InvalidOption},
        {.name = "unknown letter before help",
         .words = {"-z", "-h"},
         .stop = CmdlineStop::InvalidOption},
        {.name = "-v without its argument",
         .words = {"-x", "-v"},
         .stop = CmdlineStop::InvalidOption,
         .runFlags = "---x"},
        {.name = "-d without its argument", .words = {"-d"}, .stop = CmdlineStop::InvalidOption},
        {.name = "-b without its argument", .words = {"-b"}, .stop = CmdlineStop::InvalidOption},
        {.name = "-k without its argument", .words = {"-k"}, .stop = CmdlineStop::InvalidOption},
        {.name = "lone dash is a plain word", .words = {"-", "-s"}, .runFlags = "--s-"},
        {.name = "-v volume", .words = {"-v", "/volume2"}, .volume = "/volume2"},
        {.name = "-v attached", .words = {"-v/volume3"}, .volume = "/volume3"},
        {.name = "over-long -v is cut to 31 characters",
         .words = {"-v", k40},
         .volume = k40.substr(0, 31)},
        {.name = "huge -v is cut too", .words = {"-v", kHuge}, .volume = kHuge.substr(0, 31)},
        {.name = "empty -v", .words = {"-v", ""}, .volume = ""},
        {.name = "-l with a language", .words = {"-l", "cht"}, .lang = "cht"},
        {.name = "-l empty keeps enu", .words = {"-l", ""}, .lang = "enu"},
        {.name = "-l long is cut to 7", .words = {"-l", "language"}, .lang = "languag"},
        {.name = "-k pre", .words = {"-k", "pre"}, .modes = "---P-"},
        {.name = "-k post", .words = {"-k", "post"}, .modes = "----Q"},
        {.name = "-k both words", .words = {"-k", "post", "-k", "pre"}, .modes = "---PQ"},
        {.name = "-k other word", .words = {"-k", "prepare"}, .stop = CmdlineStop::InvalidHookWord},
        {.name = "-k is case-sensitive",
         .words = {"-k", "PRE"},
         .stop = CmdlineStop::InvalidHookWord},
        {.name = "-k empty word", .words = {"-k", ""}, .stop = CmdlineStop::InvalidHookWord},
        {.name = "-k bad word stops before help",
         .words = {"-k", "x", "-h"},
         .stop = CmdlineStop::InvalidHookWord},
        {.name = "-g on a plain platform", .words = {"-g"}, .group = true},
        {.name = "eMMC: -v then -g stages on /tmp",
         .words = {"-v", "/volume2", "-g"},
         .emmc = true,
         .volume = "/tmp",
         .group = true},
        {.name = "eMMC: -g then -v stages on the volume",
         .words = {"-g", "-v", "/volume2"},
         .emmc = true,
         .volume = "/volume2",
         .group = true},
        {.name = "last of -v -r -d wins",
         .words = {"-v", "/volume2", "-r", "/mnt/small", "-d", "/volume1/patch"},
         .volume = "/volume1/patch",
         .modes = "d----",
         .runFlags = "r---"},
        {.name = "-r after -d",
         .words = {"-d", "/p", "-r", "/r"},
         .volume = "/r",
         .modes = "d----",
         .runFlags = "r---"},
        {.name = "-p keeps the program path",
         .words = {"-p"},
         .modes = "--p--",
         .progPath = kProgram},
        {.name = "-a root mount point",
         .words = {"-a", "/tmpRoot"},
         .modes = "-a---",
         .rootMount = "/tmpRoot"},
        {.name = "-a long is cut to 31",
         .words = {"-a", k40},
         .modes = "-a---",
         .rootMount = k40.substr(0, 31)},
        {.name = "run flags", .words = {"-i", "-s", "-x"}, .runFlags = "-isx"},
        {.name = "run flags clustered", .words = {"-isx"}, .runFlags = "-isx"},
        {.name = "every mode at once",
         .words = {"-p", "-k", "pre", "-a", "/r", "-d", "/d", "-k", "post"},
         .volume = "/d",
         .modes = "dapPQ",
         .rootMount = "/r",
         .progPath = kProgram},
        {.name = "plain words are ignored",
         .words = {"foo", "-x", "", kHuge, "bar"},
         .runFlags = "---x"},
        {.name = "-b takes the third word",
         .words = {"-b", "/volume1/patch"},
         .stop = CmdlineStop::BiosUpdate,
         .patchDir = "/volume1/patch"},
        {.name = "-f takes the third word",
         .words = {"-f", "/volume1/patch", "-z"},
         .stop = CmdlineStop::FactoryUpdate,
         .patchDir = "/volume1/patch"},
        {.name = "-g then -b: the third word is -b itself",
         .words = {"-g", "-b", "/volume1/patch"},
         .stop = CmdlineStop::BiosUpdate,
         .patchDir = "-b",
         .group = true},
        {.name = "-b attached without a third word",
         .words = {"-b/volume1/patch"},
         .stop = CmdlineStop::BiosUpdate,
         .patchDirError = ENOENT},
        {.name = "-f attached takes the next plain word",
         .words = {"-f/a", "/b"},
         .stop = CmdlineStop::FactoryUpdate,
         .patchDir = "/b"},
        {.name = "-f with 255 characters",
         .words = {"-f", k255},
         .stop = CmdlineStop::FactoryUpdate,
         .patchDir = k255},
        {.name = "-f too long is not cut short",
         .words = {"-f", k256},
         .stop = CmdlineStop::FactoryUpdate,
         .patchDirError = ENAMETOOLONG},
        {.name = "-b too long is not cut short",
         .words = {"-b", kHuge},
         .stop = CmdlineStop::BiosUpdate,
         .patchDirError = ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = Parse(c.words, c.emmc);
        EXPECT_EQ(p->cmdline.stop, c.stop);
        // Comparing the char array with a std::string checks its contents up to the terminator, so
        // a cut value must end exactly at 31 or 7 characters.
        EXPECT_EQ(p->settings.szVolume, c.volume);
        EXPECT_EQ(p->settings.szLang, c.lang);
        EXPECT_EQ(p->settings.szPatchDir, c.patchDir);
        EXPECT_EQ(p->cmdline.patchDirError, c.patchDirError);
        EXPECT_EQ(p->settings.isGroupUpdate, c.group);
        EXPECT_EQ(ModeFlags(p->cmdline), c.modes);
        EXPECT_EQ(p->cmdline.szRootMount, c.rootMount);
        EXPECT_EQ(RunFlags(p->cmdline.runFlags), c.runFlags);
        EXPECT_EQ(p->settings.szProgPath, c.progPath);
        // No argument sets network install; it reaches UPDTChooseRunMode only as a separate
        // parameter.
        EXPECT_FALSE(p->settings.isNetworkInstall);
        // An unknown letter and a missing option argument both leave '?' as the recorded option.
        if (c.stop == CmdlineStop::InvalidOption) {
            EXPECT_EQ(p->cmdline.badOption, '?');
        }
    }
}

// The loop runs 5000 times: even i adds "-v /volume<i>" and odd i adds "-x", giving 7500 words;
// the last even i is 4998, so the final -v sets "/volume4998".
TEST(ParseCommandLine, ManyOptions) {
    std::vector<std::string> words;
    for (int i = 0; i < 5000; ++i) {
        words.push_back(i % 2 ? "-x" : "-v");
        if (i % 2 == 0) {
            words.push_back("/volume" + std::to_string(i));
        }
    }
    auto p = Parse(words);
    EXPECT_EQ(p->cmdline.stop, CmdlineStop::Done);
    EXPECT_STREQ(p->settings.szVolume, "/volume4998");
    EXPECT_TRUE(p->cmdline.runFlags.alwaysDecompress);
}

// "-hx" stops at h with x still unread; if any position were carried over, the next parse could
// resume inside that cluster and set a flag from it.
TEST(ParseCommandLine, EachParseStartsAfresh) {
    // The first parse stops in the middle of a cluster; nothing of it may leak
    // into the next one.
    EXPECT_EQ(Parse({"-hx"})->cmdline.stop, CmdlineStop::Help);
    auto p = Parse({"-s"});
    EXPECT_EQ(RunFlags(p->cmdline.runFlags), "--s-");
    // The same check after a stop on an unknown letter: s in "-zs" must not appear in the
    // following parse of "-i".
    EXPECT_EQ(Parse({"-zs"})->cmdline.stop, CmdlineStop::InvalidOption);
    EXPECT_EQ(RunFlags(Parse({"-i"})->cmdline.runFlags), "-i--");
}

TEST(ParseCommandLine, UpdateRunGetsTheProgramPath) {
    // The update run receives argv[0] unchanged as its program path.
    EXPECT_STREQ(Parse({"-x"})->cmdline.runFlags.programPath, kProgram);
}

struct ModeCase {
    std::vector<std::string> words;
    bool networkInstall;
    RunMode mode;
};

// The rows give precedence -d, then -a, then -p, then -k pre, then -k post, with the update run as
// the fallback; with a network install only -d and -a still choose their mode, and -p or hook
// words fall back to the update run.
TEST(ChooseRunMode, PrecedenceAndNetworkInstall) {
    const ModeCase cases[] = {
        {{}, false, RunMode::UpdateRun},
        {{}, true, RunMode::UpdateRun},
        {{"-k", "post", "-k", "pre", "-p", "-a", "/r", "-d", "/d"}, false, RunMode::DiskCheck},
        {{"-k", "post", "-k", "pre", "-p", "-a", "/r"}, false, RunMode::RecoverPatchCheck},
        {{"-k", "post", "-k", "pre", "-p"}, false, RunMode::FullPrecheck},
        {{"-k", "post", "-k", "pre"}, false, RunMode::PreHooks},
        {{"-k", "post"}, false, RunMode::PostHooks},
        {{"-d", "/d"}, true, RunMode::DiskCheck},
        {{"-a", "/r"}, true, RunMode::RecoverPatchCheck},
        {{"-p"}, true, RunMode::UpdateRun},
        {{"-k", "pre"}, true, RunMode::UpdateRun},
        {{"-k", "post", "-x"}, true, RunMode::UpdateRun},
    };
    for (const ModeCase& c : cases) {
        std::string words;
        for (const std::string& w : c.words) {
            words += w + " ";
        }
        SCOPED_TRACE(words + (c.networkInstall ? "(network install)" : ""));
        auto p = Parse(c.words);
        // A mode is only chosen for a parse that completed, so a row whose words stop early would
        // be a broken row rather than a result.
        ASSERT_EQ(p->cmdline.stop, CmdlineStop::Done);
        EXPECT_EQ(UPDTChooseRunMode(&p->cmdline, c.networkInstall), c.mode);
    }
}

TEST(Help, BannerAndNineUsageLines) {
    char* text = nullptr;
    size_t size = 0;
    // open_memstream collects output in a malloc'd buffer; text and size are only final after
    // fclose, so the string is built after closing and the buffer is freed by the test.
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    UPDTPrintHelp(out);
    fclose(out);
    std::string printed(text, size);
    free(text);

    size_t bannerEnd = printed.find('\n');
    ASSERT_NE(bannerEnd, std::string::npos);
    std::string banner = printed.substr(0, bannerEnd);
    // A fixed text of 19 characters, the build year, a fixed text of 36.
    ASSERT_EQ(banner.size(), 19u + 4u + 36u) << banner;
    // __DATE__ has the form "Mmm dd yyyy", so characters 7 to 10 are the build year, which must
    // sit at banner offsets 19 to 22.
    EXPECT_EQ(banner.substr(19, 4), std::string(__DATE__).substr(7, 4));
    // Everything after the banner is compared character for character, spelling included, so any
    // change to the usage text must be made here too.
    EXPECT_EQ(printed.substr(bannerEnd + 1),
              "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
              " -g: for group update\n"
              " -v: specify an avaible volume for upgrade task.\n"
              " -x: decompress hda1.tgz to QuilUpgrade.tar, default to mv hda1.tgz to "
              "QuilUpgrade.tar.gz\n"
              " -d: specify an upd@ter path and check version of system on disk.\n"
              " -a: check the recover patch is available or not.\n"
              " -k: execute pre/post hook\n"
              " -f: update factory partition.\n"
              " -b: update bios.\n");
}

}  // namespace
