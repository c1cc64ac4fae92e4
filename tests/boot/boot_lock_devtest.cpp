// The boot lock and the boot partition mounts, with real processes, inside a
// simulated device.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boot/boot_lock.h"
#include "tests/boot/boot_lock_devutil.h"

namespace {

using boottest::BootSemValue;
using boottest::InstallFlagMark;
using boottest::SyslogMark;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

constexpr const char* kFlagAside = "/proc/sys/kernel/quil_install_flag.aside";

class BootLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UnmountAll();
        boottest::RemoveBootSem();
    }
    void TearDown() override {
        RestoreInstallFlag();
        UnmountAll();
        boottest::RemoveBootSem();
    }
    static void UnmountAll() {
        while (umount(kBootMountPoint) == 0) {
        }
    }
    // Takes the install flag away, so opening it fails.
    static void HideInstallFlag() { ASSERT_EQ(rename(kBootInstallFlag, kFlagAside), 0); }
    static void RestoreInstallFlag() { (void)rename(kFlagAside, kBootInstallFlag); }

    // The device mounted at the mount point, as the st_rdev of its node; 0 when
    // nothing is mounted there.
    static dev_t MountedDevice() {
        struct stat point, parent;
        if (stat(kBootMountPoint, &point) != 0 || stat("/tmp", &parent) != 0 ||
            point.st_dev == parent.st_dev) {
            return 0;
        }
        return point.st_dev;
    }
    static dev_t NodeDevice(const char* node) {
        struct stat info;
        return stat(node, &info) == 0 ? info.st_rdev : static_cast<dev_t>(-1);
    }
};

TEST_F(BootLockTest, LockAndUnlockCountOnTheInstallFlag) {
    InstallFlagMark flag;
    SyslogMark log;
    ASSERT_EQ(QUILBootLock(), 1);
    EXPECT_EQ(BootSemValue(), 0);
    EXPECT_EQ(flag.Since(), "1");
    EXPECT_EQ(QUILBootUnlock(), 1);
    EXPECT_EQ(BootSemValue(), 1);
    EXPECT_EQ(flag.Since(), "10");
    EXPECT_EQ(log.Since(), "");
}

TEST_F(BootLockTest, InstallFlagThatCannotBeOpened) {
    SyslogMark log;
    HideInstallFlag();
    // The lock is not kept when the count cannot be raised.
    EXPECT_EQ(QUILBootLock(), 0);
    EXPECT_EQ(BootSemValue(), 1);
    EXPECT_THAT(log.Since(), ContainsRegex("boot_lock\\.cpp\\([0-9]+\\): failed to open "
                                           "/proc/sys/kernel/quil_install_flag"));
    RestoreInstallFlag();

    // Unlock reports the flag failure but still gives the semaphore back.
    ASSERT_EQ(QUILBootLock(), 1);
    HideInstallFlag();
    SyslogMark unlockLog;
    EXPECT_EQ(QUILBootUnlock(), 0);
    EXPECT_EQ(BootSemValue(), 1);
    EXPECT_THAT(unlockLog.Since(), HasSubstr("): failed to open /proc/sys/kernel/"
                                             "quil_install_flag"));
}

// Several processes, racing also to create the semaphore, take the lock many
// times: never two inside at once.
TEST_F(BootLockTest, RacingProcessesNeverHoldItTogether) {
    struct Shared {
        std::atomic<int> inside;
        std::atomic<int> overlaps;
        std::atomic<int> entries;
    };
    void* memory =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    Shared* shared = new (memory) Shared{{0}, {0}, {0}};
    constexpr int kProcesses = 4;
    constexpr int kRounds = 25;
    pid_t children[kProcesses];
    for (pid_t& child : children) {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int round = 0; round < kRounds; ++round) {
                if (QUILBootLock() != 1) {
                    _exit(2);
                }
                if (shared->inside.fetch_add(1) != 0) {
                    shared->overlaps.fetch_add(1);
                }
                shared->entries.fetch_add(1);
                usleep(300);
                shared->inside.fetch_sub(1);
                if (QUILBootUnlock() != 1) {
                    _exit(3);
                }
            }
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(shared->overlaps.load(), 0);
    EXPECT_EQ(shared->entries.load(), kProcesses * kRounds);
    EXPECT_EQ(BootSemValue(), 1);
    munmap(memory, sizeof(Shared));
}

TEST_F(BootLockTest, HolderKilledFreesTheLockForTheNextWaiter) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        int locked = QUILBootLock();
        (void)!write(ready[1], &locked, sizeof(locked));
        pause();
        _exit(0);
    }
    close(ready[1]);
    int locked = 0;
    ASSERT_EQ(read(ready[0], &locked, sizeof(locked)), static_cast<ssize_t>(sizeof(locked)));
    close(ready[0]);
    ASSERT_EQ(locked, 1);
    EXPECT_EQ(BootSemValue(), 0);

    // A waiter that blocks until the holder dies.
    pid_t waiter = fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
        alarm(10);
        _exit(QUILBootLock() == 1 && QUILBootUnlock() == 1 ? 0 : 1);
    }
    usleep(200 * 1000);
    int status = 0;
    EXPECT_EQ(waitpid(waiter, &status, WNOHANG), 0) << "the waiter got a held lock";

    ASSERT_EQ(kill(holder, SIGKILL), 0);
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(BootSemValue(), 1);
}

