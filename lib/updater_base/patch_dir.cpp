// Names of the patch directory's files.
#include "lib/updater_base/patch_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

// True when fstatat on name, relative to dir.fd, succeeds; any error reads as absent.
bool PatchDirHas(const PatchDir& dir, const char* name) {
    struct stat info;
    return fstatat(dir.fd, name, &info, 0) == 0;
}

std::string PatchDirFile(const PatchDir& dir, const char* name) {
    return std::string(dir.path) + "/" + name;
}
