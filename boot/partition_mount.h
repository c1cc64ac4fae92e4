// A mounted boot or factory partition, with the boot lock held, owned for a
// scope: the destructor unmounts it and gives the lock back.
#pragma once

#include <cerrno>
#include <utility>

#include "boot/boot_lock.h"

struct ScopedPartitionMount {
    using Unmount = int (*)();
    Unmount unmount = nullptr;  // null: nothing mounted

    ScopedPartitionMount() = default;
    // Mounts with mountFn (which takes the lock); mounted() tells whether it did.
    ScopedPartitionMount(int (*mountFn)(), Unmount unmountFn)
        : unmount(mountFn() == 0 ? unmountFn : nullptr) {}
    ScopedPartitionMount(ScopedPartitionMount&& other) noexcept
        : unmount(std::exchange(other.unmount, nullptr)) {}
    ScopedPartitionMount& operator=(ScopedPartitionMount&& other) noexcept {
        if (this != &other) {
            reset();
            unmount = std::exchange(other.unmount, nullptr);
        }
        return *this;
    }
    ScopedPartitionMount(const ScopedPartitionMount&) = delete;
    ScopedPartitionMount& operator=(const ScopedPartitionMount&) = delete;
    ~ScopedPartitionMount() { reset(); }

    bool mounted() const { return unmount != nullptr; }
    // Hands the mount and the lock on: the caller unmounts.
    Unmount release() { return std::exchange(unmount, nullptr); }
    void reset() {
        if (Unmount fn = std::exchange(unmount, nullptr)) {
            int saved = errno;
            (void)fn();
            errno = saved;
        }
    }
};

// The boot partition at the boot mount point.
inline ScopedPartitionMount MountBootPartition() {
    return ScopedPartitionMount(QUILBootPartitionMount, QUILBootPartitionUnmount);
}
// The factory partition at the boot mount point.
inline ScopedPartitionMount MountFactoryPartition() {
    return ScopedPartitionMount(QUILFactoryPartitionMount, QUILFactoryPartitionUnmount);
}
