// The boot media stage inside whole update runs on simulated devices: the
// progress records a watcher sees, what the boot partition and the recover
// patch hold afterwards and the rollback of late failures. These runs take
// the product's real settle pauses, so there are only a few of them; the
// stage's own failures are cases of the device test
// (tests/updater/flash_stage_devtest.cpp), which pauses only briefly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "sim/device/sim_util.h"
#include "sim/fixture/patch_builder.h"
#include "sim/fixture/progress_trace.h"
#include "sim/fixture/sim_device.h"
#include "sim/fixture/sim_expect.h"
#include "sim/fixture/sim_gtest.h"

namespace {

using orxsim::Count;
using orxsim::LoggedTexts;
using orxsim::PatchFile;
using orxsim::PatchPlan;
using orxsim::SimDevice;
using orxsim::SimResult;

constexpr const char* kBootDevice = "/dev/quilboot2";
constexpr const char* kBackupDir = "/volume1/quilb@ckup";
constexpr const char* kProgress = "/tmp/update.progress";

const PatchFile kKernel = {"zImage", "new kernel image of the update\n", 0644, true};
const PatchFile kRamdisk = {"rd.gz", "new ramdisk of the update, a little longer\n", 0644, true};
const PatchFile kGrubSums = {"grub_cksum.quil", "1 1 grub.cfg 1 1\n", 0644, true};
const std::vector<std::string> kBootNames = {"zImage", "rd.gz", "grub_cksum.quil", "vendor",
                                             "checksum.quil"};

PatchPlan FullPatch() {
    PatchPlan patch;
    patch.files = {kKernel, kRamdisk, kGrubSums};
    patch.hda1 = true;
    patch.hda1Files = {{"etc/orx-release", "new system\n"}};
    patch.hda1InManifest = true;
    return patch;
}

std::string UpdaterIn(const PatchPlan& patch) {
    return patch.dir + "/updater";
}

// Lock and unlock pairs only, and at least one of them.
bool Balanced(const std::string& writes) {
    return !writes.empty() && std::regex_match(writes, std::regex("(10)+"));
}

// The records of a successful run through the boot media, in order: the boot
// media steps, the copy stage with the decompression's once-a-second values,
// and the completion record written twice.
void ExpectFullRunRecords(const std::vector<std::string>& records) {
    const std::vector<std::string> bootMedia = {"A:10", "P:0",  "P:10", "P:30", "P:40",
                                                "P:60", "P:70", "P:80", "P:100"};
    const std::vector<std::string> end = {"C:70", "C:100", "R:0", "R:0"};
    ASSERT_GE(records.size(), bootMedia.size() + 1 + end.size())
        << ::testing::PrintToString(records);
    EXPECT_EQ(std::vector<std::string>(records.begin(), records.begin() + bootMedia.size()),
              bootMedia);
    EXPECT_EQ(records[bootMedia.size()], "C:0");
    EXPECT_EQ(std::vector<std::string>(records.end() - end.size(), records.end()), end);
    int last = 0;
    for (size_t i = bootMedia.size() + 1; i < records.size() - end.size(); ++i) {
        int value = -1;
        EXPECT_EQ(sscanf(records[i].c_str(), "C:%d", &value), 1) << records[i];
        EXPECT_TRUE(value >= last && value <= 70) << records[i];
        last = value;
    }
}

class FlashStageE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ORX_REQUIRE_SIM();
        dev_ = std::make_unique<SimDevice>();
        ASSERT_TRUE(dev_->Ok()) << dev_->Error();
        for (const std::string& name : kBootNames) {
            std::string content;
            if (dev_->ReadPartitionFile(kBootDevice, name, &content)) {
                original_.push_back(name + "=" + content);
            }
        }
    }
    std::vector<std::string> BootFiles(const std::vector<std::string>& names) {
        std::vector<std::string> files;
        for (const std::string& name : names) {
            std::string content;
            if (dev_->ReadPartitionFile(kBootDevice, name, &content)) {
                files.push_back(name + "=" + content);
            }
        }
        return files;
    }
    // A manifest with a line for every file of the patch, as an update ships it.
    PatchPlan FullPatchWithManifest() {
        PatchPlan patch = FullPatch();
        PatchFile notes = {"notes.txt", "eligible for the recover patch\n", 0644, false};
        std::string updater;
        EXPECT_TRUE(orxsim::ReadWholeFile(orxsim::UpdaterPath(), &updater));
        std::string manifest =
            orxsim::ManifestText({kKernel,
                                  kRamdisk,
                                  kGrubSums,
                                  notes,
                                  {"VERSION", orxsim::KeyValueText(patch.version)},
                                  {"updater", updater}},
                                 patch.samplePick, false);
        patch.files.push_back(notes);
        patch.files.push_back({"checksum.quil", manifest, 0644, false});
        return patch;
    }
    void Build(const PatchPlan& patch) {
        std::string err;
        ASSERT_TRUE(orxsim::BuildPatch(*dev_, patch, &err)) << err;
    }
    // The recover patch check of the program, against the system partition.
    int CheckRecoverPatch() {
        return dev_
            ->Shell(
                "mkdir -p /tmpRoot && mount /dev/md0 /tmpRoot && \"$1\" -a /tmpRoot; s=$?; "
                "umount /tmpRoot; exit $s",
                {UpdaterIn(FullPatch())})
            .status;
    }

    std::unique_ptr<SimDevice> dev_;
    std::vector<std::string> original_;
};

