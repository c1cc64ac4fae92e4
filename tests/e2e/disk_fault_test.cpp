// A disk fails: a write, a flush or a read returns EIO, an area goes bad, or
// the disk runs out of room. The device's boot partitions and its ext4 volume
// sit on the logging disk, which injects one fault per run. A clean run first
// counts the writes and flushes each disk gets while the program runs; then,
// for every flush and a seeded sample of the writes, a fresh device, the fault,
// the real program, and its outcome:
//   - it ends within the time limit, with 0 or one of the codes of the step
//     that fails;
//   - 0 only if the new sets are on the boot partitions and the staged files
//     on the volume, read back from the disks in a fresh run;
//   - otherwise each boot partition holds one whole set, the old or the new,
//     no completion entry was written;
//   - either way nothing is left mounted on the boot mount and the boot lock
//     is free.
// A calibration writer that ignores a failed flush shows that the walk
// catches a program that reports a success the disk did not give.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sim/device/sim_paths.h"
#include "sim/device/sim_util.h"
#include "sim/disk/disk_faults.h"
#include "sim/fixture/patch_builder.h"
#include "sim/fixture/sim_device.h"
#include "sim/fixture/sim_gtest.h"
#include "tests/e2e/full_patch.h"

namespace {

using orxsim::SimDevice;
using orxsim::SimResult;

constexpr const char* kBootImages[] = {"quilboot1.img", "quilboot2.img"};
constexpr const char* kVolumeImage = "volume1.img";
constexpr const char* kBootDevices[] = {"/dev/quilboot1", "/dev/quilboot2"};
constexpr const char* kVolume = "/volume1";
constexpr const char* kVolumeFs = "ext4";
// Large enough for the staged files, the patch and the backups of the run.
constexpr int kVolumeMib = 48;
// A run that has not ended by then hangs.
constexpr int kRunLimitSeconds = 90;
// The exit codes a failing step of the update run may end with.
const std::set<int> kUpdateFailureCodes = {15, 16, 19, 21, 26, 61};
constexpr const char* kCalibrationName = "calibration.bin";
constexpr const char* kCalibrationSize = "200000";
// The staged archive against the checksum and size of its line in the
// volume's record ("checksum.quil"): a line of its own in the disks' listing.
constexpr const char* kStagingCheck = "staging";
constexpr const char* kStagingVerifies = "verifies";
// Writes walked per disk; ORX_FAULT_WALK_WRITES=N walks N (0: all of them).
constexpr uint64_t kDefaultWriteSample = 6;
constexpr unsigned kSeed = 25;
// Every device of the walk runs on this CPU: where a file system puts a block
// depends on the CPU, and the N-th write must be the same write every run.
constexpr int kWalkCpu = 0;

// ORX_FAULT_POINTS=IMAGE:KIND:N[,...] runs only those points of a walk.
std::vector<std::string> ChosenPoints() {
    std::vector<std::string> points;
    const char* text = getenv("ORX_FAULT_POINTS");
    std::string list = text ? text : "";
    for (size_t start = 0; start < list.size();) {
        size_t end = std::min(list.find(',', start), list.size());
        if (end > start) {
            points.push_back(list.substr(start, end - start));
        }
        start = end + 1;
    }
    return points;
}

uint64_t WriteSample() {
    const char* text = getenv("ORX_FAULT_WALK_WRITES");
    return text ? strtoull(text, nullptr, 10) : kDefaultWriteSample;
}

std::string BinPath(const std::string& name) {
    return orxsim::SimBuildDir() + "/bin/" + name;
}

// path -> md5 of a disk's files, as a fresh run reads them.
using Files = std::map<std::string, std::string>;

// What a run left: its status and what the device showed right after it, and
// the disks as a fresh run reads them.
struct Outcome {
    int status = -1;
    bool mounted = false;
    bool lockHeld = false;
    bool completion = false;
    std::map<std::string, Files> disks;  // by device ("/dev/quilboot2", "/volume1")
    std::string error;
};

// Runs the command with the faults armed, then reports what a careless end
// would leave behind: a mount on the boot mount, a held boot lock (semaphore
// value 0) and the completion entry in the update log.
constexpr const char* kArmedRun = R"(: > "$1"; shift; limit=$1; shift
timeout -s KILL "$limit" "$@" >/dev/null 2>&1; echo "status $?"
mountpoint -q /tmp/bootmnt && echo mounted
id=$(ipcs -s | awk 'tolower($1) == "0x09335808" { print $2 }')
[ -n "$id" ] && ipcs -s -i "$id" | awk '$1 == "0" && $2 == "0" { found = 1 } END { exit !found }' &&
    echo lock-held
grep -q 'Congratulations!!' /var/log/quilupdate.log 2>/dev/null && echo completion
exit 0
)";

