// What one invocation works with, built once by UPDTMain and passed by
// reference to the steps that need it: the settings, the patch directory and
// where the run reports its status.
#pragma once

#include <climits>

#include "lib/core/scoped.h"
#include "lib/updater_base/patch_dir.h"
#include "lib/updater_base/settings.h"
#include "lib/updater_base/status.h"

// Where progress records and update-log lines go.
struct StatusSink {
    void (*setProgress)(char stage, int value);
    void (*log)(const char* text);
};
inline constexpr StatusSink kUpdtStatusFiles = {UPDTSetProgress, UPDTLog};

struct RunContext {
    UPDTSettingsRecord* settings;
    ScopedFd patchDirFd;          // empty until found
    char patchDirPath[PATH_MAX];  // absolute
    StatusSink status;

    PatchDir patchDir() const { return {patchDirFd.fd, patchDirPath}; }
};

// A context for this process: UPDTSettings and the status files.
RunContext UPDTRunContextMake();
// Holds the patch directory named by the absolute path dir in ctx: opened, and
// by its path. 0, or -1 with errno (dir cannot be opened or is too long).
int UPDTRunContextHoldPatchDir(RunContext* ctx, const char* dir);
