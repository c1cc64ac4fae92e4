#include "sim/device/sim_layout.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "sim/device/sim_paths.h"
#include "sim/device/sim_util.h"

namespace orxsim {

// For example, with host /bin -> usr/bin and /bin/x missing: /bin/x/y first gives rest "x/y",
// realpath("/bin") gives /usr/bin, and the result is dir/upper/usr/bin/x/y.
std::string UpperPathFor(const std::string& dir, const std::string& devicePath) {
    // Find the longest parent that exists on the host, resolve it there and
    // keep the rest as it is.
    std::string parent = DirName(devicePath);
    std::string rest = BaseName(devicePath);
    while (parent != "/") {
        char resolved[PATH_MAX];
        if (realpath(parent.c_str(), resolved) != nullptr) {
            parent = resolved;
            break;
        }
        rest = BaseName(parent) + "/" + rest;
        parent = DirName(parent);
    }
    std::string upper = dir + "/" + kUpperDir;
    // A parent of "/" is not appended, so the result never contains "//".
    if (parent != "/") {
        upper += parent;
    }
    return upper + "/" + rest;
}

bool WriteUpperFile(const std::string& dir, const std::string& devicePath,
                    const std::string& content, mode_t mode) {
    std::string path = UpperPathFor(dir, devicePath);
    return MakeDirs(DirName(path)) && WriteWholeFile(path, content, mode);
}

// If /proc/self/exe cannot be read, the bare name is returned.
std::string SimToolBinary() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return "sim-tool";
    }
    exe[n] = '\0';
    return DirName(exe) + "/sim-tool";
}

bool InstallTool(const std::string& dir, const std::string& devicePath, std::string* err) {
    std::string binary;
    std::string source = SimToolBinary();
    if (!ReadWholeFile(source, &binary)) {
        *err = "cannot read " + source + ": " + strerror(errno);
        return false;
    }
    std::string path = UpperPathFor(dir, devicePath);
    // A whiteout left by an earlier removal is replaced by the new file.
    (void)unlink(path.c_str());
    if (!MakeDirs(DirName(path)) || !WriteWholeFile(path, binary, 0755)) {
        *err = "cannot install " + devicePath + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool RemoveTool(const std::string& dir, const std::string& devicePath, std::string* err) {
    std::string path = UpperPathFor(dir, devicePath);
    // An upper file that is already gone (ENOENT) counts as removed.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        *err = "cannot remove " + devicePath + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    // lstat runs on the host path: the supervisor sees the host root, not the device's view.
    if (lstat(devicePath.c_str(), &st) == 0) {
        // The host has a program of that name: hide it with a whiteout.
        if (!MakeDirs(DirName(path)) || mknod(path.c_str(), S_IFCHR | 0000, makedev(0, 0)) != 0) {
            *err = "cannot hide " + devicePath + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace orxsim