// The install itself is a device case too (InstallsVerifiedFilesAndLeavesTheLockFree);
// this run is the one whole update through the boot media: the records a watcher
// reads from the first to the last, and the recover patch written after the stage.
TEST_F(FlashStageE2E, AFullRunInstallsTheBootFilesAndTheRecoverPatch) {
    for (const char* name : {"updater", "VERSION", "hda1.tgz"}) {
        ASSERT_TRUE(dev_->WritePartitionFile(kBootDevice, name, "left by an old system"));
    }
    PatchPlan patch;
    ASSERT_NO_FATAL_FAILURE(patch = FullPatchWithManifest());
    Build(patch);

    orxsim::TracedRun run = orxsim::RunTracingProgress(*dev_, {UpdaterIn(patch)});
    ASSERT_EQ(run.traceError, "");
    ASSERT_EQ(run.result.status, 0)
        << run.result.err << ::testing::PrintToString(LoggedTexts(*dev_));
    ExpectFullRunRecords(run.records);

    EXPECT_EQ(BootFiles({"zImage", "rd.gz", "grub_cksum.quil", "checksum.quil"}),
              (std::vector<std::string>{
                  "zImage=" + kKernel.content,
                  "rd.gz=" + kRamdisk.content,
                  "grub_cksum.quil=" + kGrubSums.content,
                  "checksum.quil=" +
                      orxsim::ManifestText({kKernel, kRamdisk, kGrubSums}, patch.samplePick, false),
              }));
    for (const char* gone : {"updater", "VERSION", "hda1.tgz"}) {
        EXPECT_FALSE(dev_->PartitionFileExists(kBootDevice, gone)) << gone;
    }
    EXPECT_FALSE(dev_->Exists(kBackupDir));
    EXPECT_TRUE(Balanced(dev_->InstallFlagWrites())) << dev_->InstallFlagWrites();

    // The recover patch holds the eligible files only, and verifies.
    SimResult listed = dev_->ShellOnPartition("/dev/md0", "ls -A .quil/patch | sort");
    EXPECT_EQ(listed.out,
              "VERSION\nchecksum.quil\ngrub_cksum.quil\nnotes.txt\nrd.gz\nupdater\nzImage\n")
        << ::testing::PrintToString(LoggedTexts(*dev_));
    EXPECT_EQ(CheckRecoverPatch(), 0);
    ASSERT_TRUE(dev_->WritePartitionFile("/dev/md0", ".quil/patch/notes.txt",
                                         "changed after the backup\n"));
    EXPECT_EQ(CheckRecoverPatch(), 255);
}

