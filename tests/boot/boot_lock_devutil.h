// Helpers of the boot devtests inside a simulated device: what the device's
// system log and install flag recorded, the boot lock semaphore's state, and
// scratch directories under /tmp.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "boot/boot_lock.h"
#include "sim/device/sim_paths.h"
#include "sim/fixture/sim_inside.h"

namespace boottest {

inline std::string ReadFile(const std::string& path) {
    return orxsim::SimInsideRead(path.c_str());
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A directory with a file in it where path was: a rename over it or an unlink
// of it fails, as a step on a failing disk does.
inline void PutDirectoryAt(const std::string& path) {
    (void)unlink(path.c_str());
    (void)mkdir(path.c_str(), 0755);
    WriteFile(path + "/in-the-way", "x");
}

// Waits until the simulator has recorded every log line and install-flag byte
// sent so far.
inline void SimSync() {
    ASSERT_TRUE(orxsim::SimInsideSync()) << "the simulator did not sync";
}

// What a recorded file gained since a mark: the system log or the install flag.
class Recorded {
  public:
    explicit Recorded(const char* path) : path_(path) {
        SimSync();
        start_ = ReadFile(path_).size();
    }
    std::string Since() const {
        SimSync();
        std::string all = ReadFile(path_);
        return all.size() > start_ ? all.substr(start_) : std::string();
    }

  private:
    const char* path_;
    size_t start_ = 0;
};

struct SyslogMark : Recorded {
    SyslogMark() : Recorded(orxsim::kDevSyslogLog) {}
};

struct InstallFlagMark : Recorded {
    InstallFlagMark() : Recorded(orxsim::kDevInstallFlagLog) {}
};

// Removes the boot lock semaphore set, so the next user creates it afresh.
inline void RemoveBootSem() {
    int id = semget(kBootSemKey, 1, 0666);
    if (id >= 0) {
        (void)semctl(id, 0, IPC_RMID);
    }
}

// Value of the boot lock semaphore: 1 free, 0 held; -1 when there is no set.
inline int BootSemValue() {
    int id = semget(kBootSemKey, 1, 0666);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// A private directory under /tmp, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/boottest.XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace boottest
