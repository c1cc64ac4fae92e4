// The recover patch: a copy of the boot files on the system partition.
#pragma once

#include <cstddef>

inline constexpr const char* RECOVER_PATCH_DIR = "/.quil/patch";
inline constexpr int RECOVER_PATCH_NAME_SIZE = 64;
inline constexpr int RECOVER_PATCH_MAX_FILES = 32;

// 0, -1 bad arguments, -5 directory not opened, -7 array full.
int QUILSystemPatchFileGet(const char* dir, char (*names)[RECOVER_PATCH_NAME_SIZE],
                           size_t capacity, int* count);
int QUILRecoverPatchBackup();
