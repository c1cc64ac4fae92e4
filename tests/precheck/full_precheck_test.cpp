// The pure pieces of the full precheck: the placeholder substitution that
// treats strings-file texts as data, and the minimum version label.
#include <gtest/gtest.h>

#include <string>

#include "precheck/full_precheck.h"

namespace {

// The cases pin how the text is treated as data: only the first lone "%s" takes the argument, "%%"
// always becomes one "%", and any other conversion is copied as written. For example, "%%%s%%"
// with "e" becomes "%" then "e" then "%", giving "%e%". The last case shows that the argument's
// own "%n%s" is inserted as it stands and never read as a format.
TEST(PrecheckFormatText, SubstitutesOnlyTheFirstPlaceholder) {
    struct Case {
        const char* text;
        const char* arg;
        const char* expected;
    } cases[] = {
        {"Update from %s first.", "ORX 6.0-7321", "Update from ORX 6.0-7321 first."},
        {"%s", "VmDeck, ScaleVault", "VmDeck, ScaleVault"},
        {"no placeholder", "x", "no placeholder"},
        {"", "x", ""},
        {"%s and %s", "a", "a and %s"},
        // Conversions other than the first "%s" are text, never directives.
        {"%n%x%999999s %s %d", "a", "%n%x%999999s a %d"},
        // "%%" is a percent sign; it never starts a placeholder.
        {"100%% of %s", "b", "100% of b"},
        {"%%s then %s", "d", "%s then d"},
        {"%%%s%%", "e", "%e%"},
        {"%s %%", "f", "f %"},
        {"%% alone", "g", "% alone"},
        {"trailing %", "c", "trailing %"},
        {"%s", "%n%s", "%n%s"},
    };
    for (const Case& c : cases) {
        char out[128];
        // The return value is checked against strlen of the expected text, so it counts the
        // characters written, not counting the terminator.
        size_t n = PrecheckFormatText(out, sizeof(out), c.text, c.arg);
        EXPECT_STREQ(out, c.expected) << c.text;
        EXPECT_EQ(n, strlen(c.expected));
    }
}

// Output is cut to size - 1 characters plus a terminator, and the return value is the cut length.
// "ab%scd" with "XYZW" would be "abXYZWcd" (8 characters), so an 8-byte buffer keeps "abXYZWc" and
// returns 7. A size of 1 leaves only the terminator and returns 0.
TEST(PrecheckFormatText, CutsAtTheBufferSize) {
    char out[8];
    EXPECT_EQ(PrecheckFormatText(out, sizeof(out), "ab%scd", "XYZW"), 7u);
    EXPECT_STREQ(out, "abXYZWc");
    EXPECT_EQ(PrecheckFormatText(out, sizeof(out), "%s", "0123456789"), 7u);
    EXPECT_STREQ(out, "0123456");
    EXPECT_EQ(PrecheckFormatText(out, 1, "abc%s", "d"), 0u);
    EXPECT_STREQ(out, "");
    std::string big(600, 'x');
    char reason[512];
    EXPECT_EQ(PrecheckFormatText(reason, sizeof(reason), "%s", big.c_str()), 511u);
}

// The cases fix the boundaries of the label. Version 200 gives "2.1" and 201 gives "4.3". Version
// 402 gives "4.3" and 403 gives "5.0". Version 500 with build 5564 gives "5.2-5565". Versions
// 520/5565 and 600/7320 both give "6.0-7321".
TEST(PrecheckMinVersionLabel, ByVersionThenBuild) {
    struct Case {
        int version;
        int build;
        const char* label;
    } cases[] = {
        {0, 0, "2.1"},           {200, 7000, "2.1"},      {201, 7000, "4.3"},
        {402, 7000, "4.3"},      {403, 7000, "5.0"},      {499, 7000, "5.0"},
        {500, 5564, "5.2-5565"}, {520, 5565, "6.0-7321"}, {600, 7320, "6.0-7321"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(PrecheckMinVersionLabel(c.version, c.build), c.label)
            << c.version << "/" << c.build;
    }
}

}  // namespace
