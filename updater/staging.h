// Staging of the new system archive and the other artifacts on the volume.
#pragma once

#include "version/version_info.h"

// 0 staged (or nothing to stage), -1 failure.
// From the patch directory of the settings.
int UPDTStageSystemArchive(const PatchVersionInfo* patch, bool alwaysDecompress);
void UPDTStageExtras();
// The same from patchDir.
int UPDTStageSystemArchiveFrom(const char* patchDir, const PatchVersionInfo* patch,
                               bool alwaysDecompress);
void UPDTStageExtrasFrom(const char* patchDir);
void UPDTRemoveStagedFiles();
