/*
 * Runs the file helpers against a fresh temporary directory: regular-file checks, touch, line
 * reading, directory listing with name patterns, line matching, INI section listing, and mkdir -p
 * and rm -rf style calls. Tests build entries with POSIX calls, run the helper, then inspect the
 * outcome with stat or lstat. List-filling calls get a list that already holds an entry, which
 * shows that results are appended and that a returned count includes that entry. SeedLibError
 * comes first in error checks, so a LibErrorCode of 0x7777 afterwards means the call recorded no
 * new code.
 */
#include "lib/core/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/lib/core/core_test_util.h"

namespace {

// Copies the list's count entries in order, so a comparison also shows that earlier entries stayed
// in front.
std::vector<std::string> Entries(const SzList* list) {
    std::vector<std::string> entries;
    for (int i = 0; i < list->count; ++i) {
        entries.push_back(list->entries[i]);
    }
    return entries;
}

// Sorts a copy so the EnumDir checks do not depend on the order in which the directory yields
// names.
std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// A directory of one regular file, one subdirectory, links to each, a
// dangling link and a FIFO.
struct EnumFixture {
    TempDir dir;
    EnumFixture() {
        WriteFile(dir.file("file.txt"), "x");
        mkdir(dir.file("subdir").c_str(), 0755);
        symlink("file.txt", dir.file("link-to-file").c_str());
        symlink("subdir", dir.file("link-to-dir").c_str());
        symlink("missing", dir.file("dangling").c_str());
        mkfifo(dir.file("fifo").c_str(), 0644);
        // Both names contain "ab", yet the pattern "ab" finds only "cabin", because with a pattern
        // a name starting with '#' never matches.
        WriteFile(dir.file("#commented.ab"), "x");
        WriteFile(dir.file("cabin"), "x");
    }
};

}  // namespace

TEST(FileUtil, IsRegular) {
    EnumFixture fx;
    struct Case {
        std::string name;
        int result;
    } cases[] = {{"file.txt", 1}, {"link-to-file", 1}, {"subdir", 0}, {"link-to-dir", 0},
                 {"dangling", 0}, {"fifo", 0},         {"missing", 0}};
    // link-to-file gives 1, so links are followed; the dangling link, the FIFO and the missing
    // path give 0.
    for (const Case& c : cases) {
        EXPECT_EQ(QLIBCFileIsRegular(fx.dir.file(c.name).c_str()), c.result) << c.name;
    }
    // A null path gives 0 and records no code, unlike Touch.
    SeedLibError();
    EXPECT_EQ(QLIBCFileIsRegular(nullptr), 0);
    EXPECT_EQ(LibErrorCode(), 0x7777u);
}

