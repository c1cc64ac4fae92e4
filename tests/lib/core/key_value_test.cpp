/*
 * Exercises the key=value helpers on real files: reading a value by key, rewriting one entry,
 * comparing a value, replacing substrings, and the trimming, key-matching and splitting helpers
 * beneath them. Table-driven tests write the file and call the helper. They then check the return
 * value, the file or buffer contents and, after SeedLibError, the recorded error code. Writers are
 * also checked with DirNames, to show they leave only the target file, and with stat, to show
 * whether the file was replaced or left untouched.
 */
#include "lib/core/key_value.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/lib/core/core_test_util.h"

namespace {

constexpr int kNotRead = -99;

// Returns the names other than "." and ".." in readdir order, or none if the directory cannot be
// opened; it is used to show that writers leave no extra file behind.
std::vector<std::string> DirNames(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    closedir(dir);
    return names;
}

struct GetCase {
    const char* content;
    const char* key;
    int flags;
    // Expected return: the value's length plus one for the NUL ("a b" gives 4), or 0 when nothing
    // is found.
    int result;
    const char* value;  // null: the buffer stays untouched
};

}  // namespace

TEST(KeyValueGet, LineShapes) {
    // A '#' or ';' in the first column marks a comment, so " #k=1" holds the key "#k". Spaces and
    // tabs around key and value are trimmed, and one pair of double quotes is removed; single
    // quotes and an unmatched quote stay. Only spaces after '=' give an empty value (1), but
    // nothing after '=' counts as missing. Flags 0 take the first line with the key, even one
    // without a value, and 0x7FFFFFFE acts the same; flags 1 take the last line that has a value.
    const GetCase cases[] = {
        {"  k = \"a b\"  \n", "k", 0, 4, "a b"},
        {"k=a=b\n", "k", 0, 4, "a=b"},
        {"=k=v\n", "k", 0, 2, "v"},
        {"#k=1\n", "k", 0, 0, nullptr},
        {";k=1\n", "k", 0, 0, nullptr},
        {" #k=1\n", "#k", 0, 2, "1"},
        {"k=\n", "k", 0, 0, nullptr},
        {"k=", "k", 0, 0, nullptr},
        {"k=   \n", "k", 0, 1, ""},
        {"k=\"\"\n", "k", 0, 1, ""},
        {"k=\" a \"\n", "k", 0, 4, " a "},
        {"k=\"a\n", "k", 0, 3, "\"a"},
        {"k='a'\n", "k", 0, 4, "'a'"},
        {"k\nk=v\n", "k", 0, 0, nullptr},
        {"k=\nk=v\n", "k", 0, 0, nullptr},
        {"k=\nk=v\n", "k", 1, 2, "v"},
        {"k=1\nk=2\n", "k", 0, 2, "1"},
        {"k=1\nk=2\n", "k", 1, 2, "2"},
        {"k=1\nk=2\n", "k", 0x7FFFFFFE, 2, "1"},
        {"a=1\r\nk=v\r\n", "k", 0, 2, "v"},
        {"K=v\n", "k", 0, 0, nullptr},
        {"kk=1\nk=2\n", "k", 0, 2, "2"},
        {"[section]\n k\t=\tv w \n", "k", 0, 4, "v w"},
        {"a=1\nk=last", "k", 0, 5, "last"},
        {"", "k", 0, 0, nullptr},
    };
    TempDir dir;
    std::string path = dir.file("conf");
    for (const GetCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "content '" << c.content << "' flags " << c.flags);
        WriteFile(path, c.content);
        char buffer[64];
        memset(buffer, 'X', sizeof(buffer));
        SeedLibError();
        EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), c.key, buffer, sizeof(buffer), c.flags),
                  c.result);
        // A found value leaves the seeded code in place; a miss records 0x2000.
        if (c.value) {
            EXPECT_STREQ(buffer, c.value);
            EXPECT_EQ(LibErrorCode(), 0x7777u);
        } else {
            EXPECT_EQ(buffer[0], 'X');
            EXPECT_EQ(LibErrorCode(), 0x2000u);
        }
    }
}

