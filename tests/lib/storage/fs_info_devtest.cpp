// Mounted filesystems on a device: per-mount information, the filtered mount
// list and free space, against tmpfs mounts made by the tests.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

#include "lib/storage/filesystem.h"
#include "tests/lib/storage/storage_devtest_util.h"

namespace {

using namespace storage_test;

// Every mount point the tests make sits under this path. TearDown deletes the path only after the
// mounts are detached.
constexpr const char* kBase = "/mnt/fstest";

class FsInfoDevTest : public ::testing::Test {
  protected:
    // Mounts are detached in reverse order, so a path mounted twice loses its upper mount first.
    // MNT_DETACH and the ignored result keep the cleanup going even if one unmount fails.
    void TearDown() override {
        for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) {
            (void)umount2(it->c_str(), MNT_DETACH);
        }
        fs::remove_all(kBase);
        // These are directories made outside kBase for a mount, such as /volumeUSB1.
        for (const std::string& dir : madeDirs) {
            fs::remove_all(dir);
        }
    }
    // Mounts a tmpfs named source at path (made first).
    void Mount(const std::string& path, const std::string& source, unsigned long flags = 0,
               const char* options = "size=1m") {
        fs::create_directories(path);
        // An ASSERT in a void helper returns only from the helper. After a failed mount the test
        // goes on, and the path is not recorded for TearDown.
        ASSERT_EQ(mount(source.c_str(), path.c_str(), "tmpfs", flags, options), 0) << path;
        mounted.push_back(path);
    }
    std::vector<std::string> mounted;
    std::vector<std::string> madeDirs;
};

// This holder owns the array that FSInfoGetAll fills. Set count to the number of requested paths
// before the call, so the destructor frees one slot per path.
struct FsInfoArray {
    FS_INFO** infos = nullptr;
    int count = 0;
    ~FsInfoArray() { FSInfoFreeAll(infos, count); }
};

// Frees the info from QUILFSInfoGet when the test ends, even after a failed ASSERT.
struct FsInfoHolder {
    FS_INFO* info = nullptr;
    ~FsInfoHolder() { QUILFSInfoFree(info); }
};

TEST_F(FsInfoDevTest, TmpfsMountIsReportedWithItsSizes) {
    const std::string path = std::string(kBase) + "/t";
    // nr_inodes=100 fixes the inode count so the test can expect exact numbers. An empty tmpfs of
    // size=1m reports 1048576 bytes both total and available.
    Mount(path, "orxtest-a", 0, "size=1m,nr_inodes=100");
    FsInfoHolder fs;
    ASSERT_EQ(QUILFSInfoGet(path.c_str(), &fs.info), 1);
    ASSERT_NE(fs.info, nullptr);
    EXPECT_STREQ(fs.info->mountPoint, path.c_str());
    EXPECT_STREQ(fs.info->device, "orxtest-a");
    EXPECT_EQ(fs.info->fsType, 1);
    EXPECT_EQ(fs.info->mountState, kFsMountRw);
    EXPECT_EQ(fs.info->totalBytes, 1024u * 1024u);
    EXPECT_EQ(fs.info->availBytes, 1024u * 1024u);
    EXPECT_EQ(fs.info->totalInodes, 100u);
    EXPECT_EQ(fs.info->freeInodes, 99u);  // the root directory takes one
    // The available size agrees with availBytes for the same path.
    EXPECT_EQ(QUILFSGetFSAvailSize(path.c_str()), 1024u * 1024u);
}

