// Whole update runs on simulated devices, boot media left alone
// ("noflashupdate"): the progress records as a watcher sees them, the staged
// files, the checksum record, the failure end and the post-update actions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "sim/fixture/patch_builder.h"
#include "sim/fixture/progress_trace.h"
#include "sim/fixture/sim_device.h"
#include "sim/fixture/sim_expect.h"
#include "sim/fixture/sim_gtest.h"
#include "sim/device/sim_util.h"

namespace {

using orxsim::PatchFile;
using orxsim::PatchPlan;
using orxsim::SimDevice;
using orxsim::SimOptions;
using orxsim::SimResult;

// The run appends its outcome to this log as a line starting with a tab, so the tests search for
// "\t" + text + "\n" and not a bare substring.
constexpr const char* kUpdateLog = "/var/log/quilupdate.log";
constexpr const char* kCompletion =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

// Every progress record of the run, in order, not only the last one.
orxsim::TracedRun RunCaptured(SimDevice& dev, const std::vector<std::string>& argv) {
    // RunTracingProgress collects every progress record the run writes. An empty traceError means
    // the tracing itself worked. EXPECT rather than ASSERT keeps the run result, so the caller can
    // still report on the update's own status.
    orxsim::TracedRun run = orxsim::RunTracingProgress(dev, argv);
    EXPECT_EQ(run.traceError, "");
    return run;
}

// Free KiB of a mounted path inside the device, as statfs shows it.
long long FreeKiB(SimDevice& dev, const std::string& path) {
    // Under stat -f, %a is the count of free blocks a non-superuser may use and %S is the
    // fundamental block size. The path goes in as "$1", so the shell never parses it.
    SimResult r = dev.Shell("stat -f -c '%a %S' \"$1\"", {path});
    long long blocks = 0, size = 0;
    // If the output does not parse, both values stay 0 and the result is 0. For example, "20000
    // 4096" gives 20000 * 4096 / 1024 = 80000 KiB, rounded down by integer division.
    sscanf(r.out.c_str(), "%lld %lld", &blocks, &size);
    return blocks * size / 1024;
}

// System log texts without their "<file>.cpp:<line> " prefix.
std::vector<std::string> SyslogTexts(const SimDevice& dev) {
    // The regex is built once and anchored at the start, so only a leading prefix goes.
    // "update.cpp:123 Done" becomes "Done"; a line without the prefix stays as it is.
    static const std::regex prefix(R"(^[A-Za-z0-9_]+\.cpp:\d+ )");
    std::vector<std::string> texts;
    for (const std::string& line : dev.Syslog()) {
        texts.push_back(std::regex_replace(line, prefix, ""));
    }
    return texts;
}

// Returns sha256sum's whole output, trailing " -" included. That output is only ever compared with
// another call of the same form. The script text is pasted into the shell, so callers quote their
// own paths.
std::string Sha(SimDevice& dev, const std::string& script) {
    return dev.Shell(script + " | sha256sum").out;
}

// The base patch: an empty "noflashupdate" marker, a system archive with a 300000-byte file, and
// the room values 400 and 0, which the first test overwrites.
PatchPlan SimplePatch() {
    PatchPlan patch;
    patch.files.push_back({"noflashupdate", ""});
    patch.hda1 = true;
    patch.hda1Files = {{"etc/orx-release", "new system\n"}, {"bin/big", std::string(300000, 'z')}};
    orxsim::SetVersionValue(&patch, "extractsize", "400");
    orxsim::SetVersionValue(&patch, "packageextractsize", "0");
    return patch;
}

TEST(UpdateRun, DecompressesAtTheExactMarginAndMovesOneKiBShort) {
    ORX_REQUIRE_SIM();
    // Each case gets a fresh device, so one case cannot change the free space of the other.
    for (bool oneShort : {false, true}) {
        SCOPED_TRACE(oneShort ? "one KiB short" : "exact margin");
        SimDevice dev;
        ASSERT_TRUE(dev.Ok()) << dev.Error();
        PatchPlan patch = SimplePatch();
        std::string err;
        // The first build puts the patch on the volume, so the free space measured next already
        // excludes the patch's own files.
        ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;
        // needed + 10240 KiB must be free to decompress.
        long long freeKiB = FreeKiB(dev, "/volume1");
        // The test treats needed as extractsize (400) plus packageextractsize. With freeKiB 50000,
        // needed is 39760, so packageextractsize becomes 39360 and free is exactly needed + 10240.
        // The one-short case makes needed 39761, one KiB more than fits.
        long long needed = freeKiB - 10240 + (oneShort ? 1 : 0);
        orxsim::SetVersionValue(&patch, "packageextractsize", std::to_string(needed - 400));
        ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;
        // If rebuilding changed the free space, the margin computed above would no longer be
        // exact.
        ASSERT_EQ(FreeKiB(dev, "/volume1"), freeKiB) << "rebuilding the patch changed the room";
        // Reference digest of the decompressed archive, which the staged .tar must match byte for
        // byte.
        std::string archiveSha = Sha(dev, "xz -dc '" + patch.dir + "/hda1.tgz'");

        orxsim::TracedRun run = RunCaptured(dev, {patch.dir + "/updater"});
        // Both cases succeed: lacking room only means the archive is moved still compressed.
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        if (!oneShort) {
            EXPECT_TRUE(dev.Exists("/volume1/QuilUpgrade.tar"));
            EXPECT_FALSE(dev.Exists("/volume1/QuilUpgrade.tar.gz"));
            EXPECT_EQ(Sha(dev, "cat /volume1/QuilUpgrade.tar"), archiveSha);
        } else {
            EXPECT_TRUE(dev.Exists("/volume1/QuilUpgrade.tar.gz"));
            EXPECT_FALSE(dev.Exists("/volume1/QuilUpgrade.tar"));
        }
        ASSERT_FALSE(run.records.empty());
        // The first record must be C:0; a missing start record fails here.
        EXPECT_EQ(run.records.front(), "C:0");
        // At most the last four records are taken; std::min keeps a shorter trace from reaching
        // before begin(), and the comparison below then fails and shows it.
        std::vector<std::string> tail(run.records.end() - std::min<size_t>(4, run.records.size()),
                                      run.records.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"C:70", "C:100", "R:0", "R:0"}));
        for (const std::string& record : run.records) {
            // An empty record yields '\0' from record[0] and fails too.
            EXPECT_EQ(record[0] == 'C' || record[0] == 'R', true) << record;
        }
        EXPECT_NE(dev.ReadFile(kUpdateLog).find(std::string("\t") + kCompletion + "\n"),
                  std::string::npos);
        bool logged = false;
        // Raw syslog lines are searched by substring, so their file:line prefix does not matter.
        for (const std::string& line : dev.Syslog()) {
            logged = logged || line.find(kCompletion) != std::string::npos;
        }
        EXPECT_TRUE(logged);
    }
}

