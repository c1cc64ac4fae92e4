/*
 * Checks the per-thread error record. A failed call stores a code, the base name of its source
 * file and a line. A successful call leaves the last failure in place, and each thread starts with
 * an empty record of its own. Also covers QLIBCErrorLogSet, which appends its text and a newline
 * to a file and fails without creating missing directories.
 */
#include "lib/core/lib_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "lib/core/key_value.h"
#include "lib/core/sz_list.h"
#include "tests/lib/core/core_test_util.h"

TEST(LibError, SuccessLeavesTheLastFailureInPlace) {
    TempDir dir;
    ASSERT_EQ(QLIBCErrorLogSet(nullptr, "x"), -1);
    uint32_t code = LibErrorCode();
    const char* file = LibErrorFile();
    int line = LibErrorLine();
    EXPECT_EQ(code, 0x0D00u);
    EXPECT_STREQ(file, "lib_error.cpp");
    EXPECT_GT(line, 0);

    ASSERT_EQ(QLIBCErrorLogSet(dir.file("log").c_str(), "ok"), 0);
    EXPECT_EQ(LibErrorCode(), code);
    // EXPECT_EQ on const char* compares pointers, so the success leaves the very same file pointer
    // in place.
    EXPECT_EQ(LibErrorFile(), file);
    EXPECT_EQ(LibErrorLine(), line);
}

TEST(LibError, ErrorLogAppendsOneLineEachTime) {
    TempDir dir;
    std::string path = dir.file("update.log");
    ASSERT_EQ(QLIBCErrorLogSet(path.c_str(), "first line"), 0);
    ASSERT_EQ(QLIBCErrorLogSet(path.c_str(), "second"), 0);
    EXPECT_EQ(ReadFile(path), "first line\nsecond\n");
}

TEST(LibError, ErrorLogFailures) {
    TempDir dir;
    SeedLibError();
    EXPECT_EQ(QLIBCErrorLogSet(dir.file("log").c_str(), nullptr), -1);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);
    // A directory cannot be opened for appending; nothing is created.
    EXPECT_EQ(QLIBCErrorLogSet(dir.path.c_str(), "x"), -1);
    EXPECT_EQ(LibErrorCode(), 0x0900u);
    EXPECT_EQ(QLIBCErrorLogSet(dir.file("missing/log").c_str(), "x"), -1);
    EXPECT_EQ(LibErrorCode(), 0x0900u);
    EXPECT_FALSE(Exists(dir.file("missing")));
}

TEST(LibError, EachThreadHasItsOwnRecord) {
    TempDir dir;
    std::string missing = dir.file("missing");
    SeedLibError();
    uint32_t freshCode = 1;
    const char* freshFile = "not read";
    int freshLine = 1;
    std::thread fresh([&] {
        freshCode = LibErrorCode();
        freshFile = LibErrorFile();
        freshLine = LibErrorLine();
    });
    fresh.join();
    EXPECT_EQ(freshCode, 0u);
    EXPECT_EQ(freshFile, nullptr);
    EXPECT_EQ(freshLine, 0);
    EXPECT_EQ(LibErrorCode(), 0x7777u);

    uint32_t codes[2] = {};
    std::string files[2];
    // Two threads fail in different modules at once, and each reads back only its own code and
    // file name, taken as text with LibErrorFileText.
    std::thread listFailure([&] {
        (void)QLIBCSzListGet(nullptr, 0);
        codes[0] = LibErrorCode();
        files[0] = LibErrorFileText();
    });
    std::thread keyFailure([&] {
        (void)QLIBCFileGetKeyValue(missing.c_str(), "k", nullptr, 0, 0);
        codes[1] = LibErrorCode();
        files[1] = LibErrorFileText();
    });
    listFailure.join();
    keyFailure.join();
    EXPECT_EQ(codes[0], 0x0D00u);
    EXPECT_EQ(files[0], "sz_list.cpp");
    EXPECT_EQ(codes[1], 0x0900u);
    EXPECT_EQ(files[1], "key_value.cpp");
    EXPECT_EQ(LibErrorCode(), 0x7777u);
}
