// Factory partition update and the recover-patch check.
#pragma once

// 0, 21, or -1; *gaveUp set when a group update stops early.
int QUILFactoryUpdate(int* gaveUp);
int QUILFactoryVerifyPatch(int mask);
// 0 when "<rootMountPoint>/.quil/patch" verifies, else -1.
int UPDTCheckRecoverPatch(const char* rootMountPoint);
