// System partition size: the partition table as sfdisk reports it, the old
// resizable single-disk layouts, and the RAID system device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <climits>

#include "precheck/space_check.h"
#include "precheck/sys_partition_size.h"
#include "tests/precheck/space_check_devtest_util.h"

namespace {

using namespace spacetest;

constexpr const char* kCallsLog = "/var/sim/calls.log";

class SysPartitionDevTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetPartitionLine(1, nullptr);
        SetPartitionLine(3, nullptr);
    }
    void TearDown() override {
        SetPartitionLine(1, nullptr);
        SetPartitionLine(3, nullptr);
    }
    ScopedRestore quilinfo_{kQuilinfo};
};

// From the first output line, the fourth field is returned as the sector count, the second as the
// start, and the fifth, read as hex, as the type id. A missing id, an id not followed by a blank,
// or a field that cannot be read gives -1. Overlong numbers saturate to the type's maximum instead
// of failing.
TEST_F(SysPartitionDevTest, PartitionLineParsing) {
    struct Case {
        const char* name;
        std::string line;
        int64_t sectors;
        uint64_t start;
        unsigned typeId;
    };
    const Case cases[] = {
        {"blanks", "/dev/sda1   2048   4982527   4980480   fd Linux raid autodetect\n", 4980480,
         2048, 0xfd},
        {"tabs", "/dev/sda1\t1333332\t9\t100\t83\tLinux\n", 100, 1333332, 0x83},
        {"id must be followed by a blank", "/dev/sda1 1 2 3 fd\n", -1, 0, 0},
        {"missing id", "/dev/sda1 1 2 3\n", -1, 0, 0},
        {"no output", "", -1, 0, 0},
        {"only the first line counts", "Device Boot Start\n/dev/sda1 1 2 3 fd Linux\n", -1, 0, 0},
        {"fields beyond 255 characters are not read",
         "/dev/" + std::string(300, 'x') + " 1 2 3 fd Linux\n", -1, 0, 0},
        {"huge numbers saturate",
         "/dev/sda1 99999999999999999999999 2 99999999999999999999999 fffffffffffff Linux\n",
         INT64_MAX, UINT64_MAX, UINT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetPartitionLine(1, c.line.c_str());
        uint64_t start = 0;
        unsigned typeId = 0;
        EXPECT_EQ(RCPartitionConfigs(1, "/dev/sda", &start, &typeId), c.sectors);
        // start and typeId are compared only on success; a failing call's outputs are not checked.
        if (c.sectors >= 0) {
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(typeId, c.typeId);
        }
    }
}

// "/dev/sda" and "sda" lead to the same sfdisk call. A partition of 0 or -1, or a null disk,
// returns -1 before sfdisk runs, so exactly two calls are logged.
TEST_F(SysPartitionDevTest, SfdiskArgumentsAndBadArguments) {
    SetPartitionLine(3, PartitionLine(3, 1333332, 1000, "83").c_str());
    WriteFile(kCallsLog, "");
    uint64_t start = 0;
    unsigned typeId = 0;
    EXPECT_EQ(RCPartitionConfigs(3, "/dev/sda", &start, &typeId), 1000);
    EXPECT_EQ(RCPartitionConfigs(3, "sda", &start, &typeId), 1000);
    EXPECT_EQ(RCPartitionConfigs(0, "sda", &start, &typeId), -1);
    EXPECT_EQ(RCPartitionConfigs(-1, "sda", &start, &typeId), -1);
    EXPECT_EQ(RCPartitionConfigs(1, nullptr, &start, &typeId), -1);
    const std::string call = "/sbin/sfdisk\t-l\t-uS\t-N3\t/dev/sda\n";
    EXPECT_EQ(ReadFile(kCallsLog), call + call);
}

TEST_F(SysPartitionDevTest, ResizableLayouts) {
    struct Case {
        const char* name;
        int64_t partition3Start;  // -1: no partition 3
        uint64_t partition1Sectors;
        int expected;
        std::vector<std::string> logged;
    };
    // A layout is resizable only when partition 1 has 530082 or 273042 sectors and partition 3
    // starts at 1333332. Starting one sector earlier is logged as not resizeable, and a missing
    // partition 3 is logged as a failed lookup.
    const Case cases[] = {
        {"530082 sectors", 1333332, 530082, 1, {}},
        {"273042 sectors", 1333332, 273042, 1, {}},
        {"other size", 1333332, 530083, 0, {}},
        {"partition 3 at the last fixed sector",
         1333331,
         530082,
         0,
         {"System Partition is not resizeable. (1333331)"}},
        {"no partition 3", -1, 530082, 0, {"RCPartitionConfigs(/dev/sda3) failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetPartitionLine(
            3,
            c.partition3Start < 0
                ? nullptr
                : PartitionLine(3, static_cast<uint64_t>(c.partition3Start), 5000, "83").c_str());
        size_t mark = orxsim::SimInsideSyslogMark();
        EXPECT_EQ(IsSysPartitionResizable(c.partition1Sectors), c.expected);
        EXPECT_EQ(orxtest::Logged(mark, "sys_partition_size.cpp", orxtest::LoggedLines::kOfSource),
                  c.logged);
    }
}

// Without supportraid the check reads the single disk's partitions. The need is compared against
// the room plus 10240 KiB. A resizable layout counts as 362455 KiB, so a need of 352215 (+10240 =
// 362455) passes and 352216 fails. A fixed layout counts its own 530082 sectors, which is 265041
// KiB.
TEST_F(SysPartitionDevTest, SingleDiskSize) {
    WriteFile(kQuilinfo, "unique=\"orx_x86_64_model\"\n");
    struct Case {
        const char* name;
        const char* partition1;  // null: no partition 1
        uint64_t partition3Start;
        int64_t neededKiB;
        int expected;
        std::vector<std::string> logged;
    };
    const std::string resizable = PartitionLine(1, 2048, 530082, "fd");
    const Case cases[] = {
        {"resizable counts as 362455 KiB", resizable.c_str(), 1333332, 352215, 1, {}},
        {"resizable, one KiB short",
         resizable.c_str(),
         1333332,
         352216,
         0,
         {"System Partition is not sufficient. (362455 < 362456)"}},
        {"fixed counts its own size",
         resizable.c_str(),
         1333331,
         254801,
         1,
         {"System Partition is not resizeable. (1333331)"}},
        {"fixed, one KiB short",
         resizable.c_str(),
         1333331,
         254802,
         0,
         {"System Partition is not resizeable. (1333331)",
          "System Partition is not sufficient. (265041 < 265042)"}},
        {"no partition 1", nullptr, 1333332, 0, 0, {"RCPartitionConfigs(/dev/sda1) failed"}},
        {"negative need compares unsigned",
         resizable.c_str(),
         1333332,
         -20000,
         0,
         {"System Partition is not sufficient. (362455 < -9760)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetPartitionLine(1, c.partition1);
        SetPartitionLine(3, PartitionLine(3, c.partition3Start, 5000, "83").c_str());
        size_t mark = orxsim::SimInsideSyslogMark();
        // Each case runs in a fresh child so that the quilinfo written above is read anew.
        EXPECT_EQ(InChild([&] { return CheckSysPartitionSize(c.neededKiB); }), c.expected);
        EXPECT_EQ(orxtest::Logged(mark, "sys_partition_size.cpp", orxtest::LoggedLines::kOfSource),
                  c.logged);
    }
}

// Returns the size of /dev/md0 in KiB via BLKGETSIZE64, or 0 when the device cannot be opened or
// the ioctl fails.
uint64_t RaidDeviceKiB() {
    int fd = open("/dev/md0", O_RDONLY | O_CLOEXEC);
    uint64_t bytes = 0;
    if (fd >= 0) {
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
            bytes = 0;
        }
        close(fd);
    }
    return bytes / 1024;
}

// With supportraid the RAID device is measured instead. A need of size - 10240 passes, and size -
// 10239 fails, logged as size < size + 1: the same 10240 KiB margin the single disk uses.
TEST_F(SysPartitionDevTest, RaidDeviceSize) {
    WriteFile(kQuilinfo, "unique=\"orx_x86_64_model\"\nsupportraid=\"yes\"\n");
    const int64_t sizeKiB = static_cast<int64_t>(RaidDeviceKiB());
    ASSERT_GT(sizeKiB, 10240);
    EXPECT_EQ(InChild([&] { return CheckSysPartitionSize(sizeKiB - 10240); }), 1);

    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(InChild([&] { return CheckSysPartitionSize(sizeKiB - 10239); }), 0);
    EXPECT_EQ(
        orxtest::Logged(mark, "sys_partition_size.cpp", orxtest::LoggedLines::kOfSource),
        std::vector<std::string>{"System Partition is not sufficient. (" + std::to_string(sizeKiB) +
                                 " < " + std::to_string(sizeKiB + 1) + ")"});
}

// A missing /dev/md0 and a regular file in its place both end in 0 from CheckSysPartitionSize,
// each logging the step that failed. The real device is renamed back at the end.
TEST_F(SysPartitionDevTest, RaidDeviceThatCannotBeMeasured) {
    WriteFile(kQuilinfo, "unique=\"orx_x86_64_model\"\nsupportraid=\"yes\"\n");
    ASSERT_EQ(rename("/dev/md0", "/dev/md0.saved"), 0);

    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(InChild([] { return CheckSysPartitionSize(0); }), 0);
    EXPECT_EQ(orxtest::Logged(mark, "sys_partition_size.cpp", orxtest::LoggedLines::kOfSource),
              std::vector<std::string>{"Failed to open [/dev/md0]"});

    WriteFile("/dev/md0", "not a block device");
    mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(InChild([] { return CheckSysPartitionSize(0); }), 0);
    EXPECT_EQ(orxtest::Logged(mark, "sys_partition_size.cpp", orxtest::LoggedLines::kOfSource),
              std::vector<std::string>{"Failed to ioctl get size [BLKGETSIZE64]"});

    ASSERT_EQ(rename("/dev/md0.saved", "/dev/md0"), 0);
}

}  // namespace
