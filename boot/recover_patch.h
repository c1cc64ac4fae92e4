// The recover patch: a copy of the boot files on the system partition.
#pragma once

#include <cstddef>

#include "lib/updater_base/patch_dir.h"

inline constexpr const char* kRecoverPatchDir = "/.quil/patch";
inline constexpr int kRecoverPatchNameSize = 64;
inline constexpr int kRecoverPatchMaxFiles = 32;
inline constexpr const char* kRecoverPatchCollectFile = "/tmp/checksum.quil.recover";

// 0, -1 bad arguments (or a name too long for a slot), -5 directory not
// opened, -7 array full.
int QUILSystemPatchFileGet(const char* dir, char (*names)[kRecoverPatchNameSize], size_t capacity,
                           int* count);
// Backs up the boot files of patch to the system partition, which is
// unmounted afterwards as UPDTUmount does for isNetworkInstall. 0, or -1
// (logged).
int QUILRecoverPatchBackup(const PatchDir& patch, bool isNetworkInstall);

// Copies the listed files of patch into targetDir and installs there a
// manifest of their lines from the patch's "checksum.quil", collected in
// collectFile (replaced). 0, or -1 (logged).
int QUILRecoverPatchCopy(const PatchDir& patch, const char (*names)[kRecoverPatchNameSize],
                         int count, const char* targetDir, const char* collectFile);