// Every file of each boot partition (mounted read-only) and of the volume.
constexpr const char* kReadDisks = R"(mkdir -p /tmp/faultcheck
for d in /dev/quilboot1 /dev/quilboot2; do
    mount -o ro "$d" /tmp/faultcheck || { echo "unmountable $d"; continue; }
    (cd /tmp/faultcheck && find . -type f ! -path './lost+found/*' | sort | xargs -r md5sum) |
        sed "s|^|$d |"
    umount /tmp/faultcheck
done
cd /volume1 && find . -type f ! -path './lost+found/*' ! -name checksum.quil | sort | xargs -r md5sum |
    sed 's|^|/volume1 |'
record=$(awk '$3 == "QuilUpgrade.tar" { print $1, $2; exit }' checksum.quil 2>/dev/null)
archive=$(cksum QuilUpgrade.tar 2>/dev/null | cut -d' ' -f1,2)
if [ -n "$record" ] && [ "$record" = "$archive" ]; then staging=verifies; else staging=torn; fi
echo "/volume1 $staging  staging"
)";

bool ParseDisks(const std::string& text, Outcome* o) {
    for (const std::string& line : orxsim::SplitLines(text)) {
        if (line.rfind("unmountable ", 0) == 0) {
            o->error += line + "; ";
            continue;
        }
        size_t sp = line.find(' ');
        size_t sep = line.find("  ", sp + 1);
        if (sp == std::string::npos || sep == std::string::npos) {
            return false;
        }
        o->disks[line.substr(0, sp)][line.substr(sep + 2)] = line.substr(sp + 1, sep - sp - 1);
    }
    return true;
}

// What runs under the faults, and how it is set up in a fresh device.
struct Subject {
    const char* name;
    std::vector<std::string> images;   // the disks walked
    std::vector<std::string> command;  // in the device
    std::set<int> failureCodes;        // non-zero statuses that are a clean failure
    bool update = false;               // checks the boot partitions and the staging
};

SimResult ReadDisks(SimDevice& dev, Outcome* o) {
    SimResult r = dev.Shell(kReadDisks);
    if (r.status != 0 || !ParseDisks(r.out, o)) {
        o->error += "cannot read the disks: " + r.err;
    }
    return r;
}

class FaultBench {
  public:
    explicit FaultBench(const Subject& subject) : subject_(subject) {}

    // Prints each run's system log (for the points run one by one).
    void ShowLog() { showLog_ = true; }

    // A fresh device with the subject set up; false with the reason.
    bool Fresh(SimDevice& dev, std::string* err) {
        if (!dev.Ok()) {
            *err = dev.Error();
            return false;
        }
        if (!subject_.update) {
            return true;
        }
        orxsim::PatchPlan p = orxe2e::FullPatch();
        return orxe2e::AddFullManifest(&p, err) && orxsim::BuildPatch(dev, p, err) &&
               dev.Shell("mkdir -p /lib/modules").status == 0;
    }

    static orxsim::SimOptions Options() {
        orxsim::SimOptions o;
        o.writeLogVolumes = true;
        o.volumeFs = kVolumeFs;
        o.volumes = {{kVolume, kVolumeMib}};
        return o;
    }

    // One run with the fault (none when empty), and the disks afterwards.
    Outcome Run(const std::string& fault) {
        Outcome o;
        SimDevice dev(Options());
        if (!Fresh(dev, &o.error)) {
            return o;
        }
        std::string faults = dev.Dir() + "/" + orxsim::kDiskFaultsFile;
        if (!fault.empty() && !orxsim::WriteWholeFile(faults, fault + "\n")) {
            o.error = "cannot write " + faults;
            return o;
        }
        std::vector<std::string> args = {orxsim::kDiskArmFile, std::to_string(kRunLimitSeconds)};
        args.insert(args.end(), subject_.command.begin(), subject_.command.end());
        SimResult r = dev.Shell(kArmedRun, args);
        for (const std::string& line : orxsim::SplitLines(r.out)) {
            if (line.rfind("status ", 0) == 0) {
                o.status = atoi(line.c_str() + 7);
            }
            o.mounted |= line == "mounted";
            o.lockHeld |= line == "lock-held";
            o.completion |= line == "completion";
        }
        orxsim::ReadWholeFile(dev.Dir() + "/" + orxsim::kDiskCountsFile, &counts_);
        unlink(faults.c_str());
        if (showLog_) {
            std::string log;
            orxsim::ReadWholeFile(dev.Dir() + "/" + orxsim::kSyslogLog, &log);
            printf("--- system log of the run with %s\n%s", fault.c_str(), log.c_str());
        }
        ReadDisks(dev, &o);
        return o;
    }

