// Helpers of the boot devtests inside a simulated device: what the device's
// system log and install flag recorded, the boot lock semaphore's state, and
// scratch directories under /tmp.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "boot/boot_lock.h"
#include "sim/sim_paths.h"

namespace boottest {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Asks the simulator to finish writing every log line and install-flag byte
// sent so far, and waits until it has.
inline void SimSync() {
    static int counter = 0;
    std::string token = std::to_string(getpid()) + "-" + std::to_string(++counter);
    std::string request = std::string(orxsim::kSyncRequest) + token;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", orxsim::kDevLog);
    ssize_t sent = sendto(fd, request.data(), request.size(), 0,
                          reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    close(fd);
    ASSERT_EQ(sent, static_cast<ssize_t>(request.size()));
    for (int i = 0; i < 500; ++i) {
        if (ReadFile(orxsim::kDevSyncFile) == token) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the simulator did not answer the sync request";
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
    int id = semget(BOOT_SEM_KEY, 1, 0666);
    if (id >= 0) {
        (void)semctl(id, 0, IPC_RMID);
    }
}

// Value of the boot lock semaphore: 1 free, 0 held; -1 when there is no set.
inline int BootSemValue() {
    int id = semget(BOOT_SEM_KEY, 1, 0666);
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
