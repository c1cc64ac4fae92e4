/*
 * Checks the two volume path parsers on table-driven cases: one classifies a path by its volume
 * prefix and number, the other cuts out the volume or share root. Each case starts from a known
 * output record, so a reject can be seen to leave it alone. Both parsers must refuse null
 * arguments with ERR_BAD_PARAMETER.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "lib/core/lib_error.h"
#include "lib/storage/volume.h"

namespace {

// result is 1 for a volume path and 0 for a reject. number and pathType are checked only on
// acceptance.
struct PathCase {
    const char* path;
    int result;
    int number;
    int pathType;
};

// Internal and expansion-unit numbers must end the name or meet a slash, while USB and SATA accept
// trailing text. A missing number counts as 0, the prefix is case-sensitive, and a number past the
// int range rejects the path.
TEST(VolumePathParse, PrefixesNumbersAndRejects) {
    const PathCase cases[] = {
        {"/volume1", 1, 1, VOLUME_PATH_INTERNAL},
        {"/volume12/share/dir", 1, 12, VOLUME_PATH_INTERNAL},
        {"/volume", 1, 0, VOLUME_PATH_INTERNAL},
        {"/volume/", 1, 0, VOLUME_PATH_INTERNAL},
        {"/volume1abc", 0, 0, 0},
        {"/volumeabc", 0, 0, 0},
        {"/volumeX2", 1, 2, VOLUME_PATH_EUNIT},
        {"/volumeX2b", 0, 0, 0},
        {"/volumeUSB1abc", 1, 1, VOLUME_PATH_USB},
        {"/volumeUSB3/usbshare", 1, 3, VOLUME_PATH_USB},
        {"/volumeSATA", 1, 0, VOLUME_PATH_SATA},
        {"/volumeSATA7x", 1, 7, VOLUME_PATH_SATA},
        {"/volumeGluster5", 1, 5, VOLUME_PATH_GLUSTER},
        {"/mnt/x", 0, 0, 0},
        {"", 0, 0, 0},
        {"/Volume1", 0, 0, 0},
        // Too large for a volume number: not a volume path, never a wrapped number.
        {"/volume99999999999999999999", 0, 0, 0},
        {"/volume2147483647", 1, 2147483647, VOLUME_PATH_INTERNAL},
    };
    for (const PathCase& c : cases) {
        // -7 in both fields marks the record, so a reject can be seen to leave it untouched.
        VolumePathInfo info = {-7, -7};
        EXPECT_EQ(QUILVolumePathParse(c.path, &info), c.result) << c.path;
        if (c.result == 1) {
            EXPECT_EQ(info.number, c.number) << c.path;
            EXPECT_EQ(info.pathType, c.pathType) << c.path;
        } else {
            EXPECT_EQ(info.number, -7) << "untouched on reject: " << c.path;
        }
    }
}

struct RootCase {
    const char* path;
    int result;
    const char* root;
    int pathType;
};

// A snapshot suffix belongs to the root. USB and SATA roots must reach their share directory, with
// optional digits and a -digits part. Any path not starting with /volume fails with -1.
TEST(VolumeRootPathParse, PatternsInOrder) {
    const RootCase cases[] = {
        {"/volume1", 0, "/volume1", VOLUME_PATH_INTERNAL},
        {"/volume1/share/file", 0, "/volume1", VOLUME_PATH_INTERNAL},
        {"/volume2.snap_3/x", 0, "/volume2.snap_3", VOLUME_PATH_INTERNAL},
        {"/volume2.snap_3", 0, "/volume2.snap_3", VOLUME_PATH_INTERNAL},
        // Only the snapshot's first number converted: the plain pattern takes it.
        {"/volume2.snap_/x", 0, "/volume2", VOLUME_PATH_INTERNAL},
        {"/volumeGluster4/brick", 0, "/volumeGluster4", VOLUME_PATH_GLUSTER},
        {"/volumeX5/a", 0, "/volumeX5", VOLUME_PATH_EUNIT},
        {"/volumeUSB1/usbshare1-2/dir", 0, "/volumeUSB1/usbshare1-2", VOLUME_PATH_USB},
        {"/volumeUSB1/usbshare/dir", 0, "/volumeUSB1/usbshare", VOLUME_PATH_USB},
        {"/volumeUSB1/usbshare9", 0, "/volumeUSB1/usbshare9", VOLUME_PATH_USB},
        {"/volumeUSB1/other/dir", -1, "", 0},
        {"/volumeUSB1", -1, "", 0},
        {"/volumeSATA2/satashare3-4/d", 0, "/volumeSATA2/satashare3-4", VOLUME_PATH_SATA},
        {"/volumeSATA2/satashare/d", 0, "/volumeSATA2/satashare", VOLUME_PATH_SATA},
        {"/volumeSATA2/satasharex/d", -1, "", 0},
        {"/volumeSATA/satashare5-6/d", 0, "/volumeSATA/satashare5-6", VOLUME_PATH_SATA},
        {"/volumeSATA/satashareZ", 0, "/volumeSATA/satashare", VOLUME_PATH_SATA},
        {"/volumeSATA/other", -1, "", 0},
        {"/mnt/volume1", -1, "", 0},
        {"", -1, "", 0},
    };
    for (const RootCase& c : cases) {
        VolumeRootPathInfo info = {};
        EXPECT_EQ(QUILVolumeRootPathParse(c.path, &info), c.result) << c.path;
        if (c.result == 0) {
            EXPECT_STREQ(info.rootPath, c.root) << c.path;
            EXPECT_EQ(info.pathType, c.pathType) << c.path;
        }
    }
}

// A share name longer than rootPath is cut to fill it, leaving room for the NUL. An over-long SATA
// path with no satashare component is still rejected.
TEST(VolumeRootPathParse, LongShareNamesStayInsideTheRootBuffer) {
    const std::string longName = "/volumeUSB1/usbshare" + std::string(600, 'a') + "/x";
    VolumeRootPathInfo info = {};
    ASSERT_EQ(QUILVolumeRootPathParse(longName.c_str(), &info), 0);
    EXPECT_EQ(strlen(info.rootPath), sizeof(info.rootPath) - 1);
    EXPECT_EQ(std::string(info.rootPath).rfind("/volumeUSB1/usbshareaaa", 0), 0u);

    const std::string longSata = "/volumeSATA1/" + std::string(600, 's');
    EXPECT_EQ(QUILVolumeRootPathParse(longSata.c_str(), &info), -1);
}

TEST(VolumePaths, NullArgumentsAreBadParameters) {
    VolumePathInfo info;
    VolumeRootPathInfo root;
    const std::function<int()> calls[] = {
        [&] { return QUILVolumePathParse(nullptr, &info); },
        [&] { return QUILVolumePathParse("/volume1", nullptr); },
        [&] { return QUILVolumeRootPathParse(nullptr, &root); },
        [&] { return QUILVolumeRootPathParse("/volume1", nullptr); },
    };
    // The error is cleared before each call, so ERR_BAD_PARAMETER must come from that call.
    for (const auto& call : calls) {
        LibErrorSet(0, nullptr, 0);
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(LibErrorCode(), ERR_BAD_PARAMETER);
    }
}

}  // namespace
