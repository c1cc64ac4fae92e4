// Every exit status of every run mode, in one table: the modules name their
// codes from here, and the manual page's EXIT STATUS list is checked against it.
#pragma once

#include "hooks/hooks.h"
#include "precheck/full_precheck.h"
#include "version/version_info.h"

// Codes of the modes run from the command line.
inline constexpr int kUpdtExitHelp = 0;
// Shares 0 with help and success, so the status alone cannot tell these runs apart.
inline constexpr int kUpdtExitVersion = 0;
// Since the caller sees the status modulo 256, this -1 arrives as 255, and it stands for several
// different refusals across the modes.
inline constexpr int kUpdtExitInvalidOption = -1;
inline constexpr int kUpdtExitChdirFailed = 3;
// Has the same value as kUpdtExitBootMedia, so one table row covers BIOS, factory partition and
// boot media failures.
inline constexpr int kUpdtExitBiosFailed = 21;

// Codes of the update run besides the version and space codes.
inline constexpr int kUpdtExitNoStartDir = 1;
inline constexpr int kUpdtExitReturnFailed = 2;
// Same value as kUpdtExitChdirFailed; the table lists both causes only under that code.
inline constexpr int kUpdtExitPatchDir = 3;
inline constexpr int kUpdtExitBootBackup = 15;
// Same value as VERSION_ERR_NO_SPACE, whose row also names the failed boot file install.
inline constexpr int kUpdtExitBootInstall = 16;
inline constexpr int kUpdtExitBootPrepare = 19;
inline constexpr int kUpdtExitBootMedia = 21;
inline constexpr int kUpdtExitStagingFailed = 26;
inline constexpr int kUpdtExitBackupFailed = 61;

// One row per status value; modes and meaning are text only, used in no logic here.
struct UpdtExitCode {
    int code;  // as the program returns it; the caller sees it modulo 256
    const char* modes;
    const char* meaning;
};

// Codes that share a value appear in one row, with their meanings joined by semicolons, so
// kUpdtExitPatchDir, kUpdtExitBootInstall and kUpdtExitBootMedia have no row of their own.
inline constexpr UpdtExitCode kUpdtExitCodes[] = {
    {0, "every mode", "success"},
    {kUpdtExitInvalidOption, "every mode",
     "invalid option; -d on a running system; -a: recover patch does not verify; "
     "-f: bootloader update failed; -k pre: a hard hook failed"},
    {kUpdtExitNoStartDir, "update run", "current directory cannot be opened"},
    {kUpdtExitReturnFailed, "update run", "returning to the starting directory failed"},
    {kUpdtExitChdirFailed, "-b, -f, update run", "directory cannot be entered"},
    {VERSION_ERR_MOUNT_ROOT, "-d, update run", "installed system partition cannot be mounted"},
    {VERSION_ERR_SYSTEM_RECORD, "update run", "system VERSION value missing or invalid"},
    {VERSION_ERR_PATCH_RECORD, "-d, update run", "patch VERSION missing or invalid"},
    {VERSION_ERR_SYSTEM_UNIQUE, "update run", "system has no unique value"},
    {VERSION_ERR_PATCH_UNIQUE, "-d, update run", "patch VERSION has no unique value"},
    {VERSION_ERR_NOT_NEWER, "-d, update run", "patch build not newer"},
    {VERSION_ERR_PLATFORM, "update run", "patch is not for this platform"},
    {VERSION_ERR_MAJOR, "-d, update run", "major version below 2"},
    {kUpdtExitBootBackup, "update run", "boot file backup failed"},
    {VERSION_ERR_NO_SPACE, "update run", "not enough space; boot file install failed"},
    {kUpdtExitBootPrepare, "update run", "bootloader script could not be run"},
    {VERSION_ERR_TOO_OLD, "-d, update run", "system too old, intermediate version needed"},
    {kUpdtExitBiosFailed, "-b, -f, update run", "BIOS, factory partition or boot media failed"},
    {kUpdtExitStagingFailed, "update run", "system archive could not be staged"},
    {kHookCccErrNotHealthy, "-k pre, update run", "cluster not healthy"},
    {kHookCccErrPrepare, "-k pre, update run", "cluster preparation failed"},
    {kHookCccErrVmRunning, "-k pre, update run", "virtual machines still running"},
    {kUpdtExitBackupFailed, "update run", "recover patch backup failed"},
    {kPrecheckResultStop, "-p", "update blocked, user warned, or precheck failed"},
};

// Those three aliases are listed only through the codes they equal, so the build stops if any of
// them drifts to a value the table does not list.
static_assert(kUpdtExitPatchDir == kUpdtExitChdirFailed &&
              kUpdtExitBootInstall == VERSION_ERR_NO_SPACE &&
              kUpdtExitBootMedia == kUpdtExitBiosFailed);
