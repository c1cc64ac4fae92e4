/*
 * Builds a layer file's path from the layer's directory, the service name and the suffix, and
 * finds the object that holds a key one level down from the top.
 */
#include <cstdio>
#include <cstring>

#include "lib/storage/service_cfg.h"
#include "lib/storage/service_cfg_internal.h"
#include "lib/storage/storage_paths.h"

namespace {

// Maps a layer to its directory; any other value gives null, which the caller reports as a bad
// parameter.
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
    // For service "smb" the path is the layer directory followed by "/smb.cfg". A result that does
    // not fit, counting the terminator, is an error rather than a cut path.
    const int length = snprintf(buffer, size, "%s/%s%s", dir, service, kServiceCfgSuffix);
    if (length < 0 || length >= size) {
        LIB_ERROR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return 0;
}

// Looks only one level down: holder names a key of root itself, and its value is returned whatever
// its type, so callers check the type.
json_object* ServiceCfgHolderGet(json_object* root, const char* holder) {
    if (!holder) {
        return root;
    }
    json_object* value = nullptr;
    return json_object_object_get_ex(root, holder, &value) ? value : nullptr;
}
