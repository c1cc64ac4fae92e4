// Two update runs on one device, with two different updates: the first run
// completes, fails before the boot media, fails in the install, fails late
// and rolls back, or is killed inside the replace of the boot files (the
// second run then follows at once, or after a restart); the second completes,
// fails late or fails five verifications. After every run that was not
// killed, the boot partition holds one whole set that verifies: the set the
// run found, or the set of this update when the run completed; nothing
// mounted, no work names, no backup after a completed run or a rollback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/device/cksum_crc.h"
#include "sim/device/sim_util.h"
#include "sim/fixture/patch_builder.h"
#include "sim/fixture/sim_device.h"
#include "sim/fixture/sim_gtest.h"
#include "tests/e2e/full_patch.h"

namespace {

using orxsim::PatchFile;
using orxsim::PatchPlan;
using orxsim::SimDevice;
using orxsim::SimResult;

constexpr const char* kBootDevice = "/dev/quilboot2";
constexpr const char* kBackupDir = "/volume1/quilb@ckup";
constexpr const char* kManifest = "checksum.quil";
constexpr uint64_t kSamplePick = 7;
constexpr int kKilledStatus = 128 + 9;
constexpr int kNotKilled = 200;
constexpr const char* kFirstPatchDir = "/volume1/@update1";
constexpr const char* kSecondPatchDir = "/volume1/@update2";
// Devices that run rows side by side: the runs mostly wait out settle pauses.
constexpr size_t kParallelRows = 6;
// Larger than the boot partition (16 MiB): the install cannot fit it.
constexpr size_t kOversizeRamdisk = 20u << 20;

// Name -> content of the boot partition's regular files.
using BootSet = std::map<std::string, std::string>;

// The boot file table: partition name, patch name, whether the row removes.
struct Row {
    const char* name;
    const char* patchName;
    bool removes;
};
const Row kRows[] = {
    {"zImage", "zImage", false},    {"rd.gz", "rd.gz", false},
    {"vendor", "vender", false},    {"grub_cksum.quil", "grub_cksum.quil", false},
    {"hda1.tgz", "hda1.tgz", true}, {"updater", "updater", true},
    {"VERSION", "VERSION", true},
};

enum class Update { kOne, kTwo };  // two updates: without and with "vender"

enum class Outcome {
    kCompletes,
    kFailsEarly,      // refused before the boot media stage (12)
    kFailsInstall,    // a boot file does not fit (16)
    kFailsLate,       // the BIOS fails (21), rollback
    kFailsVerifying,  // five failed verifications (21), rollback
    kKilled,          // killed at a step of the replace
};

struct RunPlan {
    Update update;
    Outcome outcome;
    // kKilled: the system call of the replace killed at its `when`-th call
    // on the boot partition, and whether the device restarts afterwards.
    const char* killCall = nullptr;
    int when = 0;
    bool restart = false;
};

struct Sequence {
    const char* what;
    RunPlan first;
    RunPlan second;
};

// The boot files of an update, as the partition holds them once installed.
BootSet BootFilesOf(Update update) {
    if (update == Update::kOne) {
        return {{"zImage", "kernel of update one\n" + std::string(30000, '1')},
                {"rd.gz", "ramdisk of update one\n" + std::string(50000, 'a')},
                {"grub_cksum.quil", "grub sums of update one\n"}};
    }
    return {{"zImage", "kernel of update two\n" + std::string(35000, '2')},
            {"rd.gz", "ramdisk of update two\n" + std::string(45000, 'b')},
            {"vendor", "vendor data of update two\n"},
            {"grub_cksum.quil", "grub sums of update two\n"}};
}

// The manifest lines the update ships for its boot files, in table order.
std::string ManifestOf(const BootSet& files) {
    std::string text;
    for (const Row& row : kRows) {
        auto file = files.find(row.name);
        if (file != files.end()) {
            text += orxsim::ManifestLine(row.name, file->second, kSamplePick);
        }
    }
    return text;
}

PatchPlan PatchFor(const RunPlan& plan) {
    PatchPlan patch = orxe2e::FullPatch();
    // The boot files below replace the full update's; the factory partition
    // keeps its loader.
    std::erase_if(patch.files, [](const PatchFile& f) {
        return f.name == "zImage" || f.name == "rd.gz" || f.name == "grub_cksum.quil" ||
               f.name == "QuilBootLoader.efi" || f.name == "GRUB_VER";
    });
    patch.samplePick = kSamplePick;
    BootSet files = BootFilesOf(plan.update);
    std::string manifest = ManifestOf(files);
    if (plan.outcome == Outcome::kFailsVerifying) {
        manifest = ManifestOf({{"zImage", "not the kernel the update carries\n"}}) +
                   manifest.substr(manifest.find('\n') + 1);
    }
    if (plan.outcome == Outcome::kFailsInstall) {
        files["rd.gz"] = std::string(kOversizeRamdisk, 'o');
    }
    for (const Row& row : kRows) {
        auto file = files.find(row.name);
        if (file != files.end()) {
            patch.files.push_back({row.patchName, file->second});
        }
    }
    patch.files.push_back({kManifest, manifest});
    if (plan.outcome == Outcome::kFailsEarly) {
        orxsim::SetVersionValue(&patch, "unique", "orx_arm_other");
    }
    if (plan.outcome == Outcome::kFailsLate) {
        for (PatchFile& f : patch.files) {
            if (f.name == orxe2e::kBiosTool) {
                f.content = "#!/bin/sh\nexit 1\n";
            }
        }
    }
    return patch;
}

// The set a completed run of the update leaves on a partition that held `before`.
BootSet Installed(const BootSet& before, Update update) {
    BootSet after = before;
    BootSet files = BootFilesOf(update);
    for (const Row& row : kRows) {
        if (row.removes) {
            after.erase(row.name);  // every update carries these three
        } else if (files.count(row.name)) {
            after[row.name] = files[row.name];
        }
    }
    after[kManifest] = ManifestOf(files);
    return after;
}

int ExpectedStatus(Outcome outcome) {
    switch (outcome) {
        case Outcome::kCompletes:
            return 0;
        case Outcome::kFailsEarly:
            return 12;
        case Outcome::kFailsInstall:
            return 16;
        case Outcome::kKilled:
            return kKilledStatus;
        default:
            return 21;
    }
}

bool RollsBack(Outcome outcome) {
    return outcome == Outcome::kFailsLate || outcome == Outcome::kFailsVerifying;
}

// Every manifest line matches its file; "" or what does not.
std::string Unverified(const BootSet& set) {
    auto manifest = set.find(kManifest);
    if (manifest == set.end()) {
        return "no manifest";
    }
    int lines = 0;
    for (const std::string& line : orxsim::SplitLines(manifest->second)) {
        std::istringstream fields(line);
        std::string crc, size, name;
        uint64_t mark = 0;
        fields >> crc >> size >> name >> mark;
        auto file = set.find(name);
        if (file == set.end() ||
            orxsim::ManifestLine(name, file->second, mark - file->second.size()) != line + "\n") {
            return "does not verify: " + line;
        }
        ++lines;
    }
    return lines > 0 ? "" : "empty manifest";
}

std::string Describe(const BootSet& set) {
    std::string text;
    for (const auto& [name, content] : set) {
        text += name + "(" + std::to_string(content.size()) + ":" +
                content.substr(0, content.find('\n')) + ") ";
    }
    return text;
}

// One row: a device, its two runs and what each left.
class SequenceRun {
  public:
    explicit SequenceRun(const Sequence& s) : s_(s) {}

