// Filesystem type codes of FS_INFO.
#pragma once

#include <cstdint>

inline constexpr int kFsTypeUnknown = -1;

// The code for a mount type text of the mount list, or kFsTypeUnknown.
int FsTypeFromMountType(const char* mountType);
// The code for a statfs magic number, or kFsTypeUnknown.
int FsTypeFromMagic(int64_t magic);