TEST(UpdateRun, ChecksumRecordOfTheStagedArchiveVerifies) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    PatchPlan patch = SimplePatch();
    std::string err;
    ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;
    // Runs with "-x" and "-s"; the staged archive and its checksum record checked below come from
    // this run.
    SimResult r = dev.Run({patch.dir + "/updater", "-x", "-s"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The completion record is shorter than "C:100:" before it: two old blanks stay.
    EXPECT_EQ(dev.ReadFile("/tmp/update.progress"), "S:0:        ");

    // regex_match must cover the whole file, so the record is exactly one line: four numbers, with
    // QuilUpgrade.tar between the second and the third.
    std::string record = dev.ReadFile("/volume1/checksum.quil");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(record, m,
                                 std::regex("([0-9]+) ([0-9]+) QuilUpgrade\\.tar ([0-9]+) "
                                            "([0-9]+)\n")))
        << record;
    // The recover-patch check verifies any directory under a root: hand it a
    // copy of the staged archive with its record.
    ASSERT_EQ(dev.Shell("mkdir -p /volume1/v/.quil/patch && cp /volume1/QuilUpgrade.tar "
                        "/volume1/checksum.quil /volume1/v/.quil/patch/")
                  .status,
              0);
    // The "-a" check looks under the given root's .quil/patch; the untouched copy passes with 0.
    EXPECT_EQ(dev.Run({patch.dir + "/updater", "-a", "/volume1/v"}).status, 0);
    // dd overwrites one byte at offset 5 and conv=notrunc keeps the length. The size stays the
    // same, so the check must catch the change through the content.
    ASSERT_EQ(dev.Shell("printf x | dd of=/volume1/v/.quil/patch/QuilUpgrade.tar bs=1 seek=5 "
                        "conv=notrunc 2>/dev/null")
                  .status,
              0);
    // The altered archive makes the same check end with 255.
    EXPECT_EQ(dev.Run({patch.dir + "/updater", "-a", "/volume1/v"}).status, 255);
}

