// Library error codes used only by the storage queries.
#pragma once

#include <cstdint>

inline constexpr uint32_t ERR_NOT_EXIST = 0x0700;
inline constexpr uint32_t ERR_EXISTS = 0x0800;
inline constexpr uint32_t ERR_MKDIR = 0x3C00;
inline constexpr uint32_t ERR_BAD_FORMAT = 0x4000;
inline constexpr uint32_t ERR_NOT_READABLE = 0x8100;
inline constexpr uint32_t ERR_VOLUME_INFO = 0x8300;
inline constexpr uint32_t ERR_NOT_DIR = 0xA100;
inline constexpr uint32_t ERR_VOLUME_TABLE = 0xF100;
