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
    ScopedFd startDir;  // returned to at the end; empty when none
    int exitCode;
    char stage;  // current stage letter: A, P, C, R or S
    PatchVersionInfo patch;
    bool bootMediaUntouched;  // a later failure restores the boot files only when clear
    BootPatchInfo table[kBootPatchTableRows];
    int tableCount;
};

// Exit code of the run.
int UPDTUpdateRun(RunContext* ctx, const UpdateRunFlags* flags);

// Enters the patch directory: the directory part of programPath, or
// "<volume>/upd@te" for a bare program name; stores its absolute path in
// UPDTSettings.szPatchDir. 0, or -1 (logged) when it cannot be entered, when
// programPath is longer than 255 characters or the absolute path does not
// fit the field.
int UPDTEnterPatchDir(const char* programPath);

// Enters the patch directory found by UPDTEnterPatchDir again, by its
// absolute path (a relative program path means nothing from inside it).
// 0, or -1 (logged).
int UPDTReenterPatchDir();
