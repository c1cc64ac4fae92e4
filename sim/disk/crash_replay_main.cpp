// orx-crashreplay: inside a simulated device, replays the crash states of the
// boot partitions from a write log of the logging disk (see sim/write_log.h,
// sim/crash_states.h) and checks each as the device would find it after a
// power cut.
//
//   orx-crashreplay --work DIR --log LOG --initial NAME=IMAGE... [--cap N]
//                   [--seed S] [--subsets K] [--piece BYTES] [--rerun-every N]
//                   [--fsck-strict] [-- UPDATER ARGS...]
//
// NAME is the image's name in the log ("quilboot2.img"); its partition is
// "/dev/<NAME without .img>", which must be as large as the image. Writes are
// taken in pieces of BYTES (default 512, a sector; 0: whole as logged). The old
// sets are those of the initial images, the new ones those of the state after
// the whole log. For each state and partition: e2fsck -fn (clean or not),
// e2fsck -fy on a copy, a read-only mount of that copy, and every set of boot
// files (a directory with a "checksum.quil") must be whole, the old one or the
// new one, and verify against its manifest; at least one partition must hold
// only whole sets (bootable). Every N-th state is also restarted: the checked
// partitions written back, the volume and system partition as before the run,
// /tmp empty, nothing mounted, and the update run again; it must end 0 with
// every new set whole. Prints one line per bad state ("bad", its index, kind,
// records, the kinds of fault, the broken files as kind:device:path) and a summary of
// "name<TAB>count" lines; exit status 0 when no state is bad, 1 otherwise,
// 2 when the replay could not be set up.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "boot/cksum.h"
#include "sim/device/device_state.h"
#include "sim/device/sim_util.h"
#include "sim/disk/crash_states.h"
#include "sim/disk/write_log.h"

namespace {

using orxsim::Tree;

constexpr const char* kE2fsck = "/sbin/e2fsck";
constexpr const char* kImageSuffix = ".img";
// e2fsck: 4 and above means errors were left uncorrected.
constexpr int kFsckUncorrected = 4;

// The kinds of bad state, in the order of the summary.
constexpr const char* kTorn = "torn";
constexpr const char* kEmpty = "empty";
constexpr const char* kMissing = "missing";
constexpr const char* kMix = "mix";
constexpr const char* kUnverified = "unverified";
constexpr const char* kFsckUnclean = "fsck-unclean";
constexpr const char* kFsckFailed = "fsck-failed";
constexpr const char* kMountFailed = "mount-failed";
constexpr const char* kNoBootable = "no-bootable";
constexpr const char* kRerunFailed = "rerun-failed";
const char* const kKinds[] = {kTorn,        kEmpty,      kMissing,     kMix,        kUnverified,
                              kFsckUnclean, kFsckFailed, kMountFailed, kNoBootable, kRerunFailed};

struct Options {
    std::string work;
    std::string log;
    std::vector<std::pair<std::string, std::string>> initial;  // name in the log, image
    orxsim::CrashOptions crash;
    size_t piece = orxsim::kDefaultWritePiece;
    int rerunEvery = 0;
    bool fsckStrict = false;
    std::vector<std::string> updater;
};

// One set of boot files: a directory with a manifest, as before and after the run.
struct SetModel {
    std::string dir;  // relative to the partition's root, "" for the root
    std::map<std::string, std::string> oldFiles;  // name in dir -> content
    std::map<std::string, std::string> newFiles;
};

struct Partition {
    std::string device;
    std::vector<SetModel> sets;
};

// What one partition image shows.
struct DiskCheck {
    std::set<std::string> kinds;
    std::set<std::string> files;  // "kind:/dev/quilboot2:zImage" of each broken file
    bool bootable = false;
};

bool ParseOptions(int argc, char** argv, Options* o) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        bool hasValue = i + 1 < argc;
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--fsck-strict") {
            o->fsckStrict = true;
            continue;
        }
        if (!hasValue) {
            return false;
        }
        if (a == "--work") {
            o->work = argv[++i];
        } else if (a == "--log") {
            o->log = argv[++i];
        } else if (a == "--initial") {
            std::string initial = argv[++i];
            size_t eq = initial.find('=');
            if (eq == std::string::npos) {
                return false;
            }
            o->initial.push_back({initial.substr(0, eq), initial.substr(eq + 1)});
        } else if (a == "--cap") {
            o->crash.cap = strtoul(argv[++i], nullptr, 10);
        } else if (a == "--seed") {
            o->crash.seed = strtoull(argv[++i], nullptr, 10);
        } else if (a == "--subsets") {
            o->crash.subsetsPerEpoch = atoi(argv[++i]);
        } else if (a == "--piece") {
            o->piece = strtoul(argv[++i], nullptr, 10);
        } else if (a == "--rerun-every") {
            o->rerunEvery = atoi(argv[++i]);
        } else {
            return false;
        }
    }
    for (; i < argc; ++i) {
        o->updater.push_back(argv[i]);
    }
    return !o->work.empty() && !o->log.empty() && !o->initial.empty() &&
           (o->rerunEvery == 0 || !o->updater.empty());
}

