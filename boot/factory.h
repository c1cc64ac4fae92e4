// Factory partition update and the recover-patch check.
#pragma once

#include "lib/updater_base/patch_dir.h"

// Updates the loader on the factory partition from patch and verifies it, up
// to five attempts. 0 done or nothing to do; 21 verification or mounting failed on the
// last attempt, or gaveUp is null; -1 the loader update itself failed on the
// last attempt. *gaveUp is set when a group update (isGroupUpdate) stops at
// the first failed verification. The factory partition is unmounted on every
// return.
int QUILFactoryUpdate(const PatchDir& patch, bool isGroupUpdate, int* gaveUp);
// Verifies what QUILGrubUpdate wrote to the mounted factory partition: bit 0
// "EFI/boot/", above 1 also the top directory. 0 or -1 (logged).
int QUILFactoryVerifyPatch(int mask);
// 0 when "<rootMountPoint>/.quil/patch" verifies, else -1 (logged).
int UPDTCheckRecoverPatch(const char* rootMountPoint);
