#include "lib/ha/ha_state.h"

#include "lib/core/file_util.h"
#include "lib/core/key_value.h"
#include "lib/storage/conf_flags.h"

namespace {

// Flag files kept in /tmp by the high-availability service, and the one this
// query writes to remember a negative answer for the boot.
constexpr const char* kHaRunningFlag = "/tmp/.ha.running";
constexpr const char* kHaNotRunningFlag = "/tmp/.ha.not.running";
constexpr const char* kHaActiveRoleFlag = "/tmp/ha_role_active";

constexpr const char* kHaSupportKey = "support_ha";
constexpr const char* kHaEnabledKey = "runha";

}  // namespace

int QUILHAIsRunning() {
    if (QLIBCFileIsRegular(kHaRunningFlag)) {
        return 1;
    }
    if (QLIBCFileIsRegular(kHaNotRunningFlag)) {
        return 0;
    }
    if (QLIBCFileCheckKeyValue(kConfDefaultsFile, kHaSupportKey, "yes", 0) == 1 &&
        QLIBCFileCheckKeyValue(kConfCurrentFile, kHaEnabledKey, "yes", 0) == 1) {
        return 1;
    }
    (void)QLIBCFileTouch(kHaNotRunningFlag);
    return 0;
}

int QUILHAIsActiveRole() {
    return QUILHAIsRunning() == 1 && QLIBCFileIsRegular(kHaActiveRoleFlag) ? 1 : 0;
}