    // The disks before any run, and after a run without faults.
    bool Calibrate(std::string* err) {
        SimDevice dev(Options());
        if (!Fresh(dev, err)) {
            return false;
        }
        ReadDisks(dev, &before_);
        clean_ = Run("");
        if (clean_.status != 0 || !clean_.error.empty() || !before_.error.empty()) {
            *err = "the clean run ended " + std::to_string(clean_.status) + ": " + clean_.error +
                   before_.error;
            return false;
        }
        std::vector<std::pair<std::string, orxsim::DiskCounts>> counts;
        if (!orxsim::ParseDiskCounts(counts_, &counts)) {
            *err = "bad counts: " + counts_;
            return false;
        }
        for (const auto& [image, c] : counts) {
            cleanCounts_[image] = c;
        }
        // The checks must pass the run without faults.
        if (std::string why = Verdict(clean_); !why.empty()) {
            *err = "the clean run fails the checks: " + why;
            return false;
        }
        for (const std::string& image : subject_.images) {
            if (cleanCounts_[image].writes == 0 || cleanCounts_[image].flushes == 0) {
                *err = "the clean run counted no write or no flush of " + image + ": " + counts_;
                return false;
            }
        }
        return true;
    }

    // Every flush and a seeded sample of the writes of the walked disks.
    std::vector<std::string> Points() const {
        std::vector<std::string> points;
        std::mt19937 random(kSeed);
        for (const std::string& image : subject_.images) {
            auto c = cleanCounts_.find(image);
            if (c == cleanCounts_.end()) {
                continue;
            }
            for (uint64_t n = 1; n <= c->second.flushes; ++n) {
                points.push_back(image + ":flush:" + std::to_string(n));
            }
            std::vector<uint64_t> writes;
            for (uint64_t n = 1; n <= c->second.writes; ++n) {
                writes.push_back(n);
            }
            uint64_t sample = WriteSample();
            if (sample > 0 && writes.size() > sample) {
                std::shuffle(writes.begin(), writes.end(), random);
                writes.resize(sample);
                std::sort(writes.begin(), writes.end());
            }
            for (uint64_t n : writes) {
                points.push_back(image + ":write:" + std::to_string(n));
            }
        }
        return points;
    }

    const std::map<std::string, orxsim::DiskCounts>& CleanCounts() const { return cleanCounts_; }

    // "" when the outcome is a sound end for this subject, else why not.
    std::string Verdict(const Outcome& o) const {
        std::string why = o.error;
        auto add = [&why](const std::string& text) { why += (why.empty() ? "" : "; ") + text; };
        if (o.status != 0 && subject_.failureCodes.count(o.status) == 0) {
            add("exit " + std::to_string(o.status) + " is not a code of a failing step");
        }
        if (o.mounted) {
            add("left mounted on /tmp/bootmnt");
        }
        if (o.lockHeld) {
            add("boot lock held");
        }
        if (o.status != 0 && o.completion) {
            add("completion entry after a failure");
        }
        if (!subject_.update) {
            if (o.status == 0 &&
                Get(o, kVolume, Calibrated()) != Get(clean_, kVolume, Calibrated())) {
                add("reported success, but the file on the disk is not whole");
            }
            return why;
        }
        for (const char* device : kBootDevices) {
            bool isNew = SetOf(o, device, clean_) == SetOf(clean_, device, clean_);
            bool isOld = SetOf(o, device, before_) == SetOf(before_, device, before_);
            if (o.status == 0 && !isNew) {
                add(std::string("reported success without the new set on ") + device + " (" +
                    Differing(SetOf(o, device, clean_), SetOf(clean_, device, clean_)) +
                    "; beside them: " + Beside(o, device) + ")");
            } else if (!isNew && !isOld && !MixedDirs(o, device).empty()) {
                add(std::string("no whole set on ") + device + " (old set differs at " +
                    Differing(SetOf(o, device, before_), SetOf(before_, device, before_)) +
                    "; new set differs at " +
                    Differing(SetOf(o, device, clean_), SetOf(clean_, device, clean_)) +
                    "; beside them: " + Beside(o, device) + ")");
            }
        }
        if (o.status == 0 && Get(o, kVolume, kStagingCheck) != kStagingVerifies) {
            add("reported success, but the staged archive does not verify against its record");
        }
        return why;
    }

