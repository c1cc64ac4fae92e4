/*
 * Unit tests of the mount list reader and the filesystem type lookups, run on text in memory
 * rather than on the live mount table. ReadAll feeds text through fmemopen to MountListNext. Each
 * call fills a caller's line buffer and a MountEntry, until the call returns 0. The tests check
 * that fields are split on blanks or tabs, that malformed and over-long lines are skipped and
 * kernel escapes decoded, and that a buffer with no room stops at once. The last tests map options
 * to a read-only flag, and mount type texts or statfs magics to type numbers.
 */
#include "lib/storage/filesystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/storage/storage_paths.h"

namespace {

// Holds the four fields as strings, so a whole list of entries can be compared with the defaulted
// ==.
struct Entry {
    std::string device;
    std::string mountPoint;
    std::string type;
    std::string options;
    bool operator==(const Entry&) const = default;
};

// Every entry the reader takes from text, through a memory stream.
std::vector<Entry> ReadAll(const std::string& text) {
    std::vector<Entry> entries;
    // The stream covers exactly the string's bytes, so the last line may end without a newline.
    FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!file) {
        ADD_FAILURE() << "fmemopen failed";
        return entries;
    }
    char line[kMountLineSize];
    MountEntry entry;
    while (MountListNext(file, line, sizeof(line), &entry)) {
        // Copied right away, since the fields come from the same entry and line buffer that the
        // next call refills.
        entries.push_back({entry.device, entry.mountPoint, entry.type, entry.options});
    }
    fclose(file);
    return entries;
}

TEST(MountList, ReadsFieldsAndSkipsMalformedLines) {
    // Empty, blank and two-field lines are skipped. Tabs separate fields like spaces. The trailing
    // dump and pass numbers are not kept.
    const std::string text =
        "/dev/md0 / ext4 rw,relatime 0 0\n"
        "\n"
        "broken line\n"
        "tmpfs /tmp tmpfs rw 0 0\n"
        "   \t  \n"
        "/dev/sdq1\t/volumeUSB1/usbshare\tvfat\tro,noatime\t0\t0\n"
        "/dev/x /no/newline ext2 rw";
    const std::vector<Entry> expected = {
        {"/dev/md0", "/", "ext4", "rw,relatime"},
        {"tmpfs", "/tmp", "tmpfs", "rw"},
        {"/dev/sdq1", "/volumeUSB1/usbshare", "vfat", "ro,noatime"},
        {"/dev/x", "/no/newline", "ext2", "rw"},
    };
    EXPECT_EQ(ReadAll(text), expected);
}

TEST(MountList, DecodesKernelEscapesInDeviceAndMountPoint) {
    // \040 is the kernel's escape for a space and \134 for a backslash. Both are decoded in the
    // device and in the mount point.
    const std::string text = "my\\040disk /volume1/with\\040blank\\134x ext4 rw 0 0\n";
    const std::vector<Entry> expected = {{"my disk", "/volume1/with blank\\x", "ext4", "rw"}};
    EXPECT_EQ(ReadAll(text), expected);
}

TEST(MountList, OverLongLineIsSkippedWhole) {
    // The tail of the long line would parse as a mount of /volume1 if it were
    // read as a line of its own.
    const std::string text = "dev /" + std::string(kMountLineSize * 2, 'a') +
                             " x /volume1 ext4 rw 0 0\n"
                             "tmpfs /tmp tmpfs rw 0 0\n";
    // Only the tmpfs line comes back. The whole long line is dropped up to its newline, so its
    // tail is never read as a line of its own.
    const std::vector<Entry> expected = {{"tmpfs", "/tmp", "tmpfs", "rw"}};
    EXPECT_EQ(ReadAll(text), expected);
}

TEST(MountList, BufferWithoutRoomForOneCharacterReadsNothing) {
    // Such a buffer never advances through the list: the reader must stop at
    // once instead of spinning. The alarm ends a spinning reader.
    struct Case {
        const char* text;
        int size;
    };
    // Sizes 1, 0 and -1 leave no room for a character beside the NUL. The stream gets one extra
    // byte, so even empty text opens a stream of size 1.
    const Case cases[] = {
        {"", 1}, {"", 0}, {"/dev/md0 / ext4 rw 0 0\n", 1}, {"x\n", -1}, {"a b c d", 1},
    };
    for (const Case& c : cases) {
        const std::string text = c.text;
        FILE* file = fmemopen(const_cast<char*>(text.data()), text.size() + 1, "r");
        ASSERT_NE(file, nullptr);
        char line[2] = {'x', 'x'};
        MountEntry entry;
        // If MountListNext loops, SIGALRM ends the test process after five seconds.
        alarm(5);
        EXPECT_EQ(MountListNext(file, line, c.size, &entry), 0) << c.text << " " << c.size;
        alarm(0);
        fclose(file);
    }
}

TEST(MountList, ReadOnlyOptions) {
    struct Case {
        const char* options;
        int readOnly;
    };
    const Case cases[] = {
        {"ro,relatime", 1}, {"rw,relatime", 0}, {"rw,errors=corrupt", 1}, {"ro", 1}, {"", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MountOptionsReadOnly(c.options), c.readOnly) << c.options;
    }
}

TEST(FsType, MountTypeTextBeforeMagic) {
    EXPECT_EQ(FsTypeFromMountType("ext4"), 2);
    EXPECT_EQ(FsTypeFromMountType("fuse.glusterfs"), 10);
    EXPECT_EQ(FsTypeFromMountType("fuse.gvfsd-fuse"), 12);
    EXPECT_EQ(FsTypeFromMountType("fuse.quilrepofs"), 20);
    EXPECT_EQ(FsTypeFromMountType("fuseblk.ntfs"), 5);
    EXPECT_EQ(FsTypeFromMountType("fuse.ntfs"), 5);
    // The text ext3 is not in the mount type table and gives kFsTypeUnknown.
    EXPECT_EQ(FsTypeFromMountType("ext3"), kFsTypeUnknown);

    EXPECT_EQ(FsTypeFromMagic(0xEF53), 1);
    EXPECT_EQ(FsTypeFromMagic(0x01021994), 1);
    EXPECT_EQ(FsTypeFromMagic(0x4d44), 0);
    // statfs reports large magics sign-extended on some ABIs.
    EXPECT_EQ(FsTypeFromMagic(static_cast<int32_t>(0x9123683E)), 3);
    EXPECT_EQ(FsTypeFromMagic(0xFF534D42), 6);
    EXPECT_EQ(FsTypeFromMagic(0x2011BAB0), 18);
    // An unknown magic such as proc's makes QUILFSInfoGet report the path as not mounted.
    EXPECT_EQ(FsTypeFromMagic(0x9fa0), kFsTypeUnknown);  // proc
}

}  // namespace
