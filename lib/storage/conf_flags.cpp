#include "lib/storage/conf_flags.h"

#include <strings.h>

#include "lib/core/key_value.h"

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
