// The volume list on a device: records built from the volume table and the
// mounts, sorting, external volumes, and volumes left out as bricks of the
// scale-out file system.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "lib/storage/conf_flags.h"
#include "lib/storage/volume.h"
#include "tests/lib/storage/storage_devtest_util.h"

namespace {

using namespace storage_test;

// The scale-out file system's configuration. The fixture saves and restores it, and tests write
// gluster_id and role into it.
constexpr const char* kGlusterConf = "/var/packages/MeshStore/etc/quilgluster.conf";
// Marker files for the dual-head question: the last test expects a brick on an expansion-unit root
// to count only while kDualHead exists.
constexpr const char* kDualHead = "/tmp/.dualhead";
constexpr const char* kNotDualHead = "/tmp/.not.dualhead";

// Owns a list returned by an enumeration and frees it at scope end. Paths walks the next links in
// list order.
struct InfoList {
    VolumeInfo* list = nullptr;
    explicit InfoList(VolumeInfo* l) : list(l) {}
    ~InfoList() { QUILVolumeInfoListFree(list); }
    std::vector<std::string> Paths() const {
        std::vector<std::string> paths;
        for (const VolumeInfo* v = list; v; v = v->next) {
            paths.push_back(v->mountPath);
        }
        return paths;
    }
};

class VolumeInfoDevTest : public ::testing::Test {
  protected:
    // /volume3, /volumeX4 and the USB share get 2 MiB tmpfs mounts, with /volumeX4 read-only,
    // while /volume2 stays a plain unmounted directory. /volume1 is not made here and is expected
    // to exist on the device.
    void SetUp() override {
        for (const char* path : {"/volume2", "/volume3", "/volumeX4", "/volumeUSB1/usbshare"}) {
            fs::create_directories(path);
        }
        Mount("/volume3", "orxtest-v3", 0);
        Mount("/volumeX4", "orxtest-x4", MS_RDONLY);
        Mount("/volumeUSB1/usbshare", "orxtest-usb", 0);
        fs::remove_all(kDualHead);
        fs::remove_all(kNotDualHead);
    }
    void TearDown() override {
        for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) {
            (void)umount2(it->c_str(), MNT_DETACH);
        }
        for (const char* path : {"/volume2", "/volume3", "/volumeX4", "/volumeUSB1"}) {
            fs::remove_all(path);
        }
        // Brick entries a test made under /volume1 are removed here, since /volume1 belongs to the
        // device and is not deleted.
        for (const auto& entry : fs::directory_iterator("/volume1")) {
            if (entry.path().filename().string().find("@brick") != std::string::npos) {
                fs::remove_all(entry.path());
            }
        }
        fs::remove_all(kDualHead);
        fs::remove_all(kNotDualHead);
    }
    void Mount(const char* path, const char* source, unsigned long flags) {
        // On failure the ASSERT leaves only this helper, so a path is recorded just for mounts
        // that succeeded and TearDown never unmounts one that was not made.
        ASSERT_EQ(mount(source, path, "tmpfs", flags, "size=2m"), 0) << path;
        mounted.push_back(path);
    }
    // This machine as a storage node of the scale-out file system.
    void JoinAsStorageNode(const char* role = "1") {
        // Joining means join_orx_cms set to yes plus a gluster file naming an id and a role. The
        // brick cases accept roles 1 and 3.
        WriteFile(kConfCurrentFile, "join_orx_cms=\"yes\"\n");
        WriteFile(kGlusterConf, std::string("gluster_id=\"g-1\"\nrole=\"") + role + "\"\n");
    }

    std::vector<std::string> mounted;
    // Members are built before SetUp and destroyed after TearDown, so each device file is saved
    // before a test writes it and put back after the mounts are gone.
    RestoredFile table{kVolumeTableFile};
    RestoredFile current{kConfCurrentFile};
    RestoredFile gluster{kGlusterConf};
    RestoredFile defaults{kConfDefaultsFile};
};

