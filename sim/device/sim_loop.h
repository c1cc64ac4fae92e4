// Loop devices for the images of a device. They are attached with autoclear and
// only the supervisor holds them open, so they detach by themselves as soon as
// the supervisor and the device's mounts are gone, even after SIGKILL.
#pragma once

#include <sys/types.h>

#include <string>

#include "sim/device/sim_util.h"

namespace orxsim {

// Attaches `image` read-write; on success `loop` holds the open device and
// `rdev` its device number. `maxKib` > 0 caps the size of its requests.
// Returns false with a message.
bool AttachLoop(const std::string& image, int maxKib, UniqueFd* loop, dev_t* rdev,
                std::string* err);

// Detaches loop devices still backed by files under `dir` (left by a device
// whose supervisor died before its mounts were released).
void DetachLoopsUnder(const std::string& dir);

// Number of loop devices backed by files under `dir`.
int CountLoopsUnder(const std::string& dir);

}  // namespace orxsim