    // Failures as text, one per line; "" when the row holds.
    std::string Walk() {
        if (!dev_.Ok()) {
            return "device: " + dev_.Error();
        }
        // The old system left an updater on the partition: a row that removes.
        if (!dev_.WritePartitionFile(kBootDevice, "updater", "left by an old system\n") ||
            dev_.Shell("mkdir -p /lib/modules").status != 0) {
            return "cannot prepare the device";
        }
        BootSet original;
        if (!ReadBootSet(&original)) {
            return "cannot read the boot partition";
        }
        candidates_ = {original};
        const std::string first = Build(s_.first, kFirstPatchDir);
        if (!failures_.empty()) {
            return failures_;
        }
        if (s_.first.outcome != Outcome::kKilled) {
            dev_.ClearInstallFlagWrites();
            Check("first run", s_.first, Launch(first, ""));
        } else {
            // The killed run may have installed its set whole or not at all.
            std::vector<BootSet> before = candidates_;
            for (const BootSet& c : before) {
                candidates_.push_back(Installed(c, s_.first.update));
            }
        }
        std::string killed = s_.first.outcome == Outcome::kKilled ? KillCommand(s_.first) : "";
        if (!killed.empty() && s_.first.restart) {
            if (dev_.Shell(killed + "exit 0", {"", first}).status != 0) {
                return "first run: not killed in the replace";
            }
            // A restart: each run of the device gets its mounts and its lock
            // afresh; /tmp is emptied here.
            (void)dev_.Shell("rm -rf /tmp/* /tmp/.[!.]*");
            killed.clear();
        }
        const std::string second = Build(s_.second, kSecondPatchDir);
        if (failures_.empty()) {
            dev_.ClearInstallFlagWrites();
            SimResult r = Launch(second, killed, first);
            if (r.status == kNotKilled) {
                return "first run: not killed in the replace";
            }
            Check("second run", s_.second, r);
        }
        return failures_;
    }