TEST(FileUtil, Touch) {
    EnumFixture fx;
    std::string existing = fx.dir.file("file.txt");
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, existing.c_str(), old, 0), 0);
    EXPECT_EQ(QLIBCFileTouch(existing.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    // The time set above and the content both survive, so touching an existing file neither
    // re-times nor truncates it.
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(ReadFile(existing), "x");

    std::string created = fx.dir.file("flag");
    // A path that does not exist is created as an empty regular file.
    EXPECT_EQ(QLIBCFileTouch(created.c_str()), 0);
    ASSERT_EQ(stat(created.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);

    EXPECT_EQ(QLIBCFileTouch(fx.dir.file("subdir").c_str()), -1);
    EXPECT_EQ(QLIBCFileTouch(fx.dir.file("no/such/dir").c_str()), -1);
    // A FIFO without a reader fails at once instead of blocking.
    EXPECT_EQ(QLIBCFileTouch(fx.dir.file("fifo").c_str()), -1);
    SeedLibError();
    EXPECT_EQ(QLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);
}

TEST(FileUtil, ReadLines) {
    TempDir dir;
    std::string path = dir.file("lines");
    // The 2000-byte last line has no newline and comes back as 1023 + 977 bytes, so a line over
    // 1023 bytes splits into several entries; the other lines keep their newline.
    WriteFile(path, "one\n\ntwo\n" + std::string(2000, 'x'));
    SzListHolder list(QLIBCSzListAlloc(0));
    QLIBCSzListPush(&list.list, "kept");
    ASSERT_EQ(QLIBCFileReadLines(path.c_str(), &list.list), 0);
    EXPECT_EQ(Entries(list.list),
              (std::vector<std::string>{"kept", "one\n", "\n", "two\n", std::string(1023, 'x'),
                                        std::string(977, 'x')}));

    SeedLibError();
    // A missing file records 0x0900; a null list, passed as the address of a null pointer, records
    // 0x0D00.
    EXPECT_EQ(QLIBCFileReadLines(dir.file("missing").c_str(), &list.list), -1);
    EXPECT_EQ(LibErrorCode(), 0x0900u);
    SzList* null = nullptr;
    EXPECT_EQ(QLIBCFileReadLines(path.c_str(), &null), -1);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);
    EXPECT_EQ(QLIBCFileReadLines(nullptr, &list.list), -1);
    // A directory opens but cannot be read: -1 without a new code.
    SeedLibError();
    EXPECT_EQ(QLIBCFileReadLines(dir.path.c_str(), &list.list), -1);
    EXPECT_EQ(LibErrorCode(), 0x7777u);
}

TEST(FileUtil, EnumDir) {
    EnumFixture fx;
    // In these cases 0x80 keeps names that resolve to regular files and 0x40 keeps those that
    // resolve to directories, while 0 or both bits keep either kind; the dangling link and the
    // FIFO never appear. A null pattern lists everything, including "#commented.ab", which an
    // empty pattern drops.
    struct Case {
        const char* pattern;
        int flags;
        std::vector<std::string> names;
    } cases[] = {
        {nullptr, 0x80, {"#commented.ab", "cabin", "file.txt", "link-to-file"}},
        {nullptr, 0x40, {"link-to-dir", "subdir"}},
        {nullptr,
         0,
         {"#commented.ab", "cabin", "file.txt", "link-to-dir", "link-to-file", "subdir"}},
        {nullptr,
         0xC0,
         {"#commented.ab", "cabin", "file.txt", "link-to-dir", "link-to-file", "subdir"}},
        {"ab", 0, {"cabin"}},
        {"link", 0x02 | 0x40, {"link-to-dir"}},
        {".TXT", 0x04 | 0x400, {"file.txt"}},
        {".TXT", 0x04, {}},
        {"", 0x80, {"cabin", "file.txt", "link-to-file"}},
    };
    for (const Case& c : cases) {
        SzListHolder list(QLIBCSzListAlloc(0));
        int count = QLIBCFileEnumDir(fx.dir.path.c_str(), c.pattern, &list.list, c.flags);
        EXPECT_EQ(count, static_cast<int>(c.names.size())) << c.flags;
        EXPECT_EQ(Sorted(Entries(list.list)), c.names)
            << (c.pattern ? c.pattern : "") << " " << c.flags;
    }

    SzListHolder list(QLIBCSzListAlloc(0));
    QLIBCSzListPush(&list.list, "earlier");
    // subdir is empty, yet the result is 1: the count covers the whole list, including "earlier".
    EXPECT_EQ(QLIBCFileEnumDir(fx.dir.file("subdir").c_str(), nullptr, &list.list, 0), 1);
    SeedLibError();
    EXPECT_EQ(QLIBCFileEnumDir(fx.dir.file("missing").c_str(), nullptr, &list.list, 0), -1);
    EXPECT_EQ(LibErrorCode(), 0x0900u);
    // Flags of -1 fail with 0x0D00; a null directory or a null list also fails.
    EXPECT_EQ(QLIBCFileEnumDir(fx.dir.path.c_str(), nullptr, &list.list, -1), -1);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);
    EXPECT_EQ(QLIBCFileEnumDir(nullptr, nullptr, &list.list, 0), -1);
    EXPECT_EQ(QLIBCFileEnumDir(fx.dir.path.c_str(), nullptr, nullptr, 0), -1);
}

