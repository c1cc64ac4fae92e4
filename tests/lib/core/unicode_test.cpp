#include "lib/core/unicode.h"
#include "lib/core/unicode_icu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/lib/core/core_test_util.h"

TEST(Unicode, CaseInsensitiveComparison) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"abc", "ABC", 0},      {"straße", "STRASSE", 0},
        {"Ärger", "ärger", 0},  {"apple", "Banana", -1},
        {"banana", "Apple", 1}, {"", "", 0},
        {"", "a", -1},          {"ΐ", "ΐ", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QLIBCUnicodeUtf8StrCaseCmp(c.a, c.b), c.result) << c.a << " " << c.b;
    }
    SeedLibError();
    EXPECT_EQ(QLIBCUnicodeUtf8StrCaseCmp("\xff\xfe", "a"), -2);
    EXPECT_EQ(LibErrorCode(), 0x8000u);
    EXPECT_EQ(QLIBCUnicodeUtf8StrCaseCmp(nullptr, "a"), -2);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);
    EXPECT_NE(QLIBCUnicodeOpenCollator(), nullptr);
    EXPECT_EQ(QLIBCUnicodeOpenCollator(), QLIBCUnicodeOpenCollator());
}

TEST(Unicode, Utf8Upper) {
    struct Case {
        const char* text;
        int size;
        int length;
        const char* upper;
    } cases[] = {
        {"abc", 16, 3, "ABC"},
        {"straße", 16, 7, "STRASSE"},
        {"straße", 8, 7, "STRASSE"},
        {"straße", 7, 7, ""},  // does not fit: the empty string, length still given
        {"ärger", 16, 6, "ÄRGER"},
        {"", 16, 0, ""},
    };
    for (const Case& c : cases) {
        char out[16];
        memset(out, 'X', sizeof(out));
        EXPECT_EQ(QLIBCUnicodeUtf8StrUpper(c.text, out, c.size), c.length) << c.text;
        EXPECT_STREQ(out, c.upper) << c.text;
    }
    EXPECT_EQ(QLIBCUnicodeUtf8StrUpper("straße", nullptr, 0), 7);
    char out[4];
    SeedLibError();
    EXPECT_EQ(QLIBCUnicodeUtf8StrUpper("a", nullptr, 4), -1);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);
    EXPECT_EQ(QLIBCUnicodeUtf8StrUpper("a", out, -1), -1);
    EXPECT_EQ(QLIBCUnicodeUtf8StrUpper(nullptr, out, 4), -1);
    EXPECT_EQ(QLIBCUnicodeUtf8StrUpper("\xc3", out, 4), -1);
    EXPECT_EQ(LibErrorCode(), 0x8000u);
}

// Upper-casing may need more room than given: the buffer grows, and a result
// that fills it exactly is still terminated.
TEST(Unicode, Utf16UpperGrowsTheBuffer) {
    const UChar sharpS[] = {0x00DF, 0};  // ß becomes SS
    const UChar iota[] = {0x0390, 0};    // one unit becomes three
    struct Case {
        const UChar* text;
        int capacity;
        int length;
    } cases[] = {{sharpS, 1, 2}, {sharpS, 2, 2}, {iota, 3, 3}, {iota, 8, 3}};
    for (const Case& c : cases) {
        UChar* out = static_cast<UChar*>(malloc(static_cast<size_t>(c.capacity) * sizeof(UChar)));
        ASSERT_EQ(QLIBCUnicodeUtf16StrUpper(c.text, &out, c.capacity), c.length);
        EXPECT_EQ(out[c.length], 0) << c.capacity;
        free(out);
    }
    UChar* out = nullptr;
    SeedLibError();
    EXPECT_EQ(QLIBCUnicodeUtf16StrUpper(sharpS, &out, 0), -1);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);
    EXPECT_EQ(QLIBCUnicodeUtf16StrUpper(nullptr, &out, 4), -1);
    EXPECT_EQ(QLIBCUnicodeUtf16StrUpper(sharpS, nullptr, 4), -1);
}

// ICU is loaded on first use; a library or symbol that is missing fails the
// load cleanly, and the string functions then fail with the Unicode code.
TEST(Unicode, IcuLoadFailsCleanly) {
    struct Case {
        const char* common;
        const char* i18n;
    } cases[] = {
        {"libicuuc.so.0", "libicui18n.so.0"},  // no such libraries
        {"libc.so.6", "libc.so.6"},            // loadable, but without ICU's symbols
    };
    for (const Case& c : cases) {
        IcuApi api = {};
        EXPECT_EQ(IcuLoadFrom(c.common, c.i18n, &api), -1) << c.common;
        EXPECT_EQ(api.strToUpper, nullptr) << c.common;
    }
    const IcuApi* icu = IcuLoad();
    ASSERT_NE(icu, nullptr);
    EXPECT_NE(icu->strFromUtf8, nullptr);
    EXPECT_NE(icu->strToUtf8, nullptr);
    EXPECT_NE(icu->collatorCompare, nullptr);
    EXPECT_EQ(IcuLoad(), icu);
}
