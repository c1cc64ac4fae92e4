#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "lib/core/durable_file.h"
#include "lib/storage/service_cfg.h"
#include "lib/storage/service_cfg_internal.h"
#include "lib/storage/storage_paths.h"

namespace {

constexpr uid_t kRootUid = 0;
constexpr gid_t kRootGid = 0;

// Creates the directory that will hold path. 0 or -1 (logged).
int MakeParentDir(const char* path) {
    const std::string text(path);
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos) {
        ULOG("faild to get dir path [%s]", path);
        return -1;
    }
    const std::string dir = slash == 0 ? "/" : text.substr(0, slash);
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
        if (json_object_to_fd(fd, object, JSON_C_TO_STRING_PRETTY) != 0) {
            LIB_ERROR_SET(ERR_WRITE);
            return -1;
        }
        if (fchmod(fd, kServiceCfgFileMode) != 0) {
            ULOG("Fail to chmod [%s]. errno=%m", path);
            return -1;
        }
        return 0;
    });
}
