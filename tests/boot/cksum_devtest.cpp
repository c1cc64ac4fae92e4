// Manifest lines and manifest verification with the device's checksum tool.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boot/cksum.h"
#include "tests/boot/boot_lock_devutil.h"

namespace {

using boottest::ReadFile;
using boottest::SyslogMark;
using boottest::TempDir;
using boottest::WriteFile;
using ::testing::ContainsRegex;

// A manifest text and what verifying it answers.
struct ManifestCase {
    const char* what;
    std::string text;
    int strict;
    int rc;
};

class CksumVerifyTest : public ::testing::Test {
  protected:
    template <size_t N>
    void VerifyEach(const ManifestCase (&cases)[N]) {
        for (const ManifestCase& c : cases) {
            SCOPED_TRACE(c.what);
            Manifest(c.text);
            EXPECT_EQ(Verify(c.strict), c.rc);
        }
    }
    // The manifest line of a file in the test directory, checked for its shape.
    std::string Line(const std::string& name) {
        char line[512];
        int rc = QUILCksumMakeLine(dir_.path().c_str(), name.c_str(), line, sizeof(line));
        EXPECT_EQ(rc, CKSUM_OK) << name;
        return rc == CKSUM_OK ? line : "";
    }
    void Manifest(const std::string& text) { WriteFile(dir_ / kCksumManifestName, text); }
    int Verify(int strict) { return QUILCksumVerify(dir_.path().c_str(), strict); }

    // "#Quilcksum <sizes> <marks> <sums>" over the given file lines.
    static std::string Summary(const std::string& lines, int64_t adjust = 0) {
        int64_t totals[3] = {0, 0, 0};
        size_t start = 0;
        while (start < lines.size()) {
            size_t end = lines.find('\n', start);
            int64_t size = 0, mark = 0, sum = 0;
            char nameBuf[256];
            char crcBuf[32];
            if (sscanf(lines.substr(start, end - start).c_str(), "%31s %ld %255s %ld %ld", crcBuf,
                       &size, nameBuf, &mark, &sum) == 5) {
                totals[0] += size;
                totals[1] += mark;
                totals[2] += sum;
            }
            start = end == std::string::npos ? lines.size() : end + 1;
        }
        return "#Quilcksum " + std::to_string(totals[0]) + " " + std::to_string(totals[1]) + " " +
               std::to_string(totals[2] + adjust) + "\n";
    }

