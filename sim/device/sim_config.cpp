/*
 * Turns the create-time command line into a SimConfig and fills the defaults that depend on other
 * options. It then stores part of the config as key=value lines in the device's config file, which
 * LoadConfig reads back later. ParseCreateOptions and LoadConfig both go through ParseVolume and
 * ParseMib, so a volume line written from a parsed config parses again on load. Only the layout,
 * initrd, sizes, write-log flags, volume file system and volumes are saved; the file contents,
 * hardware version and tool list live only in the SimConfig used at creation. SystemDevice and
 * VolumeDevice map the layout to device node names inside the device.
 */
#include "sim/device/sim_config.h"

#include <cstdlib>
#include <cstring>

#include "sim/device/sim_paths.h"
#include "sim/device/sim_util.h"

namespace orxsim {

namespace {

// Size of the volume FinishConfig adds when no --volume is given.
constexpr int kDefaultVolumeMib = 128;
constexpr const char* kDefaultVolume = "/volume1";
// Upper bound for every size in MiB. ParseMib's six-digit limit keeps atoi far inside int before
// this bound is checked.
constexpr int kMaxImageMib = 65536;

// Accepts only plain decimal digits in the range 1..kMaxImageMib. "128" gives 128, while "0",
// "+5", "-5", "12M" and the seven-digit "1000000" are all rejected. *out is left untouched on
// failure.
bool ParseMib(const std::string& text, int* out) {
    if (text.empty() || text.size() > 6) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    int v = atoi(text.c_str());
    if (v < 1 || v > kMaxImageMib) {
        return false;
    }
    *out = v;
    return true;
}

// Splits at the last colon, so "/data:x:256" gives mount point "/data:x" and 256 MiB. The path
// must start with '/', must not be "/" itself, and may hold no space, tab or newline. mountPoint
// may already be set when the size part then fails.
bool ParseVolume(const std::string& text, SimVolume* vol) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || text[0] != '/') {
        return false;
    }
    vol->mountPoint = text.substr(0, colon);
    if (vol->mountPoint.find_first_of(" \t\n") != std::string::npos || vol->mountPoint == "/") {
        return false;
    }
    return ParseMib(text.substr(colon + 1), &vol->mib);
}

}  // namespace

// Every option listed here has a branch in ParseCreateOptions. The defaults shown are SimConfig's
// initialisers and the one FinishConfig adds.
const char* CreateOptionsHelp() {
    return "  --no-initrd            no /initrd (network-install mode)\n"
           "  --layout raid|single   system partition /dev/md0 (raid, default) or\n"
           "                         /dev/sda1 with /dev/sda and /dev/sda3 (single)\n"
           "  --system-mib N         system partition size (default 64)\n"
           "  --boot-mib N           size of each boot partition (default 16)\n"
           "  --volume PATH:MIB      data volume, repeatable (default /volume1:128)\n"
           "  --version-file FILE    content of /etc.defaults/VERSION (and of the\n"
           "                         system partition's copy)\n"
           "  --quilinfo FILE        content of /etc.defaults/quilinfo.conf\n"
           "  --etc-quilinfo FILE    content of /etc/quilinfo.conf\n"
           "  --hw-version TEXT      hardware model in quil_hw_version (default QX880)\n"
           "  --tool PATH            also install an optional stand-in tool, repeatable\n"
           "  --write-log            log every write and flush reaching the boot\n"
           "                         partitions (in writelog.bin of the device)\n"
           "  --write-log-volumes    the volumes too (implies --write-log)\n"
           "  --volume-fs ext2|ext4  file system of the volumes (default ext2)\n";
}

