// Flashing the BIOS with the tool an update carries.
#pragma once

#include "lib/updater_base/patch_dir.h"

// 0 flashed or nothing to flash, -1 failure. The image, the tool and the
// modules are taken from patchDir; the tool runs there.
int QUILBiosUpdate(const PatchDir& patchDir);
