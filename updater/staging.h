// Staging of the new system archive and the other artifacts on the volume.
#pragma once

#include "version/version_info.h"

// 0 staged (or nothing to stage), -1 failure.
int UPDTStageSystemArchive(const PatchVersionInfo* patch, bool alwaysDecompress);
void UPDTStageExtras();
void UPDTRemoveStagedFiles();
