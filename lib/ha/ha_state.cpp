#include "lib/ha/ha_state.h"

#include "lib/core/file_util.h"
#include "lib/core/key_value.h"
#include "lib/storage/conf_flags.h"

namespace {

// Flag files kept in /tmp by the high-availability service, and the one this
// query writes to remember a negative answer for the boot.
constexpr const char* HA_RUNNING_FLAG = "/tmp/.ha.running";
constexpr const char* HA_NOT_RUNNING_FLAG = "/tmp/.ha.not.running";
constexpr const char* HA_ACTIVE_ROLE_FLAG = "/tmp/ha_role_active";

constexpr const char* HA_SUPPORT_KEY = "support_ha";
constexpr const char* HA_ENABLED_KEY = "runha";

}  // namespace

int QUILHAIsRunning() {
    if (QLIBCFileIsRegular(HA_RUNNING_FLAG)) {
        return 1;
    }
    if (QLIBCFileIsRegular(HA_NOT_RUNNING_FLAG)) {
        return 0;
    }
    if (QLIBCFileCheckKeyValue(CONF_DEFAULTS_FILE, HA_SUPPORT_KEY, "yes", 0) == 1 &&
        QLIBCFileCheckKeyValue(CONF_CURRENT_FILE, HA_ENABLED_KEY, "yes", 0) == 1) {
        return 1;
    }
    (void)QLIBCFileTouch(HA_NOT_RUNNING_FLAG);
    return 0;
}

int QUILHAIsActiveRole() {
    return QUILHAIsRunning() == 1 && QLIBCFileIsRegular(HA_ACTIVE_ROLE_FLAG) ? 1 : 0;
}