// Columns are device, mount point, status, task, location and container. The rows are not in
// volume order, so the results show sorting. The last device path is longer than a record keeps.
constexpr const char* kTable =
    "/dev/md5 /volume3 crashed none loc-internal cnr-internal\n"
    "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-eunit\n"
    "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
    "/dev/md6 /volumeX4 normal none loc-eunit cnr-eunit\n"
    "/dev/md4/with/a/device/path/over/32 /volume2 normal building loc-internal cnr-cross\n";

TEST_F(VolumeInfoDevTest, InternalVolumesSortedWithTheirState) {
    WriteFile(kVolumeTableFile, kTable);
    // The internal enumeration leaves out the USB row and sorts by volume number, whatever the
    // table order.
    InfoList got(QUILVolumeMountVolInfoEnum(0, 0));
    ASSERT_EQ(got.Paths(),
              (std::vector<std::string>{"/volume1", "/volume2", "/volume3", "/volumeX4"}));
    struct Expected {
        int number;
        int pathType;
        int container;
        int fsType;
        const char* devPath;
        int mounted;
        int writable;
        bool hasSize;
    };
    // Container follows the column: cnr-internal gives 2, cnr-cross 1 and cnr-eunit 4. The
    // unmounted /volume2 has fsType -1, no sizes, and its device path cut to 31 characters.
    // /volume3 is mounted read-write but reported unwritable because its status is crashed.
    const Expected expected[] = {
        {1, VOLUME_PATH_INTERNAL, 2, 1, "/dev/md2", 1, 1, true},
        {2, VOLUME_PATH_INTERNAL, 1, -1, "/dev/md4/with/a/device/path/ove", 0, 0, false},
        {3, VOLUME_PATH_INTERNAL, 2, 1, "/dev/md5", 1, 0, true},  // crashed
        {4, VOLUME_PATH_EUNIT, 4, 1, "/dev/md6", 1, 0, true},     // mounted read-only
    };
    const VolumeInfo* v = got.list;
    for (const Expected& e : expected) {
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->number, e.number) << v->mountPath;
        EXPECT_EQ(v->pathType, e.pathType) << v->mountPath;
        EXPECT_EQ(v->container, e.container) << v->mountPath;
        EXPECT_EQ(v->fsType, e.fsType) << v->mountPath;
        EXPECT_STREQ(v->devPath, e.devPath);
        EXPECT_EQ(v->mounted, e.mounted) << v->mountPath;
        EXPECT_EQ(v->writable, e.writable) << v->mountPath;
        EXPECT_EQ(v->totalBytes > 0, e.hasSize) << v->mountPath;
        EXPECT_EQ(v->availBytes > 0, e.hasSize) << v->mountPath;
        v = v->next;
    }
    // /volume3 is the third record, and its tmpfs of size=2m yields 2 * 1024 * 1024 total bytes.
    EXPECT_EQ(got.list->next->next->totalBytes, 2u * 1024u * 1024u);

    // A first argument of 1 limits the result to a single record.
    InfoList first(QUILVolumeMountVolInfoEnum(1, 0));
    EXPECT_EQ(first.Paths().size(), 1u);
}

TEST_F(VolumeInfoDevTest, LocationMasksOfTheWholeList) {
    WriteFile(kVolumeTableFile, kTable);
    struct Case {
        int mask;
        std::vector<std::string> expected;
    };
    // Mask 0 gives the same list as internal plus expansion unit. USB rows appear only when the
    // mask asks for them, after the internal ones. No row has location loc-esata, so that mask
    // finds nothing.
    const Case cases[] = {
        {0, {"/volume1", "/volume2", "/volume3", "/volumeX4"}},
        {VOLUME_LOC_INTERNAL | VOLUME_LOC_EUNIT, {"/volume1", "/volume2", "/volume3", "/volumeX4"}},
        {VOLUME_LOC_USB, {"/volumeUSB1/usbshare"}},
        {VOLUME_LOC_ESATA, {}},
        {0xF, {"/volume1", "/volume2", "/volume3", "/volumeX4", "/volumeUSB1/usbshare"}},
    };
    for (const Case& c : cases) {
        InfoList got(QUILVolumeMountVolAllEnum(0, c.mask, 0));
        EXPECT_EQ(got.Paths(), c.expected) << c.mask;
    }
    InfoList usb(QUILVolumeMountVolAllEnum(0, VOLUME_LOC_USB, 0));
    ASSERT_NE(usb.list, nullptr);
    EXPECT_EQ(usb.list->pathType, VOLUME_PATH_USB);
    EXPECT_EQ(usb.list->number, 1);
    EXPECT_EQ(usb.list->writable, 1);
}

