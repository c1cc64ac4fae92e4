// Platform flags on a device: values of the configuration files, the
// process cache and the boot markers under /tmp, and the serial numbers.
#include <gtest/gtest.h>

#include "lib/core/lib_error.h"
#include "lib/storage/conf_flags.h"
#include "lib/storage/serial_number.h"
#include "tests/lib/storage/storage_devtest_util.h"

namespace {

using namespace storage_test;

// These are boot markers under /tmp. For both dual head and system DR, the tests expect a marker
// to decide before the configuration value. SetUp and TearDown delete all four markers, so no test
// sees a marker left by another.
constexpr const char* kDualHead = "/tmp/.dualhead";
constexpr const char* kNotDualHead = "/tmp/.not.dualhead";
constexpr const char* kDrRunning = "/tmp/.systemdr.running";
constexpr const char* kDrNotRunning = "/tmp/.systemdr.not.running";
// QUILSerialNumberGet reads these files. The serial cases pair kSerial with kSerialKindDevice and
// kCustomSerial with kSerialKindCustom.
constexpr const char* kSerial = "/proc/sys/kernel/quil_serial";
constexpr const char* kCustomSerial = "/proc/sys/kernel/quil_custom_serial";

class ConfFlagsDevTest : public ::testing::Test {
  protected:
    void SetUp() override { RemoveMarkers(); }
    void TearDown() override { RemoveMarkers(); }
    // fs::remove_all does not fail when the path is missing. On a symbolic link it removes the
    // link itself, not its target, which the dangling link test relies on.
    static void RemoveMarkers() {
        for (const char* marker : {kDualHead, kNotDualHead, kDrRunning, kDrNotRunning}) {
            fs::remove_all(marker);
        }
    }
    RestoredFile defaults{kConfDefaultsFile};
    RestoredFile current{kConfCurrentFile};
    RestoredFile serial{kSerial};
    RestoredFile customSerial{kCustomSerial};
};

TEST_F(ConfFlagsDevTest, YesFlagValues) {
    struct Case {
        const char* line;
        int expected;
    };
    // Each case puts an unrelated key first, so the flag is never the only line. Only a
    // case-insensitive yes, quoted or not, gives 1. Trailing blanks, an extra letter, an empty
    // value, another key or a commented line all give 0.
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
        WriteFile(kConfDefaultsFile, std::string("unique=\"x\"\n") + c.line);
        EXPECT_EQ(QUILConfYesFlag("flag"), c.expected) << c.line;
    }
    // A null key gives 0, and so does a missing defaults file.
    EXPECT_EQ(QUILConfYesFlag(nullptr), 0);
    fs::remove(kConfDefaultsFile);
    EXPECT_EQ(QUILConfYesFlag("flag"), 0);
}

// The test wants each answer to hold raid in the twos bit and usbstation in the ones bit, and it
// packs the two answers of one process together as first * 4 + second.
TEST_F(ConfFlagsDevTest, RaidAndUsbStationAreKeptForTheProcess) {
    WriteFile(kConfDefaultsFile, "supportraid=\"YES\"\nusbstation=\"yes\"\n");
    const int answers = InChild([] {
        const int first = QUILConfSupportRaid() * 2 + QUILConfIsUsbStation();
        WriteFile(kConfDefaultsFile, "supportraid=\"no\"\n");
        const int second = QUILConfSupportRaid() * 2 + QUILConfIsUsbStation();
        return first * 4 + second;
    });
    // Both reads give 1 * 2 + 1 = 3, so the expected value is 3 * 4 + 3 = 15. The second read in
    // the same process still reports yes for both, although the file now says no and has no
    // usbstation line.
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
    // Each row lists the yes marker, the no marker, the setting, the answer and the marker that
    // the call creates. The yes marker wins even beside the no marker, and a lone no marker gives
    // 0 even for yes. With neither marker, the setting decides case-insensitively and leaves the
    // matching empty marker.
    const Case cases[] = {
        {true, true, "no", 1, nullptr},        {false, true, "yes", 0, nullptr},
        {true, false, "no", 1, nullptr},       {false, false, "Yes", 1, kDualHead},
        {false, false, "no", 0, kNotDualHead},
    };
    for (const Case& c : cases) {
        RemoveMarkers();
        if (c.yesMarker) {
            WriteFile(kDualHead, "");
        }
        if (c.noMarker) {
            WriteFile(kNotDualHead, "");
        }
        WriteFile(kConfDefaultsFile, std::string("support_dual_head=\"") + c.value + "\"\n");
        // The call runs through InChild. The next test shows that the dual head answer is kept for
        // the life of a process, so each case needs a fresh one.
        EXPECT_EQ(InChild(QUILConfSupportDualHead), c.expected) << c.value;
        if (c.created) {
            EXPECT_TRUE(Exists(c.created)) << c.created;
            EXPECT_EQ(ReadFile(c.created), "");
        }
        // Comparing pointers works because created is either null or one of the two marker
        // constants. Together, the two checks prove that no marker appears beyond the expected
        // one.
        EXPECT_EQ(Exists(kDualHead), c.yesMarker || c.created == kDualHead);
        EXPECT_EQ(Exists(kNotDualHead), c.noMarker || c.created == kNotDualHead);
    }
}

