// Library error codes used only by the storage queries.
#pragma once

#include <cstdint>

inline constexpr uint32_t kErrNotExist = 0x0700;
inline constexpr uint32_t kErrExists = 0x0800;
inline constexpr uint32_t kErrMkdir = 0x3C00;
inline constexpr uint32_t kErrBadFormat = 0x4000;
inline constexpr uint32_t kErrNotReadable = 0x8100;
inline constexpr uint32_t kErrVolumeInfo = 0x8300;
inline constexpr uint32_t kErrNotDir = 0xA100;
inline constexpr uint32_t kErrVolumeTable = 0xF100;
