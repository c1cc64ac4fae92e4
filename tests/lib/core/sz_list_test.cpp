/*
 * Checks a list of C strings kept in one heap block: a header, a pointer array growing upward, and
 * string bytes packed downward from the block's end, whose last byte is a shared empty string that
 * placeholder entries point at. Blocks start at 512 bytes and grow when full, so calls that can
 * grow take SzList** and may move the block. Failures return -1 or nullptr and set a library error
 * code; SeedLibError first sets a known value (0x7777, as the not-found check shows) so each check
 * can tell whether a call changed it.
 */
#include "lib/core/sz_list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "tests/lib/core/core_test_util.h"

namespace {

// Bytes before the pointer array; a fresh block's free count is its size minus this.
constexpr int kHeader = static_cast<int>(offsetof(SzList, entries));
// Every entry, placeholder or not, costs one pointer slot on top of its string bytes.
constexpr int kPointer = static_cast<int>(sizeof(char*));

// Reads back through QLIBCSzListGet, so placeholders appear as empty strings.
std::vector<std::string> Entries(const SzList* list) {
    std::vector<std::string> entries;
    for (int i = 0; i < list->count; ++i) {
        entries.push_back(QLIBCSzListGet(list, i));
    }
    return entries;
}

std::string Joined(const SzList* list, const char* separator) {
    char buffer[4096];
    // A negative length means the dump failed; it becomes a marker string so a failed comparison
    // still prints something readable.
    int length = QLIBCSzListDump2Str(list, separator, buffer, sizeof(buffer));
    return length < 0 ? "<failed>" : std::string(buffer, static_cast<size_t>(length));
}

}  // namespace

TEST(SzList, AllocLayout) {
    // Requests below 512, including zero and negative ones, all give a 512-byte block; the 4000
    // below shows a larger request is kept exactly, not rounded up.
    for (int request : {100, 0, -5, 512}) {
        SzListHolder list(QLIBCSzListAlloc(request));
        ASSERT_NE(list.list, nullptr);
        EXPECT_EQ(list.list->size, 512);
        EXPECT_EQ(list.list->count, 0);
        EXPECT_EQ(list.list->free, 512 - kHeader);
        EXPECT_EQ(list.list->mode, kSzlistModeUnsorted);
        // top starts one past the block end and empty at its last byte: block + 512 and block +
        // 511.
        EXPECT_EQ(list.list->top, reinterpret_cast<char*>(list.list) + 512);
        EXPECT_EQ(list.list->empty, reinterpret_cast<char*>(list.list) + 511);
    }
    SzListHolder big(QLIBCSzListAlloc(4000));
    EXPECT_EQ(big.list->size, 4000);
}

TEST(SzList, PushCostsAndStringArea) {
    SzListHolder holder(QLIBCSzListAlloc(0));
    // A reference, so when a push moves the block the holder's pointer follows it.
    SzList*& list = holder.list;
    ASSERT_EQ(QLIBCSzListPush(&list, "abc"), 0);
    ASSERT_EQ(QLIBCSzListPush(&list, "de"), 1);
    // 'abc' costs 4 bytes and 'de' 3, each with its NUL, plus one pointer each: with 8-byte
    // pointers that is 512 - kHeader - 23.
    EXPECT_EQ(list->free, 512 - kHeader - 4 - 3 - 2 * kPointer);
    // The first string ends on the block's last byte, the shared empty string.
    EXPECT_EQ(list->entries[0] + 3, list->empty);
    // Strings pack downward: 'abc' sits at offsets 508 to 511 with its NUL on the shared empty
    // byte, 'de' at 505 to 507, and top is the lowest string.
    EXPECT_EQ(list->top, list->entries[1]);
    EXPECT_EQ(*list->empty, '\0');

    // Clear resets count, free and top but keeps the block; Clear and Free both accept nullptr.
    QLIBCSzListClear(list);
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->free, 512 - kHeader);
    EXPECT_EQ(list->top, reinterpret_cast<char*>(list) + 512);
    QLIBCSzListClear(nullptr);
    QLIBCSzListFree(nullptr);
}

TEST(SzList, InsertBeyondCountFillsPlaceholders) {
    SzListHolder holder(QLIBCSzListAlloc(0));
    SzList*& list = holder.list;
    // Inserting past the end pads indices 0 to 4 with pointers to the shared empty byte, a pointer
    // each and no string bytes, hence 2 bytes for 'x' plus six pointers.
    ASSERT_EQ(QLIBCSzListInsert(&list, 5, "x"), 5);
    EXPECT_EQ(list->count, 6);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(list->entries[i], list->empty);
    }
    EXPECT_EQ(list->free, 512 - kHeader - 2 - 6 * kPointer);
    EXPECT_EQ(Joined(list, ","), ",,,,,x");
    // Placeholders are never found, not even as the empty string.
    EXPECT_EQ(QLIBCSzListFind(list, ""), -1);
    EXPECT_EQ(QLIBCSzListFind(list, "x"), 5);

    // An in-range insert shifts later entries up one place, so 'x' moves from index 5 to 6.
    ASSERT_EQ(QLIBCSzListInsert(&list, 1, "y"), 1);
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"", "y", "", "", "", "", "x"}));
}