  private:
    // Builds the patch of `plan` in dir; returns its updater's path.
    std::string Build(const RunPlan& plan, const char* dir) {
        PatchPlan patch = PatchFor(plan);
        patch.dir = dir;
        std::string err;
        if (!orxsim::BuildPatch(dev_, patch, &err)) {
            Fail(dir, "cannot build the patch: " + err);
        }
        return patch.dir + "/updater";
    }

    // Shell lines that run the updater "$2" under strace, killed at the
    // chosen call of the replace on the boot partition; they exit with
    // kNotKilled when it was not killed.
    static std::string KillCommand(const RunPlan& plan) {
        return "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" /usr/bin/strace "
               "-qq -o /dev/null -P /tmp/bootmnt -e trace=" +
               std::string(plan.killCall) + " -e inject=" + plan.killCall +
               ":signal=KILL:when=" + std::to_string(plan.when) + " -- \"$2\"; [ $? -eq " +
               std::to_string(kKilledStatus) + " ] || exit " + std::to_string(kNotKilled) + "; ";
    }

    // The updater "$1" after `prefix`, then whether anything stayed mounted
    // (exit status 100) in the same session.
    SimResult Launch(const std::string& updater, const std::string& prefix,
                     const std::string& killedUpdater = "") {
        return dev_.Shell(prefix +
                              "\"$1\"; s=$?; grep -qE ' (/tmp/bootmnt|/tmpRoot) ' /proc/mounts "
                              "&& exit 100; exit $s",
                          {updater, killedUpdater});
    }

    void Check(const char* label, const RunPlan& plan, const SimResult& r) {
        int want = ExpectedStatus(plan.outcome);
        if (r.status != want) {
            Fail(label, "exit " + std::to_string(r.status) + ", expected " + std::to_string(want) +
                            (r.status == 100 ? " (left mounted)" : "") + LastLogged());
        }
        BootSet now;
        if (!ReadBootSet(&now)) {
            Fail(label, "cannot read the boot partition");
            return;
        }
        for (const auto& [name, content] : now) {
            if (std::none_of(std::begin(kRows), std::end(kRows),
                             [&](const Row& row) { return name == row.name; }) &&
                name != kManifest) {
                Fail(label, "work name left: " + name);
            }
        }
        if (std::string bad = Unverified(now); !bad.empty()) {
            Fail(label, bad);
        }
        std::vector<BootSet> allowed = candidates_;
        if (plan.outcome == Outcome::kCompletes) {
            allowed.clear();
            for (const BootSet& c : candidates_) {
                allowed.push_back(Installed(c, plan.update));
            }
        }
        if (std::find(allowed.begin(), allowed.end(), now) == allowed.end()) {
            std::string sets;
            for (const BootSet& a : allowed) {
                sets += "\n    allowed: " + Describe(a);
            }
            Fail(label, "boot partition holds " + Describe(now) + sets);
        }
        candidates_ = {now};
        if ((plan.outcome == Outcome::kCompletes || RollsBack(plan.outcome)) &&
            dev_.Exists(kBackupDir)) {
            Fail(label, "quilb@ckup left");
        }
        // A run killed in the same session took the lock and never gave it back:
        // its one "1" comes before the pairs of this run.
        std::string flags = dev_.InstallFlagWrites();
        bool afterKill = s_.first.outcome == Outcome::kKilled && !s_.first.restart;
        if (!std::regex_match(flags, std::regex(afterKill ? "(10)*1(10)+" : "(10)*"))) {
            Fail(label, "boot lock not given back: " + flags);
        }
    }

