// The hook tables, and the two virtual-machine cluster hooks that bracket an
// update: prepare the cluster before it, release it after a failed one.
#include "hooks/hooks.h"
#include "lib/core/log.h"
#include "precheck/ccc.h"

const HookEntry kUPDTPreHooks[] = {
    {0, UPDTCCCPrepareHook, kHookKindHard},
    {0, UPDTHAPreHook, kHookKindHard},
    {kHookVaultRekeyLastBuild, UpdateQuilPKIVaultKey, kHookKindSoft},
    {0, nullptr, 0},
};

const HookEntry kUPDTPostHooks[] = {
    {0, UPDTCCCRollbackHook, kHookKindHard},
    {0, nullptr, 0},
};

int UPDTCCCPrepareResult(int prepareResult) {
    switch (prepareResult) {
        case 0:
        case 1:  // already in an incompatible upgrade: nothing more to prepare
            return 0;
        case 2:
            return kHookCccErrNotHealthy;
        case 3:
            return kHookCccErrVmRunning;
        default:
            return kHookCccErrPrepare;
    }
}

int UPDTCCCPrepareHook() {
    if (!CCCIsRunning()) {
        return 0;
    }
    return UPDTCCCPrepareResult(CCCUpgradePrepare());
}

int UPDTCCCRollbackHook() {
    if (!CCCIsRunning()) {
        return 0;
    }
    int ret = CCCUpgradePrepareRollback();
    if (ret != 0) {
        ULOG("Failed to rollback upgrade prepare, ret: %d", ret);
        return -1;
    }
    return 0;
}
