/*
 * Reads each service's JSON configuration from three layers: base, override and runtime, each a
 * file named after the service in its layer's directory. QUILServiceCfgRootObjectGet loads one
 * layer. The base file must exist, be an object and pass schema validation. A later layer that is
 * missing reads as empty, and one that is not an object is deleted. QUILServiceCfgMergedGet lays
 * override and then runtime over base, and every value getter below works on that merged view, so
 * each call reads and validates the files again.
 */
#include "lib/storage/service_cfg.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/core/file_util.h"
#include "lib/core/scoped.h"
#include "lib/storage/service_cfg_internal.h"
#include "lib/storage/storage_errors.h"
#include "lib/storage/storage_paths.h"

// Layer files.

namespace {

// An unknown layer yields null, which the path builder turns into a bad-parameter error.
const char* LayerDir(int layer) {
    switch (layer) {
        case SERVICE_CFG_BASE:
            return kServiceCfgBaseDir;
        case SERVICE_CFG_OVERRIDE:
            return kServiceCfgOverrideDir;
        case SERVICE_CFG_RUNTIME:
            return kServiceCfgRuntimeDir;
        default:
            return nullptr;
    }
}

}  // namespace

int QUILServiceCfgConfigPathGet(int layer, const char* service, char* buffer, int size) {
    SERVICE_CFG_REQUIRE(service != nullptr, "((void *)0) != szServ", -1);
    SERVICE_CFG_REQUIRE(buffer != nullptr, "((void *)0) != szPath", -1);
    SERVICE_CFG_REQUIRE(size > 0, "0 < cbPath", -1);
    // The name becomes a file name inside the layer's directory: a "/" would
    // let it reach (and let a read delete) files elsewhere.
    SERVICE_CFG_REQUIRE(strchr(service, '/') == nullptr, "NULL == strchr(szServ, '/')", -1);
    const char* dir = LayerDir(layer);
    if (!dir) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // snprintf returns the length it wanted to write, so a value of size or more means the path
    // was cut short and is rejected.
    const int length = snprintf(buffer, size, "%s/%s%s", dir, service, kServiceCfgSuffix);
    if (length < 0 || length >= size) {
        LIB_ERROR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return 0;
}

// A null holder means the top level; the returned object is borrowed from root, and a missing
// holder gives null.
json_object* ServiceCfgHolderGet(json_object* root, const char* holder) {
    if (!holder) {
        return root;
    }
    json_object* value = nullptr;
    return json_object_object_get_ex(root, holder, &value) ? value : nullptr;
}

// List-valued items.

namespace {

// Maps each list item type to its key and the object that holds it, or null for keys at the top
// level.
constexpr ServiceCfgInfoItem kInfoItems[] = {
    {SERVICE_INFO_VOLUME, "volume", "required_resource", SERVICE_CFG_OVERRIDE},
    {SERVICE_INFO_SHARE, "share", "required_resource", SERVICE_CFG_OVERRIDE},
    {SERVICE_INFO_CUSTOM, "custom", nullptr, SERVICE_CFG_RUNTIME},
    {SERVICE_INFO_UPSTART, "upstart", "init_job_map", SERVICE_CFG_OVERRIDE},
    {SERVICE_INFO_SYSV, "sysv", "init_job_map", SERVICE_CFG_OVERRIDE},
    {SERVICE_INFO_REQUIRED, "required_quilservice", nullptr, SERVICE_CFG_OVERRIDE},
    {SERVICE_INFO_CONFLICT, "conflict_quilservice", nullptr, SERVICE_CFG_OVERRIDE},
    {SERVICE_INFO_FIREWALL, "firewall_section_map", nullptr, SERVICE_CFG_OVERRIDE},
    {SERVICE_INFO_REQUEST, "request_service", nullptr, SERVICE_CFG_OVERRIDE},
};

}  // namespace

// Types absent from the table give null, which callers report as a bad parameter.
const ServiceCfgInfoItem* ServiceCfgInfoItemFind(int type) {
    for (const ServiceCfgInfoItem& item : kInfoItems) {
        if (item.type == type) {
            return &item;
        }
    }
    return nullptr;
}

// Reading a layer, and the merged view.

json_object* QUILServiceCfgRootObjectGet(const char* service, int layer) {
    SERVICE_CFG_REQUIRE(service != nullptr, "((void *)0) != szService", nullptr);
    char path[kServiceCfgPathSize];
    if (QUILServiceCfgConfigPathGet(layer, service, path, sizeof(path)) != 0) {
        ULOG("Fail to get config for service [%s]", service);
        return nullptr;
    }
    // Only a result of 1 counts as a regular file; anything else is treated as no file.
    const bool regular = QLIBCFileIsRegular(path) == 1;
    // Only the base layer must exist; without it the service counts as unknown.
    if (layer == SERVICE_CFG_BASE && !regular) {
        ULOG("service config for service [%s] is not exist", service);
        return nullptr;
    }
    // A missing or unreadable layer file counts as an empty layer.
    JsonRef root(regular ? json_object_from_file(path) : nullptr);
    if (!root.obj) {
        // An empty object also stands in for a base file that exists but does not parse; the
        // validation below reads the file again and rejects it.
        root.obj = json_object_new_object();
        if (!root.obj) {
            ULOG("Failed to create json object for service [%s]", service);
            return nullptr;
        }
    }
    const bool isObject = json_object_is_type(root.obj, json_type_object);
    if (layer != SERVICE_CFG_BASE) {
        if (!isObject) {
            ULOG("Incorrect object format on service [%s] type [%d] config, remove file [%s]",
                 service, layer, path);
            (void)unlink(path);
            return nullptr;
        }
        // release hands the caller its own reference, which it drops with json_object_put.
        return root.release();
    }
    if (!isObject) {
        ULOG("Incorrect object format on service [%s]", service);
        return nullptr;
    }
    if (QUILServiceCfgValidate(path) != 0) {
        ULOG("Failed to validate service file [%s]", path);
        return nullptr;
    }
    return root.release();
}

json_object* QUILServiceCfgMergedGet(const char* service) {
    // Without a valid base layer there is no merged view at all.
    JsonRef merged(QUILServiceCfgRootObjectGet(service, SERVICE_CFG_BASE));
    if (!merged.obj) {
        return nullptr;
    }
    // Top-level keys of later layers replace those of earlier ones whole.
    for (int layer : {SERVICE_CFG_OVERRIDE, SERVICE_CFG_RUNTIME}) {
        JsonRef overlay(QUILServiceCfgRootObjectGet(service, layer));
        if (!overlay.obj) {
            continue;
        }
        json_object_object_foreach(overlay.obj, key, value) {
            // Override "auto_start":"no" over base "yes" gives "no". A nested object such as
            // init_job_map is taken from the later layer with none of the base's inner keys.
            // json_object_get gives merged its own reference, because overlay drops its reference
            // at scope end.
            if (json_object_object_add(merged.obj, key, json_object_get(value)) != 0) {
                (void)json_object_put(value);
                LIB_ERROR_SET(ERR_NO_MEMORY);
                return nullptr;
            }
        }
    }
    return merged.release();
}

// Validation of a base file.

namespace {

// One schema rule: where a key lives, the JSON type it must have, and whether it must be present.
struct SchemaRow {
    const char* key;
    const char* holder;  // object holding the key; null for the top level
    json_type type;
    bool required;
};

// Checked in this order; the first failure decides the message.
constexpr SchemaRow kSchema[] = {
    {"service_name", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_quilservice", nullptr, json_type_array, false},
    {"conflict_quilservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
};

// 0 when root satisfies row, else -1 with the reason logged.
int CheckRow(json_object* root, const SchemaRow& row, const char* path) {
    // For a row with a null holder the holder is root itself, so only keys under named holders can
    // fail here.
    json_object* holder = ServiceCfgHolderGet(root, row.holder);
    if (!holder) {
        if (row.required) {
            ULOG("required object [%s] is not exist", row.holder);
            return -1;
        }
        return 0;
    }
    // The message names the holder, or the file path when the holder is the top level.
    if (!json_object_is_type(holder, json_type_object)) {
        ULOG("[%s] is not a json type object", row.holder ? row.holder : path);
        return -1;
    }
    json_object* value = nullptr;
    if (!json_object_object_get_ex(holder, row.key, &value)) {
        if (row.required) {
            ULOG("required key [%s] not exist", row.key);
            return -1;
        }
        return 0;
    }
    if (!json_object_is_type(value, row.type)) {
        ULOG("[%s] json type is not correct", row.key);
        return -1;
    }
    // An array that is present must have at least one element, even for an optional key.
    if (row.type == json_type_array && json_object_array_length(value) == 0) {
        ULOG("[%s] json array is empty", row.key);
        return -1;
    }
    return 0;
}

}  // namespace

int QUILServiceCfgValidate(const char* path) {
    SERVICE_CFG_REQUIRE(path != nullptr, "((void *)0) != szPath", -1);
    {
        // The file is opened only to tell a missing file from an unreadable one for the error
        // code; it is closed at the end of this block.
        ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC));
        if (fd.fd < 0) {
            LIB_ERROR_SET(errno == ENOENT ? kErrNotExist : kErrNotReadable);
            return -1;
        }
    }
    JsonRef root(json_object_from_file(path));
    if (!root.obj) {
        ULOG("[%s] is not a json format file.", path);
        LIB_ERROR_SET(kErrBadFormat);
        return -1;
    }
    // The first failing row stops the check, so later rows are never reported.
    for (const SchemaRow& row : kSchema) {
        if (CheckRow(root.obj, row, path) != 0) {
            ULOG("[%s] CheckFromat failed", path);
            LIB_ERROR_SET(kErrBadFormat);
            return -1;
        }
    }
    return 0;
}

// Single values.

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
    if (!json_object_object_get_ex(merged.obj, key, &value)) {
        // An absent key returns 0 and leaves the buffer untouched.
        return 0;
    }
    if (!json_object_is_type(value, json_type_string)) {
        LIB_ERROR_SET(kErrBadFormat);
        return -1;
    }
    // A string longer than the buffer is cut short without an error.
    snprintf(buffer, size, "%s", json_object_get_string(value));
    return 1;
}

