// Pre- and post-update hook tables and their dispatcher.
#pragma once

#include <cstdint>

typedef int (*HookAction)();

struct HookEntry {
    uint32_t build;  // highest installed build the action runs for; 0 every build
    HookAction action;
    int kind;        // HOOK_KIND_*
};

inline constexpr int HOOK_KIND_SOFT = 1;
inline constexpr int HOOK_KIND_HARD = 2;
inline constexpr int HOOK_RUN_PRE = 1;
inline constexpr int HOOK_RUN_POST = 0;

int UPDTRunHooks(int kind);
int UPDTRunHookEntry(const HookEntry* entry, uint32_t installedBuild);
int UPDTRunHookAction(HookAction action);
