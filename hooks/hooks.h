// Pre- and post-update hook tables and their dispatcher.
#pragma once

#include <cstdint>

typedef int (*HookAction)();

struct HookEntry {
    uint32_t build;  // highest installed build the action runs for; 0 every build
    HookAction action;
    int kind;  // HOOK_KIND_*
};

inline constexpr int kHookKindSoft = 1;
inline constexpr int kHookKindHard = 2;
inline constexpr int kHookRunPre = 1;
inline constexpr int kHookRunPost = 0;

// Installed build below which (inclusive) the key vault is re-keyed.
inline constexpr uint32_t kHookVaultRekeyLastBuild = 23722;

// Exit codes of the pre-update run when the cluster prepare hook stops it.
inline constexpr int kHookCccErrNotHealthy = 56;
inline constexpr int kHookCccErrPrepare = 57;
inline constexpr int kHookCccErrVmRunning = 58;

// The two tables, each ended by an entry with a null action.
extern const HookEntry kUPDTPreHooks[];
extern const HookEntry kUPDTPostHooks[];

// Runs the pre-update table (kind 1) or the post-update table (any other kind)
// for the build of the installed system. 0, or the code of the hard pre-update
// hook that stopped the run.
int UPDTRunHooks(int kind);
// The same over any table and a given installed build.
int UPDTRunHookTable(const HookEntry* table, int kind, uint32_t installedBuild);
// 0 when the action ran successfully or did not apply, else its result; -1 for null.
int UPDTRunHookEntry(const HookEntry* entry, uint32_t installedBuild);
// Runs the action in a child process with its standard streams on /dev/null and
// returns the child's exit code; -1 when the child cannot be started, ends on
// a signal or cannot be waited for.
int UPDTRunHookAction(HookAction action);
// Installed build from the "buildnumber" key of versionPath; 0 when unreadable.
uint32_t UPDTInstalledBuild(const char* versionPath);

// Virtual-machine cluster hooks: prepare before the update, roll back after.
int UPDTCCCPrepareHook();
int UPDTCCCRollbackHook();
// The prepare hook's result for a result of CCCUpgradePrepare.
int UPDTCCCPrepareResult(int prepareResult);

// High-availability pair preparation (hooks/ha_prehook.h).
int UPDTHAPreHook();
// Key vault re-encryption from the legacy to the current key (hooks/pki_vault.h).
int UpdateQuilPKIVaultKey();