TEST(SzList, EmptyStringsPushedAreRealEntries) {
    SzListHolder holder(QLIBCSzListAlloc(0));
    SzList*& list = holder.list;
    ASSERT_EQ(QLIBCSzListPush(&list, ""), 0);
    ASSERT_EQ(QLIBCSzListPush(&list, "a"), 1);
    // A pushed empty string gets its own byte, so unlike a placeholder it is found by Find and
    // stays a real entry through QLIBCSzListExpand.
    EXPECT_NE(list->entries[0], list->empty);
    EXPECT_EQ(QLIBCSzListFind(list, ""), 0);
    // Expand returns the block to use from then on, which is stored back into the holder.
    list = QLIBCSzListExpand(list);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(QLIBCSzListFind(list, ""), 0);
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"", "a"}));
}

TEST(SzList, GrowsByDoublingAndKeepsEntries) {
    SzListHolder holder(QLIBCSzListAlloc(0));
    SzList*& list = holder.list;
    SzList* first = list;
    std::vector<std::string> expected;
    // Two placeholders first, to check they still point at the shared empty byte after the block
    // moves.
    ASSERT_EQ(QLIBCSzListInsert(&list, 2, "placed"), 2);
    expected = {"", "", "placed"};
    for (int i = 0; i < 300; ++i) {
        std::string text = "entry number " + std::to_string(i);
        ASSERT_EQ(QLIBCSzListPush(&list, text.c_str()), i + 3);
        expected.push_back(text);
    }
    EXPECT_NE(list, first);
    // The strings and 303 pointers take about 7,400 bytes with 8-byte pointers, more than 4096, so
    // the block doubles from 512 four times to 8192.
    EXPECT_EQ(list->size, 8192);
    EXPECT_EQ(Entries(list), expected);
    EXPECT_EQ(list->entries[0], list->empty);
    int used = 0;
    for (const std::string& e : expected) {
        used += kPointer + (e.empty() ? 0 : static_cast<int>(e.size()) + 1);
    }
    // Free space is the block less the header, one pointer per entry, and length plus one for each
    // real string.
    EXPECT_EQ(list->free, list->size - kHeader - used);

    SeedLibError();
    // An index this large fails with the error code set, and the entries stay as they were.
    EXPECT_EQ(QLIBCSzListInsert(&list, 0x7FFFFFF0, "x"), -1);
    EXPECT_EQ(LibErrorCode(), 0x0200u);
    EXPECT_EQ(Entries(list), expected);
}

TEST(SzList, RemoveAndGet) {
    SzListHolder holder(QLIBCSzListAlloc(0));
    SzList*& list = holder.list;
    for (const char* s : {"one", "two", "three"}) {
        QLIBCSzListPush(&list, s);
    }
    int freeBefore = list->free;
    EXPECT_STREQ(QLIBCSzListRemove(list, 0), "one");
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"two", "three"}));
    // Remove frees only the pointer slot; the bytes of 'one' stay in use, so free grows by
    // kPointer alone.
    EXPECT_EQ(list->free, freeBefore + kPointer);

    struct Case {
        int index;
    } outside[] = {{-1}, {2}, {100}};
    for (const Case& c : outside) {
        SeedLibError();
        EXPECT_EQ(QLIBCSzListGet(list, c.index), nullptr);
        EXPECT_EQ(LibErrorCode(), 0x0D00u);
        SeedLibError();
        EXPECT_EQ(QLIBCSzListRemove(list, c.index), nullptr);
        EXPECT_EQ(LibErrorCode(), 0x0D00u);
    }
    EXPECT_EQ(QLIBCSzListGet(nullptr, 0), nullptr);
    QLIBCSzListClear(list);
    EXPECT_EQ(QLIBCSzListRemove(list, 0), nullptr);
}

TEST(SzList, BadParameters) {
    SzListHolder holder(QLIBCSzListAlloc(0));
    // Pushing into a pointer that holds nullptr fails the same as passing nullptr itself.
    SzList* null = nullptr;
    SeedLibError();
    EXPECT_EQ(QLIBCSzListPush(nullptr, "a"), -1);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);
    EXPECT_EQ(QLIBCSzListPush(&null, "a"), -1);
    EXPECT_EQ(QLIBCSzListPush(&holder.list, nullptr), -1);
    EXPECT_EQ(QLIBCSzListInsert(&holder.list, -1, "a"), -1);
    EXPECT_EQ(QLIBCSzListFind(nullptr, "a"), -1);
    EXPECT_EQ(QLIBCSzListFind(holder.list, nullptr), -1);
    EXPECT_EQ(holder.list->count, 0);
    // A missing entry is not an error.
    SeedLibError();
    EXPECT_EQ(QLIBCSzListFind(holder.list, "a"), -1);
    EXPECT_EQ(LibErrorCode(), 0x7777u);
}