TEST(UpdateRun, FullVolumeEndsWith26AndLeavesNothingStaged) {
    ORX_REQUIRE_SIM();
    SimOptions options;
    // The volume is 8 MiB, well under the 12 MiB the archive decompresses to.
    options.volumes = {{"/volume1", 8}};
    SimDevice dev(options);
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    PatchPlan patch = SimplePatch();
    // The patch lives in /tmp, so its files take no room on the small volume.
    patch.dir = "/tmp/patch";
    // Decompresses to 12 MiB on an 8 MiB volume (not zeros: those could stay sparse).
    patch.hda1Files = {{"filler", std::string(12 << 20, 'q')}};
    std::string err;
    ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;
    // A preset message file; the out-of-room failure must leave it byte for byte.
    dev.WriteFile("/tmp/update.message", "keep=\"this\"\n");

    SimResult r = dev.Run({patch.dir + "/updater", "-x"});
    EXPECT_EQ(r.status, 26) << r.err;
    // Every progress record checked here is 12 bytes: the status text padded with blanks. "C:-26:"
    // takes 6, plus 6 blanks.
    EXPECT_EQ(dev.ReadFile("/tmp/update.progress"), "C:-26:      ");
    // Neither the decompressed nor the compressed form may stay behind after the failure.
    EXPECT_FALSE(dev.Exists("/volume1/QuilUpgrade.tar"));
    EXPECT_FALSE(dev.Exists("/volume1/QuilUpgrade.tar.gz"));
    EXPECT_NE(dev.ReadFile(kUpdateLog).find("\tFailed to accomplish the update! (errno = 26)\n"),
              std::string::npos);
    EXPECT_EQ(dev.ReadFile("/tmp/update.message"), "keep=\"this\"\n");
}

TEST(UpdateRun, RefusalKeepsTheOtherKeysOfTheMessageFile) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    PatchPlan patch = SimplePatch();
    orxsim::SetVersionValue(&patch, "extractsize",
                            "60000");  // more than the 64 MiB system partition holds
    std::string err;
    ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;
    // The target key sits between two others, and one value holds a space, so a rewrite must keep
    // both the order and the quoting.
    dev.WriteFile("/tmp/update.message", "first=\"a b\"\nextramsg=\"old\"\nlast=\"z\"\n");

    SimResult r = dev.Run({patch.dir + "/updater"});
    EXPECT_EQ(r.status, 16) << r.err;
    EXPECT_EQ(dev.ReadFile("/tmp/update.progress"), "A:-16:      ");
    // Only extramsg is replaced; first and last keep their place and values.
    EXPECT_EQ(dev.ReadFile("/tmp/update.message"),
              "first=\"a b\"\nextramsg=\"System volume is insufficient to extract upgrade patch, "
              "please backup all files and restore to factory default.\"\nlast=\"z\"\n");
}

