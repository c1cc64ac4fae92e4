// Running a command inside a simulated device.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "sim/device/sim_config.h"

namespace orxsim {

// A block device node to create in the device's /dev.
struct DevNode {
    std::string path;  // "/dev/quilboot2"
    dev_t rdev = 0;
};

// A volume to mount inside the device after chroot.
struct VolumeMount {
    std::string device;  // node inside the device
    std::string mountPoint;
};

// Everything the device's init needs to build the device's view.
struct DevicePlan {
    std::string dir;
    SimConfig cfg;
    std::vector<DevNode> nodes;
    std::vector<VolumeMount> volumes;
    std::vector<std::string> hostDirs;  // host directories to show at the same path
    std::vector<std::string> argv;
};

// Runs argv inside the device in `dir`; returns the command's exit status
// (128+signal when it was killed), or 125 when the device could not be started.
int RunInDevice(const std::string& dir, const std::vector<std::string>& argv);

// Inside the new namespaces: builds the view, starts the command as the
// child of this init and reaps until the command ends. Never returns.
[[noreturn]] void DeviceInit(const DevicePlan& plan, int lockFd);

inline constexpr int kStartFailure = 125;

}  // namespace orxsim