TEST(SzList, SortedModes) {
    SzListHolder holder(QLIBCSzListAlloc(0));
    SzList*& list = holder.list;
    list->mode = kSzlistModeSorted;
    // In sorted mode the index 99 is ignored and no placeholders appear: each string goes to its
    // place in byte order, so 'Charlie' sorts before the lowercase words, and duplicates are kept.
    for (const char* s : {"delta", "alpha", "Charlie", "bravo", "alpha"}) {
        QLIBCSzListInsert(&list, 99, s);
    }
    EXPECT_EQ(Entries(list),
              (std::vector<std::string>{"Charlie", "alpha", "alpha", "bravo", "delta"}));
    EXPECT_EQ(QLIBCSzListFind(list, "bravo"), 3);
    EXPECT_EQ(QLIBCSzListFind(list, "echo"), -1);

    SzListHolder nocase(QLIBCSzListAlloc(0));
    // The case-insensitive mode also ignores the index 0 passed below and orders 'Alpha', 'Bravo',
    // 'charlie', 'delta' regardless of case.
    nocase.list->mode = kSzlistModeSortedCase;
    for (const char* s : {"delta", "Alpha", "charlie", "Bravo"}) {
        QLIBCSzListInsert(&nocase.list, 0, s);
    }
    EXPECT_EQ(Entries(nocase.list),
              (std::vector<std::string>{"Alpha", "Bravo", "charlie", "delta"}));
    SeedLibError();
    // Find here fails and sets the error code even though the entry is present, unlike a plain
    // miss, which leaves the code untouched.
    EXPECT_EQ(QLIBCSzListFind(nocase.list, "Alpha"), -1);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);
}

TEST(SzList, Dump2Str) {
    SzListHolder holder(QLIBCSzListAlloc(0));
    SzList*& list = holder.list;
    QLIBCSzListPush(&list, "a");
    QLIBCSzListPush(&list, "b");
    char buffer[8];
    memset(buffer, 'X', sizeof(buffer));
    SeedLibError();
    // 'a, b' needs 5 bytes with its NUL, so size 4 fails; the buffer ends after the last entry
    // written, here 'a'.
    EXPECT_EQ(QLIBCSzListDump2Str(list, ", ", buffer, 4), -1);
    EXPECT_EQ(LibErrorCode(), 0xBF00u);
    EXPECT_STREQ(buffer, "a");
    EXPECT_EQ(buffer[4], 'X');  // only the given size is cleared
    // The return is the length without the NUL: 4 for 'a, b' in 5 bytes.
    EXPECT_EQ(QLIBCSzListDump2Str(list, ", ", buffer, 5), 4);
    EXPECT_STREQ(buffer, "a, b");
    EXPECT_EQ(QLIBCSzListDump2Str(list, "", buffer, 3), 2);
    EXPECT_STREQ(buffer, "ab");

    SzListHolder empty(QLIBCSzListAlloc(0));
    // An empty list needs only the NUL, so size 1 is enough and the length is 0.
    EXPECT_EQ(QLIBCSzListDump2Str(empty.list, ",", buffer, 1), 0);
    EXPECT_STREQ(buffer, "");

    struct Case {
        const SzList* list;
        const char* separator;
        char* buffer;
        int size;
    } bad[] = {{nullptr, ",", buffer, 8},
               {list, nullptr, buffer, 8},
               {list, ",", nullptr, 8},
               {list, ",", buffer, 0}};
    // A null list, separator or buffer, or size 0, is each rejected with the error code set.
    for (const Case& c : bad) {
        SeedLibError();
        EXPECT_EQ(QLIBCSzListDump2Str(c.list, c.separator, c.buffer, c.size), -1);
        EXPECT_EQ(LibErrorCode(), 0x0D00u);
    }
}

TEST(SzList, StrTok) {
    struct Case {
        const char* text;
        const char* delimiters;
        int count;
        std::vector<std::string> entries;
    } cases[] = {
        {",,a,,b,", ",", 2, {"a", "b"}},
        {"", ",", 0, {}},
        {",,,", ",", 0, {}},
        {"one two\tthree", " \t", 3, {"one", "two", "three"}},
        {"abc", "", 1, {"abc"}},
    };
    for (const Case& c : cases) {
        SzListHolder holder(QLIBCSzListAlloc(0));
        QLIBCSzListPush(&holder.list, "kept");
        // Tokens are appended after the existing entry and the return counts only them; runs of
        // delimiters yield no empty tokens, and an empty delimiter set keeps the whole text as one
        // token.
        EXPECT_EQ(QLIBCStrTok(c.text, c.delimiters, &holder.list), c.count) << c.text;
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.entries.begin(), c.entries.end());
        EXPECT_EQ(Entries(holder.list), expected);
    }
    SzList* null = nullptr;
    SeedLibError();
    // A list pointer holding nullptr is rejected rather than allocated.
    EXPECT_EQ(QLIBCStrTok("a", ",", &null), -1);
    EXPECT_EQ(LibErrorCode(), 0x0D00u);
    EXPECT_EQ(QLIBCStrTok(nullptr, ",", &null), -1);
}
