// Boot devices, the machine-wide boot lock and the boot partition mounts.
#pragma once

#include <cstddef>

inline constexpr const char* BOOT_FACTORY_DEVICE = "/dev/quilboot1";
inline constexpr const char* BOOT_PARTITION_DEVICE = "/dev/quilboot2";
inline constexpr const char* BOOT_MOUNT_POINT = "/tmp/bootmnt";
inline constexpr int BOOT_SEM_KEY = 0x09335808;
inline constexpr const char* BOOT_INSTALL_FLAG = "/proc/sys/kernel/quil_install_flag";
inline constexpr const char* BOOT_HW_VERSION_FILE = "/proc/sys/kernel/quil_hw_version";

int QUILBootSemGet(int* semId);
int QUILBootLock();
int QUILBootUnlock();
int QUILBootSemPost();
int QUILBootDevMount(const char* device, const char* mountPoint);
int QUILBootMount(const char* device, int mountFlag);
int QUILBootPartitionMount();
int QUILBootPartitionUnmount();
int QUILFactoryPartitionMount();
int QUILFactoryPartitionUnmount();
int QUILBootPartitionsExist();
int QUILHWVersionGet(char* buffer, size_t size);
int QUILDiskSysDevicePathGet(char* buffer, size_t size);
