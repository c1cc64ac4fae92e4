// The update run: the default run mode.
#pragma once

#include "boot/boot_images.h"
#include "lib/core/scoped.h"
#include "version/version_info.h"

struct UpdateRunFlags {
    const char* programPath;  // first word of the command line, as invoked
    bool smallUpdate;         // -r
    bool migrationBackup;     // -i
    bool finishWithS;         // -s
    bool alwaysDecompress;    // -x
};

struct RunContext;

// State of one run, shared by its stages.
struct UpdateRun {
    RunContext* ctx;  // the settings, the patch directory and the status sink
    UpdateRunFlags flags;
    ScopedFd startDir;  // the working directory, opened to check that it is usable
    int exitCode;
    char stage;  // current stage letter: A, P, C, R or S
    PatchVersionInfo patch;
    bool bootMediaUntouched;  // a later failure restores the boot files only when clear
    BootPatchInfo table[kBootPatchTableRows];
    int tableCount;
};

// Exit code of the run.
int UPDTUpdateRun(RunContext* ctx, const UpdateRunFlags* flags);

// Finds the patch directory: the directory part of programPath, or
// "<volume>/upd@te" for a bare program name. Holds it open in ctx and stores
// its absolute path there and in the settings' szPatchDir; the working
// directory stays as it is. 0, or -1 (logged as a failed entry) when it cannot
// be opened as a directory, when programPath is longer than 255 characters or
// the absolute path does not fit the field.
int UPDTFindPatchDir(RunContext* ctx, const char* programPath);

// Opens the patch directory held in ctx again by its absolute path, as the
// boot media stage checks it before writing: ctx then holds the new handle.
// 0, or -1 (logged as a failed entry).
int UPDTReopenPatchDir(RunContext* ctx);