std::string Log(const Options& o) {
    return o.work + "/replay.log";
}

std::string Mnt(const Options& o) {
    return o.work + "/mnt";
}

// The names a manifest lists (third field of its file lines).
std::vector<std::string> ManifestNames(const std::string& manifest) {
    std::vector<std::string> names;
    std::istringstream lines(manifest);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string crc, size, name;
        if (!line.empty() && line[0] != '#' && (fields >> crc >> size >> name)) {
            names.push_back(name);
        }
    }
    return names;
}

std::string Join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

// Each set's files (its manifest and what it lists) as `tree` holds them.
void AddSets(const Tree& tree, bool after, std::vector<SetModel>* sets) {
    for (const auto& [path, value] : tree) {
        if (orxsim::BaseName(path) != kCksumManifestName || value[0] != 'f') {
            continue;
        }
        std::string dir = path.find('/') == std::string::npos ? "" : orxsim::DirName(path);
        SetModel* set = nullptr;
        for (SetModel& s : *sets) {
            set = s.dir == dir ? &s : set;
        }
        if (set == nullptr) {
            sets->push_back({dir, {}, {}});
            set = &sets->back();
        }
        std::map<std::string, std::string>& files = after ? set->newFiles : set->oldFiles;
        std::vector<std::string> names = ManifestNames(value.substr(1));
        names.push_back(kCksumManifestName);
        for (const std::string& name : names) {
            auto file = tree.find(Join(dir, name));
            files[name] = file == tree.end() ? "" : file->second;
        }
    }
}

bool Whole(const Tree& tree, const std::string& dir,
           const std::map<std::string, std::string>& files) {
    if (files.empty()) {
        return false;
    }
    for (const auto& [name, value] : files) {
        auto it = tree.find(Join(dir, name));
        if (it == tree.end() || it->second != value) {
            return false;
        }
    }
    return true;
}

// Why a set that is neither the old nor the new one whole is broken.
void Classify(const Tree& tree, const Partition& p, const SetModel& set,
              std::set<std::string>* kinds, std::set<std::string>* files) {
    std::set<std::string> names;
    for (const auto& [name, value] : set.oldFiles) {
        names.insert(name);
    }
    for (const auto& [name, value] : set.newFiles) {
        names.insert(name);
    }
    bool broken = false;
    for (const std::string& name : names) {
        auto it = tree.find(Join(set.dir, name));
        auto oldIt = set.oldFiles.find(name);
        auto newIt = set.newFiles.find(name);
        bool isOld = oldIt != set.oldFiles.end() && it != tree.end() && it->second == oldIt->second;
        bool isNew = newIt != set.newFiles.end() && it != tree.end() && it->second == newIt->second;
        const char* kind = nullptr;
        if (it == tree.end()) {
            kind = kMissing;
        } else if (!isOld && !isNew) {
            kind = it->second == "f" ? kEmpty : kTorn;
        }
        if (kind != nullptr) {
            broken = true;
            kinds->insert(kind);
            files->insert(std::string(kind) + ":" + p.device + ":" + Join(set.dir, name));
        }
    }
    if (!broken) {
        kinds->insert(kMix);
        files->insert(std::string(kMix) + ":" + p.device + ":" + (set.dir.empty() ? "/" : set.dir));
    }
}

int Fsck(const Options& o, const char* mode, const std::string& image) {
    return orxsim::RunLogged({kE2fsck, mode, image}, Log(o));
}

