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
// Flushes every staged artifact that exists, the record and the volume's
// directory: what the next boot needs is on the disk. 0, or -1 (logged) when
// one of them cannot be flushed.
int UPDTSyncStagedFiles();
void UPDTRemoveStagedFiles();
