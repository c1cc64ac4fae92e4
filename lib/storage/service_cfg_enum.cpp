/*
 * Lists the services that have a base configuration file. QUILServiceCfgEnum walks the base
 * directory and keeps the regular files whose names end in the suffix and whose contents pass
 * QUILServiceCfgValidate, appending their full paths. Each file that fails validation is moved
 * into the error directory instead. QUILServiceEnum runs that listing into a scratch list and
 * strips the directory and suffix from each path to get the service names. Both append to a list
 * the caller has already allocated and keep the entries it already holds.
 */
#include "lib/storage/service_cfg_enum.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/core/file_util.h"
#include "lib/storage/service_cfg.h"
#include "lib/storage/service_cfg_internal.h"
#include "lib/storage/storage_paths.h"

namespace {

// True when name ends in the suffix; a name that is only the suffix also counts.
bool HasCfgSuffix(const char* name) {
    const size_t length = strlen(name);
    const size_t suffix = strlen(kServiceCfgSuffix);
    return length >= suffix && strcmp(name + length - suffix, kServiceCfgSuffix) == 0;
}

// Moves an invalid base file out of the way, into the error directory.
void Quarantine(const char* name, const char* path) {
    // A failing mkdir, for one when the directory already exists, is only logged; the rename is
    // tried either way.
    if (mkdir(kServiceCfgErrorDir, kServiceCfgDirMode) != 0) {
        ULOG("Failed to mkdir [%s] errno=%d/%m", kServiceCfgErrorDir, errno);
    }
    char target[kServiceCfgEnumPathSize];
    const int length = snprintf(target, sizeof(target), "%s/%s", kServiceCfgErrorDir, name);
    // A cut target would name another file, so an over-long name leaves the invalid file where it
    // is, to be tried again by the next listing.
    if (length < 0 || length >= static_cast<int>(sizeof(target))) {
        return;
    }
    if (rename(path, target) != 0) {
        ULOG("Failed to move file [%s] to [%s] errno=%d/%m", path, target, errno);
    }
}

}  // namespace

int QUILServiceCfgEnum(SzList** ref) {
    SERVICE_CFG_REQUIRE(ref != nullptr && *ref != nullptr, "((void *)0) != pList", -1);
    SzListHolder names(QLIBCSzListAlloc(0));
    if (!names.list ||
        QLIBCFileEnumDir(kServiceCfgBaseDir, nullptr, &names.list, FILE_ENUM_REGULAR) < 0) {
        return -1;
    }
    for (int i = 0; i < names.list->count; ++i) {
        const char* name = QLIBCSzListGet(names.list, i);
        if (!name || !HasCfgSuffix(name)) {
            continue;
        }
        char path[kServiceCfgEnumPathSize];
        const int length = snprintf(path, sizeof(path), "%s/%s", kServiceCfgBaseDir, name);
        if (length < 0 || length >= static_cast<int>(sizeof(path))) {
            continue;  // a cut path would name some other file
        }
        // Moving the file out of the base directory means later listings, and base-layer reads
        // that need a regular file there, no longer see it.
        if (QUILServiceCfgValidate(path) != 0) {
            Quarantine(name, path);
            continue;
        }
        // A failed push ends the walk with -1; the paths appended before it stay in *ref.
        if (QLIBCSzListPush(ref, path) < 0) {
            return -1;
        }
    }
    return 0;
}

int QUILServiceEnum(SzList** ref) {
    SERVICE_CFG_REQUIRE(ref != nullptr && *ref != nullptr, "((void *)0) != pList", -1);
    SzListHolder paths(QLIBCSzListAlloc(kServiceEnumScratchSize));
    if (!paths.list || QUILServiceCfgEnum(&paths.list) != 0) {
        return -1;
    }
    const int suffix = static_cast<int>(strlen(kServiceCfgSuffix));
    for (int i = 0; i < paths.list->count; ++i) {
        const char* path = QLIBCSzListGet(paths.list, i);
        const char* slash = path ? strrchr(path, '/') : nullptr;
        if (!slash) {
            continue;
        }
        const char* base = slash + 1;
        char name[kServiceNameSize];
        // Every path here passed HasCfgSuffix, so the cut length is never negative: "smb.cfg" (7
        // characters) minus the 4 of the suffix gives "smb". A name longer than the buffer is cut
        // to 254 characters.
        snprintf(name, sizeof(name), "%.*s", static_cast<int>(strlen(base)) - suffix, base);
        if (QLIBCSzListPush(ref, name) < 0) {
            return -1;
        }
    }
    return 0;
}
