// Room on the system partition and the volumes, and the version gate of a run.
#pragma once

#include <cstdint>

#include "version/version_info.h"

// The version and space gate of an update run, for the patch in patchDir.
int CheckPackageSize(const char* patchDir, int isNetworkInstall, PatchVersionInfo* patch);
// The walk over the read-write "/volume..." mounts: 1 when an internal volume
// has more than neededKiB available, or when no listed volume is internal;
// 0 when none has room (the closing "<checkName>, err=-1" line is the
// caller's, after its own reaction); -1 when the volumes cannot be listed
// (logged in full). Lines carry checkName.
int FindVolumeRoom(int64_t neededKiB, const char* checkName);
