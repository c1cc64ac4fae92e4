#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "lib/core/scoped.h"
#include "lib/storage/service_cfg.h"
#include "lib/storage/service_cfg_internal.h"
#include "lib/storage/storage_paths.h"

namespace {

constexpr int kTempPathSize = 4096;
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

// Removes the temporary file unless it was renamed into place.
struct TempFile {
    char path[kTempPathSize] = {};
    bool live = false;
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (live) {
            const int saved = errno;
            (void)unlink(path);
            errno = saved;
        }
    }
};

}  // namespace

int QUILServiceCfgRootObjectSet(const char* path, json_object* object) {
    SERVICE_CFG_REQUIRE(path != nullptr, "((void *)0) != szPath", -1);
    SERVICE_CFG_REQUIRE(*path != '\0', "0 != *szPath", -1);
    SERVICE_CFG_REQUIRE(object != nullptr, "NULL != pObj", -1);
    if (MakeParentDir(path) != 0) {
        return -1;
    }
    TempFile temp;
    const int length = snprintf(temp.path, sizeof(temp.path), "%s.XXXXXX", path);
    if (length < 0 || length >= static_cast<int>(sizeof(temp.path))) {
        LIB_ERROR_SET(ERR_OPEN);
        return -1;
    }
    ScopedFd fd(mkstemp(temp.path));
    if (fd.fd < 0) {
        LIB_ERROR_SET(ERR_OPEN);
        return -1;
    }
    temp.live = true;
    if (json_object_to_fd(fd.fd, object, JSON_C_TO_STRING_PRETTY) != 0 || fsync(fd.fd) != 0) {
        LIB_ERROR_SET(ERR_WRITE);
        return -1;
    }
    // The mode is set before the rename, so the file never appears with
    // the temporary file's private mode.
    if (fchmod(fd.fd, kServiceCfgFileMode) != 0) {
        ULOG("Fail to chmod [%s]. errno=%m", path);
        return -1;
    }
    if (close(fd.release()) != 0) {
        LIB_ERROR_SET(ERR_WRITE);
        return -1;
    }
    if (rename(temp.path, path) != 0) {
        LIB_ERROR_SET(ERR_RENAME);
        return -1;
    }
    temp.live = false;
    return 0;
}
