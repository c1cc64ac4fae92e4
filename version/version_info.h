// Version records of the installed system and of the patch.
#pragma once

#include <cstdint>

enum VersionError : int {
    VERSION_ERR_MOUNT_ROOT = 5,
    VERSION_ERR_SYSTEM_RECORD = 6,
    VERSION_ERR_PATCH_RECORD = 7,
    VERSION_ERR_SYSTEM_UNIQUE = 8,
    VERSION_ERR_PATCH_UNIQUE = 9,
    VERSION_ERR_NOT_NEWER = 10,
    VERSION_ERR_PLATFORM = 12,
    VERSION_ERR_MAJOR = 13,
    VERSION_ERR_NO_SPACE = 16,
    VERSION_ERR_TOO_OLD = 20,
};

struct SysVersionInfo {
    int32_t major;
    int32_t minor;
    int32_t version;
    int32_t buildnumber;
    int32_t buildphase;
    char productversion[33];
    char unique[129];
    char os_name[9];
};

struct PatchVersionInfo {
    char unique[129];
    char productversion[33];
    int32_t major;
    int32_t minor;
    int32_t buildphase;
    int32_t buildnumber;
    int32_t version;
    int64_t extractsize;
    int64_t packageextractsize;
    int64_t indexdbextractsize;
    int64_t quilhdpackimgextractsize;
};

inline constexpr const char* kSystemVersionFile = "/etc.defaults/VERSION";

// Decimal value of the leading "[sign]digits" of text (the rest ignored),
// 0 without digits, saturated at the int64 limits; text may be null.
int64_t VersionDecimal(const char* text);

// A patch VERSION worth reading: a regular file (links followed), readable by
// its owner, not empty.
bool VersionFileUsable(const char* path);

// 0, or -1 with *error set (6 or 8); root is "/" or "/tmpRoot".
int GetSysVersionInfo(const char* root, SysVersionInfo* info, int* error);
// 0, or -1 with *error set (7 or 9); reads "<patchDir>/VERSION".
int GetPatchVersionInfo(const char* patchDir, PatchVersionInfo* info, int* error);
