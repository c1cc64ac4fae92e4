// The storage service's volume table on a device: row parsing, skipped rows
// and their log lines, and the filter verdicts.
#include <gtest/gtest.h>

#include <map>

#include "lib/core/lib_error.h"
#include "lib/storage/volume.h"
#include "tests/lib/storage/storage_devtest_util.h"

namespace {

using namespace storage_test;

// Frees whatever list the enumeration left in rows at scope end. It is also reached with rows
// still null.
struct RowsHolder {
    VolumeTabRow* rows = nullptr;
    ~RowsHolder() { QUILVolumeTableFree(rows); }
};

class VolumeTableDevTest : public ::testing::Test {
  protected:
    RestoredFile table{kVolumeTableFile};
};

std::vector<std::string> DevPaths(const VolumeTabRow* rows) {
    std::vector<std::string> paths;
    for (; rows; rows = rows->next) {
        paths.push_back(rows->devPath);
    }
    return paths;
}

// Rows come back in reverse file order. A row is skipped with a log line when it has other than
// six columns or an unknown location. Tabs, repeated blanks and a trailing CR still separate
// columns.
TEST_F(VolumeTableDevTest, RowsParsedInReverseAndBadLinesSkipped) {
    const std::string longDev = "/dev/" + std::string(200, 'x');
    // The tail of this over-long line would parse as a row of its own.
    const std::string overLong = "/dev/long /volume9 " + std::string(1500, 'p') +
                                 " /dev/tail /volume8 normal none loc-internal cnr-internal";
    // Neither /dev/long nor /dev/tail may appear in the result, so an over-long line is dropped
    // whole rather than split.
    WriteFile(kVolumeTableFile,
              "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
              "/dev/md3 /volume2 crashed building loc-eunit cnr-cross\n"
              "/dev/five /volume5 normal none loc-internal\n"
              "/dev/seven /volume7 normal none loc-internal cnr-internal extra\n"
              "\n"
              "/dev/moon /volume6 normal none loc-moon cnr-internal\n" +
                  overLong +
                  "\n"
                  "\t/dev/sdq1 \t /volumeUSB1/usbshare\tdegraded  repairing loc-usb cnr-eunit\r\n" +
                  longDev + " /volumeSATA1/satashare other other loc-esata something");
    LogWatch log;
    RowsHolder got;
    ASSERT_EQ(QUILVolumeTableEnum(&got.rows, nullptr, nullptr), 0);
    // Device paths are kept to 127 characters.
    const std::string cutDev = longDev.substr(0, 127);
    EXPECT_EQ(DevPaths(got.rows),
              (std::vector<std::string>{cutDev, "/dev/sdq1", "/dev/md3", "/dev/md2"}));
    struct Expected {
        const char* mountPoint;
        int status;
        int task;
        int location;
        int container;
    };
    // The expected values give the column maps: normal gives status 1 and crashed 2, and none
    // gives task 1 and building 2. Other words such as degraded, repairing and other also give 1,
    // and container something gives 8.
    const Expected expected[] = {
        {"/volumeSATA1/satashare", 1, 1, VOLUME_LOC_ESATA, 8},
        {"/volumeUSB1/usbshare", 1, 1, VOLUME_LOC_USB, 4},
        {"/volume2", 2, 2, VOLUME_LOC_EUNIT, 1},
        {"/volume1", 1, 1, VOLUME_LOC_INTERNAL, 2},
    };
    const VolumeTabRow* row = got.rows;
    for (const Expected& e : expected) {
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->mountPoint, e.mountPoint);
        EXPECT_EQ(row->status, e.status) << e.mountPoint;
        EXPECT_EQ(row->task, e.task) << e.mountPoint;
        EXPECT_EQ(row->location, e.location) << e.mountPoint;
        EXPECT_EQ(row->container, e.container) << e.mountPoint;
        row = row->next;
    }
    const char* source = "volume.cpp";
    EXPECT_TRUE(log.Has(source,
                        "Wrong volume table row format [/dev/five /volume5 normal none "
                        "loc-internal]"))
        << log.Dump();
    EXPECT_TRUE(log.Has(source,
                        "Wrong volume table row format [/dev/seven /volume7 normal none "
                        "loc-internal cnr-internal extra]"));
    EXPECT_TRUE(log.Has(source, "Invalid location [loc-moon] in volumetab column"));
    EXPECT_TRUE(log.Has(source,
                        "Fail to parse volume table column from [/dev/moon /volume6 "
                        "normal none loc-moon cnr-internal]"));
}

TEST_F(VolumeTableDevTest, FilterVerdicts) {
    WriteFile(kVolumeTableFile,
              "a /volume1 normal none loc-internal cnr-internal\n"
              "b /volume2 normal none loc-internal cnr-internal\n"
              "c /volume3 normal none loc-internal cnr-internal\n"
              "d /volume4 normal none loc-internal cnr-internal\n");
    using Verdicts = std::map<std::string, int>;
    // The filter gets each row with the user pointer and returns a verdict. Rows without an entry
    // in the map are kept.
    const auto filter = [](const VolumeTabRow* row, void* user) {
        const Verdicts& verdicts = *static_cast<const Verdicts*>(user);
        const auto it = verdicts.find(row->devPath);
        return it == verdicts.end() ? static_cast<int>(VOLUME_TAB_KEEP) : it->second;
    };
    struct Case {
        Verdicts verdicts;
        int result;
        std::vector<std::string> kept;
    };
    // DROP skips only its row. KEEP_STOP keeps its row and ends reading, so only a and b remain,
    // reversed. ABORT fails the whole call with no rows.
    const Case cases[] = {
        {{}, 0, {"d", "c", "b", "a"}},
        {{{"b", VOLUME_TAB_DROP}}, 0, {"d", "c", "a"}},
        {{{"b", VOLUME_TAB_KEEP_STOP}}, 0, {"b", "a"}},
        {{{"c", VOLUME_TAB_ABORT}}, -1, {}},
    };
    for (const Case& c : cases) {
        RowsHolder got;
        Verdicts verdicts = c.verdicts;
        EXPECT_EQ(QUILVolumeTableEnum(&got.rows, filter, &verdicts), c.result);
        EXPECT_EQ(DevPaths(got.rows), c.kept);
    }
}

// A missing table and a directory in its place both succeed with an empty list. A null output
// pointer is a bad parameter.
TEST_F(VolumeTableDevTest, MissingTableAndBadArguments) {
    fs::remove_all(kVolumeTableFile);
    RowsHolder got;
    // A non-null start value shows that the call writes null on an empty table instead of leaving
    // the pointer as it was.
    got.rows = reinterpret_cast<VolumeTabRow*>(8);  // must be overwritten
    EXPECT_EQ(QUILVolumeTableEnum(&got.rows, nullptr, nullptr), 0);
    EXPECT_EQ(got.rows, nullptr);
    fs::create_directories(kVolumeTableFile);  // not a regular file: no rows either
    EXPECT_EQ(QUILVolumeTableEnum(&got.rows, nullptr, nullptr), 0);
    EXPECT_EQ(got.rows, nullptr);
    LibErrorSet(0, nullptr, 0);
    EXPECT_EQ(QUILVolumeTableEnum(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(LibErrorCode(), ERR_BAD_PARAMETER);
}

}  // namespace
