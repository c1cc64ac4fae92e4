/*
 * Reads string values from the merged configuration and derives a service's run state from them.
 * QUILServiceCfgStringValueGet returns 1 with the value copied, 0 when the key is absent and -1 on
 * error. The run-state and package queries build on it, and the two yes/no queries turn every
 * failure into 0.
 */
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "lib/storage/service_cfg.h"
#include "lib/storage/service_cfg_internal.h"
#include "lib/storage/storage_errors.h"
#include "lib/storage/storage_paths.h"

int QUILServiceCfgStringValueGet(const char* service, const char* key, char* buffer, int size) {
    SERVICE_CFG_REQUIRE(service != nullptr, "((void *)0) != szService", -1);
    SERVICE_CFG_REQUIRE(key != nullptr, "((void *)0) != szKey", -1);
    SERVICE_CFG_REQUIRE(buffer != nullptr, "((void *)0) != szBuf", -1);
    SERVICE_CFG_REQUIRE(size > 0, "0 < cbBuf", -1);
    JsonRef merged(QUILServiceCfgMergedGet(service));
    if (!merged.obj) {
        return -1;
    }
    json_object* value = nullptr;
    // Only top-level keys are looked up; an absent key leaves buffer untouched.
    if (!json_object_object_get_ex(merged.obj, key, &value)) {
        return 0;
    }
    if (!json_object_is_type(value, json_type_string)) {
        LIB_ERROR_SET(kErrBadFormat);
        return -1;
    }
    // A longer value is cut to size - 1 characters and still counts as found.
    snprintf(buffer, size, "%s", json_object_get_string(value));
    return 1;
}

int QUILServiceCfgRunStateGet(const char* service, ServiceRunState* state) {
    SERVICE_CFG_REQUIRE(service != nullptr, "((void *)0) != szService", -1);
    SERVICE_CFG_REQUIRE(state != nullptr, "((void *)0) != pState", -1);
    char autoStart[kServiceRunValueSize] = {};
    char pause[kServiceRunValueSize] = {};
    // auto_start must be present. An absent pause leaves its buffer empty, which matches no word
    // below.
    if (QUILServiceCfgStringValueGet(service, "auto_start", autoStart, sizeof(autoStart)) != 1 ||
        QUILServiceCfgStringValueGet(service, "pause", pause, sizeof(pause)) < 0) {
        return -1;
    }
    // Both values are cut to five characters and compared case-insensitively. auto_start yes with
    // pause yes gives paused, yes alone gives enabled, no gives disabled and pause gives paused;
    // any other auto_start is a format error.
    if (strcasecmp(autoStart, "yes") == 0) {
        *state = strcasecmp(pause, "yes") == 0 ? SERVICE_PAUSED : SERVICE_ENABLED;
    } else if (strcasecmp(autoStart, "no") == 0) {
        *state = SERVICE_DISABLED;
    } else if (strcasecmp(autoStart, "pause") == 0) {
        *state = SERVICE_PAUSED;
    } else {
        LIB_ERROR_SET(kErrBadFormat);
        return -1;
    }
    return 0;
}

int QUILServiceIsEnabled(const char* service) {
    ServiceRunState state;
    if (QUILServiceCfgRunStateGet(service, &state) != 0) {
        return 0;
    }
    // A paused service counts as enabled.
    return state == SERVICE_ENABLED || state == SERVICE_PAUSED ? 1 : 0;
}

int QUILServiceIsPackage(const char* service) {
    char value[kServicePackageValueSize] = {};
    if (QUILServiceCfgStringValueGet(service, "is_package", value, sizeof(value)) != 1) {
        return 0;
    }
    // Unlike the run state, this match is case-sensitive, so "Yes" reads as not a package.
    return strcmp(value, "yes") == 0 ? 1 : 0;
}
