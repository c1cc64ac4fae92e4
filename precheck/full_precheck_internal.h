// Shared pieces of the full precheck: the strings file, the reason file and
// the two halves of the run (blocking rules, warning rules).
#pragma once

#include <cstddef>

inline constexpr int kPrecheckResultOk = 0;
inline constexpr int kPrecheckResultStop = 62;
inline constexpr int kPrecheckPathSize = 1024;
inline constexpr int kPrecheckTextSize = 512;
inline constexpr int kPrecheckLongTextSize = 8192;
inline constexpr int kPrecheckListSize = 1024;

inline constexpr const char* PRECHECK_CAN_CONTINUE_KEY = "can_continue";
inline constexpr const char* PRECHECK_REASON_KEY = "reason";
inline constexpr const char* PRECHECK_NO = "no";
inline constexpr const char* PRECHECK_YES = "yes";
inline constexpr const char* PRECHECK_RUNNING_ROOT = "/";

struct PrecheckContext {
    char stringsPath[kPrecheckPathSize];
};

// The value of key in the strings file; on failure logged and empty.
void PrecheckReadString(const PrecheckContext* ctx, const char* key, char* buffer, int size);
// Writes "can_continue" and then "reason"; failures are logged only.
void PrecheckWriteReason(const char* canContinue, const char* reason);
// The directory of the running updater program into out; -1 when the path
// cannot be copied (logged).
int PrecheckProgramDir(char* out, size_t size);

// The blocking rules in their order: 0 all passed, 62 blocked or failed.
int PrecheckBlockingRules(const PrecheckContext* ctx);
// The warning rules: 0 nothing to say, 62 warned or failed.
int PrecheckWarningRules(const PrecheckContext* ctx);