TEST_F(VolumeInfoDevTest, RowThatIsNoVolumePathEmptiesTheInternalList) {
    // A single internal row whose mount point parses as no volume path fails the whole internal
    // enumeration.
    WriteFile(kVolumeTableFile, std::string(kTable) +
                                    "/dev/md9 /mnt/x normal none loc-internal cnr-internal\n"
                                    "/dev/sdr1 /mnt/usb normal none loc-usb cnr-eunit\n");
    LogWatch log;
    EXPECT_EQ(QUILVolumeMountVolInfoEnum(0, 0), nullptr);
    EXPECT_TRUE(log.Has("volume.cpp", "Failed to parse volume path: /mnt/x")) << log.Dump();
    EXPECT_TRUE(log.Has("volume.cpp", "Fail to get vol info list by vol tab list"));
    // The external part fails the same way, and nothing partial comes back.
    LogWatch external;
    // With the USB mask, the unparseable /mnt/usb row fails the external part too, and the call
    // returns null rather than the rows it could read.
    EXPECT_EQ(QUILVolumeMountVolAllEnum(0, VOLUME_LOC_USB, 0), nullptr);
    EXPECT_TRUE(external.Has("volume.cpp", "Fail to enum external volume")) << external.Dump();
}

// The brick entry under /volume1 hides that volume only while the machine is a storage node and
// includeBricks is 0.
TEST_F(VolumeInfoDevTest, BricksAreLeftOutOnStorageNodesOnly) {
    WriteFile(kVolumeTableFile, kTable);
    fs::create_directories("/volume1/@brick_a");
    JoinAsStorageNode();
    const std::vector<std::string> all = {"/volume1", "/volume2", "/volume3", "/volumeX4"};
    const std::vector<std::string> noBricks = {"/volume2", "/volume3", "/volumeX4"};
    // The brick test of /volumeX4 asks the dual-head flag, which a process
    // keeps once known: each enumeration runs in a process of its own.
    const auto lists = [](int includeBricks, const std::vector<std::string>& expected) {
        return InChild([&] {
            return InfoList(QUILVolumeMountVolAllEnum(0, 3, includeBricks)).Paths() == expected;
        });
    };
    EXPECT_EQ(lists(0, noBricks), 1);
    EXPECT_EQ(lists(1, all), 1);
    WriteFile(kConfCurrentFile, "join_orx_cms=\"no\"\n");
    EXPECT_EQ(lists(0, all), 1);
}

