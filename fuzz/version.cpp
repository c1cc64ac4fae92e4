// VERSION records of a patch and of an installed system. Input: the VERSION
// file, '\0', the system's "quilinfo.conf".
#include <sys/stat.h>

#include <string>

#include "fuzz/fuzz_util.h"
#include "version/version_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parts = FuzzSplit(data, size, '\0', 2);
    // A missing second part becomes an empty quilinfo.conf, so both files always exist.
    parts.resize(2);
    const std::string& root = FuzzDir();
    // The static local makes mkdir run once per process; its result is ignored, and if the
    // directory is missing the writes below fail and the input is skipped.
    static const bool made = mkdir((root + "/etc.defaults").c_str(), 0755) == 0;
    (void)made;
    // The same VERSION bytes go to the root and to etc.defaults, so both readers parse one record.
    if (!FuzzWriteFile(root + "/VERSION", parts[0]) ||
        !FuzzWriteFile(root + "/etc.defaults/VERSION", parts[0]) ||
        !FuzzWriteFile(root + "/etc.defaults/quilinfo.conf", parts[1])) {
        return 0;
    }
    int error = 0;
    PatchVersionInfo patch;
    (void)GetPatchVersionInfo(root.c_str(), &patch, &error);
    SysVersionInfo system;
    (void)GetSysVersionInfo(root.c_str(), &system, &error);
    (void)VersionDecimal(parts[0].c_str());
    return 0;
}
