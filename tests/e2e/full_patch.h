// The full update of the end-to-end walks: every file a full update carries,
// with the manifest that lists them.
#pragma once

#include <string>
#include <vector>

#include "sim/device/sim_util.h"
#include "sim/fixture/patch_builder.h"
#include "sim/fixture/sim_device.h"

namespace orxe2e {

inline constexpr const char* kBiosTool = "H2OFFT-Lx64";

// Everything a full update carries: boot files, a new loader for the factory
// partition, a BIOS, the system archive and every extra the copy stage moves,
// the update's own tool and its bootloader script.
inline orxsim::PatchPlan FullPatch() {
    orxsim::PatchPlan patch;
    patch.files = {
        {"zImage", "kernel after the update\n" + std::string(40000, 'k'), 0644, true},
        {"rd.gz", "ramdisk after the update\n" + std::string(60000, 'r'), 0644, true},
        {"grub_cksum.quil", "grub sums after the update\n", 0644, true},
        {"QuilBootLoader.efi", "the new loader\n", 0644, true},
        {"GRUB_VER", "GRUB_VERSION=4\n"},
        {"bios.ROM", "bios image"},
        {"platform.ini", "[platform]\n"},
        {kBiosTool, "#!/bin/sh\nexit 0\n", 0755},
        {"isfl_drv_x64.ko", "isfl module"},
        {"lfdd_drv.ko", "lfdd module"},
        {"packages/base.spk", "a package"},
        {"indexdb.txz", "index database"},
        {"quilhdpack_img.txz", "disk pack image"},
        {"sas_fw_upgrade_tool", "#!/bin/sh\nexit 0\n", 0755},
        {"updater_manutil", "#!/bin/sh\nexit 0\n", 0755},
        {"uboot_do_upd.sh", "exit 0\n", 0644},
    };
    patch.hda1 = true;
    patch.hda1Files = {{"etc/orx-release", "new\n"}};
    return patch;
}

// The patch's manifest lists every file the recover patch backup copies, the
// updater and VERSION included, so that backup completes too.
inline bool AddFullManifest(orxsim::PatchPlan* patch, std::string* err) {
    std::vector<orxsim::PatchFile> listed = patch->files;
    std::string updater;
    if (!orxsim::ReadWholeFile(orxsim::UpdaterPath(), &updater)) {
        *err = "cannot read " + orxsim::UpdaterPath();
        return false;
    }
    listed.push_back({"updater", updater});
    listed.push_back({"VERSION", orxsim::KeyValueText(patch->version)});
    patch->files.push_back(
        {"checksum.quil", orxsim::ManifestText(listed, patch->samplePick, false)});
    return true;
}

}  // namespace orxe2e