int QUILServiceCfgRunStateGet(const char* service, ServiceRunState* state) {
    SERVICE_CFG_REQUIRE(service != nullptr, "((void *)0) != szService", -1);
    SERVICE_CFG_REQUIRE(state != nullptr, "((void *)0) != pState", -1);
    char autoStart[kServiceRunValueSize] = {};
    char pause[kServiceRunValueSize] = {};
    // auto_start must be present (result 1), while an absent pause is accepted and leaves pause
    // empty.
    if (QUILServiceCfgStringValueGet(service, "auto_start", autoStart, sizeof(autoStart)) != 1 ||
        QUILServiceCfgStringValueGet(service, "pause", pause, sizeof(pause)) < 0) {
        return -1;
    }
    // Comparisons ignore case: auto_start "YES" with pause "yes" gives SERVICE_PAUSED, and with
    // pause absent gives SERVICE_ENABLED.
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
    // A paused service still counts as enabled; any failure to read the state counts as not
    // enabled.
    return state == SERVICE_ENABLED || state == SERVICE_PAUSED ? 1 : 0;
}

int QUILServiceIsPackage(const char* service) {
    char value[kServicePackageValueSize] = {};
    // Unlike the run state, "yes" here must match exactly, in lower case.
    if (QUILServiceCfgStringValueGet(service, "is_package", value, sizeof(value)) != 1) {
        return 0;
    }
    return strcmp(value, "yes") == 0 ? 1 : 0;
}