  private:
    static std::string Calibrated() { return std::string("./") + kCalibrationName; }

    static std::string Get(const Outcome& o, const std::string& disk, const std::string& path) {
        auto d = o.disks.find(disk);
        if (d == o.disks.end()) {
            return "(unread)";
        }
        auto f = d->second.find(path);
        return f == d->second.end() ? "(missing)" : f->second;
    }

    // The names whose sums differ, "name:missing" where one side lacks it.
    static std::string Differing(const Files& got, const Files& want) {
        std::string names;
        for (const auto& [path, sum] : want) {
            auto g = got.find(path);
            bool missing = g == got.end() || g->second == "(missing)";
            if (missing || g->second != sum) {
                names += (names.empty() ? "" : " ") + path + (missing ? ":missing" : "");
            }
        }
        return names;
    }

    // The directories of device whose files are neither all old nor all new.
    // Each directory is a set of its own, written one after the other (the
    // loader and its manifest in EFI/boot, then the version file above them),
    // so a run that failed between two sets leaves the first new and the
    // second old.
    std::string MixedDirs(const Outcome& o, const std::string& device) const {
        const Files now = SetOf(o, device, clean_);
        const Files fresh = SetOf(clean_, device, clean_);
        const Files nowOld = SetOf(o, device, before_);
        const Files old = SetOf(before_, device, before_);
        std::set<std::string> dirs;
        for (const Files* files : {&fresh, &old}) {
            for (const auto& entry : *files) {
                dirs.insert(DirOf(entry.first));
            }
        }
        std::string mixed;
        for (const std::string& dir : dirs) {
            if (!(InDir(now, dir) == InDir(fresh, dir)) &&
                !(InDir(nowOld, dir) == InDir(old, dir))) {
                mixed += (mixed.empty() ? "" : " ") + dir;
            }
        }
        return mixed;
    }

    static std::string DirOf(const std::string& path) {
        size_t slash = path.rfind('/');
        return slash == std::string::npos ? "." : path.substr(0, slash);
    }

    static Files InDir(const Files& files, const std::string& dir) {
        Files in;
        for (const auto& entry : files) {
            if (DirOf(entry.first) == dir) {
                in.insert(entry);
            }
        }
        return in;
    }

    // The files o read on device that neither the old nor the new set holds.
    std::string Beside(const Outcome& o, const std::string& device) const {
        std::string names;
        auto d = o.disks.find(device);
        if (d == o.disks.end()) {
            return names;
        }
        for (const auto& entry : d->second) {
            if (SetOf(before_, device, before_).count(entry.first) == 0 &&
                SetOf(clean_, device, clean_).count(entry.first) == 0) {
                names += (names.empty() ? "" : " ") + entry.first;
            }
        }
        return names;
    }

    // Every file that `reference` read on `device` (a boot partition holds its
    // sets and nothing else), with the sums `o` read for them: files a failed
    // run adds beside them (work names, backups) do not count here.
    static Files SetOf(const Outcome& o, const std::string& device, const Outcome& reference) {
        Files set;
        auto d = reference.disks.find(device);
        if (d == reference.disks.end()) {
            return set;
        }
        for (const auto& entry : d->second) {
            set[entry.first] = Get(o, device, entry.first);
        }
        return set;
    }

    Subject subject_;
    bool showLog_ = false;
    Outcome before_;
    Outcome clean_;
    std::string counts_;
    std::map<std::string, orxsim::DiskCounts> cleanCounts_;
};

struct Row {
    std::string point;
    int status;
    std::string verdict;
};

// Walks the points; prints the table and gives the rows.
std::vector<Row> Walk(FaultBench& bench, const std::vector<std::string>& points) {
    std::vector<Row> rows;
    printf("%-28s %-6s %s\n", "fault point", "exit", "verdict");
    for (const std::string& point : points) {
        Outcome o = bench.Run(point);
        std::string verdict = bench.Verdict(o);
        rows.push_back({point, o.status, verdict});
        printf("%-28s %-6d %s\n", point.c_str(), o.status,
               verdict.empty() ? "ok" : verdict.c_str());
        fflush(stdout);
    }
    return rows;
}

void PinToWalkCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(kWalkCpu, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
}

