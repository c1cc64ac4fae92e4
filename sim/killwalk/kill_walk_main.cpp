// orx-killwalk: inside a simulated device, kills an update run at each of its
// kill points in turn (see orx-killpoint) and runs the same update again at
// once, as the device's management software would, then checks what the
// device holds. Every point starts from the same device state.
//
//   orx-killwalk --work DIR [--shard I/N] [--select install] [--reboot]
//                [--rerun-fails FILE=TEXT] -- UPDATER ARGS...
//
// First a reference run, traced, lists the points and gives the expected end
// state (boot and factory partitions, the volume). Then, for each chosen point:
// kill there, run again, check. --shard I/N takes every N-th point from the
// I-th; --select install only the points of the longest stretch that the boot
// partition stays mounted (backup and install). --reboot also walks, for each
// point whose killed run left something mounted, the same kill followed by a
// reboot (orphans killed, mounts gone, /tmp emptied, the boot lock reset)
// before the rerun. --rerun-fails FILE=TEXT writes TEXT to FILE of the patch
// before each rerun, for reruns that must fail and roll back: they then must
// leave one whole set on the boot partition, the old or the new.
//
// Prints one line per walk "N<TAB>variant<TAB>point<TAB>ok" or "...<TAB>FAIL
// reasons", then "points<TAB>COUNT". Exit status 0 when every walk passed.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/device/cksum_crc.h"
#include "sim/device/device_state.h"
#include "sim/device/sim_paths.h"
#include "sim/device/sim_util.h"
#include "sim/fixture/sim_inside.h"

namespace fs = std::filesystem;

namespace {

using orxsim::kBootMount;
using orxsim::kBootSemKey;
using orxsim::kRootMount;
using orxsim::Tree;
constexpr const char* kVolume = orxsim::kWalkVolume;
constexpr const char* kBackupDir = "/volume1/quilb@ckup";
constexpr const char* kManifest = "checksum.quil";
constexpr int kKilledStatus = 128 + 9;

struct Options {
    std::string work;
    int shard = 0;
    int shards = 1;
    bool installOnly = false;
    bool reboot = false;
    std::string failFile;
    std::string failText;
    std::vector<std::string> updater;
};

struct Expected {
    Tree oldBoot;
    Tree newBoot;
    Tree factory;
    Tree volume;
};

std::string gSelf;

bool ParseOptions(int argc, char** argv, Options* o) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--work" && i + 1 < argc) {
            o->work = argv[++i];
        } else if (arg == "--shard" && i + 1 < argc) {
            if (sscanf(argv[++i], "%d/%d", &o->shard, &o->shards) != 2 || o->shards < 1 ||
                o->shard < 0 || o->shard >= o->shards) {
                return false;
            }
        } else if (arg == "--select" && i + 1 < argc && std::string(argv[i + 1]) == "install") {
            o->installOnly = true;
            ++i;
        } else if (arg == "--reboot") {
            o->reboot = true;
        } else if (arg == "--rerun-fails" && i + 1 < argc) {
            std::string assignment = argv[++i];
            size_t eq = assignment.find('=');
            if (eq == std::string::npos) {
                return false;
            }
            o->failFile = assignment.substr(0, eq);
            o->failText = assignment.substr(eq + 1);
        } else {
            return false;
        }
    }
    for (; i < argc; ++i) {
        o->updater.push_back(argv[i]);
    }
    return !o->work.empty() && !o->updater.empty();
}

int Run(const std::vector<std::string>& argv, const std::string& log) {
    return orxsim::RunLogged(argv, log);
}

bool ReadPartition(const Options& o, const char* device, Tree* tree) {
    return orxsim::ReadPartition(o.work + "/mnt", device, tree);
}

// The device as it was before the first run; /tmp only loses what runs added.
bool RestorePristine(const Options& o, const std::vector<std::string>& tmpBefore) {
    orxsim::ClearTmp(tmpBefore);
    return orxsim::RestoreDisks(o.work, o.work + "/walk.log");
}

bool BootLockFree() {
    int id = semget(kBootSemKey, 1, 0);
    return id < 0 ? errno == ENOENT : semctl(id, 0, GETVAL) == 1;
}

// Every line of the partition's manifest matches its file: CRC, size and the
// sampled bytes. Returns "" or what does not match.
std::string VerifyManifest(const Tree& tree) {
    auto manifest = tree.find(kManifest);
    if (manifest == tree.end()) {
        return "no manifest";
    }
    std::istringstream lines(manifest->second.substr(1));
    std::string line;
    int files = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        unsigned long long crc = 0, size = 0, mark = 0;
        long long sum = 0;
        std::string name;
        if (!(fields >> crc >> size >> name >> mark >> sum)) {
            return "bad manifest line: " + line;
        }
        auto file = tree.find(name);
        if (file == tree.end() || file->second[0] != 'f') {
            return "manifest names a missing file: " + name;
        }
        std::string content = file->second.substr(1);
        orxsim::CksumSample sample = orxsim::SampleContent(content, mark - size);
        if (orxsim::PosixCksum(content) != crc || content.size() != size || sample.sum != sum ||
            static_cast<unsigned long long>(sample.offset) != mark - size) {
            return "file does not match its manifest line: " + name;
        }
        ++files;
    }
    return files > 0 ? "" : "empty manifest";
}