TEST(UpdateRun, GroupUpdateGoesFromCopyStartStraightToItsEnd) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    PatchPlan patch = SimplePatch();
    std::string err;
    ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;

    // With "-g" the update runs as a group update.
    orxsim::TracedRun run = RunCaptured(dev, {patch.dir + "/updater", "-g"});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    // An exact list: a group update writes no record between C:0 and C:100, where the plain run
    // writes C:70.
    EXPECT_EQ(run.records, (std::vector<std::string>{"C:0", "C:100", "R:0", "R:0"}));
    // The archive stays in the patch directory and nothing compressed is staged on the volume.
    EXPECT_TRUE(dev.Exists(patch.dir + "/hda1.tgz"));
    EXPECT_FALSE(dev.Exists("/volume1/QuilUpgrade.tar.gz"));
}

TEST(UpdateRun, DatabaseDumpRunsOnlyForOldSystemsAndLeavesNoScript) {
    ORX_REQUIRE_SIM();
    struct Case {
        const char* build;
        bool dumps;
        bool dumpFails;  // the database script's last step exits 1
    };
    for (const Case& c :
         {Case{"5873", true, false}, Case{"5874", false, false}, Case{"5873", true, true}}) {
        SCOPED_TRACE(std::string(c.build) + (c.dumpFails ? ", dump fails" : ""));
        SimOptions options;
        // The device's version file as key="value" lines; only buildnumber differs between cases.
        options.versionText = std::string("majorversion=\"5\"\nminorversion=\"2\"\n") +
                              "buildphase=\"0\"\nbuildnumber=\"" + c.build +
                              "\"\nproductversion=\"5.2\"\n";
        SimDevice dev(options);
        ASSERT_TRUE(dev.Ok()) << dev.Error();
        PatchPlan patch = SimplePatch();
        std::string err;
        ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;
        if (c.dumpFails) {
            // Makes the database script exit 1, so the dump fails.
            ASSERT_TRUE(dev.ToolSet("pgsql.sh", 1, ""));
        }
        // A stale script of an earlier run must go too.
        dev.WriteFile("/tmp/.@DDPGDUMP.sh", "#!/bin/sh\nexit 0\n");
        // The group update skips the version gate that would refuse so old a system.
        SimResult r = dev.Run({patch.dir + "/updater", "-g"});
        // A failed dump does not change the run's status.
        EXPECT_EQ(r.status, 0) << r.err;
        bool dumped = false;
        for (const std::string& call : dev.CallsLog()) {
            // rfind(..., 0) == 0 is a prefix test: a call line starts with the program path and a
            // tab.
            dumped = dumped || call.rfind("/usr/bin/pg_dumpall\t", 0) == 0;
        }
        EXPECT_EQ(dumped, c.dumps);
        // The script is removed in every case, the stale copy written before the run included.
        EXPECT_FALSE(dev.Exists("/tmp/.@DDPGDUMP.sh"));
        std::vector<std::string> texts = SyslogTexts(dev);
        auto failed = std::find(texts.begin(), texts.end(), "Failed to dump pgsql database.");
        auto completed = std::find(texts.begin(), texts.end(), kCompletion);
        EXPECT_EQ(failed != texts.end(), c.dumpFails);
        EXPECT_NE(completed, texts.end());
        // Comparing iterators checks that the failure line was logged before the completion line.
        EXPECT_TRUE(failed == texts.end() || failed < completed);
        EXPECT_EQ(dev.ReadFile("/tmp/update.progress"), "R:0:        ");
    }
}

