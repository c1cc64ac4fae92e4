#include "firmware/bios.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/core/lib_error.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/updater_base/shell.h"

namespace {

constexpr const char* kBiosImage = "bios.ROM";
constexpr const char* kFlashTool = "H2OFFT-Lx64";
constexpr const char* kToolConfig = "platform.ini";

// The two kernel modules the flashing tool needs: where they are installed,
// their names for unloading, and their sources in the patch directory.
struct BiosModule {
    const char* installedName;
    const char* moduleName;
    const char* source;
    const char* sourceForOldKernel;
};
constexpr BiosModule kModules[] = {
    {"isfl_drv_x64.ko", "isfl_drv", "isfl_drv_x64.ko", "isfl_drv_x64_3_2_40.ko"},
    {"lfdd_drv.ko", "lfdd_drv", "lfdd_drv.ko", "lfdd_drv_3_2_40.ko"},
};
constexpr const char* kModulesDir = "/lib/modules";
constexpr const char* kOldKernelRelease = "3.2.40";

// Device nodes the tool opens.
struct BiosNode {
    const char* path;
    unsigned major;
    unsigned minor;
};
constexpr BiosNode kMemNode = {"/dev/mem", 1, 1};
constexpr BiosNode kIsflNode = {"/dev/isfl", 100, 0};
constexpr mode_t kNodeMode = 0640;

constexpr const char* kCopyTool = "/bin/cp";
constexpr const char* kInsmod = "/sbin/insmod";
constexpr const char* kRmmod = "/sbin/rmmod";

// Exit statuses of the flashing tool that mean the image was written.
constexpr int kToolSuccess[] = {0, 5, 7};

constexpr size_t kDirSize = 4096;
constexpr size_t kPathSize = kDirSize + 256;

bool Exists(const char* path) {
    struct stat info;
    return stat(path, &info) == 0;
}

void InstalledPath(const BiosModule& module, char (&path)[kPathSize]) {
    snprintf(path, sizeof(path), "%s/%s", kModulesDir, module.installedName);
}

// Copies both modules to their installed paths when either is missing,
// choosing the build for the running kernel. 0 or -1 (logged).
int InstallModules(const struct utsname& system, const char* patchDir) {
    char isfl[kPathSize];
    char lfdd[kPathSize];
    InstalledPath(kModules[0], isfl);
    InstalledPath(kModules[1], lfdd);
    if (Exists(isfl) && Exists(lfdd)) {
        return 0;
    }
    bool oldKernel = strstr(system.release, kOldKernelRelease) != nullptr;
    if (!oldKernel) {
        ULOG("Can't find correct isfl and lfdd driver, insert current isfl and lfdd");
    }
    for (const BiosModule& module : kModules) {
        char source[kPathSize];
        char target[kPathSize];
        int length = snprintf(source, sizeof(source), "%s/%s", patchDir,
                              oldKernel ? module.sourceForOldKernel : module.source);
        InstalledPath(module, target);
        if (length < 0 || static_cast<size_t>(length) >= sizeof(source) ||
            QLIBCExec(kCopyTool, source, target) != 0) {
            ULOG("driver module copy fail");
            return -1;
        }
    }
    return 0;
}

// Creates a character device node; one that exists already is accepted.
bool MakeNode(const BiosNode& node) {
    return mknod(node.path, S_IFCHR | kNodeMode, makedev(node.major, node.minor)) == 0 ||
           errno == EEXIST;
}

bool ToolSucceeded(int status) {
    for (int ok : kToolSuccess) {
        if (status == ok) {
            return true;
        }
    }
    return false;
}

// Everything between finding the image and unloading the modules.
int FlashBios(const PatchDir& patchDir) {
    struct utsname system;
    if (uname(&system) != 0) {
        ULOG("fail to get architecture type");
        return -1;
    }
    if (InstallModules(system, patchDir.path) != 0) {
        return -1;
    }
    char isfl[kPathSize];
    char lfdd[kPathSize];
    InstalledPath(kModules[0], isfl);
    InstalledPath(kModules[1], lfdd);
    if (!PatchDirHas(patchDir, kToolConfig) || !PatchDirHas(patchDir, kFlashTool) ||
        !Exists(isfl) || !Exists(lfdd)) {
        ULOG("Bios upgrade needed file is not exist");
        return -1;
    }
    if (!MakeNode(kMemNode)) {
        ULOG("fail to mknod /dev/mem, errno=%d", errno);
        return -1;
    }
    if (!MakeNode(kIsflNode)) {
        ULOG("fail to mknod /dev/isfl, errno=%d", errno);
        return -1;
    }
    if (QLIBCExec(kInsmod, isfl) != 0 || QLIBCExec(kInsmod, lfdd) != 0) {
        ULOG("insert module failed!");
        return -1;
    }
    // Fixed text: the tool and the image are named by the update's layout.
    char command[kUpdtCommandLineSize];
    snprintf(command, sizeof(command), "./%s %s -BIOS -ALL -N", kFlashTool, kBiosImage);
    // A tool killed by a signal reports 128 + the signal, never an accepted status.
    int status = UPDTShellStatusIn(patchDir.path, command);
    if (!ToolSucceeded(status)) {
        LIB_ERROR_SET(ERR_EXEC);
        ULOG("%s failed!", command);
        return -1;
    }
    return 0;
}

}  // namespace

int QUILBiosUpdate(const PatchDir& patchDir) {
    int result = 0;
    if (!PatchDirHas(patchDir, kBiosImage)) {
        ULOG("No image provided, skip BIOS updating. System updating sequence continue...\n");
    } else {
        result = FlashBios(patchDir);
    }
    // Unloaded on every return, also when nothing was loaded.
    for (const BiosModule& module : kModules) {
        (void)QLIBCExec(kRmmod, module.moduleName);
    }
    return result;
}
