/*
 * Loads one layer file of a service as a JSON object and merges the three layers into one. The
 * base layer must exist, parse and pass validation. The override and runtime layers may be
 * missing, and a missing one reads as an empty object. The merge starts from the base object and
 * adds the top-level keys of the override layer, then the runtime layer, so the runtime value wins
 * on a key they share.
 */
#include <unistd.h>

#include "lib/core/file_util.h"
#include "lib/storage/service_cfg.h"
#include "lib/storage/service_cfg_internal.h"
#include "lib/storage/storage_paths.h"

json_object* QUILServiceCfgRootObjectGet(const char* service, int layer) {
    SERVICE_CFG_REQUIRE(service != nullptr, "((void *)0) != szService", nullptr);
    char path[kServiceCfgPathSize];
    if (QUILServiceCfgConfigPathGet(layer, service, path, sizeof(path)) != 0) {
        ULOG("Fail to get config for service [%s]", service);
        return nullptr;
    }
    // Only the base layer's absence is an error; a missing override or runtime file falls through
    // to an empty object.
    const bool regular = QLIBCFileIsRegular(path) == 1;
    if (layer == SERVICE_CFG_BASE && !regular) {
        ULOG("service config for service [%s] is not exist", service);
        return nullptr;
    }
    // A missing or unreadable layer file counts as an empty layer.
    JsonRef root(regular ? json_object_from_file(path) : nullptr);
    if (!root.obj) {
        root.obj = json_object_new_object();
        if (!root.obj) {
            ULOG("Failed to create json object for service [%s]", service);
            return nullptr;
        }
    }
    const bool isObject = json_object_is_type(root.obj, json_type_object);
    // An override or runtime file that parses to a non-object is deleted, so the next read treats
    // that layer as empty.
    if (layer != SERVICE_CFG_BASE) {
        if (!isObject) {
            ULOG("Incorrect object format on service [%s] type [%d] config, remove file [%s]",
                 service, layer, path);
            (void)unlink(path);
            return nullptr;
        }
        return root.release();
    }
    if (!isObject) {
        ULOG("Incorrect object format on service [%s]", service);
        return nullptr;
    }
    // Validation reads the file from disk again against the schema. A base file that failed to
    // parse became an empty object above and fails here.
    if (QUILServiceCfgValidate(path) != 0) {
        ULOG("Failed to validate service file [%s]", path);
        return nullptr;
    }
    return root.release();
}

json_object* QUILServiceCfgMergedGet(const char* service) {
    JsonRef merged(QUILServiceCfgRootObjectGet(service, SERVICE_CFG_BASE));
    if (!merged.obj) {
        return nullptr;
    }
    // Top-level keys of later layers replace those of earlier ones whole.
    for (int layer : {SERVICE_CFG_OVERRIDE, SERVICE_CFG_RUNTIME}) {
        // A null overlay (bad path, no memory, or a non-object file just deleted) is skipped, and
        // the merge goes on with the remaining layers.
        JsonRef overlay(QUILServiceCfgRootObjectGet(service, layer));
        if (!overlay.obj) {
            continue;
        }
        json_object_object_foreach(overlay.obj, key, value) {
            // json_object_get takes a reference for merged, and the add then owns it. On failure
            // that extra reference is dropped again, so the overlay still owns value.
            if (json_object_object_add(merged.obj, key, json_object_get(value)) != 0) {
                (void)json_object_put(value);
                LIB_ERROR_SET(ERR_NO_MEMORY);
                return nullptr;
            }
        }
    }
    return merged.release();
}
