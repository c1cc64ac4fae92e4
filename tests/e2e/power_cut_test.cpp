// A power cut loses every write that a disk had not made durable, in any order
// the disk chose. A device whose boot partitions sit on the logging disk
// records every write and flush that reaches them; orx-crashreplay then
// rebuilds the crash states of that log in a second device and checks each as
// the device would find it after a restart: e2fsck, a mount, one whole set of
// boot files that verifies on each boot partition, a partition that boots,
// and on a sample the same update run again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sim/device/sim_layout.h"
#include "sim/device/sim_paths.h"
#include "sim/device/sim_util.h"
#include "sim/disk/crash_states.h"
#include "sim/fixture/patch_builder.h"
#include "sim/fixture/sim_device.h"
#include "sim/fixture/sim_gtest.h"
#include "tests/e2e/full_patch.h"

namespace fs = std::filesystem;

namespace {

using orxsim::PatchPlan;
using orxsim::SimDevice;
using orxsim::SimResult;

// The replay's files in the replaying device (kept across its restarts).
constexpr const char* kReplayDir = "/var/sim/powercut";
constexpr const char* kLogName = "writelog.bin";
const char* const kImages[] = {"quilboot1.img", "quilboot2.img"};
// Caps that keep the suite's time: each state costs two e2fsck runs and a
// mount per partition it changes; a rerun costs an update run.
constexpr const char* kWriterCap = "80";
// The bad writers tear files only where the disk reorders writes: many subsets.
constexpr const char* kWriterSubsets = "30";
constexpr const char* kUpdateCap = "300";
constexpr const char* kUpdateRerunEvery = "25";
constexpr const char* kSubsets = "4";
constexpr const char* kSeed = "18";

std::string BinPath(const std::string& name) {
    return orxsim::SimBuildDir() + "/bin/" + name;
}

using Summary = std::map<std::string, int>;

// A device on the logging disk and a device that replays what it logged.
class PowerCutBench {
  public:
    PowerCutBench() : logged_(LoggedOptions()) {}

    // False with the reason when a device cannot be built; `skip` when the
    // logging disk was not built here (no libfuse3).
    bool Ok(std::string* why, bool* skip) {
        *skip = access(BinPath("orx-writelog").c_str(), X_OK) != 0;
        if (*skip) {
            *why = "no logging disk: orx-writelog was not built (libfuse3 missing)";
            return false;
        }
        if (!logged_.Ok() || !replay_.Ok()) {
            *why = logged_.Ok() ? replay_.Error() : logged_.Error();
            return false;
        }
        return true;
    }
    SimDevice& Logged() { return logged_; }
    SimDevice& Replay() { return replay_; }

    // From here on the log holds what reaches the boot partitions, and the
    // replay starts from the partitions as they are now.
    bool StartRecording() {
        std::string dir = orxsim::UpperPathFor(replay_.Dir(), kReplayDir);
        if (!orxsim::MakeDirs(dir)) {
            return false;
        }
        std::error_code ec;
        for (const char* image : kImages) {
            fs::copy_file(logged_.Dir() + "/" + orxsim::kImagesDir + "/" + image, dir + "/" + image,
                          fs::copy_options::overwrite_existing, ec);
        }
        return !ec && orxsim::WriteWholeFile(logged_.Dir() + "/" + orxsim::kWriteLogFile, "");
    }

