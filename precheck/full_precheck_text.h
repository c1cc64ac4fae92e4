// What the rules of the full precheck share: the strings file of the run's
// language, the reason file and the program's directory.
#pragma once

#include <cstddef>

#include "precheck/full_precheck.h"

inline constexpr int kPrecheckPathSize = 1024;
inline constexpr int kPrecheckTextSize = 512;
inline constexpr int kPrecheckLongTextSize = 8192;
inline constexpr int kPrecheckListSize = 1024;

inline constexpr const char* kPrecheckCanContinueKey = "can_continue";
inline constexpr const char* kPrecheckReasonKey = "reason";
inline constexpr const char* kPrecheckNo = "no";
inline constexpr const char* kPrecheckYes = "yes";
inline constexpr const char* kPrecheckRunningRoot = "/";

struct PrecheckContext {
    char stringsPath[kPrecheckPathSize];
    const char* programPath;  // the program as invoked
};

// The value of key in the strings file; on failure logged and empty.
void PrecheckReadString(const PrecheckContext* ctx, const char* key, char* buffer, int size);
// Writes "can_continue" and then "reason"; failures are logged only.
void PrecheckWriteReason(const char* canContinue, const char* reason);
// The directory of programPath into out; -1 when the path cannot be copied
// (logged).
int PrecheckProgramDir(const char* programPath, char* out, size_t size);