TEST(FileUtil, LineMatch) {
    // In these cases 0x04 needs the pattern at the end of the text and 0x02 needs it at the start;
    // without either, it may sit anywhere. 0x400 folds case, non-ASCII letters such as "Ä"
    // included. Text starting with '#' or ';' never matches, not even an empty pattern, but a
    // leading space stops that rule.
    struct Case {
        const char* text;
        const char* pattern;
        int flags;
        int match;
    } cases[] = {
        {"abc\n", "bc", 0x04, 1},
        {"abc", "abcd", 0x04, 0},
        {"abc", "abc", 0x04, 1},
        {"abc\nxyz", "bc", 0x04, 1},  // the end is the last LF
        {"xabc", "abc", 0x02, 0},
        {"abcabc", "abc", 0x06, 1},  // 0x02 wins over 0x04
        {"xabc", "abc", 0x06, 0},
        {"xabcx", "abc", 0, 1},
        {"xabcx", "ABC", 0, 0},
        {"xabcx", "ABC", 0x400, 1},
        {"xa", "X", 0x400 | 0x02, 1},
        {"xΐ", "X", 0x400 | 0x02, 0},  // the upper-cased text outgrows its buffer
        {"Ärger", "äR", 0x400 | 0x02, 1},
        {"#abc", "abc", 0, 0},
        {";abc", "", 0, 0},
        {"", "", 0, 1},
        {" #abc", "abc", 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QLIBCFileLineMatch(c.text, c.pattern, c.flags), c.match)
            << c.text << " / " << c.pattern << " / " << c.flags;
    }
    SeedLibError();
    // Flags of -1 give 0 with 0x0D00; a null text or pattern also gives 0.
    EXPECT_EQ(QLIBCFileLineMatch("a", "a", -1), 0);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);
    EXPECT_EQ(QLIBCFileLineMatch(nullptr, "a", 0), 0);
    EXPECT_EQ(QLIBCFileLineMatch("a", nullptr, 0), 0);
}

TEST(FileUtil, EnumSection) {
    TempDir dir;
    std::string path = dir.file("conf.ini");
    // Only a '[' in the first column starts a section. The name runs to the line's last ']'
    // ("x]y"), keeps inner spaces and may be empty. After it only spaces or CR may follow, so
    // "[four] x" is skipped. The unterminated "[last]" still counts, and 7 is "kept" plus six
    // names.
    WriteFile(path, "[one]\n  [two]\nk=v\n[three]  \r\n[four] x\n[ a b ]\n[x]y]\n[]\n#[c]\n[last]");
    SzListHolder list(QLIBCSzListAlloc(0));
    QLIBCSzListPush(&list.list, "kept");
    EXPECT_EQ(QLIBCFileEnumSection(path.c_str(), &list.list), 7);
    EXPECT_EQ(Entries(list.list),
              (std::vector<std::string>{"kept", "one", "three", " a b ", "x]y", "", "last"}));

    // A section line of 1024 bytes or more ends the call without a new code.
    WriteFile(path, "[ok]\n[" + std::string(1021, 's') + "]\n");
    SeedLibError();
    // The long line is 1 + 1021 + 1 bytes plus its newline, 1024 in all, and the call fails even
    // though "[ok]" came first.
    EXPECT_EQ(QLIBCFileEnumSection(path.c_str(), &list.list), -1);
    EXPECT_EQ(LibErrorCode(), 0x7777u);
    // Here 1 + 1020 + 1 + 1 = 1023 bytes, one under the limit, so the 1020-byte name is listed.
    WriteFile(path, "[" + std::string(1020, 's') + "]\n");
    SzListHolder fits(QLIBCSzListAlloc(0));
    EXPECT_EQ(QLIBCFileEnumSection(path.c_str(), &fits.list), 1);
    EXPECT_EQ(std::string(fits.list->entries[0]), std::string(1020, 's'));
    // Other long lines do not matter.
    WriteFile(path, std::string(5000, 'k') + "\n[s]\n");
    // The result 2 is the earlier entry in fits plus "s"; the 5000-byte line is skipped.
    EXPECT_EQ(QLIBCFileEnumSection(path.c_str(), &fits.list), 2);

    EXPECT_EQ(QLIBCFileEnumSection(dir.file("missing").c_str(), &list.list), -1);
    EXPECT_EQ(LibErrorCode(), 0x0900u);
    EXPECT_EQ(QLIBCFileEnumSection(nullptr, &list.list), -1);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);
}