// The platform tools run where the run names them, also where they find
// nothing to do: mkdir -p of the mount points (once per mount) and of the
// backup and recover patch directories, rm -f of each removal row, the backup
// copy of each row the update brings, rm -rf of the recover patch and of the
// backup. /bin/mkdir, /bin/rm and /bin/cp of the device log their calls; two
// runs of one update, the first on a fresh device, the second where the first
// left the mount points and the recover patch.
TEST_F(FlashStageE2E, ToolsRunWhereTheRunNamesThem) {
    ASSERT_TRUE(dev_->WritePartitionFile(kBootDevice, "updater", "left by an old system"));
    Build(FullPatch());
    ASSERT_EQ(dev_->Shell("for t in /bin/mkdir /bin/rm /bin/cp; do cp $t $t.real && "
                          "printf '#!/bin/sh\\necho \"$0 $*\" >> /root/tools.log\\n"
                          "exec $0.real \"$@\"\\n' > $t || exit 1; done")
                  .status,
              0);
    struct Call {
        const char* line;
        int first;   // times in the first run
        int second;  // and in the second
    };
    const Call calls[] = {
        {"/bin/cp -f /tmp/bootmnt/zImage /volume1/quilb@ckup.partial/zImage", 1, 1},
        {"/bin/cp -f /tmp/bootmnt/updater /volume1/quilb@ckup.partial/updater", 1, 1},
        {"/bin/cp -f /tmp/bootmnt/VERSION /volume1/quilb@ckup.partial/VERSION", 1, 1},
        {"/bin/cp -f /tmp/bootmnt/hda1.tgz /volume1/quilb@ckup.partial/hda1.tgz", 1, 1},
        {"/bin/rm -f /tmp/bootmnt/updater", 1, 1},
        {"/bin/rm -f /tmp/bootmnt/VERSION", 1, 1},
        {"/bin/rm -f /tmp/bootmnt/hda1.tgz", 1, 1},
        {"/bin/rm -rf /tmpRoot/.quil/patch", 1, 1},
        {"/bin/rm -rf /volume1/quilb@ckup", 1, 1},
        {"/bin/mkdir -p /volume1/quilb@ckup.partial", 1, 1},
        {"/bin/mkdir -p -m 0755 /tmpRoot/.quil/patch", 1, 1},
        {"/bin/mkdir -p /tmpRoot", 1, 1},
        // Files reach the boot partitions by a durable replace of their own,
        // never by a cp that rewrites them in place: the copy names the file
        // of the patch directory it starts in, and makes the work name.
        {"/bin/cp -f zImage /tmp/bootmnt/zImage", 0, 0},
        {"/bin/cp -f /tmp/checksum.quil.tmp /tmp/bootmnt/checksum.quil", 0, 0},
        {"/bin/cp -f zImage /tmp/bootmnt/zImage.upd-new", 1, 1},
        {"/bin/cp -f rd.gz /tmp/bootmnt/rd.gz.upd-new", 1, 1},
        {"/bin/cp -f grub_cksum.quil /tmp/bootmnt/grub_cksum.quil.upd-new", 1, 1},
        {"/bin/cp -f /tmp/checksum.quil.tmp /tmp/bootmnt/checksum.quil.upd-new", 1, 1},
    };
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "second run");
        dev_->Remove("/root/tools.log");
        dev_->ClearInstallFlagWrites();
        SimResult r = dev_->Run({UpdaterIn(FullPatch()), "-x"});
        ASSERT_EQ(r.status, 0) << r.err << ::testing::PrintToString(LoggedTexts(*dev_));
        std::vector<std::string> logged = orxsim::SplitLines(dev_->ReadFile("/root/tools.log"));
        for (const Call& call : calls) {
            EXPECT_EQ(Count(logged, call.line), run == 0 ? call.first : call.second)
                << call.line << "\n"
                << ::testing::PrintToString(logged);
        }
        // The copy tool writes onto the boot partition only under work names,
        // which the replace then flushes and renames.
        auto copiesOnto = [&logged](bool workName) {
            return std::count_if(logged.begin(), logged.end(), [workName](const std::string& line) {
                const std::string target = line.substr(line.rfind(' ') + 1);
                return line.starts_with("/bin/cp") && target.starts_with("/tmp/bootmnt/") &&
                       target.ends_with(".upd-new") == workName;
            });
        };
        EXPECT_EQ(copiesOnto(false), 0) << ::testing::PrintToString(logged);
        // The files the update removes from the boot partition go after the
        // copies of its boot files.
        auto at = [&logged](const std::string& line) {
            return std::find(logged.begin(), logged.end(), line) - logged.begin();
        };
        EXPECT_GT(at("/bin/rm -f /tmp/bootmnt/hda1.tgz"),
                  at("/bin/cp -f grub_cksum.quil /tmp/bootmnt/grub_cksum.quil.upd-new"))
            << ::testing::PrintToString(logged);
        EXPECT_GT(copiesOnto(true), 0) << ::testing::PrintToString(logged);
        // One mkdir -p of the boot mount point per mount, that is per lock.
        std::string flags = dev_->InstallFlagWrites();
        EXPECT_EQ(Count(logged, "/bin/mkdir -p /tmp/bootmnt"),
                  std::count(flags.begin(), flags.end(), '1'))
            << flags << "\n"
            << ::testing::PrintToString(logged);
        EXPECT_FALSE(dev_->Exists(kBackupDir));
    }
}