TEST(UpdateRun, PatchDirectoryWithShellSyntaxIsAPlainPath) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    PatchPlan patch = SimplePatch();
    // The directory name holds a space, single and double quotes, a $() substitution, backticks
    // and a newline.
    patch.dir = "/volume1/p a'b\"$(touch pwned);`touch pwned2`\nc";
    // This extra file is staged on the volume as QuilUpgradeIndexdb.txz.
    patch.files.push_back({"indexdb.txz", "index"});
    std::string err;
    ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;

    SimResult r = dev.Run({patch.dir + "/updater"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dev.Exists("/volume1/QuilUpgrade.tar.gz") ||
                dev.Exists("/volume1/QuilUpgrade.tar"));
    EXPECT_TRUE(dev.Exists("/volume1/QuilUpgradeIndexdb.txz"));
    // Searches three filesystems, each kept to itself by -xdev, for a file the embedded commands
    // would have made. Empty output means none ran.
    EXPECT_EQ(dev.Shell("find / /volume1 /tmp -xdev -name 'pwned*' 2>/dev/null | head -1").out, "");
}

TEST(UpdateRun, BareProgramNameUsesThePatchOnTheVolume) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    PatchPlan patch = SimplePatch();
    patch.dir = "/volume1/upd@te";
    std::string err;
    ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;
    // Started by name through PATH, the first word holds no "/".
    SimResult r = dev.Shell("cd / && PATH=\"$1:$PATH\" exec updater", {patch.dir});
    // Run from / with the patch directory only on PATH, success means the updater found its patch
    // without a directory in its program name.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dev.Exists("/volume1/QuilUpgrade.tar.gz") ||
                dev.Exists("/volume1/QuilUpgrade.tar"));

    // A program path whose only "/" is the first character names no directory.
    r = dev.Shell("cp \"$1/updater\" /updater && exec /updater", {patch.dir});
    // The copy at /updater has no patch directory to use and ends with 3.
    EXPECT_EQ(r.status, 3);
    // Written over the 12-byte completion record of the first run.
    EXPECT_EQ(dev.ReadFile("/tmp/update.progress"), "A:-3:       ");
}

