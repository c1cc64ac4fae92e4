// Room on the system partition: its size against what the update needs, and
// whether the partition can still be grown.
#pragma once

#include <cstdint>

int CheckSysPartitionSize(int64_t neededKiB);
int IsSysPartitionResizable(uint64_t partition1Sectors);
// Parses one partition line of sfdisk "<device> <start> <end> <sectors> <id> ...".
// False when a field is missing or the id is not followed by a blank.
bool SfdiskParsePartitionLine(const char* line, uint64_t* start, uint64_t* sectors,
                              unsigned* typeId);
int64_t RCPartitionConfigs(int partition, const char* disk, uint64_t* startSector,
                           unsigned* typeId);
