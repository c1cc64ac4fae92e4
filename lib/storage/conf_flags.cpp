#include "lib/storage/conf_flags.h"

#include <strings.h>
#include <unistd.h>

#include "lib/core/file_util.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/storage/storage_paths.h"

namespace {

// Values are read into a buffer this size: anything longer than "yes" fits,
// anything longer than four characters fails the lookup and reads as no.
constexpr int kYesFlagValueSize = 5;

// A yes/no flag evaluated once per process.
struct CachedFlag {
    bool known;
    int value;
};

int CachedYesFlag(CachedFlag* flag, const char* key) {
    if (!flag->known) {
        flag->value = QUILConfYesFlag(key);
        flag->known = true;
    }
    return flag->value;
}

CachedFlag usbStation = {false, 0};
CachedFlag supportRaid = {false, 0};

// A yes/no flag cached for the boot in a pair of marker files under /tmp.
struct ConfMarkerFlag {
    const char* yesMarker;
    const char* noMarker;
    const char* file;  // configuration file holding the key
    const char* key;   // the flag is set when its value is "yes" (any case)
};

constexpr ConfMarkerFlag kDualHeadFlag = {kMarkerDualHead, kMarkerNotDualHead, kConfDefaultsFile,
                                          "support_dual_head"};
constexpr ConfMarkerFlag kSystemdrFlag = {kMarkerSystemdrRunning, kMarkerSystemdrNotRunning,
                                          kConfCurrentFile, "runsystemdr"};

// -1 until the first call decides it for the process.
int dualHead = -1;

// 1 or 0. A present yes marker wins over a present no marker; with neither, the
// key decides and the matching marker is created so that later processes of
// this boot see the same answer. A marker that cannot be created is logged;
// the answer does not depend on it.
int ConfMarkerFlagGet(const ConfMarkerFlag* flag) {
    if (access(flag->yesMarker, F_OK) == 0) {
        return 1;
    }
    if (access(flag->noMarker, F_OK) == 0) {
        return 0;
    }
    const int answer = QLIBCFileCheckKeyValue(flag->file, flag->key, "yes", 0) == 1 ? 1 : 0;
    const char* marker = answer ? flag->yesMarker : flag->noMarker;
    if (QLIBCFileTouch(marker) != 0) {
        ULOG("Failed to touch '%s'", marker);
    }
    return answer;
}

}  // namespace

int QUILConfYesFlag(const char* key) {
    if (!key) {
        return 0;
    }
    char value[kYesFlagValueSize] = {};
    if (QLIBCFileGetKeyValue(kConfDefaultsFile, key, value, sizeof(value), 0) <= 0) {
        return 0;
    }
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

int QUILConfIsUsbStation() {
    return CachedYesFlag(&usbStation, "usbstation");
}

int QUILConfSupportRaid() {
    return CachedYesFlag(&supportRaid, "supportraid");
}

int QUILConfSupportDualHead() {
    if (dualHead < 0) {
        dualHead = ConfMarkerFlagGet(&kDualHeadFlag);
    }
    return dualHead;
}

// Not kept in memory: every call looks at the markers again.
int QUILConfSystemDRRunning() {
    return ConfMarkerFlagGet(&kSystemdrFlag);
}
