/*
 * Checks a service's base file against a fixed schema. QUILServiceCfgValidate first opens the file
 * to tell a missing file from an unreadable one, then parses it. It then runs the schema rows
 * through CheckRow in table order, stopping at the first row that fails. A row names a key, the
 * top-level object holding it (or the top level), the JSON type its value must have and whether it
 * must be present.
 */
#include <fcntl.h>

#include <cerrno>

#include "lib/core/scoped.h"
#include "lib/storage/service_cfg.h"
#include "lib/storage/service_cfg_internal.h"
#include "lib/storage/storage_errors.h"

namespace {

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
    // For a top-level row the holder is root, which is never null here, so only a nested row can
    // reach the missing-holder case.
    json_object* holder = ServiceCfgHolderGet(root, row.holder);
    if (!holder) {
        // init_job_map is itself a required row and comes first, so a missing init_job_map fails
        // on its own row before upstart is reached.
        if (row.required) {
            ULOG("required object [%s] is not exist", row.holder);
            return -1;
        }
        return 0;
    }
    // A holder present with another type fails even for optional rows: a string required_resource
    // fails on the volume row.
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
    // An array that is present must hold at least one element, even when the row is optional; the
    // element types are not checked.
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
        // The open only probes access: a missing file sets kErrNotExist, and any other failure
        // sets kErrNotReadable.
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
    // Keys outside the schema, such as pause or is_package, are not checked.
    for (const SchemaRow& row : kSchema) {
        if (CheckRow(root.obj, row, path) != 0) {
            ULOG("[%s] CheckFromat failed", path);
            LIB_ERROR_SET(kErrBadFormat);
            return -1;
        }
    }
    return 0;
}