// What a power cut needs of a whole run, read from its system calls: the
// backup flushed before the first boot file is renamed; each new boot file
// flushed, renamed, the directory flushed, and only then the old file's second
// name removed (and the directory flushed again); the staged archive and the
// recover patch flushed before the final record.
TEST_F(FlashStageE2E, EveryFlushComesBeforeWhatReliesOnIt) {
    Build(FullPatchWithManifest());
    const char* trace = "/run/orx-flush-order.trace";
    SimResult r = dev_->Shell(
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" exec /usr/bin/strace "
        "-f -qq -y -T -e trace=fsync,renameat,renameat2,unlinkat,linkat,pwrite64 -e signal=none "
        "-s 64 -o \"$1\" -- \"$2\" -x",
        {trace, UpdaterIn(FullPatch())});
    ASSERT_EQ(r.status, 0) << r.err << ::testing::PrintToString(LoggedTexts(*dev_));
    std::string text;
    ASSERT_TRUE(dev_->ReadFile(trace, &text)) << "no trace: is strace installed?";
    std::vector<std::string> calls = orxsim::SplitLines(text);
    SCOPED_TRACE(text);
    // The first call at or after `from` that contains every part; calls.size() when none.
    auto find = [&calls](size_t from, std::vector<std::string> parts) {
        for (size_t i = from; i < calls.size(); ++i) {
            if (std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
                    return calls[i].find(part) != std::string::npos;
                })) {
                return i;
            }
        }
        return calls.size();
    };
    const size_t end = calls.size();
    size_t newKernel = find(0, {"fsync(", "</tmp/bootmnt/zImage.upd-new>)", "= 0"});
    size_t rename = find(newKernel, {"rename", "\"zImage.upd-new\"", "\"zImage\""});
    size_t backup = find(0, {"fsync(", "</volume1/quilb@ckup>)", "= 0"});
    size_t dirFlush = find(rename, {"fsync(", "</tmp/bootmnt>)", "= 0"});
    size_t dropOld = find(dirFlush, {"unlinkat(", "\"zImage.upd-old\""});
    size_t dropFlushed = find(dropOld, {"fsync(", "</tmp/bootmnt>)", "= 0"});
    EXPECT_LT(newKernel, rename);
    EXPECT_LT(backup, rename);
    EXPECT_LT(rename, dirFlush);
    EXPECT_LT(dirFlush, dropOld);
    EXPECT_LT(dropFlushed, end);
    size_t finalRecord = find(0, {"</tmp/update.progress>, \"R:0:"});
    EXPECT_LT(find(0, {"fsync(", "</volume1/QuilUpgrade.tar>)", "= 0"}), finalRecord);
    EXPECT_LT(find(0, {"fsync(", "</tmpRoot/.quil/patch>)", "= 0"}), finalRecord);
    EXPECT_LT(finalRecord, end);
    // What the flushes cost the run, for the record.
    double flushSeconds = 0;
    for (const std::string& call : calls) {
        size_t open = call.rfind('<');
        if (call.starts_with("fsync(") || call.find(" fsync(") != std::string::npos) {
            flushSeconds += open == std::string::npos ? 0 : std::atof(call.c_str() + open + 1);
        }
    }
    std::printf("flushes: %.3f s in fsync\n", flushSeconds);
    (void)dev_->Remove(trace);
}

