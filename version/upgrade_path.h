// Which system versions a patch may be applied to.
#pragma once

#include "version/version_info.h"

// 0 when the update may proceed, -1 with *error set (10, 13 or 20).
int CheckUpgradePath(const SysVersionInfo* system, const PatchVersionInfo* patch,
                     int isNetworkInstall, int againstInstalledRoot, int* error);
