// Boot devices, the machine-wide boot lock and the boot partition mounts.
#pragma once

#include <cstddef>

inline constexpr const char* kBootFactoryDevice = "/dev/quilboot1";
inline constexpr const char* kBootPartitionDevice = "/dev/quilboot2";
inline constexpr const char* kBootMountPoint = "/tmp/bootmnt";
inline constexpr int kBootSemKey = 0x09335808;
inline constexpr const char* kBootInstallFlag = "/proc/sys/kernel/quil_install_flag";
inline constexpr const char* kBootHwVersionFile = "/proc/sys/kernel/quil_hw_version";

int QUILBootSemGet(int* semId);
// Takes the boot lock (System V semaphore with undo) and raises the kernel's
// install-flag count: 1, or 0 with nothing held. A process that dies holding
// the lock gives the semaphore back through undo; the count stays raised.
int QUILBootLock();
// Lowers the count and gives the semaphore back (always): 1, or 0 when the
// install flag could not be written.
int QUILBootUnlock();
int QUILBootSemPost();
int QUILBootDevMount(const char* device, const char* mountPoint);
// mountFlag 1: takes the boot lock and mounts device (null: the boot partition)
// at the mount point; a failed mount gives the lock back. With the lock held,
// whatever a dead run left mounted there is unmounted first, and what a cut
// set replace left on the partition is settled (QUILBootSetSettleMount): a
// replace that cannot be completed fails the mount. Any other flag:
// unmounts the mount point and gives the lock back. 0, or -1 when mounting
// fails. When the lock cannot be taken the mount still goes ahead, but the
// lock is then never given back by this process: posting a semaphore it never
// took would let another writer in.
int QUILBootMount(const char* device, int mountFlag);
int QUILBootPartitionMount();
int QUILBootPartitionUnmount();
int QUILFactoryPartitionMount();
int QUILFactoryPartitionUnmount();
int QUILBootPartitionsExist();
int QUILHWVersionGet(char* buffer, size_t size);
int QUILDiskSysDevicePathGet(char* buffer, size_t size);
