/*
 * Builds a simulated device directory and tears one down. CreateDevice first completes the config,
 * then makes the subdirectories and empty host-side logs. Next it writes the kernel info files,
 * the device-side files and tools, the volume table and the disk images, and it saves the config
 * last. Each step stops at its first failure with a message in *err, leaving what was made so far.
 * DestroyDevice accepts a complete device or one that has its upper directory, waits briefly to
 * take the device's lock, releases its logging disk and loop devices, and removes the tree.
 * NormaliseDeviceDir turns the user's path into the checked absolute form that both of them
 * receive.
 */
#include "sim/device/sim_create.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "sim/device/cksum_crc.h"
#include "sim/device/sim_layout.h"
#include "sim/device/sim_loop.h"
#include "sim/device/sim_paths.h"
#include "sim/device/sim_util.h"
#include "sim/disk/sim_logdisk.h"

namespace orxsim {

namespace {

// Unsigned 64-bit, so mib * kMiB in BuildImage is computed in 64 bits; 65536 MiB is 2^36 bytes,
// beyond int.
constexpr uint64_t kMiB = 1024 * 1024;
// Fixed sample picks keep the built-in manifests identical from device to device.
constexpr uint64_t kSamplePick = 7;
// Fixed identity values that WriteKernelFiles puts into every device's kernel directory.
constexpr const char* kMacAddresses = "001132AABB01\n001132AABB02\n";
constexpr const char* kSerial = "ORXSERIAL0001\n";
constexpr const char* kNetifNum = "2\n";
constexpr const char* kGrubVersion = "GRUB_VERSION=3\n";
// Sectors of the single layout: partition 1 starts at 2048, a 2 GiB swap
// partition follows, then the data partition.
constexpr long long kFirstSector = 2048;
constexpr long long kSwapSectors = 4194304;
// That is, 512-byte sectors: --system-mib 64 gives 131072 sectors.
constexpr long long kSectorsPerMib = 2048;
// DestroyDevice retries the lock every kDestroyPollMs until this limit, which makes 20 attempts.
constexpr int kDestroyGraceMs = 1000;
constexpr const char* kHostKernelDir = "/proc/sys/kernel";
// Each of these files is copied only when the host's file can be read; a missing one is skipped.
constexpr const char* kHostKernelFiles[] = {"pid_max", "ngroups_max", "cap_last_cap", "sem",
                                            "shmmax",  "shmall",      "shmmni",       "msgmax",
                                            "msgmni",  "msgmnb"};
constexpr int kDestroyPollMs = 50;
constexpr const char* kDefaultImageFs = "ext2";

// A name ending in '/' stands for an empty directory; any other name is a file with this content.
struct StageFile {
    std::string name;
    std::string content;
};

// Returns the first executable candidate. If none is executable, it still returns the first one,
// and the failure then shows in BuildImage's check of the mkfs exit status.
std::string FindMkfs() {
    for (const char* p : kMkfsCandidates) {
        if (access(p, X_OK) == 0) {
            return p;
        }
    }
    return kMkfsCandidates[0];
}

// Makes an image of `mib` MiB holding the files (directories created as
// needed), ext2 unless `fs` says otherwise. Every table is written now: no
// lazy initialisation writes behind a later run's back.
bool BuildImage(const std::string& dir, const char* image, int mib,
                const std::vector<StageFile>& files, std::string* err,
                const std::string& fs = kDefaultImageFs) {
    // The stage is removed first so that leftovers from an earlier failed build cannot end up in
    // the image.
    std::string path = dir + "/" + image;
    std::string stage = path + ".stage";
    RemoveTree(stage);
    if (!MakeDirs(stage)) {
        *err = "cannot create " + stage + ": " + strerror(errno);
        return false;
    }
    for (const StageFile& f : files) {
        std::string target = stage + "/" + f.name;
        // A file's parent directories are made first, so "EFI/boot/checksum.quil" creates
        // EFI/boot.
        bool isDir = !f.name.empty() && f.name.back() == '/';
        bool ok = isDir ? MakeDirs(target)
                        : MakeDirs(DirName(target)) && WriteWholeFile(target, f.content);
        if (!ok) {
            *err = "cannot stage " + f.name + ": " + strerror(errno);
            return false;
        }
    }
    {
        // The fd is scoped so that it is closed before mkfs opens the file. ftruncate sets the
        // exact size, so 16 MiB gives 16777216 bytes.
        UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd.Valid() || ftruncate(fd.Get(), static_cast<off_t>(mib * kMiB)) != 0) {
            *err = "cannot create " + path + ": " + strerror(errno);
            return false;
        }
    }
    // -d fills the new file system from the stage, -m 0 reserves no blocks for root, and -F lets
    // mkfs work on a regular file.
    int rc = RunProgram({FindMkfs(), "-q", "-F", "-t", fs, "-m", "0", "-E",
                         "lazy_itable_init=0,lazy_journal_init=0", "-d", stage, path});
    RemoveTree(stage);
    if (rc != 0) {
        *err = "mkfs of " + fs + " failed for " + path + " (exit " + std::to_string(rc) + ")";
        return false;
    }
    return true;
}

// An old but complete boot set whose manifest verifies.
std::vector<StageFile> BootSet() {
    // The manifest covers the four files above, each line built with the same fixed pick. It is
    // appended last, so it never lists itself.
    std::vector<StageFile> files = {
        {"zImage", "ORX simulated kernel image, old build\n"},
        {"rd.gz", "ORX simulated ramdisk, old build\n"},
        {"grub_cksum.quil", "0 0 grub.cfg 0 0\n"},
        {"vendor", "ORX-SIM\n"},
    };
    std::string manifest;
    for (const StageFile& f : files) {
        manifest += ManifestLine(f.name, f.content, kSamplePick);
    }
    files.push_back({"checksum.quil", manifest});
    return files;
}

// The manifest sits beside the loader in EFI/boot and names the loader without its directory.
std::vector<StageFile> FactorySet() {
    std::string loader = "ORX simulated EFI loader\n";
    return {
        {"EFI/boot/QuilBootLoader.efi", loader},
        {"EFI/boot/checksum.quil", ManifestLine("QuilBootLoader.efi", loader, kSamplePick)},
        {"GRUB_VER", kGrubVersion},
    };
}

// Formats one partition line as device, start, inclusive end (start + sectors - 1), size in
// sectors and type. For example, start 2048 with 131072 sectors ends at 133119.
std::string Partition(const std::string& dev, long long start, long long sectors,
                      const char* type) {
    char line[256];
    snprintf(line, sizeof(line), "%s   %lld   %lld   %lld   %s Linux\n", dev.c_str(), start,
             start + sectors - 1, sectors, type);
    return line;
}

bool WriteKernelFiles(const std::string& dir, const SimConfig& cfg, std::string* err) {
    std::string k = dir + "/" + kKernelDir + "/";
    struct utsname uts;
    // Mirrors the host's kernel release; "6.0.0" is used only when uname fails.
    std::string release = uname(&uts) == 0 ? uts.release : "6.0.0";
    const std::vector<StageFile> files = {
        {"quil_hw_version", cfg.hwVersion + "\n"},
        {"quil_serial", kSerial},
        {"quil_custom_serial", ""},
        {"quil_internal_netif_num", kNetifNum},
        {"quil_mac_addresses", kMacAddresses},
        {"ostype", "Linux\n"},
        {"osrelease", release + "\n"},
        {"hostname", "orxsim\n"},
    };
    for (const StageFile& f : files) {
        if (!WriteWholeFile(k + f.name, f.content)) {
            *err = "cannot write " + k + f.name + ": " + strerror(errno);
            return false;
        }
    }
    // Copies of the host's values for the programs that read them (IPC
    // limits, capability count, PID limit); the device must not see them missing.
    for (const char* name : kHostKernelFiles) {
        std::string value;
        if (ReadWholeFile(std::string(kHostKernelDir) + "/" + name, &value)) {
            (void)WriteWholeFile(k + name, value);
        }
    }
    // The install flag is a named pipe rather than a file, and mkfifo fails if something already
    // has that name.
    if (mkfifo((k + kInstallFlagName).c_str(), 0666) != 0) {
        *err = "cannot create the install flag: " + std::string(strerror(errno));
        return false;
    }
    return true;
}

bool WriteUpperFiles(const std::string& dir, const SimConfig& cfg, std::string* err) {
    struct Item {
        const char* path;
        std::string content;
    };
    std::vector<Item> items = {
        {kVersionPath, cfg.versionText},
        {kQuilinfoPath, cfg.quilinfoText},
        {kDevSyslogLog, ""},
        {kDevInstallFlagLog, ""},
        {kDevSyncFile, ""},
    };
    // /etc/quilinfo.conf exists only when --etc-quilinfo was given, even if its content is empty.
    if (cfg.haveEtcQuilinfo) {
        items.push_back({kEtcQuilinfoPath, cfg.etcQuilinfoText});
    }
    for (const Item& it : items) {
        if (!WriteUpperFile(dir, it.path, it.content)) {
            *err = std::string("cannot write ") + it.path + ": " + strerror(errno);
            return false;
        }
    }
    std::vector<std::string> dirs = {kToolsDir, kScratchMount};
    // /initrd is made unless --no-initrd was given.
    if (cfg.initrd) {
        dirs.push_back(kInitrdDir);
    }
    for (const std::string& d : dirs) {
        if (!MakeDirs(UpperPathFor(dir, d))) {
            *err = "cannot create " + d + ": " + strerror(errno);
            return false;
        }
    }
    // The system partition is 64 MiB and volume 0 is 128 MiB in this example. sda1 runs from 2048
    // for 131072 sectors, swap starts at 133120, and data starts at 4327424 for 262144 sectors.
    // volumes[0] always exists here because FinishConfig ran first.
    if (cfg.layout == "single") {
        long long sysSectors = cfg.systemMib * kSectorsPerMib;
        long long swapStart = kFirstSector + sysSectors;
        long long dataStart = swapStart + kSwapSectors;
        long long dataSectors = cfg.volumes[0].mib * kSectorsPerMib;
        const std::vector<StageFile> parts = {
            {"sda1", Partition("/dev/sda1", kFirstSector, sysSectors, "83")},
            {"sda2", Partition("/dev/sda2", swapStart, kSwapSectors, "82")},
            {"sda3", Partition("/dev/sda3", dataStart, dataSectors, "83")},
        };
        for (const StageFile& p : parts) {
            std::string path = std::string(kToolsDir) + "/sfdisk.part." + p.name;
            if (!WriteUpperFile(dir, path, p.content)) {
                *err = "cannot write " + path + ": " + strerror(errno);
                return false;
            }
        }
    }
    // The standard tools are installed first, then those from --tool, stopping at the first
    // failure.
    std::vector<std::string> tools(kStandardTools.begin(), kStandardTools.end());
    tools.insert(tools.end(), cfg.tools.begin(), cfg.tools.end());
    for (const std::string& t : tools) {
        if (!InstallTool(dir, t, err)) {
            return false;
        }
    }
    return true;
}

// One line per volume; raid volume 0 at /volume1 gives "/dev/md2 /volume1 normal none loc-internal
// cnr-internal".
bool WriteVolumeTable(const std::string& dir, const SimConfig& cfg, std::string* err) {
    std::string text;
    for (size_t i = 0; i < cfg.volumes.size(); ++i) {
        text += VolumeDevice(cfg, i) + " " + cfg.volumes[i].mountPoint +
                " normal none loc-internal cnr-internal\n";
    }
    std::string path = dir + "/" + kRunDir + "/" + kVolumeTab;
    if (!MakeDirs(DirName(path)) || !WriteWholeFile(path, text)) {
        *err = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// The factory and boot images both take bootMib. The system image holds copies of VERSION and
// quilinfo.conf. Volumes are empty images named prefix + 1-based index + ".img". Only the volumes
// use volumeFs; the other images are ext2.
bool BuildImages(const std::string& dir, const SimConfig& cfg, std::string* err) {
    if (!BuildImage(dir, kFactoryImage, cfg.bootMib, FactorySet(), err) ||
        !BuildImage(dir, kBootImage, cfg.bootMib, BootSet(), err)) {
        return false;
    }
    std::vector<StageFile> system = {
        {"etc.defaults/VERSION", cfg.versionText},
        {"etc.defaults/quilinfo.conf", cfg.quilinfoText},
    };
    if (!BuildImage(dir, kSystemImage, cfg.systemMib, system, err)) {
        return false;
    }
    for (size_t i = 0; i < cfg.volumes.size(); ++i) {
        std::string image = kVolumeImagePrefix + std::to_string(i + 1) + ".img";
        if (!BuildImage(dir, image.c_str(), cfg.volumes[i].mib, {}, err, cfg.volumeFs)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// A relative path is joined to the current directory and trailing slashes are trimmed, so "dev/"
// becomes "<cwd>/dev"; "." and ".." are not resolved. "/" itself is refused.
bool NormaliseDeviceDir(const std::string& in, std::string* out, std::string* err) {
    if (in.empty()) {
        *err = "no device directory given";
        return false;
    }
    std::string abs = in;
    if (abs[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) {
            *err = std::string("getcwd: ") + strerror(errno);
            return false;
        }
        abs = std::string(cwd) + "/" + in;
    }
    while (abs.size() > 1 && abs.back() == '/') {
        abs.pop_back();
    }
    // The overlay options separate fields with ',' and ':' and escape with '\'.
    if (abs.find_first_of(",:\\\n\t ") != std::string::npos || abs == "/") {
        *err = "unusable device directory " + in;
        return false;
    }
    *out = abs;
    return true;
}

// lstat makes even a dangling symlink at the config's path count as an existing device. The
// directory itself may already exist.
bool CreateDevice(const std::string& dir, const SimConfig& cfgIn, std::string* err) {
    SimConfig cfg = cfgIn;
    FinishConfig(&cfg);
    struct stat st;
    if (lstat((dir + "/" + kConfFile).c_str(), &st) == 0) {
        *err = dir + " already holds a device";
        return false;
    }
    if (!MakeDirs(dir, 0700)) {
        *err = "cannot create " + dir + ": " + strerror(errno);
        return false;
    }
    for (const char* sub : {kUpperDir, kWorkDir, kRootDir, kRunDir, kKernelDir, kImagesDir}) {
        if (!MakeDirs(dir + "/" + sub)) {
            *err = "cannot create " + dir + "/" + sub + ": " + strerror(errno);
            return false;
        }
    }
    std::string tmp = dir + "/" + kTmpDir;
    // chmod sets the sticky, world-writable mode regardless of the umask.
    if (!MakeDirs(tmp) || chmod(tmp.c_str(), 01777) != 0) {
        *err = "cannot create " + tmp + ": " + strerror(errno);
        return false;
    }
    for (const char* log : {kSyslogLog, kInstallFlagLog, kSyncFile}) {
        if (!WriteWholeFile(dir + "/" + log, "")) {
            *err = "cannot create " + dir + "/" + log + ": " + strerror(errno);
            return false;
        }
    }
    // On a failure here no config file is written. DestroyDevice can still remove the directory
    // because the upper directory already exists.
    if (!WriteKernelFiles(dir, cfg, err) || !WriteUpperFiles(dir, cfg, err) ||
        !WriteVolumeTable(dir, cfg, err) || !BuildImages(dir, cfg, err)) {
        return false;
    }
    // Written last: a directory with this file is a complete device.
    if (!SaveConfig(dir, cfg)) {
        *err = "cannot write " + dir + "/" + kConfFile + ": " + strerror(errno);
        return false;
    }
    return true;
}

// A directory that does not exist counts as already destroyed.
bool DestroyDevice(const std::string& dir, std::string* err) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        return true;
    }
    // Either marker is enough: a half-built device has its upper directory but no config, while an
    // unrelated directory has neither and is left alone.
    if (lstat((dir + "/" + kConfFile).c_str(), &st) != 0 &&
        lstat((dir + "/" + kUpperDir).c_str(), &st) != 0) {
        *err = dir + " is not a simulated device; not removing it";
        return false;
    }
    // Opening creates the lock file if needed. A running device holds an exclusive flock on it;
    // LOCK_NB keeps each try from blocking.
    UniqueFd lock(open((dir + "/" + kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // A device whose supervisor was just killed needs a moment for its
    // namespace to end and release the lock.
    bool locked = !lock.Valid();
    for (int waited = 0; !locked && waited < kDestroyGraceMs; waited += kDestroyPollMs) {
        locked = flock(lock.Get(), LOCK_EX | LOCK_NB) == 0;
        if (!locked) {
            usleep(kDestroyPollMs * 1000);
        }
    }
    if (!locked) {
        *err = dir + " is running; not removing it";
        return false;
    }
    // These run while this fd still holds the lock, and before the tree is removed.
    ReleaseStaleLogDisk(dir);
    DetachLoopsUnder(dir);
    if (!RemoveTree(dir)) {
        *err = "cannot remove " + dir + ": " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace orxsim
