/*
 * Reads and replaces the list-valued items of a service's configuration. A fixed table maps each
 * item type to its key, the top-level object holding it (or the top level itself) and the layer a
 * replacement is written to. QUILServiceCfgConfigInfoGet reads the item from the merged layers and
 * appends its strings to the caller's list. QUILServiceCfgConfigInfoSet loads only the item's own
 * layer, replaces or removes the key there and writes that whole layer file back.
 */
#include "lib/storage/service_cfg.h"
#include "lib/storage/service_cfg_internal.h"
#include "lib/storage/storage_errors.h"
#include "lib/storage/storage_paths.h"

namespace {

struct InfoItem {
    int type;
    const char* key;
    const char* holder;  // null for the top level
    int layer;           // the layer a replacement is written to
};

// Types are single bits, but FindItem matches by equality, so a combined mask such as VOLUME|SHARE
// finds no item and the call is rejected as a bad parameter.
constexpr InfoItem kInfoItems[] = {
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

const InfoItem* FindItem(int type) {
    for (const InfoItem& item : kInfoItems) {
        if (item.type == type) {
            return &item;
        }
    }
    return nullptr;
}

}  // namespace

int QUILServiceCfgConfigInfoGet(const char* service, int type, SzList** ref) {
    SERVICE_CFG_REQUIRE(service != nullptr, "((void *)0) != szService", -1);
    const InfoItem* item = FindItem(type);
    if (!item || !ref || !*ref) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // The merge replaces top-level keys whole, so a required_resource in the override layer hides
    // the base layer's entire required_resource object, not just one key inside it.
    JsonRef merged(QUILServiceCfgMergedGet(service));
    if (!merged.obj) {
        return -1;
    }
    if (!json_object_is_type(merged.obj, json_type_object)) {
        LIB_ERROR_SET(kErrBadFormat);
        return -1;
    }
    json_object* holder = ServiceCfgHolderGet(merged.obj, item->holder);
    // An absent holder is not an error, and neither is an absent or non-array key: the call
    // returns 0 with nothing appended.
    if (!holder) {
        return 0;
    }
    if (!json_object_is_type(holder, json_type_object)) {
        LIB_ERROR_SET(kErrBadFormat);
        return -1;
    }
    json_object* array = nullptr;
    if (!json_object_object_get_ex(holder, item->key, &array) ||
        !json_object_is_type(array, json_type_array)) {
        return 0;
    }
    const size_t count = json_object_array_length(array);
    for (size_t i = 0; i < count; ++i) {
        json_object* element = json_object_array_get_idx(array, i);
        // Non-string elements are skipped rather than failing the call.
        if (!json_object_is_type(element, json_type_string)) {
            continue;
        }
        const char* text = json_object_get_string(element);
        // Strings already in *ref, whether from earlier in this array or from before the call, are
        // not added again; the first occurrence keeps its place.
        if (QLIBCSzListFind(*ref, text) >= 0) {
            continue;
        }
        if (QLIBCSzListPush(ref, text) < 0) {
            return -1;
        }
    }
    return 0;
}

namespace {

// The holder object of item in root, made (or remade) when it is no object.
json_object* HolderForWrite(json_object* root, const InfoItem* item) {
    // For a top-level item the holder is root itself, which the caller has checked to be an
    // object, so only a named holder is ever created here.
    json_object* holder = ServiceCfgHolderGet(root, item->holder);
    if (holder && json_object_is_type(holder, json_type_object)) {
        return holder;
    }
    holder = json_object_new_object();
    if (!holder) {
        return nullptr;
    }
    // Adding under an existing key replaces its value, so a holder of some other type is dropped
    // and its old value is lost.
    if (json_object_object_add(root, item->holder, holder) != 0) {
        (void)json_object_put(holder);
        return nullptr;
    }
    return holder;
}

// A new array of the list's strings in list order, or null.
json_object* ArrayFromList(const SzList* list) {
    JsonRef array(json_object_new_array());
    if (!array.obj) {
        return nullptr;
    }
    for (int i = 0; i < list->count; ++i) {
        json_object* text = json_object_new_string(QLIBCSzListGet(list, i));
        // A string the array failed to take is not owned by it, so it is released here; the
        // JsonRef then frees the partial array.
        if (!text || json_object_array_add(array.obj, text) != 0) {
            (void)json_object_put(text);
            return nullptr;
        }
    }
    return array.release();
}

}  // namespace

int QUILServiceCfgConfigInfoSet(const char* service, int type, const SzList* list) {
    SERVICE_CFG_REQUIRE(service != nullptr, "((void *)0) != szService", -1);
    const InfoItem* item = FindItem(type);
    if (!item) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // Only the item's own layer is loaded, not the merge, so the written file keeps that layer's
    // other keys and takes none from other layers. A missing override or runtime file loads as an
    // empty object, so the first write creates it.
    JsonRef root(QUILServiceCfgRootObjectGet(service, item->layer));
    if (!root.obj) {
        ULOG("Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(root.obj, json_type_object)) {
        LIB_ERROR_SET(kErrBadFormat);
        return -1;
    }
    json_object* holder = HolderForWrite(root.obj, item);
    if (!holder) {
        LIB_ERROR_SET(ERR_NO_MEMORY);
        return -1;
    }
    // Deleting first makes a null or empty list remove the key while leaving the holder in place,
    // possibly empty.
    json_object_object_del(holder, item->key);
    if (list && list->count > 0) {
        json_object* array = ArrayFromList(list);
        if (!array) {
            LIB_ERROR_SET(ERR_NO_MEMORY);
            return -1;
        }
        if (json_object_object_add(holder, item->key, array) != 0) {
            (void)json_object_put(array);
            LIB_ERROR_SET(ERR_NO_MEMORY);
            return -1;
        }
    }
    char path[kServiceCfgPathSize];
    if (QUILServiceCfgConfigPathGet(item->layer, service, path, sizeof(path)) != 0) {
        return -1;
    }
    // The file is written only after every in-memory step has succeeded, so a failure above leaves
    // the file on disk as it was.
    return QUILServiceCfgRootObjectSet(path, root.obj);
}