TEST(KeyValueGet, BufferSizesAndLongLines) {
    TempDir dir;
    std::string path = dir.file("conf");
    WriteFile(path, "k=abcd\n");
    char buffer[8];
    memset(buffer, 'X', sizeof(buffer));
    // Size 5 fits "abcd" plus its NUL. Size 4 is one short and fails with 0x0100, writing nothing.
    EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "k", buffer, 5, 0), 5);
    EXPECT_STREQ(buffer, "abcd");
    memset(buffer, 'X', sizeof(buffer));
    EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "k", buffer, 4, 0), -1);
    EXPECT_EQ(LibErrorCode(), 0x0100u);
    EXPECT_EQ(buffer[0], 'X');
    // A null buffer of size 0 just reports the size needed.
    EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "k", nullptr, 0, 0), 5);

    // Lines have no length limit.
    std::string longValue(100000, 'v');
    // After a 70002-byte comment line the value is still read, and the result is 100001, the value
    // plus its NUL.
    WriteFile(path, "# " + std::string(70000, 'c') + "\nk=" + longValue + "\n");
    std::vector<char> big(longValue.size() + 1);
    EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "k", big.data(), static_cast<int>(big.size()), 0),
              static_cast<int>(big.size()));
    EXPECT_EQ(std::string(big.data()), longValue);
}

TEST(KeyValueGet, BadParametersAndMissingFile) {
    TempDir dir;
    std::string path = dir.file("conf");
    WriteFile(path, "k=v\n");
    std::string missing = dir.file("missing");
    char buffer[8];
    // Flags of -1 and a null path, key or buffer give 0x0D00; a missing file gives 0x0900. A null
    // buffer is refused here because its size is 8, not 0.
    struct Case {
        const char* path;
        const char* key;
        char* buffer;
        int size;
        int flags;
        uint32_t code;
    } cases[] = {
        {path.c_str(), "k", buffer, 8, -1, 0x0D00},    {nullptr, "k", buffer, 8, 0, 0x0D00},
        {path.c_str(), nullptr, buffer, 8, 0, 0x0D00}, {path.c_str(), "k", nullptr, 8, 0, 0x0D00},
        {missing.c_str(), "k", buffer, 8, 0, 0x0900},
    };
    for (const Case& c : cases) {
        SeedLibError();
        EXPECT_EQ(QLIBCFileGetKeyValue(c.path, c.key, c.buffer, c.size, c.flags), -1);
        EXPECT_EQ(LibErrorCode(), c.code);
    }
}

struct SetCase {
    const char* before;
    const char* key;
    const char* value;
    const char* format;
    const char* after;
};

TEST(KeyValueSet, RewritesOneEntryAndKeepsTheRest) {
    // A missing key is appended, after a newline is added to an unterminated last line. A matching
    // line with spaces around '=' keeps its text through '=', while "=k=v" and a bare "k" become
    // "k=x". Later duplicates are dropped, and other lines stay byte for byte. The value is
    // written literally even when it holds '%'; a custom format gets the key and then the value,
    // and "%%" gives one '%'.
    const SetCase cases[] = {
        {"a=1", "k", "v", nullptr, "a=1\nk=v\n"},
        {"", "k", "v", nullptr, "k=v\n"},
        {"# c\n\n[s]\na = 1\r\nk=old\n; k=x\n", "k", "new", nullptr,
         "# c\n\n[s]\na = 1\r\nk=new\n; k=x\n"},
        {"  k = \"old\"\nb=2\n", "k", "new", nullptr, "  k =new\nb=2\n"},
        {"  k = \"old\"\nb=2\n", "k", "new", kKeyValueQuotedFormat, "  k =\"new\"\nb=2\n"},
        {"k=1\nb=2\nk=3\n", "k", "x", nullptr, "k=x\nb=2\n"},
        {"k=1\nb=2\nk=3", "k", "x", nullptr, "k=x\nb=2\n"},
        {"a=1\nk\nb=2\n", "k", "x", nullptr, "a=1\nk=x\nb=2\n"},
        {"=k=v\n", "k", "x", nullptr, "k=x\n"},
        {"k=old", "k", "x", nullptr, "k=x\n"},
        {"a=1\n", "k", "a b", kKeyValueQuotedFormat, "a=1\nk=\"a b\"\n"},
        {"a=1\n", "k", "%s%n", nullptr, "a=1\nk=%s%n\n"},
        {"a=1\n", "k", "v", "%%%s: %s;\n", "a=1\n%k: v;\n"},
    };
    TempDir dir;
    std::string path = dir.file("conf");
    for (const SetCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "before '" << c.before << "'");
        WriteFile(path, c.before);
        EXPECT_EQ(QLIBCFileSetKeyValue(path.c_str(), c.key, c.value, c.format), 1);
        EXPECT_EQ(ReadFile(path), c.after);
        // Only "conf" remains, so no temporary file is left beside it.
        EXPECT_EQ(DirNames(dir.path), std::vector<std::string>{"conf"});
    }
}

