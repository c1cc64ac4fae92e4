// Platform flags on a device: values of the configuration files, the
// process cache and the boot markers under /tmp, and the serial numbers.
#include <gtest/gtest.h>

#include "lib/core/lib_error.h"
#include "lib/storage/conf_flags.h"
#include "tests/lib/storage/storage_devtest_util.h"

namespace {

using namespace storage_test;

constexpr const char* DUAL_HEAD = "/tmp/.dualhead";
constexpr const char* NOT_DUAL_HEAD = "/tmp/.not.dualhead";
constexpr const char* DR_RUNNING = "/tmp/.systemdr.running";
constexpr const char* DR_NOT_RUNNING = "/tmp/.systemdr.not.running";
constexpr const char* SERIAL = "/proc/sys/kernel/quil_serial";
constexpr const char* CUSTOM_SERIAL = "/proc/sys/kernel/quil_custom_serial";

class ConfFlagsDevTest : public ::testing::Test {
  protected:
    void SetUp() override { RemoveMarkers(); }
    void TearDown() override { RemoveMarkers(); }
    static void RemoveMarkers() {
        for (const char* marker : {DUAL_HEAD, NOT_DUAL_HEAD, DR_RUNNING, DR_NOT_RUNNING}) {
            fs::remove_all(marker);
        }
    }
    RestoredFile defaults{CONF_DEFAULTS_FILE};
    RestoredFile current{CONF_CURRENT_FILE};
    RestoredFile serial{SERIAL};
    RestoredFile customSerial{CUSTOM_SERIAL};
};

TEST_F(ConfFlagsDevTest, YesFlagValues) {
    struct Case {
        const char* line;
        int expected;
    };
    const Case cases[] = {
        {"flag=\"yes\"\n", 1},
        {"flag=YES\n", 1},
        {"flag=Yes\n", 1},
        {"flag=\"no\"\n", 0},
        {"flag=yess\n", 0},
        {"flag=\"yes  \"\n", 0},
        {"flag=\n", 0},
        {"other=yes\n", 0},
        {"#flag=yes\n", 0},
        // Read into five bytes: a value of five characters or more is never yes.
        {"flag=yesyes\n", 0},
    };
    for (const Case& c : cases) {
        WriteFile(CONF_DEFAULTS_FILE, std::string("unique=\"x\"\n") + c.line);
        EXPECT_EQ(QUILConfYesFlag("flag"), c.expected) << c.line;
    }
    EXPECT_EQ(QUILConfYesFlag(nullptr), 0);
    fs::remove(CONF_DEFAULTS_FILE);
    EXPECT_EQ(QUILConfYesFlag("flag"), 0);
}

TEST_F(ConfFlagsDevTest, RaidAndUsbStationAreKeptForTheProcess) {
    WriteFile(CONF_DEFAULTS_FILE, "supportraid=\"YES\"\nusbstation=\"yes\"\n");
    const int answers = InChild([] {
        const int first = QUILConfSupportRaid() * 2 + QUILConfIsUsbStation();
        WriteFile(CONF_DEFAULTS_FILE, "supportraid=\"no\"\n");
        const int second = QUILConfSupportRaid() * 2 + QUILConfIsUsbStation();
        return first * 4 + second;
    });
    EXPECT_EQ(answers, 3 * 4 + 3);
    // A fresh process reads the changed file.
    EXPECT_EQ(InChild([] { return QUILConfSupportRaid() * 2 + QUILConfIsUsbStation(); }), 0);
}

TEST_F(ConfFlagsDevTest, DualHeadMarkersDecideAndAreCreated) {
    struct Case {
        bool yesMarker;
        bool noMarker;
        const char* value;
        int expected;
        const char* created;  // marker left by the call, or null
    };
    const Case cases[] = {
        {true, true, "no", 1, nullptr},         {false, true, "yes", 0, nullptr},
        {true, false, "no", 1, nullptr},        {false, false, "Yes", 1, DUAL_HEAD},
        {false, false, "no", 0, NOT_DUAL_HEAD},
    };
    for (const Case& c : cases) {
        RemoveMarkers();
        if (c.yesMarker) {
            WriteFile(DUAL_HEAD, "");
        }
        if (c.noMarker) {
            WriteFile(NOT_DUAL_HEAD, "");
        }
        WriteFile(CONF_DEFAULTS_FILE, std::string("support_dual_head=\"") + c.value + "\"\n");
        EXPECT_EQ(InChild(QUILConfSupportDualHead), c.expected) << c.value;
        if (c.created) {
            EXPECT_TRUE(Exists(c.created)) << c.created;
            EXPECT_EQ(ReadFile(c.created), "");
        }
        EXPECT_EQ(Exists(DUAL_HEAD), c.yesMarker || c.created == DUAL_HEAD);
        EXPECT_EQ(Exists(NOT_DUAL_HEAD), c.noMarker || c.created == NOT_DUAL_HEAD);
    }
}

TEST_F(ConfFlagsDevTest, DualHeadIsKeptInMemoryAndMarkerOutlivesTheSetting) {
    WriteFile(CONF_DEFAULTS_FILE, "support_dual_head=\"yes\"\n");
    EXPECT_EQ(InChild([] {
                  const int first = QUILConfSupportDualHead();
                  fs::remove(DUAL_HEAD);
                  WriteFile(NOT_DUAL_HEAD, "");
                  return first * 2 + QUILConfSupportDualHead();
              }),
              3);
    // The next process of this boot sees the marker, whatever the setting says.
    fs::remove(NOT_DUAL_HEAD);
    WriteFile(DUAL_HEAD, "");
    WriteFile(CONF_DEFAULTS_FILE, "support_dual_head=\"no\"\n");
    EXPECT_EQ(InChild(QUILConfSupportDualHead), 1);
}

TEST_F(ConfFlagsDevTest, DualHeadMarkerThatCannotBeMadeIsLogged) {
    WriteFile(CONF_DEFAULTS_FILE, "support_dual_head=\"yes\"\n");
    // A dangling link whose target directory is missing: the marker cannot be created.
    fs::create_symlink("/tmp/no-such-dir/marker", DUAL_HEAD);
    LogWatch log;
    EXPECT_EQ(InChild(QUILConfSupportDualHead), 1);
    EXPECT_TRUE(log.Has("conf_support_dual_head.cpp", "Failed to touch '/tmp/.dualhead'"))
        << log.Dump();
}

TEST_F(ConfFlagsDevTest, SystemDRLooksAtTheMarkersOnEveryCall) {
    fs::remove(CONF_CURRENT_FILE);
    WriteFile(DR_RUNNING, "");
    EXPECT_EQ(QUILConfSystemDRRunning(), 1);  // marker wins over the missing setting
    fs::remove(DR_RUNNING);
    WriteFile(CONF_CURRENT_FILE, "runsystemdr=\"no\"\n");
    EXPECT_EQ(QUILConfSystemDRRunning(), 0);
    EXPECT_TRUE(Exists(DR_NOT_RUNNING));
    // The setting no longer matters, but the markers are read again each call.
    WriteFile(CONF_CURRENT_FILE, "runsystemdr=\"yes\"\n");
    EXPECT_EQ(QUILConfSystemDRRunning(), 0);
    WriteFile(DR_RUNNING, "");
    EXPECT_EQ(QUILConfSystemDRRunning(), 1);
    RemoveMarkers();
    EXPECT_EQ(QUILConfSystemDRRunning(), 1);
    EXPECT_TRUE(Exists(DR_RUNNING));
    EXPECT_FALSE(Exists(DR_NOT_RUNNING));
}

TEST_F(ConfFlagsDevTest, SerialNumbers) {
    const std::string twenty = "ABCDEFGHIJ0123456789";
    struct Case {
        const char* file;
        std::string content;
        int kind;
        int size;
        int result;
        std::string expected;
        uint32_t code;
    };
    const Case cases[] = {
        {SERIAL, twenty + "\n", kSerialKindDevice, 21, 0, twenty, 0},
        {SERIAL, twenty + "\n", kSerialKindDevice, 20, 0, "", ERR_BAD_PARAMETER},
        {SERIAL, "1234\n", kSerialKindDevice, 64, 0, "1234", 0},
        {SERIAL, "12\n\n", kSerialKindDevice, 64, 0, "12\n", 0},
        {SERIAL, "", kSerialKindDevice, 8, 0, "", 0},
        // Only 35 bytes are read.
        {SERIAL, std::string(50, 'S'), kSerialKindDevice, 64, 0, std::string(35, 'S'), 0},
        {CUSTOM_SERIAL, "CUSTOM\n", kSerialKindCustom, 16, 0, "CUSTOM", 0},
        {SERIAL, "x", 2, 16, -1, "keep", 0},
        {SERIAL, "x", kSerialKindDevice, 0, -1, "keep", ERR_BAD_PARAMETER},
    };
    for (const Case& c : cases) {
        WriteFile(c.file, c.content);
        char buffer[64] = "keep";
        LibErrorSet(0, nullptr, 0);
        EXPECT_EQ(QUILSerialNumberGet(buffer, c.size, c.kind), c.result) << c.content;
        EXPECT_EQ(std::string(buffer), c.expected) << c.content;
        EXPECT_EQ(LibErrorCode(), c.code) << c.content;
    }
    WriteFile(SERIAL, twenty);
    char untouched[4] = "abc";
    EXPECT_EQ(QUILSerialNumberGet(untouched, 3, kSerialKindDevice), 0);
    EXPECT_EQ(std::string(untouched, 3), std::string(3, '\0'));  // whole buffer cleared
    fs::remove(CUSTOM_SERIAL);
    char buffer[16] = {};
    EXPECT_EQ(QUILSerialNumberGet(buffer, sizeof(buffer), kSerialKindCustom), -1);
    LibErrorSet(0, nullptr, 0);
    EXPECT_EQ(QUILSerialNumberGet(nullptr, 8, kSerialKindDevice), -1);
    EXPECT_EQ(LibErrorCode(), ERR_BAD_PARAMETER);
}

}  // namespace
