// The recover patch backup: the boot files of the update, with their manifest
// lines, copied to the system partition for a later system migration.
#include "boot/recover_patch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "boot/boot_images.h"
#include "boot/boot_lock.h"
#include "boot/cksum.h"
#include "lib/core/durable_file.h"
#include "lib/core/file_util.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/core/safe_open.h"
#include "lib/core/scoped.h"
#include "lib/updater_base/shell.h"

namespace {

// The file list is a library function of its own; its lines name its source.
constexpr const char* kFileGetSource = "lib/system/system_patch_file_get";
#define FILE_GET_LOG(fmt, ...) \
    syslog(LOG_ERR, "%s:%d " fmt, kFileGetSource, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Files of an update that do not belong in the recover patch.
constexpr const char* kExcludedNames[] = {
    "hda1.tgz",      "indexdb.txz",  "quilhdpack_img.txz",
    "checksum.quil", "Quilmark.sig", "RedBoot.msys",
};

constexpr const char* kCpPath = "/bin/cp";
constexpr const char* kRmPath = "/bin/rm";
constexpr const char* kMkdirPath = "/bin/mkdir";
constexpr const char* kPatchDirMode = "0755";
constexpr size_t kFileListBytes = kRecoverPatchNameSize * kRecoverPatchMaxFiles;
constexpr size_t kDevicePathSize = 32;
constexpr size_t kPathSize = 4096;
constexpr int64_t kStatBlockBytes = 512;

bool IsExcluded(const char* name) {
    for (const char* excluded : kExcludedNames) {
        if (strcmp(name, excluded) == 0) {
            return true;
        }
    }
    return false;
}

// Only logged: the copy itself finds out whether the room really runs out.
void LogSpaceShortage(const PatchDir& patch, const char (*names)[kRecoverPatchNameSize],
                      int count) {
    struct statfs fs;
    if (statfs(kUpdtRootMountPoint, &fs) != 0) {
        ULOG("failed to statfs %s", kUpdtRootMountPoint);
        ULOG("not enough space for backup quil image.");
        return;
    }
    int64_t available = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
    for (int i = 0; i < count; ++i) {
        struct stat st;
        if (fstatat(patch.fd, names[i], &st, 0) != 0) {
            ULOG("can't stat file %s", names[i]);
            break;
        }
        available -= static_cast<int64_t>(st.st_blocks) * kStatBlockBytes;
    }
    if (available < 0) {
        ULOG("not enough space.");
    }
}

}  // namespace

int QUILSystemPatchFileGet(const char* dir, char (*names)[kRecoverPatchNameSize], size_t capacity,
                           int* count) {
    if (dir == nullptr || names == nullptr || count == nullptr || capacity == 0) {
        FILE_GET_LOG("parameter cannot be NULL");
        return -1;
    }
    ScopedDir d(opendir(dir));
    if (d.dir == nullptr) {
        FILE_GET_LOG("failed to open %s directory", dir);
        return -5;
    }
    *count = 0;
    struct dirent* entry;
    while ((entry = readdir(d.dir)) != nullptr) {
        if (entry->d_type != DT_REG || IsExcluded(entry->d_name)) {
            continue;
        }
        if (static_cast<size_t>(*count) * kRecoverPatchNameSize >= capacity) {
            FILE_GET_LOG("not enough space for rgszPathInfo[][]");
            return -7;
        }
        // A cut name would name another file, or none: the list cannot hold it.
        size_t length = strlen(entry->d_name);
        if (length >= kRecoverPatchNameSize) {
            FILE_GET_LOG("file name too long: %s", entry->d_name);
            return -1;
        }
        memcpy(names[*count], entry->d_name, length + 1);
        ++*count;
    }
    return 0;
}

int QUILRecoverPatchCopy(const PatchDir& patch, const char (*names)[kRecoverPatchNameSize],
                         int count, const char* targetDir, const char* collectFile) {
    // Whatever is at the path goes (a link itself, never its target); the
    // collection then appends only to a regular file of its own.
    (void)unlink(collectFile);
    std::string patchManifest = PatchDirFile(patch, kCksumManifestName);
    for (int i = 0; i < count; ++i) {
        // "--": a file named like an option is still a file to copy. The
        // copy starts in the patch directory, where the names are.
        if (QLIBCProcExeclIn(patch.path, kCpPath, kForkFlagsKeepCwd, "-f", "--", names[i],
                             targetDir, nullptr) != 0) {
            ULOG("fail to backup image files. file(%s), to path(%s)", names[i], targetDir);
            return -1;
        }
        int status = QUILManifestCollectLines(patchManifest.c_str(), names[i], collectFile);
        if (status != MANIFEST_COLLECT_OK) {
            ULOG("failed to get checksum, file(%s), Error[%d]", names[i], status);
            return -1;
        }
    }
    char manifest[kPathSize];
    snprintf(manifest, sizeof(manifest), "%s/%s", targetDir, kCksumManifestName);
    if (QLIBCProcExeclIn(patch.path, kCpPath, kForkFlagsKeepCwd, "-af", collectFile, manifest,
                         nullptr) != 0) {
        ULOG("failed to update recover patch checksum");
        return -1;
    }
    // The run reports success only over a recover patch that a power cut
    // cannot take back: its files, the directory and the directory's name.
    if (DurableSyncTree(targetDir) != 0 || DurableSyncParentDir(targetDir) != 0) {
        ULOG("failed to flush recover patch %s [%m]", targetDir);
        return -1;
    }
    return 0;
}

int QUILRecoverPatchBackup(const PatchDir& patch, bool isNetworkInstall) {
    char names[kRecoverPatchMaxFiles][kRecoverPatchNameSize] = {};
    int count = 0;
    char patchDir[kPathSize];
    snprintf(patchDir, sizeof(patchDir), "%s%s", kUpdtRootMountPoint, kRecoverPatchDir);

    int result = -1;
    do {
        if (QUILSystemPatchFileGet(patch.path, names, kFileListBytes, &count) < 0) {
            ULOG("fail to get system patch file names");
            break;
        }
        char device[kDevicePathSize] = {};
        if (QUILDiskSysDevicePathGet(device, sizeof(device)) != 0 || UPDTMountRoot(device) != 0) {
            ULOG("fail to mount root partition at %s", kUpdtRootMountPoint);
            break;
        }
        LogSpaceShortage(patch, names, count);

        int status = QLIBCProcExecl(kRmPath, kForkFlagsKeepCwd, "-rf", patchDir, nullptr);
        if (status != 0) {
            ULOG("fail to clear quil boot folder (%s). WEXITSTATUS()=%d", patchDir, status);
        }
        status = QLIBCProcExecl(kMkdirPath, kForkFlagsKeepCwd, "-p", "-m", kPatchDirMode, patchDir,
                                nullptr);
        // The copies go only into a real directory of this program.
        if (status == 0 && QLIBCSafeIsDirectory(patchDir) != 0) {
            status = kFileToolFailedStatus;
        }
        if (status != 0) {
            ULOG("fail to create quil boot folder (%s). WEXITSTATUS()=%d", patchDir, status);
            ULOG("fail to make quil boot folder (%s).", patchDir);
            break;
        }
        if (QUILRecoverPatchCopy(patch, names, count, patchDir, kRecoverPatchCollectFile) != 0) {
            ULOG("fail to back up image to %s", patchDir);
            break;
        }
        ULOG("successfully backup image for System Migration in path (%s).", patchDir);
        result = 0;
    } while (false);

    UPDTUmount(kUpdtRootMountPoint, isNetworkInstall);
    return result;
}