TEST(KeyValueSet, RewrittenLinesReadBack) {
    TempDir dir;
    std::string path = dir.file("conf");
    // Each rewritten shape reads back as "new value": 9 bytes plus the NUL give 10.
    for (const char* before : {"k\n", "=k=v\n", "  k = \"o\"\n", "k=\n"}) {
        WriteFile(path, before);
        ASSERT_EQ(QLIBCFileSetKeyValue(path.c_str(), "k", "new value", kKeyValueQuotedFormat), 1);
        char buffer[32] = {};
        EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "k", buffer, sizeof(buffer), 0), 10) << before;
        EXPECT_STREQ(buffer, "new value");
    }
}

TEST(KeyValueSet, CreatesAMissingFileWithDefaultMode) {
    ScopedUmask mask(027);  // a new file gets every permission the mask leaves
    TempDir dir;
    std::string path = dir.file("new.conf");
    ASSERT_EQ(QLIBCFileSetKeyValue(path.c_str(), "k", "v", nullptr), 1);
    EXPECT_EQ(ReadFile(path), "k=v\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 0640 is 0666 with the mask's bits 027 cleared.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    SeedLibError();
    EXPECT_EQ(QLIBCFileSetKeyValue(dir.file("no/such/dir").c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(LibErrorCode(), 0x0900u);
}

TEST(KeyValueSet, KeepsOwnerGroupAndMode) {
    TempDir dir;
    std::string path = dir.file("conf");
    WriteFile(path, "k=1\n");
    ASSERT_EQ(chmod(path.c_str(), 02640), 0);
    // As root, ids other than root's make the copy observable; other users can only chown to their
    // own ids.
    uid_t uid = geteuid() == 0 ? 1234 : geteuid();
    gid_t gid = geteuid() == 0 ? 5678 : getegid();
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(path.c_str(), 02640), 0);  // chown clears the set-group-ID bit
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    ASSERT_EQ(QLIBCFileSetKeyValue(path.c_str(), "k", "2", nullptr), 1);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the old one's place
    EXPECT_EQ(after.st_uid, uid);
    EXPECT_EQ(after.st_gid, gid);
    // The set-group-ID bit survives, so the whole mode is copied to the new file.
    EXPECT_EQ(after.st_mode & 07777, 02640u);
    EXPECT_EQ(ReadFile(path), "k=2\n");
}

TEST(KeyValueSet, FailuresChangeNothing) {
    TempDir dir;
    std::string path = dir.file("conf");
    WriteFile(path, "k=1\n");
    struct Case {
        const char* path;
        const char* key;
        const char* value;
        const char* format;
        uint32_t code;
    } cases[] = {
        {nullptr, "k", "v", nullptr, 0x0D00},
        {path.c_str(), nullptr, "v", nullptr, 0x0D00},
        {path.c_str(), "k", nullptr, nullptr, 0x0D00},
        // Formats other than two "%s" with literal text and "%%" are refused.
        {path.c_str(), "k", "v", "%s=%s%n\n", 0x0D00},
        {path.c_str(), "k", "v", "%s=%d\n", 0x0D00},
        {path.c_str(), "k", "v", "%s\n", 0x0D00},
        {path.c_str(), "k", "v", "%s=%s%s\n", 0x0D00},
        {path.c_str(), "k", "v", "%5s=%s\n", 0x0D00},
        {path.c_str(), "k", "v", "%s=%s%", 0x0D00},
        {dir.path.c_str(), "k", "v", nullptr, 0x0900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << (c.format ? c.format : "(null)"));
        SeedLibError();
        EXPECT_EQ(QLIBCFileSetKeyValue(c.path, c.key, c.value, c.format), -1);
        EXPECT_EQ(LibErrorCode(), c.code);
        // After each failure the file still holds "k=1\n" and the directory has no other entry.
        EXPECT_EQ(ReadFile(path), "k=1\n");
        EXPECT_EQ(DirNames(dir.path), std::vector<std::string>{"conf"});
    }
}

// A file that exists but cannot be read is refused, never truncated and recreated.
TEST(KeyValueSet, OtherOpenFailuresDoNotTruncate) {
    constexpr uid_t kNobody = 65534;
    TempDir dir;
    std::string path = dir.file("conf");
    WriteFile(path, "k=1\n");
    // The directory gets 0755 so that the child, once unprivileged, can search it to reach the
    // file.
    if (geteuid() == 0) {
        // Root reads any file: the writer runs as an ordinary user instead.
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    }
    // Mode 0200 allows writing but not reading.
    ASSERT_EQ(chmod(path.c_str(), 0200), 0);
    // Ids are dropped only in a forked child, so the test process keeps its own.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // setgid comes before setuid, since an unprivileged process cannot change its group. Exit
        // status 2 marks a failed drop, and 1 marks a wrong result.
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            _exit(2);
        }
        int result = QLIBCFileSetKeyValue(path.c_str(), "k", "2", nullptr);
        // _exit skips exit handlers and the flushing of stdio buffers inherited from the parent.
        _exit(result == -1 && LibErrorCode() == 0x0900 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile(path), "k=1\n");
}

TEST(KeyValueCheck, ComparesIgnoringAsciiCase) {
    TempDir dir;
    std::string path = dir.file("conf");
    WriteFile(path, "flag=YES\nempty=\nother=no\nlong=" + std::string(600, 'x') + "\n");
    // Values equal ignoring ASCII case give 1, and a prefix or any other value gives 0. An absent
    // key or an empty value gives the last argument, 7. The 600-byte value simply compares
    // unequal.
    struct Case {
        const char* key;
        const char* expected;
        int result;
    } cases[] = {
        {"flag", "yes", 1},   {"flag", "YES", 1},  {"flag", "ye", 0}, {"other", "yes", 0},
        {"absent", "yes", 7}, {"empty", "yes", 7}, {"long", "x", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QLIBCFileCheckKeyValue(path.c_str(), c.key, c.expected, 7), c.result) << c.key;
    }
    // A missing file gives 0, not the default.
    EXPECT_EQ(QLIBCFileCheckKeyValue(dir.file("missing").c_str(), "flag", "yes", 7), 0);
    SeedLibError();
    EXPECT_EQ(QLIBCFileCheckKeyValue(path.c_str(), "flag", nullptr, 7), 0);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);
}