// *index is written only on success, and then points just past a consumed "--", or at the first
// word not starting with "--". Repeated options are allowed: a later scalar value replaces an
// earlier one, while --volume and --tool append.
bool ParseCreateOptions(int argc, char** argv, int* index, SimConfig* cfg, std::string* err) {
    int i = *index;
    // Takes the next argv as the value and advances i itself, so the loop's ++i then moves past
    // the value. The value is taken as is, so "--hw-version --tool" sets the hardware version to
    // "--tool".
    auto value = [&](const char* opt, std::string* out) {
        if (i + 1 >= argc) {
            *err = std::string("option ") + opt + " needs a value";
            return false;
        }
        *out = argv[++i];
        return true;
    };
    // The config keeps the file's content, not its path.
    auto readFile = [&](const char* opt, std::string* out) {
        std::string path;
        if (!value(opt, &path)) {
            return false;
        }
        if (!ReadWholeFile(path, out)) {
            *err = std::string("cannot read ") + path + ": " + strerror(errno);
            return false;
        }
        return true;
    };
    for (; i < argc; ++i) {
        std::string a = argv[i];
        std::string v;
        // The break skips the loop's ++i, so this ++i alone leaves i on the word after "--".
        if (a == "--") {
            ++i;
            break;
        }
        // rfind at position 0 tests only the prefix. A single-dash word such as "-x" therefore
        // ends option parsing rather than being reported as an unknown option.
        if (a.rfind("--", 0) != 0) {
            break;
        }
        if (a == "--no-initrd") {
            cfg->initrd = false;
        } else if (a == "--layout") {
            if (!value("--layout", &v)) {
                return false;
            }
            if (v != "raid" && v != "single") {
                *err = "--layout must be raid or single";
                return false;
            }
            cfg->layout = v;
        } else if (a == "--system-mib" || a == "--boot-mib") {
            if (!value(a.c_str(), &v)) {
                return false;
            }
            // Both size options share this branch; the option's name picks the field that receives
            // the value.
            int* target = a == "--system-mib" ? &cfg->systemMib : &cfg->bootMib;
            if (!ParseMib(v, target)) {
                *err = a + " needs a size in MiB";
                return false;
            }
        } else if (a == "--volume") {
            SimVolume vol;
            if (!value("--volume", &v)) {
                return false;
            }
            if (!ParseVolume(v, &vol)) {
                *err = "--volume needs /PATH:MIB";
                return false;
            }
            cfg->volumes.push_back(vol);
        } else if (a == "--version-file") {
            if (!readFile("--version-file", &cfg->versionText)) {
                return false;
            }
        } else if (a == "--quilinfo") {
            if (!readFile("--quilinfo", &cfg->quilinfoText)) {
                return false;
            }
        } else if (a == "--etc-quilinfo") {
            if (!readFile("--etc-quilinfo", &cfg->etcQuilinfoText)) {
                return false;
            }
            // Tracked apart from the text, so an empty file given on purpose still produces
            // /etc/quilinfo.conf. By contrast, an empty versionText or quilinfoText is replaced by
            // a default.
            cfg->haveEtcQuilinfo = true;
        } else if (a == "--hw-version") {
            if (!value("--hw-version", &cfg->hwVersion)) {
                return false;
            }
        } else if (a == "--write-log") {
            cfg->writeLog = true;
        } else if (a == "--write-log-volumes") {
            cfg->writeLog = true;
            cfg->writeLogVolumes = true;
        } else if (a == "--volume-fs") {
            if (!value("--volume-fs", &v)) {
                return false;
            }
            if (v != "ext2" && v != "ext4") {
                *err = "--volume-fs must be ext2 or ext4";
                return false;
            }
            cfg->volumeFs = v;
        } else if (a == "--tool") {
            if (!value("--tool", &v)) {
                return false;
            }
            if (v.empty() || v[0] != '/') {
                *err = "--tool needs an absolute path";
                return false;
            }
            cfg->tools.push_back(v);
        } else {
            *err = "unknown option " + a;
            return false;
        }
    }
    *index = i;
    return true;
}

// CreateDevice calls this on its own copy of the config. With no --volume, volumes becomes
// {"/volume1", 128}. An empty --version-file or --quilinfo file gets the built-in text, just as if
// the option were absent.
void FinishConfig(SimConfig* cfg) {
    if (cfg->volumes.empty()) {
        cfg->volumes.push_back({kDefaultVolume, kDefaultVolumeMib});
    }
    if (cfg->versionText.empty()) {
        cfg->versionText = DefaultVersionText();
    }
    if (cfg->quilinfoText.empty()) {
        cfg->quilinfoText = DefaultQuilinfoText();
    }
}

