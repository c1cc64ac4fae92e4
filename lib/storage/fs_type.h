// Filesystem type codes of FS_INFO.
#pragma once

#include <cstdint>

inline constexpr int FS_TYPE_UNKNOWN = -1;

// The code for a mount type text of the mount list, or FS_TYPE_UNKNOWN.
int FsTypeFromMountType(const char* mountType);
// The code for a statfs magic number, or FS_TYPE_UNKNOWN.
int FsTypeFromMagic(int64_t magic);
