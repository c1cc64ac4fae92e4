// The description of a simulated device: parsed from the create options, kept
// in "sim.conf" in the device directory, and read again by every run.
#pragma once

#include <string>
#include <vector>

namespace orxsim {

struct SimVolume {
    std::string mountPoint;  // "/volume1"
    int mib = 0;
};

struct SimConfig {
    std::string layout = "raid";  // "raid" or "single"
    bool initrd = true;
    int systemMib = 64;
    int bootMib = 16;
    std::vector<SimVolume> volumes;  // empty after parsing means the default /volume1:128
    std::string hwVersion = "QX880";
    std::vector<std::string> tools;  // optional tools to install at create
    // The boot partitions are served through the logging disk (orx-writelog),
    // which records every write and flush that reaches their images.
    bool writeLog = false;
    // The volumes too are served through the logging disk (implies writeLog).
    bool writeLogVolumes = false;
    // File system of the volumes: "ext2" or "ext4".
    std::string volumeFs = "ext2";
    // Create-time contents; empty means the built-in default. Not stored.
    std::string versionText;
    std::string quilinfoText;
    std::string etcQuilinfoText;
    bool haveEtcQuilinfo = false;
};

// Parses create options from argv[*index] on, stopping at "--" (consumed) or at
// the first non-option. Returns false with a message on a bad option.
bool ParseCreateOptions(int argc, char** argv, int* index, SimConfig* cfg, std::string* err);
// Fills defaults that depend on other options (the default volume).
void FinishConfig(SimConfig* cfg);

bool SaveConfig(const std::string& dir, const SimConfig& cfg);
bool LoadConfig(const std::string& dir, SimConfig* cfg, std::string* err);

// The device node inside the device of the system partition and of volume i.
std::string SystemDevice(const SimConfig& cfg);
std::string VolumeDevice(const SimConfig& cfg, size_t index);

// Default file contents of a new device.
std::string DefaultVersionText();
std::string DefaultQuilinfoText();

// Help text of the create options.
const char* CreateOptionsHelp();

}  // namespace orxsim
