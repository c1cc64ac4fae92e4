// The run context of one invocation.
#include "updater/run_context.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

RunContext UPDTRunContextMake() {
    return RunContext{&UPDTSettings, ScopedFd(), {}, kUpdtStatusFiles};
}

int UPDTRunContextHoldPatchDir(RunContext* ctx, const char* dir) {
    size_t length = strlen(dir);
    if (length >= sizeof(ctx->patchDirPath)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // O_PATH: the directory only has to be searchable, as for entering it.
    ScopedFd fd(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0) {
        return -1;
    }
    ctx->patchDirFd = std::move(fd);
    memcpy(ctx->patchDirPath, dir, length + 1);
    return 0;
}