TEST_F(BootLockTest, MountWithoutDeviceMountsTheBootPartition) {
    InstallFlagMark flag;
    ASSERT_EQ(QUILBootMount(nullptr, 1), 0);
    EXPECT_EQ(MountedDevice(), NodeDevice(kBootPartitionDevice));
    EXPECT_EQ(BootSemValue(), 0);
    EXPECT_EQ(QUILBootMount(nullptr, 0), 0);
    EXPECT_EQ(MountedDevice(), 0u);
    EXPECT_EQ(BootSemValue(), 1);

    ASSERT_EQ(QUILFactoryPartitionMount(), 0);
    EXPECT_EQ(MountedDevice(), NodeDevice(kBootFactoryDevice));
    // The unmount forms unmount whatever is mounted there.
    EXPECT_EQ(QUILBootPartitionUnmount(), 0);
    EXPECT_EQ(MountedDevice(), 0u);
    EXPECT_EQ(BootSemValue(), 1);
    EXPECT_EQ(flag.Since(), "1010");
}

// A run that died with a partition mounted leaves the mount behind; the next
// mount under the lock takes it off (stacked ones too) instead of failing busy.
TEST_F(BootLockTest, MountTakesOffWhatADeadRunLeftMounted) {
    struct Case {
        const char* left;
        std::vector<const char*> mounted;
    };
    const Case cases[] = {
        {"nothing", {}},
        {"the factory partition", {kBootFactoryDevice}},
        {"the boot partition", {kBootPartitionDevice}},
        {"two mounts stacked", {kBootPartitionDevice, kBootFactoryDevice}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left);
        ASSERT_EQ(mkdir(kBootMountPoint, 0755) == 0 || errno == EEXIST, true);
        for (const char* device : c.mounted) {
            ASSERT_EQ(mount(device, kBootMountPoint, "ext2", MS_SILENT, nullptr), 0) << device;
        }
        InstallFlagMark flag;
        SyslogMark log;
        ASSERT_EQ(QUILBootPartitionMount(), 0);
        EXPECT_EQ(MountedDevice(), NodeDevice(kBootPartitionDevice));
        EXPECT_EQ(QUILBootPartitionUnmount(), 0);
        EXPECT_EQ(MountedDevice(), 0u);
        EXPECT_EQ(BootSemValue(), 1);
        EXPECT_EQ(flag.Since(), "10");
        std::string lines = log.Since();
        size_t unmounted = 0;
        for (size_t at = 0; (at = lines.find("unmount /tmp/bootmnt left mounted by an ended run",
                                             at)) != std::string::npos;
             ++at) {
            ++unmounted;
        }
        EXPECT_EQ(unmounted, c.mounted.size()) << lines;
    }
}