TEST(KeyValueReplace, OnePassPerLine) {
    // Each line is scanned once, left to right, and inserted text is not searched again: "aab"
    // becomes "ab" with a count of 1, and "aaaa" becomes "aa" after 2 replacements. The count adds
    // up over all lines, and an empty new text deletes the match.
    struct Case {
        const char* before;
        const char* oldText;
        const char* newText;
        int count;
        const char* after;
    } cases[] = {
        {"aab\n", "ab", "b", 1, "ab\n"},
        {"x=ab ab\ny=ab\n", "ab", "abab", 3, "x=abab abab\ny=abab\n"},
        {"aaaa", "aa", "a", 2, "aa"},
        {"k=/vol1/x\n# /vol1\n", "/vol1", "", 2, "k=/x\n# \n"},
    };
    TempDir dir;
    std::string path = dir.file("conf");
    for (const Case& c : cases) {
        WriteFile(path, c.before);
        EXPECT_EQ(QLIBCFileReplaceSubStr(path.c_str(), c.oldText, c.newText), c.count) << c.before;
        EXPECT_EQ(ReadFile(path), c.after);
    }
}

TEST(KeyValueReplace, NoOccurrenceLeavesTheFileAlone) {
    TempDir dir;
    std::string path = dir.file("conf");
    WriteFile(path, "xa\nbx\n");
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    SeedLibError();
    // Occurrences never span two lines.
    EXPECT_EQ(QLIBCFileReplaceSubStr(path.c_str(), "a\nb", "-"), 0);
    // No replacement records 0x2000, the same code as a key that QLIBCFileGetKeyValue does not
    // find.
    EXPECT_EQ(LibErrorCode(), 0x2000u);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The inode and modification time are unchanged, so the file was neither replaced nor
    // rewritten.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(DirNames(dir.path), std::vector<std::string>{"conf"});

    std::string missing = dir.file("missing");
    // An empty search text is refused with 0x0D00, like a null argument; a missing file or a
    // directory gives 0x0900.
    struct Case {
        const char* path;
        const char* oldText;
        const char* newText;
        uint32_t code;
    } failures[] = {
        {nullptr, "a", "b", 0x0D00},          {path.c_str(), nullptr, "b", 0x0D00},
        {path.c_str(), "a", nullptr, 0x0D00}, {path.c_str(), "", "b", 0x0D00},
        {missing.c_str(), "a", "b", 0x0900},  {dir.path.c_str(), "a", "b", 0x0900},
    };
    for (const Case& c : failures) {
        EXPECT_EQ(QLIBCFileReplaceSubStr(c.path, c.oldText, c.newText), -1);
        EXPECT_EQ(LibErrorCode(), c.code);
    }
    EXPECT_EQ(ReadFile(path), "xa\nbx\n");
}