#define REQUIRE_LOGGING_DISK()                                                        \
    do {                                                                              \
        ORX_REQUIRE_SIM();                                                            \
        if (access(BinPath("orx-writelog").c_str(), X_OK) != 0) {                     \
            GTEST_SKIP() << "no logging disk: orx-writelog was not built (libfuse3)"; \
        }                                                                             \
    } while (0)

Subject UpdateSubject(const std::string& image) {
    orxsim::PatchPlan p = orxe2e::FullPatch();
    return {"update", {image}, {p.dir + "/updater", "-x"}, kUpdateFailureCodes, true};
}

Subject WriterSubject(bool ignoreErrors) {
    std::vector<std::string> command = {BinPath("orx-faultwriter")};
    if (ignoreErrors) {
        command.push_back("--ignore-errors");
    }
    command.insert(command.end(),
                   {std::string(kVolume) + "/" + kCalibrationName, kCalibrationSize});
    return {"writer", {kVolumeImage}, command, {1}, false};
}

// The walk's own check: an honest writer passes at every point, one that
// ignores a failed write or flush is caught at some.
TEST(DiskFault, TheWalkCatchesAWriterThatIgnoresAFailedFlush) {
    REQUIRE_LOGGING_DISK();
    PinToWalkCpu();
    struct Case {
        bool ignoreErrors;
        bool caught;
    };
    for (Case c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.ignoreErrors ? "ignoring writer" : "honest writer");
        FaultBench bench(WriterSubject(c.ignoreErrors));
        std::string err;
        ASSERT_TRUE(bench.Calibrate(&err)) << err;
        std::vector<Row> rows = Walk(bench, bench.Points());
        size_t bad = std::count_if(rows.begin(), rows.end(),
                                   [](const Row& r) { return !r.verdict.empty(); });
        EXPECT_FALSE(rows.empty());
        EXPECT_EQ(bad > 0, c.caught);
    }
}

// Each injected fault of the update run on one disk: every flush and a sample
// of the writes. One test per disk, so that they can run side by side.
void WalkUpdate(const std::string& image) {
    PinToWalkCpu();
    FaultBench bench(UpdateSubject(image));
    std::string err;
    ASSERT_TRUE(bench.Calibrate(&err)) << err;
    for (const auto& [name, c] : bench.CleanCounts()) {
        printf("clean run: %s writes %llu flushes %llu reads %llu\n", name.c_str(),
               static_cast<unsigned long long>(c.writes),
               static_cast<unsigned long long>(c.flushes),
               static_cast<unsigned long long>(c.reads));
    }
    std::vector<std::string> points = ChosenPoints();
    if (!points.empty()) {
        bench.ShowLog();
    }
    std::vector<Row> rows = Walk(bench, points.empty() ? bench.Points() : points);
    EXPECT_FALSE(rows.empty());
    for (const Row& r : rows) {
        EXPECT_EQ(r.verdict, "") << r.point << " ended " << r.status;
    }
}

TEST(DiskFault, EveryFaultOfTheFactoryPartitionEndsCleanOrCompletes) {
    REQUIRE_LOGGING_DISK();
    WalkUpdate(kBootImages[0]);
}

TEST(DiskFault, EveryFaultOfTheBootPartitionEndsCleanOrCompletes) {
    REQUIRE_LOGGING_DISK();
    WalkUpdate(kBootImages[1]);
}

TEST(DiskFault, EveryFaultOfTheVolumeEndsCleanOrCompletes) {
    REQUIRE_LOGGING_DISK();
    WalkUpdate(kVolumeImage);
}

// Faults that are not one call: reads that fail from the first on (a
// failed read-ahead is retried, so the fault stays), a bad area, and disks
// that run out of room. Each ends like a failed flush or write must. Reads
// of the volume are left out: the program itself is read from there.
TEST(DiskFault, FailedReadsABadAreaAndNoRoomEndCleanOrComplete) {
    REQUIRE_LOGGING_DISK();
    PinToWalkCpu();
    const std::vector<std::string> points = {
        "quilboot2.img:read:1:sticky", "quilboot2.img:bad:4194304+12582912",
        "quilboot2.img:limit:2097152", "quilboot1.img:read:1:sticky",
        "volume1.img:limit:16777216",
    };
    FaultBench bench(UpdateSubject(kVolumeImage));
    std::string err;
    ASSERT_TRUE(bench.Calibrate(&err)) << err;
    for (const Row& r : Walk(bench, points)) {
        EXPECT_EQ(r.verdict, "") << r.point << " ended " << r.status;
    }
}

}  // namespace