// The verification reads the new files back from the disk, not from what the
// install left in memory: while the boot partition is unmounted between the
// install and the verification, the first block of the new kernel is
// overwritten on the device itself. The first verification must see it and
// fail; the next install then puts the kernel back and verifies.
TEST_F(FlashStageE2E, TheVerificationReadsTheNewFilesFromTheDisk) {
    PatchPlan patch;
    ASSERT_NO_FATAL_FAILURE(patch = FullPatchWithManifest());
    Build(patch);
    SimResult r = dev_->Shell(
        "\"$1\" & pid=$!\n"
        "i=0; until grep -q '^P:60' /tmp/update.progress 2>/dev/null; do\n"
        "  i=$((i+1)); [ $i -gt 1200 ] && break; sleep 0.05; done\n"
        "i=0; while grep -q ' /tmp/bootmnt ' /proc/mounts; do\n"
        "  i=$((i+1)); [ $i -gt 40 ] && break; sleep 0.05; done\n"
        "bs=$(dumpe2fs -h /dev/quilboot2 2>/dev/null | sed -n 's/^Block size: *//p')\n"
        "blk=$(debugfs -R 'bmap zImage 0' /dev/quilboot2 2>/dev/null)\n"
        "printf CORRUPTED | dd of=/dev/quilboot2 bs=\"$bs\" seek=\"$blk\" conv=notrunc,fsync "
        "2>/dev/null\n"
        "wait $pid",
        {UpdaterIn(patch)});
    ASSERT_EQ(r.status, 0) << r.err << ::testing::PrintToString(LoggedTexts(*dev_));
    std::vector<std::string> logged = LoggedTexts(*dev_);
    EXPECT_EQ(Count(logged, "failed to verify images, retry 0"), 1)
        << ::testing::PrintToString(logged);
    EXPECT_EQ(Count(logged, "failed to verify images, retry 1"), 0);
    EXPECT_EQ(BootFiles({"zImage"}), std::vector<std::string>{"zImage=" + kKernel.content});
}