    bool ReadBootSet(BootSet* set) {
        SimResult r = dev_.ShellOnPartition(
            kBootDevice,
            "for f in * .[!.]*; do [ -f \"$f\" ] || continue; printf '%s\\n' \"$f\"; "
            "od -An -v -tx1 \"$f\" | tr -d ' \\n'; echo; done");
        if (r.status != 0) {
            return false;
        }
        std::vector<std::string> lines = orxsim::SplitLines(r.out);
        set->clear();
        for (size_t i = 0; i + 1 < lines.size(); i += 2) {
            std::string& content = (*set)[lines[i]];
            const std::string& hex = lines[i + 1];
            for (size_t at = 0; at + 1 < hex.size(); at += 2) {
                content += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
            }
        }
        return true;
    }

    // The last lines of the system log, for a run that ended otherwise than planned.
    std::string LastLogged() {
        std::vector<std::string> lines = dev_.Syslog();
        std::string text;
        for (size_t i = lines.size() > 6 ? lines.size() - 6 : 0; i < lines.size(); ++i) {
            text += "\n    | " + lines[i];
        }
        return text;
    }

    void Fail(const char* label, const std::string& what) {
        failures_ += std::string(label) + ": " + what + "\n";
    }

    Sequence s_;
    SimDevice dev_;
    std::vector<BootSet> candidates_;  // what the partition may hold now
    std::string failures_;
};

TEST(UpdateSequence, EveryRunLeavesOneWholeSetThatVerifies) {
    ORX_REQUIRE_SIM();
    using enum Outcome;
    const Update one = Update::kOne;
    const Update two = Update::kTwo;
    const Sequence rows[] = {
        {"both complete", {one, kCompletes}, {two, kCompletes}},
        {"completes, then the other fails late", {two, kCompletes}, {one, kFailsLate}},
        {"refused before the boot media, then completes", {one, kFailsEarly}, {two, kCompletes}},
        {"no room for the ramdisk, then the other fails late",
         {one, kFailsInstall},
         {two, kFailsLate}},
        {"fails late, then the other completes", {two, kFailsLate}, {one, kCompletes}},
        {"completes, then five failed verifications", {one, kCompletes}, {two, kFailsVerifying}},
        // The replace of the boot set: stale work names removed, each new file
        // written and flushed under its work name, each old file given a second
        // name, the directory flushed, the intent record renamed into place
        // (the first rename) and flushed, the files renamed back to back, the
        // directory flushed, the record and the second names removed. Calls
        // counted on the boot partition's directory.
        {"killed with the new files written, rerun at once",
         {one, kKilled, "linkat", 1},
         {two, kCompletes}},
        {"killed as the vendor file gets its second name, restart",
         {two, kKilled, "linkat", 3, true},
         {one, kFailsLate}},
        {"killed as the intent record takes its name, rerun at once",
         {two, kKilled, "renameat", 1},
         {one, kFailsLate}},
        {"killed at the first rename, rerun at once",
         {one, kKilled, "renameat", 2},
         {two, kCompletes}},
        {"killed between the renames, rerun at once",
         {two, kKilled, "renameat", 3},
         {one, kFailsLate}},
        {"killed at the last rename, restart",
         {one, kKilled, "renameat", 5, true},
         {two, kCompletes}},
        {"killed after the renames, restart", {two, kKilled, "fsync", 3, true}, {one, kFailsLate}},
        {"killed dropping the second names, rerun at once",
         {one, kKilled, "unlinkat", 7},
         {two, kFailsLate}},
    };
    std::vector<std::string> results(std::size(rows));
    for (size_t start = 0; start < std::size(rows); start += kParallelRows) {
        std::vector<std::thread> threads;
        for (size_t i = start; i < std::min(start + kParallelRows, std::size(rows)); ++i) {
            threads.emplace_back(
                [&results, &rows, i] { results[i] = SequenceRun(rows[i]).Walk(); });
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(results[i], "") << rows[i].what;
    }
}

}  // namespace
