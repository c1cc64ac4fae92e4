// Objects another program planted at the fixed paths the updater writes in
// /tmp and on the volume: symbolic links (to a file, to a directory, to a
// missing file), FIFOs (unopened, and held open by a process that never
// reads), hard links and directories. For each path and each run mode that
// writes it, the real program runs on a simulated device with a time limit;
// it must end on its own with the expected status, and nothing the planted
// object points to may change or come into being.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fixture/patch_builder.h"
#include "sim/fixture/sim_device.h"
#include "sim/fixture/sim_expect.h"
#include "sim/fixture/sim_gtest.h"

namespace {

using orxsim::PatchFile;
using orxsim::PatchPlan;
using orxsim::SimDevice;
using orxsim::SimResult;

constexpr int kTimedOut = 124;

const std::vector<std::string> kKinds = {"link",     "linkdir",  "dangling", "fifo",
                                         "fifoheld", "hardlink", "dir"};

// $1 the kind, $2 the number of paths, then the paths, then the command.
// Plants the kind at every path, runs the command under a time limit and
// reports what the victims look like afterwards.
constexpr const char* kPlantScript = R"SH(kind=$1; n=$2; shift 2
paths=""; while [ $n -gt 0 ]; do paths="$paths $1"; n=$((n - 1)); shift; done
printf 'victim\n' > /etc/orx-victim; rm -f /etc/nologin
rm -rf /etc/orx-victim-dir; mkdir /etc/orx-victim-dir
holders=""
for p in $paths; do
  rm -rf "$p"; printf 'hard victim\n' > "$p.orx-hard-victim"
  case $kind in
    link) ln -s /etc/orx-victim "$p" ;;
    linkdir) ln -s /etc/orx-victim-dir "$p" ;;
    dangling) ln -s /etc/nologin "$p" ;;
    fifo) mkfifo "$p" ;;
    fifoheld) mkfifo "$p"; /bin/sh -c 'exec 3<>"$1"; exec sleep 300' sh "$p" &
              holders="$holders $!" ;;
    hardlink) ln "$p.orx-hard-victim" "$p" ;;
    dir) mkdir "$p" ;;
  esac
done
timeout -s KILL 90 "$@" >/dev/null 2>&1; status=$?
[ -n "$holders" ] && kill $holders
echo "status=$status"
echo "victim=$(cat /etc/orx-victim)"
echo "victimdir=$(ls -A /etc/orx-victim-dir)"
[ -e /etc/nologin ] && echo "nologin=created" || echo "nologin="
for p in $paths; do
  echo "hard=$(cat "$p.orx-hard-victim")"
  rm -f "$p.orx-hard-victim"
  rm -rf "$p"
done
)SH";

struct Outcome {
    int status = -1;
    std::map<std::string, std::vector<std::string>> seen;
};

Outcome RunPlanted(SimDevice& dev, const std::string& kind, const std::vector<std::string>& paths,
                   const std::vector<std::string>& argv) {
    std::vector<std::string> args = {kind, std::to_string(paths.size())};
    args.insert(args.end(), paths.begin(), paths.end());
    args.insert(args.end(), argv.begin(), argv.end());
    SimResult r = dev.Shell(kPlantScript, args);
    Outcome outcome;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
            outcome.seen[line.substr(0, eq)].push_back(line.substr(eq + 1));
        }
    }
    if (!outcome.seen["status"].empty()) {
        outcome.status = std::stoi(outcome.seen["status"][0]);
    }
    return outcome;
}

// Runs the command once per kind with the kind planted at every path.
// `status` is the expected exit status; `byKind` overrides it for some kinds.
// `prepare` runs before each run (to restore what a run changes).
void ExpectEveryKindHandled(SimDevice& dev, const std::vector<std::string>& paths,
                            const std::vector<std::string>& argv, int status,
                            const std::map<std::string, int>& byKind = {},
                            const std::function<void()>& prepare = nullptr,
                            const std::vector<std::string>& kinds = kKinds) {
    for (const std::string& kind : kinds) {
        if (prepare) {
            prepare();
        }
        std::string where;
        for (const std::string& p : paths) {
            where += " " + p;
        }
        SCOPED_TRACE(kind + " at" + where);
        Outcome o = RunPlanted(dev, kind, paths, argv);
        auto special = byKind.find(kind);
        int expected = special != byKind.end() ? special->second : status;
        EXPECT_NE(o.status, kTimedOut) << "the run hung";
        EXPECT_EQ(o.status, expected) << ::testing::PrintToString(orxsim::LoggedTexts(dev));
        EXPECT_EQ(o.seen["victim"], std::vector<std::string>{"victim"});
        EXPECT_EQ(o.seen["victimdir"], std::vector<std::string>{""});
        EXPECT_EQ(o.seen["nologin"], std::vector<std::string>{""});
        EXPECT_EQ(o.seen["hard"], std::vector<std::string>(paths.size(), "hard victim"));
        dev.ClearSyslog();
    }
}

PatchPlan WithStrings(PatchPlan patch) {
    patch.files.push_back(PatchFile{"texts/enu/strings", "full_volume_desc=\"Volume full\"\n"});
    return patch;
}

