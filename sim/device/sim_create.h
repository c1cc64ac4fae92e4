// Building and removing the directory of a simulated device.
#pragma once

#include <string>

#include "sim/device/sim_config.h"

namespace orxsim {

// Builds a device in `dir` (created if missing, must be empty otherwise).
bool CreateDevice(const std::string& dir, const SimConfig& cfg, std::string* err);
// Removes a device directory; refuses directories that are not devices and
// devices that are running.
bool DestroyDevice(const std::string& dir, std::string* err);
// Absolute, normalised form of a device directory; rejects names that the
// overlay mount options cannot carry.
bool NormaliseDeviceDir(const std::string& in, std::string* out, std::string* err);

}  // namespace orxsim