// The cases of "mkdir -p": missing parents, what already stands at the path,
// and the modes of a default and an exact ("-m") call under a strict mask.
TEST(FileUtil, MakeDirectoriesAsMkdirP) {
    TempDir dir;
    mkdir(dir.file("existing").c_str(), 0700);
    symlink("existing", dir.file("link-to-dir").c_str());
    WriteFile(dir.file("file"), "x");
    symlink("missing", dir.file("dangling").c_str());
    // A trailing slash, doubled slashes, an existing directory or a link to one, and a path below
    // such a link all succeed. A regular file, a path below one or a dangling link fails with
    // ENOTDIR.
    struct Case {
        const char* path;
        int result;
        int error;
    } cases[] = {
        {"a/b/c", 0, 0},       {"trailing/slash/", 0, 0},   {"repeated//slashes", 0, 0},
        {"existing", 0, 0},    {"link-to-dir", 0, 0},       {"link-to-dir/below", 0, 0},
        {"file", -1, ENOTDIR}, {"file/below", -1, ENOTDIR}, {"dangling", -1, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // errno is cleared so that a stale value cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(QLIBCMakeDirectories(dir.file(c.path).c_str(), 0777, false), c.result);
        if (c.result == 0) {
            struct stat st;
            EXPECT_EQ(stat(dir.file(c.path).c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        } else {
            EXPECT_EQ(errno, c.error);
        }
    }
    EXPECT_EQ(QLIBCMakeDirectories("", 0777, false), -1);

    {
        ScopedUmask strict(077);
        EXPECT_EQ(QLIBCMakeDirectories(dir.file("masked/last").c_str(), 0755, false), 0);
        EXPECT_EQ(QLIBCMakeDirectories(dir.file("exact/last").c_str(), 0755, true), 0);
        EXPECT_EQ(QLIBCMakeDirectories(dir.file("existing").c_str(), 0755, true), 0);
    }
    // Under umask 077, every directory made by a default call gets 0755 masked to 0700. With the
    // exact flag only the last component gets 0755 while its parent stays 0700, and an existing
    // directory keeps its 0700.
    struct {
        const char* path;
        mode_t mode;
    } modes[] = {{"masked", 0700},
                 {"masked/last", 0700},
                 {"exact", 0700},
                 {"exact/last", 0755},
                 {"existing", 0700}};
    for (const auto& m : modes) {
        struct stat st;
        ASSERT_EQ(stat(dir.file(m.path).c_str(), &st), 0) << m.path;
        EXPECT_EQ(st.st_mode & 07777, m.mode) << m.path;
    }
}

// What "rm -rf" removes, and what it leaves: a link is removed, never followed.
TEST(FileUtil, RemoveTreeAsRmRf) {
    TempDir dir;
    mkdir(dir.file("outside").c_str(), 0755);
    WriteFile(dir.file("outside/kept"), "x");
    const std::string tree = dir.file("tree");
    mkdir(tree.c_str(), 0755);
    mkdir((tree + "/sub").c_str(), 0755);
    mkdir((tree + "/sub/deeper").c_str(), 0700);
    WriteFile(tree + "/sub/deeper/file", "x");
    WriteFile(tree + "/file", "x");
    // The final check on outside/kept relies on this absolute link into "outside" sitting inside
    // the tree.
    symlink(dir.file("outside").c_str(), (tree + "/link-to-outside").c_str());
    symlink("missing", (tree + "/dangling").c_str());
    mkfifo((tree + "/fifo").c_str(), 0644);
    WriteFile(dir.file("file"), "x");
    symlink(dir.file("outside").c_str(), dir.file("link").c_str());
    // A path that does not exist counts as removed. A path below a regular file fails with
    // ENOTDIR, and an empty path fails with EINVAL.
    struct Case {
        std::string path;
        int result;
        int error;
    } cases[] = {
        {tree, 0, 0},
        {dir.file("file"), 0, 0},
        {dir.file("link"), 0, 0},
        {dir.file("absent"), 0, 0},
        {dir.file("outside/kept/below"), -1, ENOTDIR},
        {"", -1, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        EXPECT_EQ(QLIBCRemoveTree(c.path.c_str()), c.result);
        if (c.result == 0) {
            struct stat st;
            // lstat is used rather than stat, so even a leftover dangling link would be found.
            EXPECT_NE(lstat(c.path.c_str(), &st), 0);
        } else {
            EXPECT_EQ(errno, c.error);
        }
    }
    struct stat st;
    EXPECT_EQ(stat(dir.file("outside/kept").c_str(), &st), 0);
}