// The archive checksum record on the volume carries a fresh random sample
// each run: compare its checksum, size and name only.
Tree Comparable(Tree volume) {
    auto record = volume.find(kManifest);
    if (record != volume.end()) {
        std::istringstream fields(record->second.substr(1));
        std::string crc, size, name;
        fields >> crc >> size >> name;
        record->second = "f" + crc + " " + size + " " + name;
    }
    return volume;
}

std::string TreeDiff(const Tree& got, const Tree& want) {
    for (const auto& [path, value] : want) {
        auto it = got.find(path);
        if (it == got.end()) {
            return path + " missing";
        }
        if (it->second != value) {
            return path + " differs";
        }
    }
    for (const auto& [path, value] : got) {
        if (want.find(path) == want.end()) {
            return path + " left over";
        }
    }
    return "";
}

void Append(std::string* reasons, const std::string& what) {
    if (!what.empty()) {
        *reasons += (reasons->empty() ? "" : "; ") + what;
    }
}

// What the device must hold after the rerun.
std::string Check(const Options& o, const Expected& e, int status, bool rerunFails) {
    std::string reasons;
    int wantStatus = rerunFails ? 21 : 0;
    if (status != wantStatus) {
        Append(&reasons, "rerun exit " + std::to_string(status));
    }
    if (orxsim::IsMountRoot(kBootMount)) {
        Append(&reasons, "something mounted at /tmp/bootmnt");
    }
    if (orxsim::IsMountRoot(kRootMount)) {
        Append(&reasons, "something mounted at /tmpRoot");
    }
    if (!BootLockFree()) {
        Append(&reasons, "boot lock held");
    }
    if (access(kBackupDir, F_OK) == 0) {
        Append(&reasons, "quilb@ckup left");
    }
    Tree boot;
    if (!ReadPartition(o, orxsim::kDevBoot, &boot)) {
        Append(&reasons, "boot partition unreadable");
        return reasons;
    }
    Append(&reasons, VerifyManifest(boot));
    std::string diff = TreeDiff(boot, e.newBoot);
    // A rollback may put back the old set, or the new one when the killed run
    // had installed it whole and the rerun backed that up: never a mix.
    if (rerunFails && !diff.empty()) {
        diff = TreeDiff(boot, e.oldBoot);
    }
    Append(&reasons, diff.empty() ? "" : "boot partition: " + diff);
    if (rerunFails) {
        return reasons;
    }
    Tree factory;
    if (!ReadPartition(o, orxsim::kDevFactory, &factory)) {
        Append(&reasons, "factory partition unreadable");
    } else if (std::string d = TreeDiff(factory, e.factory); !d.empty()) {
        Append(&reasons, "factory partition: " + d);
    }
    Tree volume;
    if (!orxsim::ReadTree(kVolume, &volume)) {
        Append(&reasons, "volume unreadable");
    } else if (std::string d = TreeDiff(Comparable(volume), e.volume); !d.empty()) {
        Append(&reasons, "volume: " + d);
    }
    return reasons;
}

std::string LastLine(const std::string& path) {
    std::string content;
    (void)orxsim::ReadWholeFile(path, &content);
    std::vector<std::string> lines = orxsim::SplitLines(content);
    return lines.empty() ? "" : lines.back();
}

// The updater's install-flag writes since `mark` come in lock/unlock pairs.
bool FlagBalanced(size_t mark) {
    std::string writes = orxsim::SimInsideInstallFlagWrites();
    for (size_t i = mark; i < writes.size(); i += 2) {
        if (writes.compare(i, 2, "10") != 0) {
            return false;
        }
    }
    return true;
}

// Kill at point n, optionally restart the machine, run again and check.
std::string Walk(const Options& o, const Expected& e, const std::vector<std::string>& tmpBefore,
                 long n, const std::string& point, bool reboot, bool* leftMounted) {
    if (!RestorePristine(o, tmpBefore)) {
        return "FAIL cannot restore the device";
    }
    std::string log = o.work + "/walk.log";
    std::string killList = o.work + "/killed.txt";
    std::vector<std::string> kill = {gSelf + "/orx-killpoint",
                                     "--list",
                                     killList,
                                     "--kill-at",
                                     std::to_string(n),
                                     reboot ? "--kill-orphans" : "--reap-orphans",
                                     "--"};
    kill.insert(kill.end(), o.updater.begin(), o.updater.end());
    int killed = Run(kill, log);
    std::string reasons;
    // The progress records of the decompression wait come once a second, so
    // the points after it may shift by one between runs: the kill then lands
    // on a neighbour (or after the end), which is reported on stderr only.
    if (killed != kKilledStatus) {
        fprintf(stderr, "point %ld: not killed (exit %d)\n", n, killed);
    } else if (LastLine(killList) != std::to_string(n) + " " + point) {
        fprintf(stderr, "point %ld: killed at %s\n", n, LastLine(killList).c_str());
    }
    *leftMounted = orxsim::IsMountRoot(kBootMount) || orxsim::IsMountRoot(kRootMount);
    if (reboot) {
        orxsim::Reboot();
    }
    bool rerunFails = !o.failFile.empty();
    if (rerunFails && !orxsim::WriteWholeFile(o.failFile, o.failText, 0755)) {
        Append(&reasons, "cannot write " + o.failFile);
    }
    size_t mark = orxsim::SimInsideInstallFlagWrites().size();
    int status = Run(o.updater, log);
    Append(&reasons, Check(o, e, status, rerunFails));
    if (!FlagBalanced(mark)) {
        Append(&reasons, "install flag writes of the rerun unbalanced");
    }
    return reasons.empty() ? "ok" : "FAIL " + reasons;
}