// The cases show several rules. A brick is any entry of the volume root whose name contains
// @brick. join is compared without regard to case, and only roles 1 and 3 count. A missing
// gluster_id or file means no storage node. A path below a root is judged by that root.
TEST_F(VolumeInfoDevTest, BrickTestCases) {
    fs::create_directories("/volume2/share");
    fs::create_directories("/volumeUSB1/usbshare/@brick");
    struct Case {
        const char* join;   // join_orx_cms, null for none
        const char* conf;   // gluster configuration, null for no file
        const char* brick;  // entry made in /volume2, null for none
        const char* path;
        int expected;
    };
    const std::string longId = "gluster_id=\"" + std::string(80, 'i') + "\"\nrole=\"1\"\n";
    const Case cases[] = {
        {"yes", "gluster_id=\"g\"\nrole=\"1\"\n", "@brick", "/volume2/share/x", 1},
        {"YES", "gluster_id=\"g\"\nrole=\"3\"\n", "x@brick.d", "/volume2", 1},
        {"yes", "gluster_id=\"g\"\nrole=\"1\"\n", "brick", "/volume2", 0},
        {"yes", "gluster_id=\"g\"\nrole=\"1\"\n", nullptr, "/volume2", 0},
        {"yes", "gluster_id=\"g\"\nrole=\"2\"\n", "@brick", "/volume2", 0},
        {"yes", "gluster_id=\"g\"\nrole=\"16\"\n", "@brick", "/volume2", 0},
        {"yes", "gluster_id=\"g\"\nrole=\"x\"\n", "@brick", "/volume2", 0},
        {"yes", "role=\"1\"\n", "@brick", "/volume2", 0},
        {"yes", nullptr, "@brick", "/volume2", 0},
        {"no", "gluster_id=\"g\"\nrole=\"1\"\n", "@brick", "/volume2", 0},
        {nullptr, "gluster_id=\"g\"\nrole=\"1\"\n", "@brick", "/volume2", 0},
        // Only internal volume roots are examined here.
        {"yes", "gluster_id=\"g\"\nrole=\"1\"\n", "@brick", "/volumeUSB1/usbshare", 0},
        {"yes", "gluster_id=\"g\"\nrole=\"1\"\n", "@brick", "/mnt/elsewhere", -1},
        // A gluster id too long for its buffer fails the storage-node test.
        {"yes", longId.c_str(), "@brick", "/volume2", -1},
    };
    // Each case starts with no configuration and none of the three candidate entries, so no case
    // inherits another's state.
    for (const Case& c : cases) {
        fs::remove_all(kGlusterConf);
        fs::remove_all(kConfCurrentFile);
        for (const char* name : {"@brick", "x@brick.d", "brick"}) {
            fs::remove_all(std::string("/volume2/") + name);
        }
        if (c.join) {
            WriteFile(kConfCurrentFile, std::string("join_orx_cms=\"") + c.join + "\"\n");
        }
        if (c.conf) {
            WriteFile(kGlusterConf, c.conf);
        }
        if (c.brick) {
            WriteFile(std::string("/volume2/") + c.brick, "");
        }
        EXPECT_EQ(QUILVolumeIsUsedByGlusterfs(c.path), c.expected)
            << c.path << " " << (c.conf ? c.conf : "(no conf)") << (c.brick ? c.brick : "");
    }
    LogWatch log;
    EXPECT_EQ(QUILVolumeIsUsedByGlusterfs(nullptr), -1);
    EXPECT_TRUE(log.Has("volume.cpp", "Bad Parameter.")) << log.Dump();
    // Writing the long id again makes the storage-node test fail, so that its log line can be
    // checked.
    WriteFile(kGlusterConf, longId);
    LogWatch failed;
    EXPECT_EQ(QUILVolumeIsUsedByGlusterfs("/volume2"), -1);
    EXPECT_TRUE(failed.Has("volume.cpp", "Failed to check storage node of glusterservice."))
        << failed.Dump();
}

TEST_F(VolumeInfoDevTest, ExpansionUnitRootsNeedDualHead) {
    JoinAsStorageNode();
    // /volumeX4 is unmounted and dropped from mounted, so the @brick entry lands on the underlying
    // directory and TearDown does not unmount it twice.
    ASSERT_EQ(umount2("/volumeX4", MNT_DETACH), 0);
    mounted.erase(std::find(mounted.begin(), mounted.end(), "/volumeX4"));
    fs::create_directories("/volumeX4/@brick");
    WriteFile(kDualHead, "");
    EXPECT_EQ(InChild([] { return QUILVolumeIsUsedByGlusterfs("/volumeX4/share"); }), 1);
    fs::remove(kDualHead);
    WriteFile(kNotDualHead, "");
    EXPECT_EQ(InChild([] { return QUILVolumeIsUsedByGlusterfs("/volumeX4/share"); }), 0);
}

}  // namespace
