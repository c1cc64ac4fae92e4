// Room on the system partition and the volumes, and the version gate of a run.
#pragma once

#include <cstdint>

#include "version/version_info.h"

int CheckPackageSize(int isNetworkInstall, PatchVersionInfo* patch);
int CheckSysPartitionSize(int64_t neededKiB);
int IsSysPartitionResizable(uint64_t partition1Sectors);
int64_t RCPartitionConfigs(int partition, const char* disk, uint64_t* startSector,
                           unsigned* typeId);
