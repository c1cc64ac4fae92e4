// Builds a patch directory inside a simulated device from a description: the
// patch's VERSION, plain files, the system archive "hda1.tgz" (a tar archive
// compressed with xz), a "checksum.quil" manifest of chosen files, and a copy
// of the updater under test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/sim_device.h"

namespace orxsim {

struct PatchFile {
    std::string name;  // relative to the patch (or archive) root; may contain '/'
    std::string content;
    mode_t mode = 0644;
    bool inManifest = false;  // listed in the patch's checksum.quil
};

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct PatchPlan {
    std::string dir = "/volume1/@autoupdate";   // the patch directory in the device
    KeyValues version = DefaultPatchVersion();  // written as key="value" lines
    bool writeVersion = true;
    std::vector<PatchFile> files;
    // Content of hda1.tgz; no archive when empty and `hda1` is false.
    std::vector<PatchFile> hda1Files;
    bool hda1 = false;
    bool hda1InManifest = false;
    // A file named "checksum.quil" in `files` replaces the generated manifest.
    bool manifest = true;
    bool manifestSummary = false;  // append the "#Quilcksum" totals line
    uint64_t samplePick = 7;       // raw sample offset of every manifest line
    bool updater = true;           // copy UpdaterPath() in as "updater"

    static KeyValues DefaultPatchVersion();
};

// Replaces the value of key in the plan's VERSION (no effect when absent).
void SetVersionValue(PatchPlan* plan, const std::string& key, const std::string& value);

// key="value" lines.
std::string KeyValueText(const KeyValues& values);
// Manifest text for these files (their content as given).
std::string ManifestText(const std::vector<PatchFile>& files, uint64_t samplePick, bool summary);

// Builds the patch directory, replacing any earlier one at patch.dir.
bool BuildPatch(SimDevice& device, const PatchPlan& patch, std::string* err);

}  // namespace orxsim