    // Replays the log; `extra` goes before the updater's command line.
    Summary ReplayLog(const std::vector<std::string>& extra, SimResult* run) {
        std::string dir = orxsim::UpperPathFor(replay_.Dir(), kReplayDir);
        std::error_code ec;
        fs::copy_file(logged_.Dir() + "/" + orxsim::kWriteLogFile, dir + "/" + kLogName,
                      fs::copy_options::overwrite_existing, ec);
        std::vector<std::string> argv = {BinPath("orx-crashreplay"),
                                         "--work",
                                         std::string(kReplayDir) + "/work",
                                         "--log",
                                         std::string(kReplayDir) + "/" + kLogName,
                                         "--seed",
                                         kSeed};
        for (const char* image : kImages) {
            argv.push_back("--initial");
            argv.push_back(std::string(image) + "=" + kReplayDir + "/" + image);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        *run = replay_.Run(argv);
        Summary summary;
        for (const std::string& line : orxsim::SplitLines(run->out)) {
            size_t tab = line.find('\t');
            if (tab != std::string::npos && line.rfind("bad\t", 0) != 0) {
                summary[line.substr(0, tab)] = atoi(line.c_str() + tab + 1);
            }
        }
        return summary;
    }

  private:
    static orxsim::SimOptions LoggedOptions() {
        orxsim::SimOptions o;
        o.writeLog = true;
        return o;
    }
    SimDevice logged_;
    SimDevice replay_;
};

// A bench named `bench` in a test (or a function returning void): skips where
// there is no logging disk, fails where a device cannot be built.
#define POWER_CUT_BENCH(bench)        \
    PowerCutBench bench;              \
    do {                              \
        std::string why;              \
        bool skip = false;            \
        if (!bench.Ok(&why, &skip)) { \
            if (skip) {               \
                GTEST_SKIP() << why;  \
            }                         \
            FAIL() << why;            \
        }                             \
    } while (false)

std::string Figures(const Summary& s) {
    std::string out;
    for (const auto& [name, count] : s) {
        out += name + "=" + std::to_string(count) + " ";
    }
    return out;
}

// Replaces the boot files of /dev/quilboot2 with the writer in `mode`.
SimResult RunWriter(SimDevice& dev, const std::string& mode) {
    return dev.Shell(
        "mkdir -p /var/sim/w && mount /dev/quilboot2 /var/sim/w || exit 1\n"
        "\"$1\" --mode \"$2\" /var/sim/w; s=$?\numount /var/sim/w; exit $s",
        {BinPath("orx-bootwriter"), mode});
}

orxsim::WriteLog SyntheticLog() {
    // Disk 0: two writes, a flush, three writes; disk 1: one write.
    std::string bytes = orxsim::EncodeLogRecord(orxsim::kLogName, 0, 0, "a.img", 5) +
                        orxsim::EncodeLogRecord(orxsim::kLogName, 1, 0, "b.img", 5);
    auto write = [&](uint8_t disk, uint64_t offset, const char* data) {
        bytes += orxsim::EncodeLogRecord(orxsim::kLogWrite, disk, offset, data, 1);
    };
    write(0, 0, "1");
    write(0, 1, "2");
    bytes += orxsim::EncodeLogRecord(orxsim::kLogFlush, 0, 0, nullptr, 0);
    write(0, 2, "3");
    write(1, 0, "x");
    write(0, 3, "4");
    write(0, 0, "5");
    orxsim::WriteLog log;
    std::string err;
    EXPECT_TRUE(orxsim::ParseWriteLog(bytes, &log, &err)) << err;
    return log;
}

TEST(PowerCut, CrashStatesAreTheFlushesThePrefixesAndSubsetsOfTheWritesInFlight) {
    orxsim::WriteLog log = SyntheticLog();
    orxsim::CrashOptions options;
    options.subsetsPerEpoch = 3;
    std::vector<orxsim::CrashState> states = orxsim::PlanCrashStates(log, options);
    std::map<std::string, int> kinds;
    for (const orxsim::CrashState& st : states) {
        ++kinds[st.kind];
    }
    // Flushes: the start and the one flush; prefixes: the first write (the
    // second is the flush state) and every write after the flush; subsets:
    // three per epoch with writes in flight (both epochs).
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"flush", 2}, {"prefix", 5}, {"subset", 6}}));
    for (const orxsim::CrashState& st : states) {
        std::vector<std::string> disks = {"....", "."};
        orxsim::BuildCrashState(log, st, &disks);
        if (st.kind == "subset" && st.pos == log.records.size()) {
            // The flushed writes always persist; each in flight may or may not.
            EXPECT_EQ(disks[0].substr(1, 1), "2") << disks[0];
            EXPECT_TRUE(disks[0][0] == '1' || disks[0][0] == '5') << disks[0];
        }
    }
    // The cap keeps the flush states first.
    options.cap = 3;
    states = orxsim::PlanCrashStates(log, options);
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0].kind, "flush");
    EXPECT_EQ(states[0].pos, 0u);
    EXPECT_EQ(std::count_if(states.begin(), states.end(),
                            [](const orxsim::CrashState& st) { return st.kind == "flush"; }),
              2);
}