TEST_F(ConfFlagsDevTest, DualHeadIsKeptInMemoryAndMarkerOutlivesTheSetting) {
    WriteFile(kConfDefaultsFile, "support_dual_head=\"yes\"\n");
    // In one process the second call repeats the first answer, even after the yes marker is gone
    // and a no marker exists. That gives 1 * 2 + 1 = 3.
    EXPECT_EQ(InChild([] {
                  const int first = QUILConfSupportDualHead();
                  fs::remove(kDualHead);
                  WriteFile(kNotDualHead, "");
                  return first * 2 + QUILConfSupportDualHead();
              }),
              3);
    // The next process of this boot sees the marker, whatever the setting says.
    fs::remove(kNotDualHead);
    WriteFile(kDualHead, "");
    WriteFile(kConfDefaultsFile, "support_dual_head=\"no\"\n");
    EXPECT_EQ(InChild(QUILConfSupportDualHead), 1);
}

TEST_F(ConfFlagsDevTest, DualHeadMarkerThatCannotBeMadeIsLogged) {
    WriteFile(kConfDefaultsFile, "support_dual_head=\"yes\"\n");
    // A dangling link whose target directory is missing: the marker cannot be created.
    fs::create_symlink("/tmp/no-such-dir/marker", kDualHead);
    LogWatch log;
    // When the marker cannot be touched, the call still answers 1 from the setting. Only a log
    // line reports the failure.
    EXPECT_EQ(InChild(QUILConfSupportDualHead), 1);
    EXPECT_TRUE(log.Has("conf_flags.cpp", "Failed to touch '/tmp/.dualhead'")) << log.Dump();
}

// System DR is called here in the test process itself, several times. Each call looks at the
// markers first. Only when both are missing does runsystemdr in the current file decide, and that
// answer is then written as a marker.
TEST_F(ConfFlagsDevTest, SystemDRLooksAtTheMarkersOnEveryCall) {
    fs::remove(kConfCurrentFile);
    WriteFile(kDrRunning, "");
    EXPECT_EQ(QUILConfSystemDRRunning(), 1);  // marker wins over the missing setting
    fs::remove(kDrRunning);
    WriteFile(kConfCurrentFile, "runsystemdr=\"no\"\n");
    // There are no markers and runsystemdr is no, so the answer is 0 and the call leaves the
    // not-running marker.
    EXPECT_EQ(QUILConfSystemDRRunning(), 0);
    EXPECT_TRUE(Exists(kDrNotRunning));
    // The setting no longer matters, but the markers are read again each call.
    WriteFile(kConfCurrentFile, "runsystemdr=\"yes\"\n");
    EXPECT_EQ(QUILConfSystemDRRunning(), 0);
    WriteFile(kDrRunning, "");
    // The running marker now beats the not-running marker left from before.
    EXPECT_EQ(QUILConfSystemDRRunning(), 1);
    RemoveMarkers();
    // With both markers gone, the file, which still says yes, decides again, and this time the
    // running marker is created.
    EXPECT_EQ(QUILConfSystemDRRunning(), 1);
    EXPECT_TRUE(Exists(kDrRunning));
    EXPECT_FALSE(Exists(kDrNotRunning));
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
    // Each row lists the file, its contents, the kind, the buffer size, the result, the buffer
    // text and the error code. Twenty characters need size 21 for the NUL. Size 20 still returns 0
    // but leaves the buffer empty and sets ERR_BAD_PARAMETER. Only one trailing newline is
    // dropped. Unknown kind 2 and size 0 both return -1 and leave the buffer untouched, and only
    // size 0 sets an error.
    const Case cases[] = {
        {kSerial, twenty + "\n", kSerialKindDevice, 21, 0, twenty, 0},
        {kSerial, twenty + "\n", kSerialKindDevice, 20, 0, "", ERR_BAD_PARAMETER},
        {kSerial, "1234\n", kSerialKindDevice, 64, 0, "1234", 0},
        {kSerial, "12\n\n", kSerialKindDevice, 64, 0, "12\n", 0},
        {kSerial, "", kSerialKindDevice, 8, 0, "", 0},
        // Only 35 bytes are read.
        {kSerial, std::string(50, 'S'), kSerialKindDevice, 64, 0, std::string(35, 'S'), 0},
        {kCustomSerial, "CUSTOM\n", kSerialKindCustom, 16, 0, "CUSTOM", 0},
        {kSerial, "x", 2, 16, -1, "keep", 0},
        {kSerial, "x", kSerialKindDevice, 0, -1, "keep", ERR_BAD_PARAMETER},
    };
    for (const Case& c : cases) {
        WriteFile(c.file, c.content);
        // Starting from "keep" shows whether a call wrote to the buffer at all.
        char buffer[64] = "keep";
        // Clearing the library error first makes the code check reflect only this call.
        LibErrorSet(0, nullptr, 0);
        EXPECT_EQ(QUILSerialNumberGet(buffer, c.size, c.kind), c.result) << c.content;
        EXPECT_EQ(std::string(buffer), c.expected) << c.content;
        EXPECT_EQ(LibErrorCode(), c.code) << c.content;
    }
    WriteFile(kSerial, twenty);
    char untouched[4] = "abc";
    // A 3-byte buffer cannot hold the serial, yet the call returns 0 and zeroes all three bytes.
    // The check compares by length because no text is left.
    EXPECT_EQ(QUILSerialNumberGet(untouched, 3, kSerialKindDevice), 0);
    EXPECT_EQ(std::string(untouched, 3), std::string(3, '\0'));  // whole buffer cleared
    fs::remove(kCustomSerial);
    char buffer[16] = {};
    // A missing custom serial file fails with -1.
    EXPECT_EQ(QUILSerialNumberGet(buffer, sizeof(buffer), kSerialKindCustom), -1);
    LibErrorSet(0, nullptr, 0);
    EXPECT_EQ(QUILSerialNumberGet(nullptr, 8, kSerialKindDevice), -1);
    EXPECT_EQ(LibErrorCode(), ERR_BAD_PARAMETER);
}

}  // namespace