TEST(KeyValueHelpers, TrimSpace) {
    // Space, tab, CR and LF are trimmed from both ends, but '\v' is not. Then one pair of double
    // quotes enclosing the text is removed, and the inside is left as is; a lone or unmatched
    // quote and single quotes stay. The result is the cleaned length.
    struct Case {
        const char* source;
        int length;
        const char* cleaned;
    } cases[] = {
        {"  a b \t\r\n", 3, "a b"},
        {"\"a b\"", 3, "a b"},
        {" \" a \" ", 3, " a "},
        {"\"\"", 0, ""},
        {"\"", 1, "\""},
        {"\"a", 2, "\"a"},
        {"'a'", 3, "'a'"},
        {" \v", 1, "\v"},
        {" \t\r\n", 0, ""},
        {"\"\"a\"\"", 3, "\"a\""},
    };
    for (const Case& c : cases) {
        char inPlace[32];
        snprintf(inPlace, sizeof(inPlace), "%s", c.source);
        // A null destination cleans in place; otherwise the source stays as it was.
        EXPECT_EQ(QLIBCStrTrimSpace(inPlace, nullptr), c.length) << c.source;
        EXPECT_STREQ(inPlace, c.cleaned);
        char source[32];
        char copy[32];
        snprintf(source, sizeof(source), "%s", c.source);
        EXPECT_EQ(QLIBCStrTrimSpace(source, copy), c.length);
        EXPECT_STREQ(copy, c.cleaned);
        EXPECT_STREQ(source, c.source);
    }

    char text[16] = "  abc  ";
    SeedLibError();
    // text is "  abc  " with its NUL at index 7. A destination at text + 1 or on that NUL lies
    // within the source and is refused with 0x0D00, while text itself means cleaning in place.
    EXPECT_EQ(QLIBCStrTrimSpace(text, text + 1), -1);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);
    EXPECT_EQ(QLIBCStrTrimSpace(text, text + 7), -1);
    EXPECT_EQ(QLIBCStrTrimSpace(nullptr, text), -1);
    // A destination past the source's NUL is allowed.
    EXPECT_EQ(QLIBCStrTrimSpace(text, text + 8), 3);
    EXPECT_STREQ(text + 8, "abc");
    EXPECT_EQ(QLIBCStrTrimSpace(text, text), 3);
    EXPECT_STREQ(text, "abc");
}

TEST(KeyValueHelpers, LineKeyMatchAndStrSep) {
    // In these cases, leading '=' characters and the spaces and quotes around the key are skipped.
    // A line without '=' is matched as a whole, a first '#' or ';' makes a comment, and the match
    // is exact and case-sensitive.
    struct Case {
        const char* line;
        const char* key;
        int match;
    } cases[] = {
        {"k=v\n", "k", 1}, {" k =v", "k", 1}, {"\"k\"=v", "k", 1}, {"==k=v", "k", 1},
        {"k\n", "k", 1},   {"#k=v", "k", 0},  {";k=v", "k", 0},    {" #k=v", "#k", 1},
        {"kk=v", "k", 0},  {"K=v", "k", 0},   {"", "k", 0},        {"=", "k", 0},
    };
    for (const Case& c : cases) {
        char line[32];
        snprintf(line, sizeof(line), "%s", c.line);
        EXPECT_EQ(QLIBCFileLineKeyMatch(line, c.key), c.match) << c.line;
    }
    char line[] = "k=v";
    SeedLibError();
    // A null key gives 0 with 0x0D00.
    EXPECT_EQ(QLIBCFileLineKeyMatch(line, nullptr), 0);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);

    // ",,a,,b," yields "a" and then "b", skipping empty fields, then null with the cursor set to
    // null. A null cursor, a null cursor pointer or null delimiters also give null.
    char text[] = ",,a,,b,";
    char* cursor = text;
    EXPECT_STREQ(StrSepNonEmpty(&cursor, ","), "a");
    EXPECT_STREQ(StrSepNonEmpty(&cursor, ","), "b");
    EXPECT_EQ(StrSepNonEmpty(&cursor, ","), nullptr);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(StrSepNonEmpty(&cursor, ","), nullptr);
    EXPECT_EQ(StrSepNonEmpty(nullptr, ","), nullptr);
    char other[] = "x";
    cursor = other;
    EXPECT_EQ(StrSepNonEmpty(&cursor, nullptr), nullptr);
}