// Writes the image to the partition, checks it as a boot would: e2fsck -fn,
// e2fsck -fy, a read-only mount, the sets. The partition is left holding the
// repaired image.
DiskCheck CheckImage(const Options& o, const Partition& p, const std::string& image,
                     Tree* treeOut) {
    DiskCheck check;
    std::string copy = o.work + "/state.img";
    if (!orxsim::WriteWholeFile(copy, image, 0600)) {
        check.kinds.insert(kFsckFailed);
        return check;
    }
    if (Fsck(o, "-fn", copy) != 0) {
        check.kinds.insert(kFsckUnclean);
    }
    if (Fsck(o, "-fy", copy) >= kFsckUncorrected) {
        check.kinds.insert(kFsckFailed);
    }
    if (!orxsim::CopyBytes(copy, p.device)) {
        check.kinds.insert(kMountFailed);
        return check;
    }
    std::string mnt = Mnt(o);
    orxsim::MakeDirs(mnt);
    if (mount(p.device.c_str(), mnt.c_str(), "ext2", MS_RDONLY | MS_SILENT, nullptr) != 0) {
        check.kinds.insert(kMountFailed);
        return check;
    }
    Tree tree;
    bool readable = orxsim::ReadTree(mnt, &tree);
    std::set<std::string> setKinds;
    for (const SetModel& set : p.sets) {
        bool whole = Whole(tree, set.dir, set.oldFiles) || Whole(tree, set.dir, set.newFiles);
        if (!whole) {
            Classify(tree, p, set, &setKinds, &check.files);
        } else if (QUILCksumVerify(Join(mnt, set.dir).c_str(), 0) != CKSUM_OK) {
            setKinds.insert(kUnverified);
        }
    }
    (void)umount(mnt.c_str());
    if (!readable) {
        setKinds.insert(kMountFailed);
    }
    check.bootable = setKinds.empty();
    check.kinds.insert(setKinds.begin(), setKinds.end());
    if (treeOut != nullptr) {
        *treeOut = tree;
    }
    return check;
}

// After a restart, the same update again: it must end 0 with every new set whole.
bool Rerun(const Options& o, const std::vector<Partition>& parts,
           const std::vector<std::string>& disks) {
    if (!orxsim::RestoreDisks(o.work + "/saved", Log(o))) {
        return false;
    }
    std::string copy = o.work + "/state.img";
    for (size_t d = 0; d < parts.size(); ++d) {
        if (!orxsim::WriteWholeFile(copy, disks[d], 0600)) {
            return false;
        }
        (void)Fsck(o, "-fy", copy);
        if (!orxsim::CopyBytes(copy, parts[d].device)) {
            return false;
        }
    }
    orxsim::Reboot();
    if (orxsim::RunLogged(o.updater, Log(o)) != 0) {
        return false;
    }
    for (const Partition& p : parts) {
        Tree tree;
        if (!orxsim::ReadPartition(Mnt(o), p.device.c_str(), &tree)) {
            return false;
        }
        for (const SetModel& set : p.sets) {
            if (!set.newFiles.empty() && !Whole(tree, set.dir, set.newFiles)) {
                return false;
            }
        }
    }
    return true;
}