// Writes a ".tmp" file and renames it over the config file, so readers see either the old file or
// the whole new one. CreateDevice treats the file's presence as "device complete", so a partly
// written file must never appear under the real name.
bool SaveConfig(const std::string& dir, const SimConfig& cfg) {
    std::string text = "layout=" + cfg.layout + "\n";
    text += std::string("initrd=") + (cfg.initrd ? "1" : "0") + "\n";
    text += "system_mib=" + std::to_string(cfg.systemMib) + "\n";
    text += "boot_mib=" + std::to_string(cfg.bootMib) + "\n";
    text += std::string("write_log=") + (cfg.writeLog ? "1" : "0") + "\n";
    text += std::string("write_log_volumes=") + (cfg.writeLogVolumes ? "1" : "0") + "\n";
    text += "volume_fs=" + cfg.volumeFs + "\n";
    for (const SimVolume& v : cfg.volumes) {
        text += "volume=" + v.mountPoint + ":" + std::to_string(v.mib) + "\n";
    }
    std::string tmp = dir + "/" + kConfFile + ".tmp";
    return WriteWholeFile(tmp, text) && rename(tmp.c_str(), (dir + "/" + kConfFile).c_str()) == 0;
}

// Starts from a default SimConfig, so keys missing from the file keep their defaults. Unknown keys
// and lines without '=' are skipped; only a malformed volume line makes the load fail.
bool LoadConfig(const std::string& dir, SimConfig* cfg, std::string* err) {
    std::string text;
    if (!ReadWholeFile(dir + "/" + kConfFile, &text)) {
        *err = dir + " is not a simulated device (no " + kConfFile + ")";
        return false;
    }
    *cfg = SimConfig();
    for (const std::string& line : SplitLines(text)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, eq);
        std::string val = line.substr(eq + 1);
        if (key == "layout") {
            cfg->layout = val;
        } else if (key == "initrd") {
            cfg->initrd = val == "1";
        } else if (key == "system_mib") {
            cfg->systemMib = atoi(val.c_str());
        } else if (key == "boot_mib") {
            cfg->bootMib = atoi(val.c_str());
        } else if (key == "write_log") {
            cfg->writeLog = val == "1";
        } else if (key == "write_log_volumes") {
            cfg->writeLogVolumes = val == "1";
        } else if (key == "volume_fs") {
            // Any value other than "ext4" becomes "ext2", the same two choices --volume-fs allows.
            cfg->volumeFs = val == "ext4" ? "ext4" : "ext2";
        } else if (key == "volume") {
            SimVolume vol;
            if (!ParseVolume(val, &vol)) {
                *err = "bad volume line in " + std::string(kConfFile);
                return false;
            }
            cfg->volumes.push_back(vol);
        }
    }
    return true;
}

// Any layout other than "single" is treated as raid.
std::string SystemDevice(const SimConfig& cfg) {
    return cfg.layout == "single" ? kDevSingleSystem : kDevRaidSystem;
}

// In the raid layout, volumes are numbered from md2: index 0 gives /dev/md2 and index 1 gives
// /dev/md3. In the single layout, index 0 gives /dev/sda3 and index 1 gives /dev/sdb3, and the
// letter wraps after 26.
std::string VolumeDevice(const SimConfig& cfg, size_t index) {
    if (cfg.layout == "single") {
        // The first volume is the data partition of the system disk.
        return std::string("/dev/sd") + static_cast<char>('a' + index % 26) + "3";
    }
    return "/dev/md" + std::to_string(2 + index);
}

// Used when no --version-file, or an empty one, is given. BuildImages puts the same text into the
// system image.
std::string DefaultVersionText() {
    return "majorversion=\"7\"\n"
           "minorversion=\"1\"\n"
           "buildphase=\"GM\"\n"
           "buildnumber=\"42218\"\n"
           "productversion=\"7.1\"\n"
           "unique=\"orx_x86_64_model\"\n"
           "smallfixnumber=\"0\"\n";
}

std::string DefaultQuilinfoText() {
    return "unique=\"orx_x86_64_model\"\n"
           "supportraid=\"yes\"\n";
}

}  // namespace orxsim