// Indices of the points in the longest stretch with the boot partition
// mounted: from a mount of it to the next unmount.
std::vector<long> InstallPoints(const std::vector<std::string>& points) {
    std::vector<long> best, current;
    bool inside = false;
    for (size_t i = 0; i < points.size(); ++i) {
        if (points[i].find(std::string("mount ") + orxsim::kDevBoot + " ") == 0) {
            inside = true;
            current.clear();
            continue;
        }
        if (points[i].rfind("umount ", 0) == 0) {
            if (inside && current.size() > best.size()) {
                best = current;
            }
            inside = false;
            continue;
        }
        if (inside) {
            current.push_back(static_cast<long>(i + 1));
        }
    }
    return best;
}

int WalkAll(const Options& o) {
    std::string log = o.work + "/walk.log";
    std::vector<std::string> tmpBefore = orxsim::Entries(orxsim::kTmpRoot);
    Expected e;
    if (!orxsim::SaveDisks(o.work, log) || !ReadPartition(o, orxsim::kDevBoot, &e.oldBoot)) {
        fprintf(stderr, "orx-killwalk: cannot save the device's state\n");
        return 1;
    }
    std::string listPath = o.work + "/points.txt";
    std::vector<std::string> reference = {gSelf + "/orx-killpoint", "--list", listPath, "--"};
    reference.insert(reference.end(), o.updater.begin(), o.updater.end());
    int status = Run(reference, log);
    if (status != 0 || !ReadPartition(o, orxsim::kDevBoot, &e.newBoot) ||
        !ReadPartition(o, orxsim::kDevFactory, &e.factory) ||
        !orxsim::ReadTree(kVolume, &e.volume)) {
        std::string output;
        (void)orxsim::ReadWholeFile(log, &output);
        fprintf(stderr, "orx-killwalk: the reference run failed (exit %d):\n%s\n", status,
                output.c_str());
        std::string syslog;
        (void)orxsim::ReadWholeFile(orxsim::kDevSyslogLog, &syslog);
        fprintf(stderr, "%s\n", syslog.c_str());
        return 1;
    }
    e.volume = Comparable(e.volume);
    if (std::string bad = VerifyManifest(e.newBoot); !bad.empty()) {
        fprintf(stderr, "orx-killwalk: the reference run's boot partition: %s\n", bad.c_str());
        return 1;
    }
    std::string listed;
    (void)orxsim::ReadWholeFile(listPath, &listed);
    std::vector<std::string> points;
    for (const std::string& line : orxsim::SplitLines(listed)) {
        size_t space = line.find(' ');
        points.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    std::vector<long> chosen;
    if (o.installOnly) {
        chosen = InstallPoints(points);
    } else {
        for (long n = 1 + o.shard; n <= static_cast<long>(points.size()); n += o.shards) {
            chosen.push_back(n);
        }
    }
    bool allOk = !chosen.empty();
    for (long n : chosen) {
        const std::string& point = points[static_cast<size_t>(n - 1)];
        bool leftMounted = false;
        std::string result = Walk(o, e, tmpBefore, n, point, false, &leftMounted);
        printf("%ld\trerun\t%s\t%s\n", n, point.c_str(), result.c_str());
        fflush(stdout);
        allOk = allOk && result == "ok";
        if (o.reboot && leftMounted) {
            result = Walk(o, e, tmpBefore, n, point, true, &leftMounted);
            printf("%ld\treboot\t%s\t%s\n", n, point.c_str(), result.c_str());
            fflush(stdout);
            allOk = allOk && result == "ok";
        }
    }
    printf("points\t%zu\n", points.size());
    RestorePristine(o, tmpBefore);
    return allOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        fprintf(stderr,
                "usage: orx-killwalk --work DIR [--shard I/N] [--select install] [--reboot]"
                " [--rerun-fails FILE=TEXT] -- UPDATER ARGS...\n");
        return 2;
    }
    gSelf = orxsim::DirName(fs::read_symlink("/proc/self/exe").string());
    if (!orxsim::MakeDirs(o.work)) {
        fprintf(stderr, "orx-killwalk: cannot create %s\n", o.work.c_str());
        return 2;
    }
    return WalkAll(o);
}