TEST(UpdateRun, SmallUpdateChecksThePlatformAndStagesNothing) {
    ORX_REQUIRE_SIM();
    // kHealthy writes VERSION, kMissing writes none, and kEmpty adds an empty VERSION file, which
    // the updater logs as missing.
    enum class PatchVersion { kHealthy, kMissing, kEmpty };
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* unique;
        PatchVersion version;
        int status;
        bool recoverPatch;
        const char* logged;  // a line the refusal logs, or null
    };
    const Case cases[] = {
        {"small update",
         {"-r", "/volume1"},
         "orx_x86_64_model",
         PatchVersion::kHealthy,
         0,
         false,
         nullptr},
        {"small update with the migration backup",
         {"-r", "/volume1", "-i"},
         "orx_x86_64_model",
         PatchVersion::kHealthy,
         0,
         true,
         nullptr},
        {"small update for another platform",
         {"-r", "/volume1"},
         "orx_arm_other",
         PatchVersion::kHealthy,
         12,
         false,
         "Org Unique = [orx_x86_64_model], New Unique=[orx_arm_other]"},
        {"small update without VERSION",
         {"-r", "/volume1"},
         "orx_x86_64_model",
         PatchVersion::kMissing,
         12,
         false,
         "the file [/volume1/@autoupdate/VERSION] is not exist"},
        {"small update with an empty VERSION",
         {"-r", "/volume1"},
         "orx_x86_64_model",
         PatchVersion::kEmpty,
         12,
         false,
         "the file [/volume1/@autoupdate/VERSION] is not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice dev;
        ASSERT_TRUE(dev.Ok()) << dev.Error();
        PatchPlan patch = SimplePatch();
        orxsim::SetVersionValue(&patch, "unique", c.unique);
        // The builder writes VERSION only for the healthy case; the empty case adds its own file
        // next.
        patch.writeVersion = c.version == PatchVersion::kHealthy;
        if (c.version == PatchVersion::kEmpty) {
            patch.files.push_back({"VERSION", ""});
        }
        std::string err;
        ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;

        std::vector<std::string> argv = {patch.dir + "/updater"};
        // The case's options follow the program path.
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        SimResult r = dev.Run(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        // A small update stages nothing in any case; the archive stays in the patch directory.
        EXPECT_TRUE(dev.Exists(patch.dir + "/hda1.tgz"));
        EXPECT_FALSE(dev.Exists("/volume1/QuilUpgrade.tar.gz"));
        EXPECT_FALSE(dev.Exists("/volume1/QuilUpgrade.tar"));
        // Only the "-i" case leaves .quil/patch on the /dev/md0 partition.
        EXPECT_EQ(dev.ShellOnPartition("/dev/md0", "test -d .quil/patch").status == 0,
                  c.recoverPatch);
        if (c.status != 0) {
            // All refusals here end with 12, recorded as "A:-12:" plus six blanks.
            EXPECT_EQ(dev.ReadFile("/tmp/update.progress"), "A:-12:      ");
            std::vector<std::string> texts = SyslogTexts(dev);
            // The reason line and the generic line must each be logged exactly once.
            EXPECT_EQ(std::count(texts.begin(), texts.end(), c.logged), 1) << c.logged;
            EXPECT_EQ(std::count(texts.begin(), texts.end(), "fail to analyze smallupdate Unique"),
                      1);
        }
    }
}

TEST(UpdateRun, TheUpdatesOwnToolGetsPatchAndVolumeAndMayFail) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    PatchPlan patch = SimplePatch();
    // The tool writes its argument count and arguments, each followed by '|', then exits 3.
    patch.files.push_back({"updater_manutil",
                           "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > /tmp/manutil.args\nexit 3\n",
                           0755});
    std::string err;
    ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;

    SimResult r = dev.Run({patch.dir + "/updater"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Two arguments: the patch directory and the volume. The tool's exit 3 does not change the
    // run's 0.
    EXPECT_EQ(dev.ReadFile("/tmp/manutil.args"), "2|/volume1/@autoupdate|/volume1|");
    std::vector<std::string> texts = SyslogTexts(dev);
    for (const char* line : {"updater_manutil exist, execute updater_manutil",
                             "Fail to execute /volume1/@autoupdate/updater_manutil", kCompletion}) {
        // Each of the three lines is logged once: the start, the failure and the completion.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), line), 1) << line;
    }
    EXPECT_TRUE(dev.Exists("/volume1/QuilUpgrade.tar.gz") ||
                dev.Exists("/volume1/QuilUpgrade.tar"));
}

// An update tool that cannot be executed is tried once, and the run logs it
// as a tool that failed and goes on. The core tests count the tries of every
// kind of start; this row holds what the run logs and that its start, traced
// from outside, makes one execve of the tool.
TEST(UpdateRun, AnUpdateToolThatCannotBeExecutedIsTriedOnce) {
    ORX_REQUIRE_SIM();
    struct Case {
        const char* what;
        const char* content;
        mode_t mode;
    };
    // Mode 0644 has no execute bit. A text without "#!" makes execve fail with ENOEXEC even at
    // 0755.
    const Case cases[] = {
        {"not executable", "#!/bin/sh\nexit 0\n", 0644},
        {"no format the kernel runs", "not a program\n", 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimDevice dev;
        ASSERT_TRUE(dev.Ok()) << dev.Error();
        PatchPlan patch = SimplePatch();
        patch.files.push_back({"updater_manutil", c.content, c.mode});
        std::string err;
        ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;

        const char* trace = "/run/orx-exec.trace";
        // strace -f follows children and logs only execve, without signal lines, to "$1".
        // LeakSanitizer does not run under ptrace, so detect_leaks=0 is appended to any
        // ASAN_OPTIONS already set.
        SimResult r = dev.Shell(
            "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" exec /usr/bin/strace "
            "-f -qq -e trace=execve -e signal=none -o \"$1\" -- \"$2\"",
            {trace, patch.dir + "/updater"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string calls;
        ASSERT_TRUE(dev.ReadFile(trace, &calls)) << "no trace: is strace installed?";
        const std::string tool = patch.dir + "/updater_manutil";
        // With -f, each line starts with a pid, so the call is found by substring rather than by
        // prefix.
        const std::string call = "execve(\"" + tool + "\"";
        std::vector<std::string> lines = orxsim::SplitLines(calls);
        // Exactly one execve of the tool, whichever of the two ways it cannot run.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&call](const std::string& line) {
                                    return line.find(call) != std::string::npos;
                                }),
                  1)
            << calls;
        std::vector<std::string> texts = SyslogTexts(dev);
        for (const std::string& line :
             {std::string("updater_manutil exist, execute updater_manutil"),
              "Fail to execute " + tool, std::string(kCompletion)}) {
            EXPECT_EQ(std::count(texts.begin(), texts.end(), line), 1) << line;
        }
    }
}

TEST(UpdateRun, ClusterPreparationResultsMapToTheRunsCodes) {
    ORX_REQUIRE_SIM();
    struct Case {
        int prepareExit;  // exit status of the cluster's upgrade prepare program
        int status;
    };
    // Prepare exits map to run statuses: 1 to 0, 2 to 56, 3 to 58 and 5 to 57.
    for (const Case& c : {Case{1, 0}, Case{2, 56}, Case{3, 58}, Case{5, 57}}) {
        SCOPED_TRACE("prepare exits " + std::to_string(c.prepareExit));
        SimDevice dev;
        ASSERT_TRUE(dev.Ok()) << dev.Error();
        // A cluster member whose new version is forced incompatible: the run
        // asks the cluster's prepare program and maps its answer.
        ASSERT_TRUE(dev.WriteFile("/usr/quil/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n"));
        // This marker, with runccc="yes", makes the run ask the prepare program.
        ASSERT_TRUE(dev.WriteFile("/tmp/.ccc.force.incompatible.upgrade", ""));
        ASSERT_TRUE(dev.ToolInstall("/usr/quil/bin/quilcccupgradeprepare"));
        ASSERT_TRUE(dev.ToolSet("quilcccupgradeprepare", c.prepareExit, ""));
        PatchPlan patch = SimplePatch();
        std::string err;
        ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;

        SimResult r = dev.Run({patch.dir + "/updater"});
        EXPECT_EQ(r.status, c.status) << r.err;
        bool asked = false;
        for (const std::string& call : dev.CallsLog()) {
            // An exact match: the call log shows the prepare program with no arguments.
            asked = asked || call == "/usr/quil/bin/quilcccupgradeprepare";
        }
        EXPECT_TRUE(asked);
        if (c.status != 0) {
            // For example, 56 gives "A:-56:" plus six blanks, again 12 bytes.
            EXPECT_EQ(dev.ReadFile("/tmp/update.progress"),
                      "A:-" + std::to_string(c.status) + ":      ");
            EXPECT_FALSE(dev.Exists("/volume1/QuilUpgrade.tar.gz"));
        }
    }
}

// Only a dual-head system stops for a failed recover patch backup; any other
// one stages the update and completes.
TEST(UpdateRun, FailedRecoverPatchBackupDoesNotStopASingleHeadSystem) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    PatchPlan patch = SimplePatch();
    // More files than the recover patch list holds: the backup fails.
    for (int i = 0; i < 33; ++i) {
        // 33 small extra files, enough to overflow the recover patch list.
        patch.files.push_back({"extra" + std::to_string(i), "x"});
    }
    std::string err;
    ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;

    SimResult r = dev.Run({patch.dir + "/updater"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> logged = orxsim::LoggedTexts(dev);
    // The backup failure is logged, yet the image backup step reports no failure.
    EXPECT_TRUE(orxsim::Contains(logged, "fail to get system patch file names"));
    EXPECT_FALSE(orxsim::Contains(logged, "Failed to backup image"));
    EXPECT_TRUE(dev.Exists("/volume1/QuilUpgrade.tar.gz") ||
                dev.Exists("/volume1/QuilUpgrade.tar"));
    // The run still reaches its final R:0 record.
    EXPECT_EQ(dev.ReadFile("/tmp/update.progress"), "R:0:        ");
}

}  // namespace