    TempDir dir_;
};

// Every kind of file a boot directory can hold, verified in both modes.
TEST_F(CksumVerifyTest, LinesMadeForAFileSetVerify) {
    WriteFile(dir_ / "zImage", std::string(5000, 'k') + "tail");
    WriteFile(dir_ / "three", "abc");
    WriteFile(dir_ / "empty", "");
    ASSERT_EQ(symlink("zImage", (dir_ / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mknod((dir_ / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);

    std::string lines;
    for (const char* name : {"zImage", "three", "empty", "link", "fifo", "null"}) {
        lines += Line(name);
    }
    // Exact bytes where nothing is random.
    std::string kinds = Line("fifo") + Line("null") + Line("link");
    EXPECT_THAT(kinds, ContainsRegex("^0 0 fifo 51 1824\n0 0 null 130 1814\n0 6 link [0-9]+ "));
    // The checksum and size that "cksum" prints for "abc"; offset 0, all three bytes summed.
    EXPECT_EQ(Line("three"), "1219131554 3 three 3 294\n");

    Manifest(lines);
    EXPECT_EQ(Verify(0), CKSUM_OK);
    EXPECT_EQ(QUILCksumVerifyDir(dir_.path().c_str()), CKSUM_OK);
    EXPECT_EQ(Verify(1), CKSUM_ERR_MISMATCH);  // strict asks for the summary line

    Manifest(lines + Summary(lines));
    EXPECT_EQ(Verify(1), CKSUM_OK);
    EXPECT_EQ(Verify(0), CKSUM_OK);

    // The last line may lack its line feed.
    std::string one = Line("three");
    Manifest(one.substr(0, one.size() - 1));
    EXPECT_EQ(Verify(0), CKSUM_OK);
    EXPECT_EQ(Verify(1), CKSUM_ERR_MISMATCH);
}

// Manifests written by hand: the checksum and size fields are the output of
// the POSIX "cksum" for each file, the offset marks and sample sums worked out
// from the sampling rule.
TEST_F(CksumVerifyTest, HandWrittenManifests) {
    WriteFile(dir_ / "three", "abc");
    WriteFile(dir_ / "a", "first file content");
    WriteFile(dir_ / "b", "second");
    WriteFile(dir_ / "zImage", std::string(5000, 'k') + "tail");
    WriteFile(dir_ / "empty", "");
    const std::string lines =
        "1219131554 3 three 3 294\n"          // offset 0: 'a' + 'b' + 'c'
        "2024361551 18 a 23 347\n"            // offset 5: " fil"
        "584190957\t6  b 7 421\n"             // offset 1: "econ"; blanks and a tab between fields
        "1612946208 5004 zImage 10006 427\n"  // offset 5002 moved back by four: "kkta"
        "4294967295 0 empty 0 2767\n";
    const ManifestCase cases[] = {
        {"file lines", lines, 0, CKSUM_OK},
        {"file lines, strict", lines, 1, CKSUM_ERR_MISMATCH},
        {"with summary", lines + "#Quilcksum 5031 10039 4256\n", 1, CKSUM_OK},
        {"summary sum off", lines + "#Quilcksum 5031 10039 4257\n", 1, CKSUM_ERR_MISMATCH},
        {"summary mark off", lines + "#Quilcksum 5031 10038 4256\n", 0, CKSUM_ERR_MISMATCH},
        // Every file line verifies and the marks and sums add up: only the total
        // of the sizes is wrong.
        {"summary size off", lines + "#Quilcksum 5032 10039 4256\n", 1, CKSUM_ERR_MISMATCH},
        {"summary size off, lenient", lines + "#Quilcksum 5030 10039 4256\n", 0,
         CKSUM_ERR_MISMATCH},
        {"checksum off", "2024361552 18 a 23 347\n", 0, CKSUM_ERR_MISMATCH},
        {"size off", "2024361551 19 a 23 347\n", 0, CKSUM_ERR_MISMATCH},
        {"sample sum off", "2024361551 18 a 23 348\n", 0, CKSUM_ERR_MISMATCH},
        {"sample elsewhere", "2024361551 18 a 24 347\n", 0, CKSUM_ERR_MISMATCH},
        {"mark below the size", "2024361551 18 a 17 347\n", 0, CKSUM_ERR_NEGATIVE_OFFSET},
    };
    VerifyEach(cases);
    // A line made here carries the same checksum and size; its sample lies
    // where its mark says.
    std::string made = Line("zImage");
    ASSERT_EQ(made.rfind("1612946208 5004 zImage ", 0), 0u) << made;
    long long mark = 0, sum = 0;
    ASSERT_EQ(sscanf(made.c_str() + 23, "%lld %lld", &mark, &sum), 2) << made;
    long long offset = mark - 5004;
    ASSERT_TRUE(offset >= 0 && offset < 5004) << made;
    std::string content = std::string(5000, 'k') + "tail";
    size_t at = static_cast<size_t>(offset + 3 >= 5004 ? offset - 4 : offset);
    long long expected = 0;
    for (size_t i = at; i < at + 4; ++i) {
        expected += static_cast<unsigned char>(content[i]);
    }
    EXPECT_EQ(sum, expected) << made;
}

TEST_F(CksumVerifyTest, DamagedManifests) {
    WriteFile(dir_ / "a", "first file content");
    WriteFile(dir_ / "b", "second");
    std::string a = Line("a");
    std::string b = Line("b");
    std::string good = a + b;
    std::string aNoLf = a.substr(0, a.size() - 1);
    std::string fields = aNoLf.substr(aNoLf.find(' ') + 1);  // all but the checksum
    std::string crc = aNoLf.substr(0, aNoLf.find(' '));
    // Marks of FIFOs are never compared and a link's mark only against its own
    // sum (the mark minus the target's length), so two lines can carry marks
    // whose total does not fit 64 bits: such a total matches no summary line,
    // and a manifest without one still verifies.
    ASSERT_EQ(mkfifo((dir_ / "f1").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir_ / "f2").c_str(), 0600), 0);
    ASSERT_EQ(symlink("zImage", (dir_ / "l1").c_str()), 0);
    ASSERT_EQ(symlink("zImage", (dir_ / "l2").c_str()), 0);
    const std::string max = "9223372036854775807";
    const std::string fifos = "0 0 f1 " + max + " 1824\n0 0 f2 " + max + " 1824\n";
    const std::string links =
        "0 6 l1 " + max + " 9223372036854775801\n0 6 l2 " + max + " 9223372036854775801\n";
    const ManifestCase cases[] = {
        {"empty manifest", "", 0, CKSUM_ERR_MISMATCH},
        {"empty line first", "\n" + good, 0, CKSUM_ERR_MISMATCH},
        {"empty line between", a + "\n" + b, 0, CKSUM_ERR_MISMATCH},
        {"empty line at the end", good + "\n", 0, CKSUM_ERR_MISMATCH},
        {"NUL first", std::string(1, '\0') + "\n" + good, 0, CKSUM_ERR_MISMATCH},
        {"summary alone", "#Quilcksum 0 0 0\n", 1, CKSUM_ERR_MISMATCH},
        {"summary first", Summary(good) + good, 0, CKSUM_ERR_MISMATCH},
        {"comment line", "# made by hand\n" + good, 0, CKSUM_ERR_MISMATCH},
        {"wrong tag", good + "#QuilCksum" + Summary(good).substr(10), 1, CKSUM_ERR_MISMATCH},
        {"tag over 15", good + "#Quilcksum1234567 0 0 0\n", 1, CKSUM_ERR_MISMATCH},
        {"summary short", good + "#Quilcksum 1 2\n", 1, CKSUM_ERR_MISMATCH},
        {"sum total off", good + Summary(good, 1), 1, CKSUM_ERR_MISMATCH},
        {"sum total off, lenient", good + Summary(good, 1), 0, CKSUM_ERR_MISMATCH},
        {"summary ends it", a + Summary(a) + "garbage\n\n", 1, CKSUM_OK},
        {"summary ends it, lenient", a + Summary(a) + "0 0 missing 0 0\n", 0, CKSUM_OK},
        {"summary without space", good + Summary(good).replace(0, 11, "#\tQuilcksum\t"), 1,
         CKSUM_OK},
        {"four fields", aNoLf.substr(0, aNoLf.rfind(' ')) + "\n", 0, CKSUM_ERR_MISMATCH},
        {"one field", "12345\n", 0, CKSUM_ERR_MISMATCH},
        {"checksum of 16", "1234567890123456 " + fields + "\n", 0, CKSUM_ERR_MISMATCH},
        {"size of 16", crc + " 0000000000000018 a 18 100\n", 0, CKSUM_ERR_MISMATCH},
        {"name of 256", crc + " 18 " + std::string(256, 'n') + " 18 100\n", 0, CKSUM_ERR_MISMATCH},
        {"negative mark", crc + " 18 a -1 100\n", 0, CKSUM_ERR_MISMATCH},
        {"mark not a number", crc + " 18 a 1x 100\n", 0, CKSUM_ERR_MISMATCH},
        {"mark of 30 digits", crc + " 18 a " + std::string(30, '9') + " 100\n", 0,
         CKSUM_ERR_MISMATCH},
        // A line longer than a read: its tail must not pass for a line of its own.
        {"over-long line", aNoLf + std::string(600 - aNoLf.size(), ' ') + b, 0, CKSUM_ERR_MISMATCH},
        {"missing file", crc + " 18 nothere 18 100\n", 0, CKSUM_ERR_STAT},
        {"checksum wrong", "1" + crc + " " + fields + "\n", 0, CKSUM_ERR_MISMATCH},
        {"FIFO marks past 64 bits", fifos, 0, CKSUM_OK},
        {"FIFO marks past 64 bits, summary", fifos + "#Quilcksum 0 " + max + " 3648\n", 1,
         CKSUM_ERR_MISMATCH},
        {"FIFO marks past 64 bits, wrapped summary",
         fifos + "#Quilcksum 0 18446744073709551614 3648\n", 1, CKSUM_ERR_MISMATCH},
        {"link sums past 64 bits", links, 0, CKSUM_OK},
        {"link sums past 64 bits, summary", links + "#Quilcksum 12 0 0\n", 1, CKSUM_ERR_MISMATCH},
    };
    VerifyEach(cases);
}

TEST_F(CksumVerifyTest, ChangedFilesFail) {
    std::string content(64, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('A' + i % 26);
    }
    WriteFile(dir_ / "rd.gz", content);
    std::string line = Line("rd.gz");
    Manifest(line);
    ASSERT_EQ(Verify(0), CKSUM_OK);

    // Grown: the mark now lies below the size.
    WriteFile(dir_ / "rd.gz", content + std::string(100, 'x'));
    EXPECT_EQ(Verify(0), CKSUM_ERR_NEGATIVE_OFFSET);
    // Shrunk to a few bytes: the sample lies beyond the end.
    WriteFile(dir_ / "rd.gz", "tiny");
    EXPECT_NE(Verify(0), CKSUM_OK);
    // Same size, one byte changed: the checksum differs.
    std::string changed = content;
    changed[0] = 'z';
    WriteFile(dir_ / "rd.gz", changed);
    EXPECT_EQ(Verify(0), CKSUM_ERR_MISMATCH);

    // No manifest at all.
    ASSERT_EQ(unlink((dir_ / kCksumManifestName).c_str()), 0);
    EXPECT_EQ(Verify(0), CKSUM_ERR_OPEN);
}

TEST_F(CksumVerifyTest, ScratchFileHoldsTheToolOutput) {
    WriteFile(dir_ / "f", "hello");
    Manifest(Line("f"));
    ASSERT_EQ(Verify(0), CKSUM_OK);
    std::string scratch = ReadFile(kCksumScratchFile);
    EXPECT_THAT(scratch, ContainsRegex("^[0-9]+ 5 " + dir_.path() + "/f\n$"));
    std::string crc = scratch.substr(0, scratch.find(' '));
    EXPECT_EQ(QUILCksumCompare(crc.c_str(), "5"), CKSUM_OK);
    EXPECT_EQ(QUILCksumCompare(crc.c_str(), "05"), CKSUM_ERR_MISMATCH);
    EXPECT_EQ(QUILCksumCompare("1", "5"), CKSUM_ERR_MISMATCH);
    WriteFile(kCksumScratchFile, "\n");
    EXPECT_EQ(QUILCksumCompare("0", "0"), CKSUM_ERR_MISMATCH);
    WriteFile(kCksumScratchFile, "  0\t0 x\n");
    EXPECT_EQ(QUILCksumCompare("0", "0"), CKSUM_OK);
    WriteFile(kCksumScratchFile, "0\n");
    EXPECT_EQ(QUILCksumCompare("0", "0"), CKSUM_ERR_MISMATCH);
    ASSERT_EQ(unlink(kCksumScratchFile), 0);
    EXPECT_EQ(QUILCksumCompare("0", "0"), CKSUM_ERR_OPEN);
}

TEST_F(CksumVerifyTest, MakeLineRefusesNamesThatAreNotOneField) {
    WriteFile(dir_ / "two words", "x");
    char line[512] = "";
    EXPECT_EQ(QUILCksumMakeLine(dir_.path().c_str(), "two words", line, sizeof(line)),
              CKSUM_ERR_MISMATCH);
    EXPECT_EQ(QUILCksumMakeLine(dir_.path().c_str(), "absent", line, sizeof(line)), CKSUM_ERR_STAT);
    WriteFile(dir_ / "f", "x");
    char small[8];
    EXPECT_EQ(QUILCksumMakeLine(dir_.path().c_str(), "f", small, sizeof(small)),
              CKSUM_ERR_MISMATCH);
    EXPECT_STREQ(small, "");
}

TEST_F(CksumVerifyTest, BootVerifyPatchLogsFailure) {
    SyslogMark log;
    EXPECT_EQ(QUILBootVerifyPatch(dir_.path().c_str()), -1);
    EXPECT_THAT(log.Since(), ContainsRegex("QUILBootVerifyPatch\\([0-9]+\\): fail to copy "
                                           "checksum file\\."));
    WriteFile(dir_ / "f", "content");
    Manifest(Line("f"));
    SyslogMark quiet;
    EXPECT_EQ(QUILBootVerifyPatch(dir_.path().c_str()), 0);
    EXPECT_EQ(quiet.Since(), "");
}

}  // namespace
