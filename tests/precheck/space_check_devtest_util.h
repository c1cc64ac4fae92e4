// Helpers of the space check device tests: files put back after a test, runs
// in a child process, the partition lines of the sfdisk stand-in, mounts.
#pragma once

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fixture/sim_inside.h"
#include "tests/devtest_log.h"

namespace spacetest {

namespace fs = std::filesystem;

inline constexpr const char* kQuilinfo = "/etc.defaults/quilinfo.conf";
inline constexpr const char* kVersion = "/etc.defaults/VERSION";
inline constexpr const char* kMessageFile = "/tmp/update.message";
inline constexpr const char* kToolsDir = "/var/sim/tools";

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Puts a file back as it was (or removes it) when the scope ends.
struct ScopedRestore {
    std::string path;
    std::optional<std::string> saved;
    explicit ScopedRestore(std::string p) : path(std::move(p)) {
        if (fs::exists(path)) {
            saved = ReadFile(path);
        }
    }
    ScopedRestore(const ScopedRestore&) = delete;
    ScopedRestore& operator=(const ScopedRestore&) = delete;
    ~ScopedRestore() {
        if (saved) {
            WriteFile(path, *saved);
        } else {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
};

// Runs fn in a child process and returns its result as an exit status
// (0..255), or -1 when the child did not exit normally. The platform flags
// are cached per process, so each child sees the configuration fresh.
inline int InChild(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(fn() & 0xFF);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The line the sfdisk stand-in prints for /dev/sda<n>; null text removes it.
inline void SetPartitionLine(int n, const char* text) {
    std::string path = std::string(kToolsDir) + "/sfdisk.part.sda" + std::to_string(n);
    if (text == nullptr) {
        std::error_code ignored;
        fs::remove(path, ignored);
    } else {
        WriteFile(path, text);
    }
}

inline std::string PartitionLine(int n, uint64_t start, uint64_t sectors, const char* id) {
    return "/dev/sda" + std::to_string(n) + "   " + std::to_string(start) + "   " +
           std::to_string(start + sectors - 1) + "   " + std::to_string(sectors) + "   " + id +
           " Linux\n";
}

inline bool IsMounted(const std::string& mountPoint) {
    std::istringstream in(ReadFile("/proc/mounts"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string device, point;
        fields >> device >> point;
        if (point == mountPoint) {
            return true;
        }
    }
    return false;
}

// A tmpfs of an exact size in KiB at mountPoint for the scope.
struct ScopedTmpfs {
    std::string mountPoint;
    bool ok = false;
    ScopedTmpfs(std::string point, uint64_t kib, bool readOnly = false)
        : mountPoint(std::move(point)) {
        fs::create_directories(mountPoint);
        std::string options = "size=" + std::to_string(kib) + "k";
        ok = mount("tmpfs", mountPoint.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0,
                   options.c_str()) == 0;
    }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
    ~ScopedTmpfs() {
        if (ok) {
            (void)umount2(mountPoint.c_str(), MNT_DETACH);
        }
        std::error_code ignored;
        fs::remove(mountPoint, ignored);
    }
};

}  // namespace spacetest