// A disk makes a long write durable piece by piece: the pieces are aligned
// to the disk's start and flushes stay where they were.
TEST(PowerCut, WritesAreSplitIntoAlignedPieces) {
    orxsim::WriteLog log;
    log.disks = {"a.img"};
    log.records = {{orxsim::kLogWrite, 0, 3, "abcdefghij"}, {orxsim::kLogFlush, 0, 0, ""}};
    orxsim::SplitWrites(&log, 4);
    std::vector<std::pair<uint64_t, std::string>> pieces;
    for (const orxsim::WriteLogRecord& r : log.records) {
        pieces.push_back({r.offset, std::string(1, r.kind) + r.data});
    }
    EXPECT_EQ(pieces, (std::vector<std::pair<uint64_t, std::string>>{
                          {3, "Wa"}, {4, "Wbcde"}, {8, "Wfghi"}, {12, "Wj"}, {0, "F"}}));
}

TEST(PowerCut, ADamagedWriteLogIsRefusedWithItsReason) {
    std::string named = orxsim::EncodeLogRecord(orxsim::kLogName, 0, 0, "a.img", 5);
    std::string write = orxsim::EncodeLogRecord(orxsim::kLogWrite, 0, 0, "xy", 2);
    struct Case {
        std::string bytes;
        std::string reason;
    };
    const Case cases[] = {
        {named + write.substr(0, write.size() - 1), "record cut short"},
        {named.substr(0, 5), "record cut short"},
        {write, "record of an unnamed disk"},
        {named + orxsim::EncodeLogRecord('Q', 0, 0, nullptr, 0), "unknown record kind"},
        {named + orxsim::EncodeLogRecord(orxsim::kLogName, 0, 0, "b.img", 5), "named twice"},
    };
    for (const Case& c : cases) {
        orxsim::WriteLog log;
        std::string err;
        EXPECT_FALSE(orxsim::ParseWriteLog(c.bytes, &log, &err));
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
}

TEST(PowerCut, TheLoggingDiskRecordsTheWritesAndFlushesThatReachABootPartition) {
    ORX_REQUIRE_SIM();
    POWER_CUT_BENCH(bench);
    ASSERT_TRUE(bench.StartRecording());
    ASSERT_EQ(RunWriter(bench.Logged(), "durable").status, 0);
    std::string bytes, err;
    ASSERT_TRUE(orxsim::ReadWholeFile(bench.Logged().Dir() + "/" + orxsim::kWriteLogFile, &bytes));
    orxsim::WriteLog log;
    ASSERT_TRUE(orxsim::ParseWriteLog(bytes, &log, &err)) << err;
    ASSERT_EQ(log.disks, (std::vector<std::string>{"quilboot1.img", "quilboot2.img"}));
    int writes = 0, flushes = 0;
    for (const orxsim::WriteLogRecord& r : log.records) {
        // The factory partition may see a flush as the device stops, no write.
        if (r.kind == orxsim::kLogWrite) {
            EXPECT_EQ(r.disk, 1) << "only the boot partition was written";
            ++writes;
        } else if (r.disk == 1) {
            ++flushes;
        }
    }
    // Three directory flushes and three file fsyncs at least, each a flush.
    EXPECT_GE(flushes, 6);
    EXPECT_GT(writes, 20);
    // The image holds what the log says: the initial image and every write.
    std::vector<std::string> disks(2);
    std::string dir = orxsim::UpperPathFor(bench.Replay().Dir(), kReplayDir);
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(orxsim::ReadWholeFile(dir + "/" + kImages[i], &disks[i]));
    }
    orxsim::BuildCrashState(log, {"prefix", log.records.size(), 0}, &disks);
    std::string now;
    ASSERT_TRUE(orxsim::ReadWholeFile(
        bench.Logged().Dir() + "/" + orxsim::kImagesDir + "/quilboot2.img", &now));
    EXPECT_TRUE(disks[1] == now);
}