// A left mount that something still uses is never detached lazily: it stays,
// the mount fails as busy and gives the lock back. A mount of another device
// at the mount point is not the boot lock's to take off.
TEST_F(BootLockTest, BusyOrForeignLeftMountIsNotTakenOff) {
    ASSERT_EQ(mkdir(kBootMountPoint, 0755) == 0 || errno == EEXIST, true);
    for (const char* device : {kBootFactoryDevice, kBootPartitionDevice}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(mount(device, kBootMountPoint, "ext2", MS_SILENT, nullptr), 0);
        int user = open(kBootMountPoint, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(user, 0);
        InstallFlagMark flag;
        SyslogMark log;
        int mounted = QUILBootPartitionMount();
        EXPECT_EQ(mounted, -1);
        EXPECT_EQ(MountedDevice(), NodeDevice(device));
        if (mounted == 0) {
            (void)QUILBootPartitionUnmount();
        }
        EXPECT_EQ(BootSemValue(), 1);
        EXPECT_EQ(flag.Since(), "10");
        EXPECT_THAT(log.Since(), ContainsRegex("failed to unmount /tmp/bootmnt \\(errno:16\\)"));
        close(user);
        ASSERT_EQ(umount(kBootMountPoint), 0);
    }
    ASSERT_EQ(mount("tmpfs", kBootMountPoint, "tmpfs", MS_SILENT, nullptr), 0);
    ASSERT_EQ(QUILBootPartitionMount(), 0);
    EXPECT_EQ(MountedDevice(), NodeDevice(kBootPartitionDevice));
    EXPECT_EQ(QUILBootPartitionUnmount(), 0);
    // The other mount is still there.
    EXPECT_NE(MountedDevice(), 0u);
    ASSERT_EQ(umount(kBootMountPoint), 0);
}

// Without the boot lock nothing proves a mount stale: it may be the holder's.
TEST_F(BootLockTest, MountWithoutTheLockLeavesAnotherMountAlone) {
    ASSERT_EQ(mkdir(kBootMountPoint, 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mount(kBootFactoryDevice, kBootMountPoint, "ext2", MS_SILENT, nullptr), 0);
    HideInstallFlag();
    ASSERT_EQ(QUILBootPartitionMount(), 0);
    EXPECT_EQ(MountedDevice(), NodeDevice(kBootPartitionDevice));
    EXPECT_EQ(QUILBootPartitionUnmount(), 0);
    EXPECT_EQ(MountedDevice(), NodeDevice(kBootFactoryDevice));
    EXPECT_EQ(BootSemValue(), 1);
}

TEST_F(BootLockTest, BusyMountFailsWithoutALogLine) {
    ASSERT_EQ(QUILBootPartitionMount(), 0);
    SyslogMark log;
    EXPECT_EQ(QUILBootDevMount(kBootPartitionDevice, kBootMountPoint), -1);
    EXPECT_EQ(log.Since(), "");
    EXPECT_EQ(QUILBootPartitionUnmount(), 0);
}

TEST_F(BootLockTest, FailedMountGivesTheLockBack) {
    InstallFlagMark flag;
    SyslogMark log;
    EXPECT_EQ(QUILBootMount("/dev/no-such-device", 1), -1);
    EXPECT_EQ(BootSemValue(), 1);
    EXPECT_EQ(MountedDevice(), 0u);
    EXPECT_EQ(flag.Since(), "10");
    EXPECT_THAT(log.Since(),
                ContainsRegex("boot_lock\\.cpp\\([0-9]+\\): failed to mount boot "
                              "device /dev/no-such-device /tmp/bootmnt \\(errno:[0-9]+\\)"));
}

// A lock that could not be taken: the mount still goes ahead, but neither it
// nor the unmount may give back a semaphore this process never took.
TEST_F(BootLockTest, FailedLockIsNeverGivenBack) {
    HideInstallFlag();
    ASSERT_EQ(QUILBootPartitionMount(), 0);
    EXPECT_EQ(MountedDevice(), NodeDevice(kBootPartitionDevice));
    EXPECT_EQ(BootSemValue(), 1);
    EXPECT_EQ(QUILBootPartitionUnmount(), 0);
    EXPECT_EQ(MountedDevice(), 0u);
    EXPECT_EQ(BootSemValue(), 1);

    EXPECT_EQ(QUILBootMount("/dev/no-such-device", 1), -1);
    EXPECT_EQ(BootSemValue(), 1);
}

TEST_F(BootLockTest, HardwareVersion) {
    std::string saved = boottest::ReadFile(kBootHwVersionFile);
    struct Case {
        const char* text;
        int rc;
        const char* model;
    } cases[] = {
        {"KT480+-j\n", 0, "KT480+"},
        {"KR9100+-j2\n", 0, "KR9100+"},
        {"QX880\n", 0, "QX880\n"},
        {"", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        boottest::WriteFile(kBootHwVersionFile, c.text);
        char model[32];
        memset(model, 'x', sizeof(model));
        EXPECT_EQ(QUILHWVersionGet(model, sizeof(model)), c.rc);
        model[sizeof(model) - 1] = '\0';
        EXPECT_STREQ(model, c.model);
    }
    // A long model is cut to the buffer.
    boottest::WriteFile(kBootHwVersionFile, "ABCDEFGHIJ\n");
    char small[5];
    EXPECT_EQ(QUILHWVersionGet(small, sizeof(small)), 0);
    EXPECT_STREQ(small, "ABCD");
    boottest::WriteFile(kBootHwVersionFile, saved);
}

TEST_F(BootLockTest, SystemDevicePath) {
    char path[32] = "untouched";
    SyslogMark log;
    EXPECT_EQ(QUILDiskSysDevicePathGet(path, 0), -1);
    EXPECT_STREQ(path, "untouched");
    EXPECT_THAT(log.Since(), ContainsRegex("boot_lock\\.cpp:[0-9]+ out put szDevPath can not be "
                                           "NULL and path length can't be zero"));
    EXPECT_EQ(QUILDiskSysDevicePathGet(nullptr, 32), -1);
    // The simulated device supports RAID.
    EXPECT_EQ(QUILDiskSysDevicePathGet(path, sizeof(path)), 0);
    EXPECT_STREQ(path, "/dev/md0");
    // Too small for the whole path: refused rather than cut.
    char tiny[4] = "abc";
    EXPECT_EQ(QUILDiskSysDevicePathGet(tiny, sizeof(tiny)), -1);
    EXPECT_STREQ(tiny, "abc");
}

}  // namespace