// A power cut inside the replace of the boot set leaves work names on the
// partition: torn new files, or a mix of new and old names with the old files
// still under their second names. After e2fsck -fy, as a boot runs it, the
// next run of the same update ends 0 with the new set alone.
TEST_F(FlashStageE2E, TheNextRunCompletesAReplaceCutByAPowerCut) {
    struct Case {
        const char* what;
        const char* cut;  // shell lines run in the boot partition
    };
    const Case cases[] = {
        {"cut while the new files were written",
         "printf torn > zImage.upd-new && printf torn > rd.gz.upd-new"},
        {"cut between the renames",
         "ln zImage zImage.upd-old && ln rd.gz rd.gz.upd-old && printf 'new kernel image of the "
         "update\\n' > zImage.upd-new && mv zImage.upd-new zImage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The device's own set before the cut run.
        for (const std::string& file : original_) {
            size_t eq = file.find('=');
            ASSERT_TRUE(
                dev_->WritePartitionFile(kBootDevice, file.substr(0, eq), file.substr(eq + 1)));
        }
        PatchPlan patch;
        ASSERT_NO_FATAL_FAILURE(patch = FullPatchWithManifest());
        Build(patch);
        ASSERT_EQ(dev_->ShellOnPartition(kBootDevice, c.cut).status, 0);
        ASSERT_EQ(dev_->Shell("e2fsck -fy /dev/quilboot2 >/dev/null; [ $? -le 1 ]").status, 0);
        SimResult r = dev_->Run({UpdaterIn(patch)});
        ASSERT_EQ(r.status, 0) << r.err << ::testing::PrintToString(LoggedTexts(*dev_));
        EXPECT_EQ(
            BootFiles({"zImage", "rd.gz"}),
            (std::vector<std::string>{"zImage=" + kKernel.content, "rd.gz=" + kRamdisk.content}));
        EXPECT_EQ(dev_->ShellOnPartition(kBootDevice, "ls -A | grep -c upd- ").out, "0\n");
        EXPECT_FALSE(dev_->Exists(kBackupDir));
    }
}

// Failures of the copy stage after the boot media were rewritten end the run
// with their code under the letter C, put the previous boot files back and
// leave neither staged files nor the backup directory. The rollback's own
// branches are device cases; these runs hold the run's calls into it.
TEST_F(FlashStageE2E, LateCopyStageFailuresPutTheOldBootFilesBack) {
    struct Case {
        const char* what;
        bool badArchive;  // hda1.tgz that xz cannot decompress
        bool dualHead;
        int extraFiles;  // beyond what the recover patch list holds
        int status;
        const char* logged;
    };
    const Case cases[] = {
        {"system archive cannot be decompressed", true, false, 0, 26,
         "Fail to move/extract hda1 and packages!!"},
        {"recover patch backup fails on a dual-head system", false, true, 33, 61,
         "Failed to backup image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dev_->ClearSyslog();
        dev_->ClearInstallFlagWrites();
        ASSERT_TRUE(dev_->WriteFile("/etc.defaults/quilinfo.conf",
                                    std::string("unique=\"orx_x86_64_model\"\nsupportraid=\"yes\"\n"
                                                "support_dual_head=\"") +
                                        (c.dualHead ? "yes" : "no") + "\"\n"));
        dev_->Remove("/tmp/.dualhead");
        dev_->Remove("/tmp/.not.dualhead");
        PatchPlan patch = FullPatch();
        if (c.badArchive) {
            patch.hda1 = false;
            patch.hda1Files.clear();
            patch.files.push_back({"hda1.tgz", "not an xz stream\n", 0644, false});
        }
        for (int i = 0; i < c.extraFiles; ++i) {
            patch.files.push_back({"extra" + std::to_string(i), "x", 0644, false});
        }
        Build(patch);

        SimResult r = dev_->Run({UpdaterIn(patch), "-x"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(dev_->ReadFile(kProgress), "C:-" + std::to_string(c.status) + ":      ");
        EXPECT_EQ(Count(LoggedTexts(*dev_), c.logged), 1);
        EXPECT_NE(dev_->ReadFile("/var/log/quilupdate.log")
                      .find("\tFailed to accomplish the update! (errno = " +
                            std::to_string(c.status) + ")\n"),
                  std::string::npos);
        EXPECT_EQ(BootFiles(kBootNames), original_);
        EXPECT_FALSE(dev_->Exists(kBackupDir));
        EXPECT_FALSE(dev_->Exists("/volume1/QuilUpgrade.tar"));
        EXPECT_FALSE(dev_->Exists("/volume1/QuilUpgrade.tar.gz"));
        EXPECT_TRUE(Balanced(dev_->InstallFlagWrites())) << dev_->InstallFlagWrites();
    }
}

// A backup kept across runs restores exactly the set it was made of. The
// first run (no vender, a ramdisk too big for the partition) fails its install
// and leaves its backup; the second, another update with vender and a BIOS
// tool that fails, keeps that backup and rolls back: the partition's vendor
// must come back with the rest of the set.
TEST_F(FlashStageE2E, ABackupKeptFromAnEarlierRunRestoresTheWholeSet) {
    PatchPlan first = FullPatch();
    first.files[1].content = std::string(20 << 20, 'r');
    Build(first);
    SimResult r = dev_->Run({UpdaterIn(first)});
    ASSERT_EQ(r.status, 16) << r.err << ::testing::PrintToString(LoggedTexts(*dev_));
    ASSERT_TRUE(dev_->Exists(kBackupDir));
    ASSERT_EQ(BootFiles(kBootNames), original_);

    PatchPlan second = FullPatch();
    second.dir = "/volume1/@autoupdate.second";
    const PatchFile vendor = {"vendor", "ORX-SIM 2\n"};
    second.files.push_back({"vender", vendor.content});
    second.files.push_back(
        {"checksum.quil",
         orxsim::ManifestText({kKernel, kRamdisk, kGrubSums, vendor}, second.samplePick, false)});
    for (const PatchFile& file :
         std::vector<PatchFile>{{"bios.ROM", "bios image"},
                                {"platform.ini", "[platform]\n"},
                                {"H2OFFT-Lx64", "#!/bin/sh\nexit 1\n", 0755},
                                {"isfl_drv_x64.ko", "isfl module"},
                                {"lfdd_drv.ko", "lfdd module"}}) {
        second.files.push_back(file);
    }
    ASSERT_EQ(dev_->Shell("mkdir -p /lib/modules").status, 0);
    Build(second);
    dev_->ClearSyslog();
    r = dev_->Run({UpdaterIn(second)});
    EXPECT_EQ(r.status, 21) << r.err << ::testing::PrintToString(LoggedTexts(*dev_));
    EXPECT_EQ(Count(LoggedTexts(*dev_), "fail to upgrade BIOS"), 1);
    EXPECT_EQ(Count(LoggedTexts(*dev_), "Removing file [/tmp/bootmnt/vendor], result[0]"), 0);
    EXPECT_EQ(BootFiles(kBootNames), original_);
    EXPECT_FALSE(dev_->Exists(kBackupDir));
}

}  // namespace
