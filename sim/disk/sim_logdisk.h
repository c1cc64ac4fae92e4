// The logging disk of a device created with --write-log: the supervisor
// starts orx-writelog on "<device>/logdisk", which shows the boot partition
// images as files and appends every write and flush that reaches them to
// "<device>/writelog.bin". The loop devices of /dev/quilboot1 and
// /dev/quilboot2 are then backed by those files instead of the images.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orxsim {

struct LogDisk {
    pid_t pid = -1;
    std::string mount;
    LogDisk() = default;
    LogDisk(const LogDisk&) = delete;
    LogDisk& operator=(const LogDisk&) = delete;
    // Unmounts and waits for the daemon (killed when it does not end in time).
    ~LogDisk();
};

// Starts the logging disk for the images (paths relative to the device
// directory) and waits until it is mounted. Each image is then served as
// "<device>/logdisk/<base name>".
bool StartLogDisk(const std::string& dir, const std::vector<std::string>& images, LogDisk* disk,
                  std::string* err);

// Releases what a supervisor that was killed left of its logging disk.
void ReleaseStaleLogDisk(const std::string& dir);

}  // namespace orxsim