bool Setup(const Options& o, orxsim::WriteLog* log, std::vector<Partition>* parts,
           std::vector<std::string>* initial) {
    std::string bytes, err;
    if (!orxsim::ReadWholeFile(o.log, &bytes) || !orxsim::ParseWriteLog(bytes, log, &err)) {
        fprintf(stderr, "orx-crashreplay: cannot read the log %s: %s\n", o.log.c_str(),
                err.c_str());
        return false;
    }
    orxsim::SplitWrites(log, o.piece);
    for (const std::string& name : log->disks) {
        std::string image;
        for (const auto& [n, path] : o.initial) {
            if (n == name && !orxsim::ReadWholeFile(path, &image)) {
                fprintf(stderr, "orx-crashreplay: cannot read %s\n", path.c_str());
                return false;
            }
        }
        size_t suffix = name.rfind(kImageSuffix);
        if (image.empty() || suffix == std::string::npos || suffix == 0 ||
            name.find('/') != std::string::npos) {
            fprintf(stderr, "orx-crashreplay: no initial image of %s\n", name.c_str());
            return false;
        }
        std::string device = "/dev/" + name.substr(0, suffix);
        orxsim::UniqueFd fd(open(device.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.Valid() || lseek(fd.Get(), 0, SEEK_END) != static_cast<off_t>(image.size())) {
            fprintf(stderr, "orx-crashreplay: %s is not as large as the image of %s\n",
                    device.c_str(), name.c_str());
            return false;
        }
        initial->push_back(image);
        parts->push_back({device, {}});
    }
    if (!orxsim::MakeDirs(o.work + "/saved") || !orxsim::SaveDisks(o.work + "/saved", Log(o))) {
        fprintf(stderr, "orx-crashreplay: cannot save the device's disks\n");
        return false;
    }
    // The old sets from the initial images, the new ones from the end of the log.
    std::vector<std::string> final = *initial;
    orxsim::BuildCrashState(*log, {"prefix", log->records.size(), 0}, &final);
    for (size_t d = 0; d < parts->size(); ++d) {
        Tree before, after;
        (void)CheckImage(o, (*parts)[d], (*initial)[d], &before);
        (void)CheckImage(o, (*parts)[d], final[d], &after);
        AddSets(before, false, &(*parts)[d].sets);
        AddSets(after, true, &(*parts)[d].sets);
    }
    return true;
}

std::string CommaList(const std::set<std::string>& items) {
    std::string list;
    for (const std::string& item : items) {
        list += (list.empty() ? "" : ",") + item;
    }
    return list;
}

bool IsBad(const Options& o, const std::set<std::string>& kinds) {
    for (const std::string& k : kinds) {
        if (k != kFsckUnclean || o.fsckStrict) {
            return true;
        }
    }
    return false;
}

int Replay(const Options& o) {
    orxsim::WriteLog log;
    std::vector<Partition> parts;
    std::vector<std::string> initial;
    if (!Setup(o, &log, &parts, &initial)) {
        return 2;
    }
    std::vector<orxsim::CrashState> states = orxsim::PlanCrashStates(log, o.crash);
    // Many states leave a partition as another state did: check each image once.
    std::vector<std::map<size_t, DiskCheck>> seen(parts.size());
    std::map<std::string, int> counts;
    int bad = 0;
    int reruns = 0;
    for (size_t i = 0; i < states.size(); ++i) {
        std::vector<std::string> disks = initial;
        orxsim::BuildCrashState(log, states[i], &disks);
        std::set<std::string> kinds;
        std::set<std::string> files;
        bool bootable = false;
        for (size_t d = 0; d < parts.size(); ++d) {
            size_t key = std::hash<std::string>()(disks[d]);
            auto it = seen[d].find(key);
            if (it == seen[d].end()) {
                it = seen[d].emplace(key, CheckImage(o, parts[d], disks[d], nullptr)).first;
            }
            kinds.insert(it->second.kinds.begin(), it->second.kinds.end());
            files.insert(it->second.files.begin(), it->second.files.end());
            bootable = bootable || it->second.bootable;
        }
        if (!bootable) {
            kinds.insert(kNoBootable);
        }
        if (o.rerunEvery > 0 && (i + 1) % static_cast<size_t>(o.rerunEvery) == 0) {
            ++reruns;
            if (!Rerun(o, parts, disks)) {
                kinds.insert(kRerunFailed);
            }
        }
        for (const std::string& k : kinds) {
            ++counts[k];
        }
        if (IsBad(o, kinds)) {
            ++bad;
            printf("bad\t%zu\t%s\t%zu\t%s\t%s\n", i, states[i].kind.c_str(), states[i].pos,
                   CommaList(kinds).c_str(), CommaList(files).c_str());
        }
    }
    if (reruns > 0) {
        (void)orxsim::RestoreDisks(o.work + "/saved", Log(o));
        orxsim::Reboot();
    }
    printf("records\t%zu\n", log.records.size());
    printf("states\t%zu\n", states.size());
    printf("bad states\t%d\n", bad);
    for (const char* k : kKinds) {
        printf("%s\t%d\n", k, counts[k]);
    }
    printf("reruns\t%d\n", reruns);
    return bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        fprintf(stderr,
                "usage: orx-crashreplay --work DIR --log LOG --initial NAME=IMAGE... [--cap N]"
                " [--seed S] [--subsets K] [--piece BYTES] [--rerun-every N] [--fsck-strict]"
                " [-- UPDATER ARGS...]\n");
        return 2;
    }
    if (!orxsim::MakeDirs(o.work)) {
        fprintf(stderr, "orx-crashreplay: cannot create %s\n", o.work.c_str());
        return 2;
    }
    return Replay(o);
}
