// Room on the system partition: its size from the RAID device or from the
// first disk's partition table.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/core/scoped.h"
#include "lib/storage/conf_flags.h"
#include "precheck/sys_partition_size.h"

namespace {

// Partition 1 of this disk is measured when the device has no RAID. Partition 3 decides whether
// that partition 1 can grow.
constexpr const char* kRaidSystemDevice = "/dev/md0";
constexpr const char* kSingleDisk = "/dev/sda";
constexpr const char* kSfdisk = "/sbin/sfdisk";
constexpr const char* kDevPrefix = "/dev/";

// Room the patch needs beyond its own unpacked size, in KiB.
constexpr int64_t kSystemPartitionReserveKib = 10240;

// Old single-disk layouts whose system partition grows on the next boot
// count with the size it will have then.
constexpr uint64_t kResizablePartition1Sectors[] = {530082, 273042};
constexpr uint64_t kResizedPartition1Kib = 362455;
constexpr uint64_t kLastFixedPartition3Start = 1333331;

// Buffer sizes for the built sfdisk arguments and for the one output line that is read.
constexpr int kSfdiskArgSize = 64;
constexpr int kSfdiskLineSize = 256;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Next blank-separated field of *cursor: start in *field, length returned,
// 0 when the line has no further field. The field is not terminated.
size_t NextField(const char** cursor, const char** field) {
    const char* p = *cursor;
    while (IsBlank(*p)) {
        ++p;
    }
    const char* start = p;
    while (*p != '\0' && !IsBlank(*p)) {
        ++p;
    }
    *field = start;
    *cursor = p;
    return static_cast<size_t>(p - start);
}

// Value of the leading digits of a field in the given base, saturated.
uint64_t FieldNumber(const char* field, int base) {
    // strtoull stops at the first non-digit, so a field like "fd" in base 16 gives 253 and a
    // non-numeric field gives 0. On overflow it returns ULLONG_MAX and sets ERANGE; errno is
    // restored so callers never see that.
    int savedErrno = errno;
    unsigned long long value = strtoull(field, nullptr, base);
    errno = savedErrno;
    return value;
}

// Size of the RAID system device in KiB; false (logged) when it cannot be measured.
bool RaidDeviceSizeKiB(uint64_t* sizeKiB) {
    ScopedFd fd(open(kRaidSystemDevice, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
        ULOG("Failed to open [%s]", kRaidSystemDevice);
        return false;
    }
    uint64_t bytes = 0;
    // BLKGETSIZE64 reports bytes, which are truncated to whole KiB. The output is written even
    // when the ioctl fails, and then holds 0.
    bool measured = ioctl(fd.fd, BLKGETSIZE64, &bytes) == 0;
    if (!measured) {
        ULOG("Failed to ioctl get size [BLKGETSIZE64]");
    }
    *sizeKiB = bytes / 1024;
    return measured;
}

}  // namespace

// Fields 0 (device) and 2 (end) are only skipped. Fields 1 and 3 are decimal and field 4 is hex.
// Example: "sda1 2048 4095 2048 fd Linux" gives start 2048, sectors 2048 and typeId 253. The line
// "sda1 2048 4095 2048 fd" ends at the NUL right after the id, so it is rejected.
bool SfdiskParsePartitionLine(const char* line, uint64_t* start, uint64_t* sectors,
                              unsigned* typeId) {
    const char* cursor = line;
    const char* field = nullptr;
    uint64_t values[5] = {};
    for (int i = 0; i < 5; ++i) {
        if (NextField(&cursor, &field) == 0) {
            return false;
        }
        if (i == 1 || i == 3) {
            values[i] = FieldNumber(field, 10);
        } else if (i == 4) {
            values[i] = FieldNumber(field, 16);
        }
    }
    if (!IsBlank(*cursor)) {
        return false;
    }
    *start = values[1];
    *sectors = values[3];
    *typeId = values[4] > UINT_MAX ? UINT_MAX : static_cast<unsigned>(values[4]);
    return true;
}

// Returns the partition's sector count and fills the start and type only on success. Any bad
// argument, failure to start the command, missing line or unparsable line gives -1. Partition
// numbers start at 1.
int64_t RCPartitionConfigs(int partition, const char* disk, uint64_t* startSector,
                           unsigned* typeId) {
    if (partition <= 0 || disk == nullptr || startSector == nullptr || typeId == nullptr) {
        return -1;
    }
    // Both "sda" and "/dev/sda" end up as the argument "/dev/sda".
    if (strncmp(disk, kDevPrefix, strlen(kDevPrefix)) == 0) {
        disk += strlen(kDevPrefix);
    }

    char partitionArg[kSfdiskArgSize];
    char diskArg[kSfdiskArgSize];
    snprintf(partitionArg, sizeof(partitionArg), "-N%d", partition);
    snprintf(diskArg, sizeof(diskArg), "/dev/%s", disk);

    // The command is asked for sector units and only the requested partition. Only its first
    // output line is read, so that line must be the partition's own.
    ScopedProcStream stream(
        QLIBCProcPopen(kSfdisk, "r", "-l", "-uS", partitionArg, diskArg, nullptr));
    if (stream.fp == nullptr) {
        return -1;
    }
    char line[kSfdiskLineSize] = {};
    uint64_t start = 0;
    uint64_t sectors = 0;
    unsigned id = 0;
    bool parsed = QLIBCProcFgets(line, sizeof(line), stream.fp) != nullptr &&
                  SfdiskParsePartitionLine(line, &start, &sectors, &id);
    (void)stream.close();
    if (!parsed) {
        return -1;
    }
    *startSector = start;
    *typeId = id;
    // A count above INT64_MAX is clamped, so the result is never negative on success.
    return sectors > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(sectors);
}

// Returns 1 only when partition 3 of /dev/sda starts after kLastFixedPartition3Start and the given
// sector count is one of kResizablePartition1Sectors. Every failure returns 0.
int IsSysPartitionResizable(uint64_t partition1Sectors) {
    uint64_t start = 0;
    unsigned typeId = 0;
    if (RCPartitionConfigs(3, kSingleDisk, &start, &typeId) < 0) {
        ULOG("RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (start <= kLastFixedPartition3Start) {
        ULOG("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
        return 0;
    }
    for (uint64_t sectors : kResizablePartition1Sectors) {
        if (partition1Sectors == sectors) {
            return 1;
        }
    }
    return 0;
}

int CheckSysPartitionSize(int64_t neededKiB) {
    // Saturating add: a need within 10240 of INT64_MAX yields INT64_MAX instead of overflowing.
    int64_t requirement = neededKiB > INT64_MAX - kSystemPartitionReserveKib
                              ? INT64_MAX
                              : neededKiB + kSystemPartitionReserveKib;

    uint64_t sizeKiB = 0;
    if (QUILConfSupportRaid()) {
        if (!RaidDeviceSizeKiB(&sizeKiB)) {
            return 0;
        }
    } else {
        uint64_t start = 0;
        unsigned typeId = 0;
        int64_t sectors = RCPartitionConfigs(1, kSingleDisk, &start, &typeId);
        if (sectors < 0) {
            ULOG("RCPartitionConfigs(/dev/sda1) failed");
            return 0;
        }
        // Sectors are 512 bytes here, so two sectors make one KiB: 1048576 sectors give 524288
        // KiB.
        sizeKiB = static_cast<uint64_t>(sectors) / 2;
        if (IsSysPartitionResizable(static_cast<uint64_t>(sectors)) == 1) {
            // On a listed old layout the size it will have after growing replaces the measured
            // one.
            sizeKiB = kResizedPartition1Kib;
        }
    }

    // Returns 1 when the size is at least the requirement: 524288 KiB against 12288 passes.
    if (sizeKiB < static_cast<uint64_t>(requirement)) {
        ULOG("System Partition is not sufficient. (%lu < %lld)",
             static_cast<unsigned long>(sizeKiB), static_cast<long long>(requirement));
        return 0;
    }
    return 1;
}
