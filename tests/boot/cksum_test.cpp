// Sampling of files for manifest lines, on private temporary files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "boot/cksum.h"

namespace {

class CksumSampleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the trailing six X's in place, so the template must be a writable
        // array; each test gets its own fresh directory, removed with all its contents in
        // TearDown.
        char tmpl[] = "/tmp/cksum_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The stream truncates by default, so writing an existing name replaces its contents;
    // SmallFilesSampleFromTheirEnd and Failures rely on this to reuse "small" and "file".
    std::string Write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before any sample reads it.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string dir_;
};

// mark is both the value passed in and the offset that comes back, so each test reads the chosen
// offset from the same field it supplied.
struct Sample {
    int rc;
    int64_t mark;
    int64_t sum;
    int64_t size;
};

Sample Take(const std::string& path, int64_t mark) {
    // sum and size start at -1 so that an output the call never writes shows up as a mismatch.
    Sample s = {0, mark, -1, -1};
    s.rc = QUILCksumSample(path.c_str(), &s.mark, &s.sum, &s.size);
    return s;
}

// The bytes are summed as unsigned, so 0xff adds 255 rather than -1; for example, offset 6 of the
// ten-byte file gives 7 + 8 + 9 + 255 = 279.
int64_t ByteSum(const std::string& text, size_t offset, size_t count) {
    int64_t sum = 0;
    for (size_t i = offset; i < offset + count; ++i) {
        sum += static_cast<unsigned char>(text[i]);
    }
    return sum;
}

// The mark passed in is size plus offset; a window of four that would run past the end is moved
// back, so 10 + 7 samples from offset 3 and 10 + 9 from offset 5.
TEST_F(CksumSampleTest, SampleAtGivenMark) {
    // Ten bytes "\x01\x02...\x0a" (plus one high byte to prove unsigned sums).
    std::string ten = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\xff";
    std::string path = Write("ten", ten);
    struct Case {
        int64_t mark;
        int64_t offset;  // offset actually sampled
    } cases[] = {
        {10 + 0, 0}, {10 + 2, 2}, {10 + 6, 6}, {10 + 7, 3},  // 7 + 3 >= 10: moved back by four
        {10 + 9, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mark);
        Sample s = Take(path, c.mark);
        ASSERT_EQ(s.rc, CKSUM_OK);
        EXPECT_EQ(s.mark, c.offset);
        EXPECT_EQ(s.size, 10);
        EXPECT_EQ(s.sum, ByteSum(ten, c.offset, 4));
    }
}

TEST_F(CksumSampleTest, SmallFilesSampleFromTheirEnd) {
    struct Case {
        std::string content;
        int64_t offsetIn;
        int64_t offset;
        int64_t sum;
    } cases[] = {
        {"abc", 0, 0, 'a' + 'b' + 'c'},  // three bytes: offset 0, all summed
        {"abc", 2, 0, 'a' + 'b' + 'c'},
        {"abcd", 1, 0, 'a' + 'b' + 'c' + 'd'},
        {"abcde", 2, 1, 'b' + 'c' + 'd' + 'e'},  // low offset: size - 4
        {"abcdef", 3, 2, 'c' + 'd' + 'e' + 'f'},
        {"abcdefg", 4, 0, 'a' + 'b' + 'c' + 'd'},  // above 3: offset - 4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content + " at " + std::to_string(c.offsetIn));
        std::string path = Write("small", c.content);
        int64_t size = static_cast<int64_t>(c.content.size());
        Sample s = Take(path, size + c.offsetIn);
        ASSERT_EQ(s.rc, CKSUM_OK);
        EXPECT_EQ(s.mark, c.offset);
        EXPECT_EQ(s.sum, c.sum);
        EXPECT_EQ(s.size, size);
    }
}

// A mark of -1 lets the sampler choose an offset; 200 rounds try many choices, and each one must
// round-trip through size + offset.
TEST_F(CksumSampleTest, FreshOffsetIsStableWhenSampledAgain) {
    std::string content;
    for (int i = 0; i < 37; ++i) {
        content += static_cast<char>(i * 7 + 1);
    }
    std::string path = Write("file", content);
    for (int round = 0; round < 200; ++round) {
        Sample first = Take(path, -1);
        ASSERT_EQ(first.rc, CKSUM_OK);
        ASSERT_GE(first.mark, 0);
        // The four-byte window must lie wholly inside the 37 bytes.
        ASSERT_LE(first.mark + 4, 37);
        ASSERT_EQ(first.sum, ByteSum(content, first.mark, 4));
        // A verifier passes size + offset and must land on the same bytes.
        Sample again = Take(path, first.size + first.mark);
        ASSERT_EQ(again.rc, CKSUM_OK);
        ASSERT_EQ(again.mark, first.mark);
        ASSERT_EQ(again.sum, first.sum);
    }
}

TEST_F(CksumSampleTest, FilesWithoutSampledContent) {
    std::string empty = Write("empty", "");
    Sample s = Take(empty, -1);
    EXPECT_EQ(s.rc, CKSUM_OK);
    EXPECT_EQ(s.mark, 0);
    EXPECT_EQ(s.sum, 2767);
    EXPECT_EQ(s.size, 0);

    std::string fifo = dir_ + "/fifo";
    // A FIFO has no content to read, so only the values it reports are checked.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    s = Take(fifo, 12345);
    EXPECT_EQ(s.rc, CKSUM_OK);
    EXPECT_EQ(s.mark, 51);
    EXPECT_EQ(s.sum, 1824);
    EXPECT_EQ(s.size, 0);

    // A link is sampled by its target length; its sum is the offset.
    std::string link = dir_ + "/link";
    ASSERT_EQ(symlink("target-of-17bytes", link.c_str()), 0);
    // The link text "target-of-17bytes" is 17 characters long, so a mark of 17 + 9 asks for offset
    // 9.
    s = Take(link, 17 + 9);
    EXPECT_EQ(s.rc, CKSUM_OK);
    EXPECT_EQ(s.mark, 9);
    EXPECT_EQ(s.sum, 9);
    EXPECT_EQ(s.size, 17);
    s = Take(link, -1);
    EXPECT_EQ(s.rc, CKSUM_OK);
    EXPECT_LT(s.mark, 17);
    EXPECT_EQ(s.sum, s.mark);
}

TEST_F(CksumSampleTest, Failures) {
    std::string path = Write("file", std::string(100, 'x'));
    // Mark below the size: the file grew since the line was made.
    EXPECT_EQ(Take(path, 99).rc, CKSUM_ERR_NEGATIVE_OFFSET);
    EXPECT_EQ(Take(dir_ + "/missing", 0).rc, CKSUM_ERR_STAT);
    // The file shrank: the old offset lies beyond its end.
    Write("file", "0123456789");
    // 100 + 90 leaves offset 90 from the old size, far past the end of the new ten-byte file.
    EXPECT_EQ(Take(path, 100 + 90).rc, CKSUM_ERR_SHORT_READ);
    // A regular file that cannot be opened.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
        EXPECT_EQ(Take(path, 10).rc, CKSUM_ERR_OPEN);
    }
}

// An empty string and a null pointer are both rejected as no directory, by both the directory
// check and the single-file verify.
TEST(CksumVerifyDirTest, NoDirectoryOpensNothing) {
    EXPECT_EQ(QUILCksumVerifyDir(""), CKSUM_ERR_NO_DIR);
    EXPECT_EQ(QUILCksumVerifyDir(nullptr), CKSUM_ERR_NO_DIR);
    EXPECT_EQ(QUILCksumVerify("", 1), CKSUM_ERR_NO_DIR);
}

}  // namespace
