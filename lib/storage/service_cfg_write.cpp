/*
 * Writes service configuration to disk. QUILServiceCfgRootObjectSet makes the file's directory,
 * then hands DurableReplace a callback that prints the object into the new file and gives it its
 * final mode. QUILServiceCfgConfigInfoSet edits one list-valued item in the layer the item table
 * assigns to it. It then writes the whole layer object back through QUILServiceCfgRootObjectSet.
 */
#include "lib/storage/service_cfg_write.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "lib/core/durable_file.h"
#include "lib/storage/filesystem.h"
#include "lib/storage/service_cfg.h"
#include "lib/storage/service_cfg_internal.h"
#include "lib/storage/storage_errors.h"
#include "lib/storage/storage_paths.h"

namespace {

constexpr uid_t kRootUid = 0;
constexpr gid_t kRootGid = 0;

// Creates the directory that will hold path. 0 or -1 (logged).
int MakeParentDir(const char* path) {
    // The directory is everything before the last slash: a file directly under the root gives "/",
    // and a path with no slash is rejected.
    const std::string text(path);
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos) {
        ULOG("faild to get dir path [%s]", path);
        return -1;
    }
    const std::string dir = slash == 0 ? "/" : text.substr(0, slash);
    // The directory is made with the root ids and the directory mode; errno EEXIST counts as
    // success.
    if (QUILFSMkdirP(dir.c_str(), nullptr, 1, kRootUid, kRootGid, kServiceCfgDirMode) != 0 &&
        errno != EEXIST) {
        ULOG("QUILFSMkdirP(%s) failed. " LIBERR_FMT " (%m)", dir.c_str(), LIBERR_ARGS);
        return -1;
    }
    return 0;
}

}  // namespace

int QUILServiceCfgRootObjectSet(const char* path, json_object* object) {
    SERVICE_CFG_REQUIRE(path != nullptr, "((void *)0) != szPath", -1);
    SERVICE_CFG_REQUIRE(*path != '\0', "0 != *szPath", -1);
    SERVICE_CFG_REQUIRE(object != nullptr, "NULL != pObj", -1);
    if (MakeParentDir(path) != 0) {
        return -1;
    }
    // The mode is set before the flush and the rename, so the file never
    // appears with the new file's private mode.
    return DurableReplace(path, kServiceCfgNewFileMode, [path, object](int fd) {
        // Returning -1 from the callback reports the failure to DurableReplace; a print failure
        // also records ERR_WRITE.
        if (json_object_to_fd(fd, object, JSON_C_TO_STRING_PRETTY) != 0) {
            LIB_ERROR_SET(ERR_WRITE);
            return -1;
        }
        // Raises the file from the private mode it was created with to 0644.
        if (fchmod(fd, kServiceCfgFileMode) != 0) {
            ULOG("Fail to chmod [%s]. errno=%m", path);
            return -1;
        }
        return 0;
    });
}

namespace {

// The holder object of item in root, made (or remade) when it is no object.
json_object* HolderForWrite(json_object* root, const ServiceCfgInfoItem* item) {
    // With no holder name, the root object itself is returned; the caller has already checked that
    // it is an object.
    json_object* holder = ServiceCfgHolderGet(root, item->holder);
    if (holder && json_object_is_type(holder, json_type_object)) {
        return holder;
    }
    holder = json_object_new_object();
    if (!holder) {
        return nullptr;
    }
    // Adding under an existing key replaces it, so a holder of another type is dropped along with
    // its old value.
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
        // The array does not own a string it failed to take, so that string is released here; the
        // JsonRef frees the partial array.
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
    const ServiceCfgInfoItem* item = ServiceCfgInfoItemFind(type);
    // An unknown type is rejected before any file is read.
    if (!item) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // The layer is loaded alone, so the file written back keeps that layer's other keys. A missing
    // override or runtime file loads as an empty object, so the first write creates it.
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
    // Removing the key first makes a null or empty list delete the item from this layer. For a
    // top-level item the merged view then falls back to the other layers. A nested item's holder
    // stays, possibly empty, and still hides the lower layers' holder in the merge.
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
    // Nothing is written until every in-memory step has succeeded, so an earlier failure leaves
    // the file as it was.
    if (QUILServiceCfgConfigPathGet(item->layer, service, path, sizeof(path)) != 0) {
        return -1;
    }
    return QUILServiceCfgRootObjectSet(path, root.obj);
}
