#include "boot/boot_lock.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "boot/boot_set.h"
#include "lib/core/file_util.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/core/safe_open.h"
#include "lib/core/scoped.h"
#include "lib/storage/conf_flags.h"

// "<source file>(<line>): <text>", the form of the boot device messages.
#define BOOT_LOG(fmt, ...) \
    syslog(LOG_ERR, "%s(%d): " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr int kSemCount = 1;
constexpr int kSemMode = 0666;
constexpr unsigned short kSemNumber = 0;
constexpr int kSemFree = 1;
constexpr const char kInstallFlagInc[] = "1";
constexpr const char kInstallFlagDec[] = "0";
constexpr size_t kDevicePathSize = 4096;
constexpr const char* kMkdirTool = "/bin/mkdir";
constexpr mode_t kMountPointMode = 0755;
constexpr const char* kFsTypeFirst = "ext2";
constexpr const char* kFsTypeSecond = "vfat";
constexpr const char* kSysDevRaid = "/dev/md0";
constexpr const char* kSysDevDir = "/dev";
constexpr const char* kSysDevPrefix = "sd";
constexpr const char* kSysDevSuffix = "a1";
// Mounts stacked at the mount point that one run takes off at most; a dead run
// leaves one, so more means something else keeps mounting there.
constexpr int kStaleMountLimit = 8;
// The devices whose mounts a dead run may have left at the mount point.
constexpr const char* kBootPartitionDevices[] = {kBootFactoryDevice, kBootPartitionDevice};

// Set while this process holds the boot lock that QUILBootMount took. A lock
// that could not be taken must not be given back by the unmount that follows:
// posting a semaphore this process never decremented would let two writers in.
bool gMountHoldsLock = false;

// One operation on the boot lock semaphore, always with undo, retried when a
// signal interrupts the wait. Returns 1 on success, 0 on failure (logged).
int SemOperate(short delta) {
    int semId = -1;
    if (!QUILBootSemGet(&semId)) {
        ULOG("QUILBootSemGet fail\n");
        return 0;
    }
    struct sembuf op = {kSemNumber, delta, SEM_UNDO};
    int rc;
    do {
        rc = semop(semId, &op, 1);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ULOG("semop fail semid %d errno %d\n", semId, errno);
        return 0;
    }
    return 1;
}

// Whether path is the root of a mount; a final symbolic link is not followed.
bool IsMountRoot(const char* path) {
    struct statx st;
    if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) != 0) {
        return false;
    }
    if (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
        return (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    // Kernels without the attribute: a mount root lies on another device than
    // its parent directory.
    struct stat self, parent;
    std::string up = std::string(path) + "/..";
    return lstat(path, &self) == 0 && stat(up.c_str(), &parent) == 0 &&
           self.st_dev != parent.st_dev;
}

// Whether the mount at path is one of a boot partition device.
bool IsBootPartitionMount(const char* path) {
    struct stat mounted;
    if (lstat(path, &mounted) != 0) {
        return false;
    }
    for (const char* device : kBootPartitionDevices) {
        struct stat node;
        if (stat(device, &node) == 0 && S_ISBLK(node.st_mode) && node.st_rdev == mounted.st_dev) {
            return true;
        }
    }
    return false;
}

// Takes off a boot partition that a run that died while holding the boot lock
// left mounted at the mount point. Only called with the lock held: every
// writer that follows the lock protocol unmounts before it gives the lock
// back, so such a mount belongs to nobody. Anything else mounted there, and a
// mount still in use, stays. 0, or -1 when a boot partition stays mounted
// because it is busy: the mount then fails as busy.
int UnmountStale(const char* mountPoint) {
    for (int i = 0;
         i < kStaleMountLimit && IsMountRoot(mountPoint) && IsBootPartitionMount(mountPoint); ++i) {
        ULOG("unmount %s left mounted by an ended run", mountPoint);
        if (umount2(mountPoint, UMOUNT_NOFOLLOW) != 0) {
            ULOG("failed to unmount %s (errno:%d)", mountPoint, errno);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int QUILBootSemGet(int* semId) {
    if (!semId) {
        return 0;
    }
    int id = semget(kBootSemKey, kSemCount, IPC_CREAT | IPC_EXCL | kSemMode);
    if (id >= 0) {
        // We created the set: it starts free.
        if (semctl(id, kSemNumber, SETVAL, kSemFree) != 0) {
            return 0;
        }
    } else if (errno == EEXIST) {
        id = semget(kBootSemKey, kSemCount, kSemMode);
        if (id < 0) {
            return 0;
        }
    } else {
        return 0;
    }
    *semId = id;
    return 1;
}

int QUILBootSemPost() {
    return SemOperate(+1);
}

int QUILBootLock() {
    if (!SemOperate(-1)) {
        ULOG("Wait fail");
        return 0;
    }
    if (!QUILBootPartitionsExist()) {
        return 1;
    }
    ScopedFd flag(open(kBootInstallFlag, O_RDWR | O_CLOEXEC));
    if (flag.fd < 0) {
        BOOT_LOG("failed to open %s", kBootInstallFlag);
        (void)QUILBootSemPost();
        return 0;
    }
    if (QLIBCProcWrite(flag.fd, kInstallFlagInc, 1) < 1) {
        BOOT_LOG("failed to inc refcnt on %s", kBootInstallFlag);
        (void)QUILBootSemPost();
        return 0;
    }
    return 1;
}

int QUILBootUnlock() {
    bool flagFailed = false;
    if (QUILBootPartitionsExist()) {
        ScopedFd flag(open(kBootInstallFlag, O_RDWR | O_CLOEXEC));
        if (flag.fd < 0) {
            BOOT_LOG("failed to open %s", kBootInstallFlag);
            flagFailed = true;
        } else if (QLIBCProcWrite(flag.fd, kInstallFlagDec, 1) < 1) {
            BOOT_LOG("failed to dec refcnt on %s", kBootInstallFlag);
            flagFailed = true;
        }
    }
    if (!QUILBootSemPost()) {
        ULOG("Signal fail");
    }
    return flagFailed ? 0 : 1;
}

int QUILBootDevMount(const char* device, const char* mountPoint) {
    // The mount point must be a real directory of this program: nothing is
    // mounted onto a link or into another program's directory, and the tool
    // never meets one.
    if (QLIBCPathExists(mountPoint) && QLIBCSafeIsDirectory(mountPoint) != 0) {
        BOOT_LOG("mount point %s is not a directory of its own [%m]", mountPoint);
        return -1;
    }
    if (QLIBCExec(kMkdirTool, "-p", mountPoint) != 0) {
        BOOT_LOG("failed to mkdir.");
        return -1;
    }
    if (QLIBCSafeDirectory(mountPoint, kMountPointMode) != 0) {
        BOOT_LOG("mount point %s is not a directory of its own [%m]", mountPoint);
        return -1;
    }
    if (mount(device, mountPoint, kFsTypeFirst, MS_SILENT, nullptr) == 0) {
        return 0;
    }
    if (errno == EBUSY) {
        return -1;
    }
    if (mount(device, mountPoint, kFsTypeSecond, MS_SILENT, nullptr) == 0) {
        return 0;
    }
    if (errno != EBUSY) {
        BOOT_LOG("failed to mount boot device %s %s (errno:%d)", device, mountPoint, errno);
    }
    return -1;
}

// Mount: the lock is taken first; when it cannot be taken the mount still goes
// ahead (the lock's own log lines record it), but neither the failed mount nor
// the later unmount gives back a lock this process does not hold.
int QUILBootMount(const char* device, int mountFlag) {
    char path[kDevicePathSize];
    int length = snprintf(path, sizeof(path), "%s", device ? device : kBootPartitionDevice);
    if (mountFlag == 1) {
        if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) {
            ULOG("boot device path too long");
            return -1;
        }
        gMountHoldsLock = QUILBootLock() == 1;
        bool staleBusy = gMountHoldsLock && UnmountStale(kBootMountPoint) != 0;
        if (staleBusy || QUILBootDevMount(path, kBootMountPoint) != 0) {
            if (gMountHoldsLock) {
                (void)QUILBootUnlock();
                gMountHoldsLock = false;
            }
            return -1;
        }
        // Under the lock no other writer is inside a replace: what a cut one
        // left is settled before anyone reads or writes the partition. A set
        // that cannot be completed is not handed on half replaced.
        if (gMountHoldsLock && QUILBootSetSettleMount(kBootMountPoint) != 0) {
            (void)QUILBootMount(path, 0);
            return -1;
        }
        return 0;
    }
    // A link planted at the mount point is not followed to unmount another place.
    (void)umount2(kBootMountPoint, UMOUNT_NOFOLLOW);
    if (gMountHoldsLock) {
        (void)QUILBootUnlock();
        gMountHoldsLock = false;
    }
    return 0;
}

int QUILBootPartitionMount() {
    return QUILBootMount(kBootPartitionDevice, 1);
}

int QUILBootPartitionUnmount() {
    return QUILBootMount(kBootPartitionDevice, 0);
}

int QUILFactoryPartitionMount() {
    return QUILBootMount(kBootFactoryDevice, 1);
}

int QUILFactoryPartitionUnmount() {
    return QUILBootMount(kBootFactoryDevice, 0);
}

int QUILBootPartitionsExist() {
    return 1;
}

int QUILHWVersionGet(char* buffer, size_t size) {
    if (!buffer || size == 0) {
        return -1;
    }
    FILE* file = fopen(kBootHwVersionFile, "re");
    if (!file) {
        return -1;
    }
    memset(buffer, 0, size);
    int readSize = size > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(size);
    char* line = QLIBCProcFgets(buffer, readSize, file);
    (void)fclose(file);
    if (!line) {
        return -1;
    }
    char* cut = strstr(buffer, "-j");
    if (cut) {
        *cut = '\0';
    }
    return 0;
}

int QUILDiskSysDevicePathGet(char* buffer, size_t size) {
    if (!buffer || size == 0) {
        ULOG("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    char path[32];
    if (QUILConfSupportRaid()) {
        snprintf(path, sizeof(path), "%s", kSysDevRaid);
    } else {
        snprintf(path, sizeof(path), "%s/%s%s", kSysDevDir, kSysDevPrefix, kSysDevSuffix);
    }
    // A cut device path would name another device: refuse instead.
    if (strlen(path) >= size) {
        ULOG("buffer of %zu bytes too small for the system device path %s", size, path);
        return -1;
    }
    snprintf(buffer, size, "%s", path);
    return 0;
}