// The bench must be able to fail: a writer that rewrites the boot files in
// place, and one that renames new files over them without any fsync, leave
// torn or missing boot files in some crash states; the durable writer never.
TEST(PowerCut, TheReplayCatchesBootFilesReplacedInPlaceOrWithoutFsyncAndPassesADurableReplace) {
    ORX_REQUIRE_SIM();
    struct Case {
        const char* mode;
        bool bad;
    };
    const Case cases[] = {{"inplace", true}, {"rename-nosync", true}, {"durable", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        POWER_CUT_BENCH(bench);
        ASSERT_TRUE(bench.StartRecording());
        ASSERT_EQ(RunWriter(bench.Logged(), c.mode).status, 0);
        SimResult run;
        Summary s = bench.ReplayLog({"--cap", kWriterCap, "--subsets", kWriterSubsets}, &run);
        printf("%s: %s\n", c.mode, Figures(s).c_str());
        EXPECT_EQ(run.status, c.bad ? 1 : 0) << run.out << run.err;
        EXPECT_GT(s["states"], 10);
        int torn = s["torn"] + s["empty"] + s["missing"] + s["mix"];
        if (c.bad) {
            EXPECT_GT(torn, 0);
        } else {
            EXPECT_EQ(s["bad states"], 0) << run.out;
        }
    }
}

// A full update run, recorded and replayed: no crash state may leave a torn,
// empty or missing boot file, a mix of sets or no partition that boots, and
// the same update run again after a restart must complete.
void WalkUpdate(bool factoryLoader) {
    POWER_CUT_BENCH(bench);
    PatchPlan patch = orxe2e::FullPatch();
    if (!factoryLoader) {
        std::erase_if(patch.files, [](const orxsim::PatchFile& f) {
            return f.name == "QuilBootLoader.efi" || f.name == "GRUB_VER";
        });
    }
    std::string err;
    for (SimDevice* dev : {&bench.Logged(), &bench.Replay()}) {
        PatchPlan p = patch;
        EXPECT_TRUE(orxe2e::AddFullManifest(&p, &err) && orxsim::BuildPatch(*dev, p, &err)) << err;
        EXPECT_EQ(dev->Shell("mkdir -p /lib/modules").status, 0);
    }
    EXPECT_TRUE(bench.StartRecording());
    SimResult update = bench.Logged().Run({patch.dir + "/updater", "-x"});
    EXPECT_EQ(update.status, 0) << update.err;
    SimResult run;
    Summary s = bench.ReplayLog({"--cap", kUpdateCap, "--subsets", kSubsets, "--rerun-every",
                                 kUpdateRerunEvery, "--", patch.dir + "/updater", "-x"},
                                &run);
    printf("%s: %s\n", factoryLoader ? "with a new factory loader" : "boot media",
           Figures(s).c_str());
    EXPECT_GT(s["states"], 50) << run.err;
    EXPECT_EQ(s["bad states"], 0) << run.out;
}

TEST(PowerCut, NoCrashStateOfAFullUpdateWithBootMediaLeavesABadBootPartition) {
    ORX_REQUIRE_SIM();
    WalkUpdate(false);
}

TEST(PowerCut, NoCrashStateOfAFullUpdateWithANewFactoryLoaderLeavesABadPartition) {
    ORX_REQUIRE_SIM();
    WalkUpdate(true);
}

}  // namespace