// Reading a list-valued item.

int QUILServiceCfgConfigInfoGet(const char* service, int type, SzList** ref) {
    SERVICE_CFG_REQUIRE(service != nullptr, "((void *)0) != szService", -1);
    const ServiceCfgInfoItem* item = ServiceCfgInfoItemFind(type);
    // The list must already exist; items are appended to it.
    if (!item || !ref || !*ref) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    JsonRef merged(QUILServiceCfgMergedGet(service));
    if (!merged.obj) {
        return -1;
    }
    if (!json_object_is_type(merged.obj, json_type_object)) {
        LIB_ERROR_SET(kErrBadFormat);
        return -1;
    }
    json_object* holder = ServiceCfgHolderGet(merged.obj, item->holder);
    // A missing holder object means the item is empty: 0 with nothing appended.
    if (!holder) {
        return 0;
    }
    if (!json_object_is_type(holder, json_type_object)) {
        LIB_ERROR_SET(kErrBadFormat);
        return -1;
    }
    json_object* array = nullptr;
    // A missing key, or one that is not an array, also yields 0 with nothing appended.
    if (!json_object_object_get_ex(holder, item->key, &array) ||
        !json_object_is_type(array, json_type_array)) {
        return 0;
    }
    const size_t count = json_object_array_length(array);
    for (size_t i = 0; i < count; ++i) {
        json_object* element = json_object_array_get_idx(array, i);
        // Elements that are not strings are skipped, and so is any text already in the list,
        // including entries the caller put there.
        if (!json_object_is_type(element, json_type_string)) {
            continue;
        }
        const char* text = json_object_get_string(element);
        if (QLIBCSzListFind(*ref, text) >= 0) {
            continue;
        }
        // On a push failure the elements appended before it stay in the list.
        if (QLIBCSzListPush(ref, text) < 0) {
            return -1;
        }
    }
    return 0;
}