TEST(PlantedPaths, StatusFilesAndMarkersOfQuickRuns) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    const std::string updater = orxsim::UpdaterPath();

    // A refused option writes only its progress record.
    ExpectEveryKindHandled(dev, {"/tmp/update.progress"}, {updater, "-z"}, 255);

    // The full precheck writes its reason and caches two answers in markers.
    PatchPlan precheck = WithStrings(PatchPlan());
    std::string err;
    ASSERT_TRUE(orxsim::BuildPatch(dev, precheck, &err)) << err;
    ExpectEveryKindHandled(
        dev, {"/tmp/customized_reason", "/tmp/.ha.not.running", "/tmp/.systemdr.not.running"},
        {precheck.dir + "/updater", "-p"}, 0);

    // A refusal for room writes the message file (and the progress record).
    PatchPlan tooBig;
    tooBig.hda1 = true;
    tooBig.hda1Files = {{"etc/orx-release", "new system\n"}};
    orxsim::SetVersionValue(&tooBig, "extractsize", "55297");
    ASSERT_TRUE(orxsim::BuildPatch(dev, tooBig, &err)) << err;
    ExpectEveryKindHandled(dev, {"/tmp/update.message", "/tmp/update.progress"},
                           {tooBig.dir + "/updater"}, 16);
}

// The factory partition job: the loader's manifest line and the checksum
// scratch file in /tmp, and the mount point of the boot partitions.
TEST(PlantedPaths, FactoryJobScratchFilesAndMountPoint) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    PatchPlan patch;
    patch.files = {
        {"QuilBootLoader.efi", "the new loader\n", 0644, true},
        {"GRUB_VER", "GRUB_VERSION=4\n"},
        {"zImage", "kernel", 0644, true},
    };
    std::string err;
    ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;
    // Each run finds the older loader version to replace.
    auto olderLoader = [&] {
        ASSERT_TRUE(dev.WritePartitionFile("/dev/quilboot1", "GRUB_VER", "GRUB_VERSION=3\n"));
    };
    const std::vector<std::string> argv = {orxsim::UpdaterPath(), "-f", patch.dir};
    // Scratch files are made afresh: whatever was planted is replaced, and
    // only a directory, which is never removed, makes the job fail.
    ExpectEveryKindHandled(dev, {"/tmp/checksum.quil.boot1"}, argv, 0, {{"dir", 255}}, olderLoader);
    // Without its scratch file the loader never verifies.
    ExpectEveryKindHandled(dev, {"/tmp/cksum.tmp"}, argv, 0, {{"dir", 21}}, olderLoader);
    // Nothing is mounted anywhere but on a real directory of the updater.
    ExpectEveryKindHandled(dev, {"/tmp/bootmnt"}, argv, 255, {{"dir", 0}}, olderLoader);
    std::string mounts = dev.Shell("cat /proc/mounts").out;
    EXPECT_EQ(mounts.find("quilboot"), std::string::npos) << mounts;
}

// A whole update run with boot media, recover patch and staging: the
// manifest collection files in /tmp, the staged files and the backup
// directory on the volume.
TEST(PlantedPaths, UpdateRunScratchAndStagedFiles) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    PatchPlan patch;
    patch.files = {{"zImage", "new kernel image of the update\n", 0644, true},
                   {"rd.gz", "new ramdisk of the update\n", 0644, true},
                   {"grub_cksum.quil", "1 1 grub.cfg 1 1\n", 0644, true},
                   {"packages/one.spk", "package\n"}};
    patch.hda1 = true;
    patch.hda1Files = {{"etc/orx-release", "new system\n"}};
    patch.hda1InManifest = true;
    // Staging moves files out of the patch directory: each run gets it anew.
    auto rebuild = [&] {
        std::string err;
        ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;
        ASSERT_EQ(dev.Shell("rm -rf /volume1/QuilUpgrade* /volume1/checksum.quil").status, 0);
    };
    const std::vector<std::string> argv = {patch.dir + "/updater", "-x"};
    const std::vector<std::string> scratch = {
        "/tmp/checksum.quil.tmp", "/tmp/checksum.quil.recover", "/volume1/QuilUpgrade.tar",
        "/volume1/checksum.quil", "/volume1/QuilUpgradePackages"};
    std::vector<std::string> notDir(kKinds.begin(), kKinds.end() - 1);
    ExpectEveryKindHandled(dev, scratch, argv, 0, {}, rebuild, notDir);
    // A directory is never removed: the step that needs the path fails (the
    // recover patch backup only logs its failure; the packages directory
    // takes the packages in).
    const std::map<std::string, int> dirStatus = {
        {"/tmp/checksum.quil.tmp", 16},      {"/tmp/checksum.quil.recover", 0},
        {"/volume1/QuilUpgrade.tar", 26},    {"/volume1/checksum.quil", 26},
        {"/volume1/QuilUpgradePackages", 0},
    };
    for (const auto& [path, status] : dirStatus) {
        ExpectEveryKindHandled(dev, {path}, argv, status, {}, rebuild, {"dir"});
    }
    // The boot files are backed up only into a real directory: anything else
    // fails the backup before the boot partition is changed.
    ExpectEveryKindHandled(dev, {"/volume1/quilb@ckup"}, argv, 15, {{"dir", 0}}, rebuild);
}

}  // namespace