TEST_F(FsInfoDevTest, MountStateTypeAndAbsence) {
    const std::string ro = std::string(kBase) + "/ro";
    Mount(ro, "orxtest-ro", MS_RDONLY);
    const std::string proc = std::string(kBase) + "/proc";
    fs::create_directories(proc);
    ASSERT_EQ(mount("proc", proc.c_str(), "proc", 0, nullptr), 0);
    // Recorded so that TearDown also detaches the proc mount.
    mounted.push_back(proc);

    FsInfoHolder roInfo;
    ASSERT_EQ(QUILFSInfoGet(ro.c_str(), &roInfo.info), 1);
    EXPECT_EQ(roInfo.info->mountState, kFsMountRo);

    FsInfoHolder volume;
    // /volume1 is a mount the device already has, and the test expects it to be read-write.
    ASSERT_EQ(QUILFSInfoGet("/volume1", &volume.info), 1);
    EXPECT_EQ(volume.info->fsType, 1);  // ext2 by its magic
    EXPECT_EQ(volume.info->mountState, kFsMountRw);

    // A type neither table knows counts as not mounted; so does a plain directory.
    for (const std::string& path : {proc, std::string(kBase), std::string("/volume1/")}) {
        // The pointer starts as a dummy non-null value, which proves that a result of 0 also
        // stores null. The trailing slash in /volume1/ keeps it from matching the /volume1 mount
        // point.
        FS_INFO* info = reinterpret_cast<FS_INFO*>(1);
        EXPECT_EQ(QUILFSInfoGet(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info, nullptr) << path;
    }
    FS_INFO* info = nullptr;
    LogWatch log;
    // Either null argument returns -1 and logs a bad parameter line.
    EXPECT_EQ(QUILFSInfoGet(nullptr, &info), -1);
    EXPECT_EQ(QUILFSInfoGet("/volume1", nullptr), -1);
    EXPECT_TRUE(log.Has("filesystem.cpp", "bad parameter")) << log.Dump();
}

// The mount type decides before the magic: an ext2 filesystem mounted with
// the ext4 driver (whose magic reads as ext2/3) is reported as ext4.
TEST_F(FsInfoDevTest, MountTypeDecidesBeforeTheMagic) {
    const std::string path = std::string(kBase) + "/ext4";
    fs::create_directories(path);
    ASSERT_EQ(mount("/dev/quilboot1", path.c_str(), "ext4", MS_RDONLY, nullptr), 0)
        << strerror(errno);
    mounted.push_back(path);
    // statfs confirms the magic alone would give type 1. So the type 2 reported below can only
    // come from the ext4 mount type text.
    struct statfs st;
    ASSERT_EQ(statfs(path.c_str(), &st), 0);
    ASSERT_EQ(st.f_type, 0xEF53);
    FsInfoHolder info;
    ASSERT_EQ(QUILFSInfoGet(path.c_str(), &info.info), 1);
    EXPECT_STREQ(info.info->device, "/dev/quilboot1");
    EXPECT_EQ(info.info->fsType, 2);
}

TEST_F(FsInfoDevTest, PathMountedTwiceKeepsTheFirstEntry) {
    const std::string path = std::string(kBase) + "/twice";
    // Both mounts sit on the same path and the second hides the first. Even so, the lookup stops
    // at the first matching line of the mount list.
    Mount(path, "orxtest-first");
    Mount(path, "orxtest-second");
    FsInfoHolder fs;
    ASSERT_EQ(QUILFSInfoGet(path.c_str(), &fs.info), 1);
    EXPECT_STREQ(fs.info->device, "orxtest-first");
}

TEST_F(FsInfoDevTest, AllPathsFromOnePass) {
    const std::string a = std::string(kBase) + "/a";
    const std::string b = std::string(kBase) + "/with blank";
    // b is mounted before a, so the mount list order differs from the order of the requests.
    Mount(b, "orxtest-b");
    Mount(a, "orxtest-a");
    // /volume1 comes first in the mount list and fills the last slot, so the
    // search for the later entries wraps around to the first slots.
    SzListHolder paths(QLIBCSzListAlloc(0));
    // The requests are 0 for a, 1 for a path that is never mounted, 2 for b and 3 for /volume1.
    // Result slots follow this order, not the mount list order.
    for (const std::string& p : {a, std::string(kBase) + "/none", b, std::string("/volume1")}) {
        ASSERT_GE(QLIBCSzListPush(&paths.list, p.c_str()), 0);
    }
    FsInfoArray all;
    all.count = paths.list->count;
    // It returns 3, the number of paths found. The array still has one slot per request, and the
    // unmounted path's slot is null.
    ASSERT_EQ(FSInfoGetAll(paths.list, &all.infos), 3);
    ASSERT_NE(all.infos, nullptr);
    ASSERT_NE(all.infos[0], nullptr);
    EXPECT_STREQ(all.infos[0]->device, "orxtest-a");
    EXPECT_EQ(all.infos[1], nullptr);
    ASSERT_NE(all.infos[2], nullptr);
    EXPECT_STREQ(all.infos[2]->mountPoint, b.c_str());  // the kernel's \040 decoded
    EXPECT_STREQ(all.infos[2]->device, "orxtest-b");
    ASSERT_NE(all.infos[3], nullptr);
    EXPECT_STREQ(all.infos[3]->device, "/dev/md2");

    // A null list or a null output pointer returns -1.
    FS_INFO** infos = nullptr;
    EXPECT_EQ(FSInfoGetAll(nullptr, &infos), -1);
    EXPECT_EQ(FSInfoGetAll(paths.list, nullptr), -1);
}

TEST_F(FsInfoDevTest, OverLongMountLineIsSkippedAndTheRestStillRead) {
    // A mount point of about 4000 bytes makes a mount line longer than the
    // 4096-byte line buffer together with its other fields.
    std::string deep = kBase;
    // kBase has 11 bytes and each step adds 151, so after 26 steps the path is 11 + 3926 = 3937
    // bytes. With the 200-byte source and the other fields, the line passes 4096.
    while (deep.size() < 3900) {
        deep += "/" + std::string(150, 'd');
    }
    Mount(deep, std::string(200, 'S'));
    const std::string after = std::string(kBase) + "/after";
    Mount(after, "orxtest-after");
    FS_INFO* info = nullptr;
    // The deep mount's line is skipped, so it counts as not mounted, yet the line after it is
    // still read.
    EXPECT_EQ(QUILFSInfoGet(deep.c_str(), &info), 0);
    FsInfoHolder fs;
    ASSERT_EQ(QUILFSInfoGet(after.c_str(), &fs.info), 1);
    EXPECT_STREQ(fs.info->device, "orxtest-after");

    SzListHolder list(QLIBCSzListAlloc(0));
    const FsPathFilter filter = {kBase, 0};
    ASSERT_EQ(QUILFSPathEnum(&filter, &list.list), 0);
    // Only the after mount is listed, because the deep mount's line never parses.
    ASSERT_EQ(list.list->count, 1);
    EXPECT_STREQ(QLIBCSzListGet(list.list, 0), after.c_str());
}

TEST_F(FsInfoDevTest, PathEnumFiltersByPrefixAndState) {
    const std::string rw = std::string(kBase) + "/rw";
    const std::string ro = std::string(kBase) + "/ro";
    Mount(rw, "orxtest-rw");
    Mount(ro, "orxtest-ro", MS_RDONLY);
    Mount("/volumeUSB1/usbshare", "orxtest-usb");
    madeDirs.push_back("/volumeUSB1");
    struct Case {
        const char* prefix;
        int flags;
        std::vector<std::string> expected;
    };
    // With no state flags, or with both, read-write and read-only mounts are listed in mount
    // order. The prefix is plain text, so /volume matches /volume1 and /volumeUSB1/usbshare alike.
    const Case cases[] = {
        {kBase, 0, {rw, ro}},
        {kBase, kFsPathFilterRw, {rw}},
        {kBase, kFsPathFilterRo, {ro}},
        {kBase, kFsPathFilterRw | kFsPathFilterRo, {rw, ro}},
        {"/volume", kFsPathFilterRw, {"/volume1", "/volumeUSB1/usbshare"}},
        {"/nothing", 0, {}},
    };
    for (const Case& c : cases) {
        SzListHolder list(QLIBCSzListAlloc(0));
        // The list already holds "kept". The results show the call appends rather than replaces,
        // so they are read from index 1.
        ASSERT_GE(QLIBCSzListPush(&list.list, "kept"), 0);
        const FsPathFilter filter = {c.prefix, c.flags};
        ASSERT_EQ(QUILFSPathEnum(&filter, &list.list), 0);
        std::vector<std::string> got;
        for (int i = 1; i < list.list->count; ++i) {
            got.push_back(QLIBCSzListGet(list.list, i));
        }
        EXPECT_EQ(got, c.expected) << c.prefix << " " << c.flags;
        EXPECT_STREQ(QLIBCSzListGet(list.list, 0), "kept");
    }
    // No filter: every mount, "/" first.
    SzListHolder all(QLIBCSzListAlloc(0));
    ASSERT_EQ(QUILFSPathEnum(nullptr, &all.list), 0);
    // A null filter lists every mount. The device's own mounts come on top of the three made here,
    // so more than four are expected.
    ASSERT_GT(all.list->count, 4);
    EXPECT_STREQ(QLIBCSzListGet(all.list, 0), "/");
}

TEST_F(FsInfoDevTest, PathEnumAndAvailSizeBadInput) {
    LogWatch log;
    SzList* none = nullptr;
    // A null output pointer, or a pointer to a null list, returns -1.
    EXPECT_EQ(QUILFSPathEnum(nullptr, nullptr), -1);
    EXPECT_EQ(QUILFSPathEnum(nullptr, &none), -1);
    EXPECT_EQ(QUILFSGetFSAvailSize(nullptr), 0u);
    // The available size has no error result. A null or missing path simply gives 0.
    EXPECT_EQ(QUILFSGetFSAvailSize("/no/such/path"), 0u);
    EXPECT_TRUE(log.Has("filesystem.cpp", "bad parameter")) << log.Dump();
    bool availLogged = false;
    for (const std::string& line : log.Lines()) {
        // The regex accepts only a whole line made of the file name, a line number in parentheses
        // and the message. That checks the log format more strictly than Has does.
        availLogged |= std::regex_match(line, std::regex(R"(filesystem\.cpp\(\d+\)bad parameter)"));
    }
    EXPECT_TRUE(availLogged) << log.Dump();
}

}  // namespace
