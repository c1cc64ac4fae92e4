/*
 * Keeps a list of string copies in one malloc'd block: the header and the entry pointer array grow
 * up from the start, and the string copies grow down from the block's end. `free` counts the gap
 * between the two areas, and every store subtracts from it. Insert and Push grow the list through
 * Expand, which moves everything into a block twice the size and updates `*ref`, so callers must
 * hold the list through that reference. Sorted modes place each insert by binary search. Unsorted
 * inserts past the end fill the gap with pointers to the shared empty byte.
 */
#include "lib/core/sz_list.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/core/key_value.h"
#include "lib/core/lib_error.h"
#include "lib/core/log.h"
#include "lib/core/scoped.h"
#include "lib/core/unicode.h"

namespace {

// Smaller requested sizes are raised to this, so a block always has room for the header and some
// entries.
constexpr int kMinBlockSize = 512;
// The bytes before the entry array; `entries` is a flexible array, so this is where the pointer
// area starts.
constexpr int kHeaderSize = static_cast<int>(offsetof(SzList, entries));
constexpr int kPointerSize = static_cast<int>(sizeof(char*));

char* BlockEnd(SzList* list) {
    return reinterpret_cast<char*>(list) + list->size;
}

// Compares addresses, not text, so an empty string stored as a copy is never taken for a gap.
bool IsPlaceholder(const SzList* list, const char* entry) {
    return entry == list->empty;
}

// Bytes a copy of a string of length takes from the string area. The first
// string of a block ends on the block's last byte, the shared empty string; an
// empty string stored there would be taken for a placeholder, so it is stored
// one byte lower.
int64_t StringCost(SzList* list, size_t length) {
    int64_t cost = static_cast<int64_t>(length) + 1;
    if (length == 0 && list->top == BlockEnd(list)) {
        ++cost;
    }
    return cost;
}

// Copies text just below top; the caller has checked that it fits.
char* StoreString(SzList* list, const char* text, size_t length) {
    int64_t cost = StringCost(list, length);
    // `top` moves down first, so `top` always points at the newest copy.
    list->top -= cost;
    memcpy(list->top, text, length + 1);
    list->free -= static_cast<int>(cost);
    return list->top;
}

SzList* InitBlock(void* block, int size) {
    SzList* list = static_cast<SzList*>(block);
    list->size = size;
    list->count = 0;
    // The placeholder byte is not charged, since the first string's NUL lands on it.
    list->free = size - kHeaderSize;
    list->mode = kSzlistModeUnsorted;
    list->top = BlockEnd(list);
    list->empty = list->top - 1;
    *list->empty = '\0';
    return list;
}

// Folds `strcmp` to -1, 0 or 1, the values `Search` branches on.
int Compare(const SzList* list, const char* a, const char* b) {
    if (list->mode == kSzlistModeSortedCase) {
        return QLIBCUnicodeUtf8StrCaseCmp(a, b);
    }
    int c = strcmp(a, b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Binary search of a sorted list: the index of an equal entry, or -1 with the
// insertion point in *insertAt. A failed comparison ends the search.
int Search(const SzList* list, const char* text, int* insertAt) {
    int lo = 0;
    int hi = list->count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = Compare(list, text, list->entries[mid]);
        if (c == -2) {
            break;
        }
        if (c < 0) {
            hi = mid - 1;
        } else if (c > 0) {
            lo = mid + 1;
        } else {
            *insertAt = mid;
            return mid;
        }
    }
    *insertAt = lo;
    return -1;
}

}  // namespace

SzList* QLIBCSzListAlloc(int size) {
    if (size < kMinBlockSize) {
        size = kMinBlockSize;
    }
    void* block = malloc(static_cast<size_t>(size));
    if (!block) {
        LIB_ERROR_SET(ERR_NO_MEMORY);
        return nullptr;
    }
    return InitBlock(block, size);
}

void QLIBCSzListFree(SzList* list) {
    free(list);
}

// Mode is kept. Old string bytes are not touched but will be overwritten by later inserts.
void QLIBCSzListClear(SzList* list) {
    if (!list) {
        return;
    }
    list->count = 0;
    list->top = BlockEnd(list);
    list->free = list->size - kHeaderSize;
}

const char* QLIBCSzListGet(const SzList* list, int index) {
    if (!list || index < 0 || index >= list->count) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    return list->entries[index];
}

SzList* QLIBCSzListExpand(SzList* list) {
    if (!list) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    // Doubling a larger size would overflow int.
    if (list->size > INT_MAX / 2) {
        LIB_ERROR_SET(ERR_NO_MEMORY);
        return nullptr;
    }
    int size = list->size * 2;
    void* block = malloc(static_cast<size_t>(size));
    if (!block) {
        LIB_ERROR_SET(ERR_NO_MEMORY);
        return nullptr;
    }
    SzList* grown = InitBlock(block, size);
    grown->mode = list->mode;
    grown->count = list->count;
    // Strings are copied in index order, and gaps are pointed at the new block's own placeholder.
    for (int i = 0; i < list->count; ++i) {
        const char* entry = list->entries[i];
        grown->entries[i] =
            IsPlaceholder(list, entry) ? grown->empty : StoreString(grown, entry, strlen(entry));
        grown->free -= kPointerSize;
    }
    // Every pointer into the old block, including strings returned by `Get` or `Remove`, is
    // invalid after this.
    free(list);
    return grown;
}

int QLIBCSzListInsert(SzList** ref, int index, const char* text) {
    if (!ref || !*ref || !text || index < 0) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    SzList* list = *ref;
    int position = index;
    // A sorted list ignores `index`. An equal text is inserted before its match, so duplicates are
    // kept, and the position never passes `count`, so sorted lists have no gaps.
    if (list->mode == kSzlistModeSorted || list->mode == kSzlistModeSortedCase) {
        (void)Search(list, text, &position);
    }
    size_t length = strlen(text);
    // With `count` 2 and `index` 5, three placeholders fill entries 2 to 4, the text goes to 5,
    // and `count` becomes 6.
    int placeholders = position > list->count ? position - list->count : 0;
    for (;;) {
        int64_t needed = StringCost(list, length) + kPointerSize +
                         static_cast<int64_t>(placeholders) * kPointerSize;
        if (needed <= list->free) {
            break;
        }
        // Ends the loop for a need no int-sized block can hold, instead of doubling until Expand
        // fails.
        if (needed > INT_MAX - kHeaderSize) {
            LIB_ERROR_SET(ERR_NO_MEMORY);
            return -1;
        }
        SzList* grown = QLIBCSzListExpand(list);
        if (!grown) {
            LIB_ERROR_SET(ERR_NO_MEMORY);
            return -1;
        }
        // The caller's reference follows each new block, because Expand has already freed the old
        // one.
        list = grown;
        *ref = list;
    }

    char* copy = StoreString(list, text, length);
    // Moves the tail up one slot; the gap taken from `free` below pays for it.
    if (position < list->count) {
        memmove(&list->entries[position + 1], &list->entries[position],
                static_cast<size_t>(list->count - position) * sizeof(char*));
        list->count += 1;
    } else {
        for (int i = list->count; i < position; ++i) {
            list->entries[i] = list->empty;
        }
        list->free -= placeholders * kPointerSize;
        list->count = position + 1;
    }
    list->entries[position] = copy;
    list->free -= kPointerSize;
    return position;
}

int QLIBCSzListPush(SzList** ref, const char* text) {
    if (!ref || !*ref || !text) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    return QLIBCSzListInsert(ref, (*ref)->count, text);
}

const char* QLIBCSzListRemove(SzList* list, int index) {
    if (!list || list->count == 0 || index < 0 || index >= list->count) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    // Only the pointer is reclaimed. The string stays in the block and is readable until it is
    // cleared, grown or freed.
    const char* taken = list->entries[index];
    memmove(&list->entries[index], &list->entries[index + 1],
            static_cast<size_t>(list->count - index - 1) * sizeof(char*));
    list->count -= 1;
    list->free += kPointerSize;
    return taken;
}

int QLIBCSzListFind(const SzList* list, const char* text) {
    // Case-insensitive sorted lists are refused here, since their order differs from the `strcmp`
    // matching used below.
    if (!list || !text || list->mode == kSzlistModeSortedCase) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (list->mode == kSzlistModeSorted) {
        int insertAt = 0;
        return Search(list, text, &insertAt);
    }
    // Gaps are skipped, so "" matches only a stored empty string.
    for (int i = 0; i < list->count; ++i) {
        if (!IsPlaceholder(list, list->entries[i]) && strcmp(list->entries[i], text) == 0) {
            return i;
        }
    }
    return -1;
}

int QLIBCSzListDump2Str(const SzList* list, const char* separator, char* buffer, int size) {
    if (!list || !separator || !buffer || size <= 0) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        ULOG("Parameter error");
        return -1;
    }
    memset(buffer, 0, static_cast<size_t>(size));
    size_t separatorLength = strlen(separator);
    size_t used = 0;
    for (int i = 0; i < list->count; ++i) {
        size_t entryLength = strlen(list->entries[i]);
        size_t added = entryLength + (i > 0 ? separatorLength : 0);
        // Keeps one byte for the NUL. For example, "ab" and "c" with "," need size 5 or more,
        // giving "ab,c" and a return of 4. On failure the buffer holds the part joined so far.
        if (used + added >= static_cast<size_t>(size)) {
            LIB_ERROR_SET(ERR_JOIN_TOO_LONG);
            return -1;
        }
        // The buffer was cleared and the text stays shorter than it, so it ends in NUL.
        // NOLINTBEGIN(bugprone-not-null-terminated-result)
        if (i > 0) {
            memcpy(buffer + used, separator, separatorLength);
            used += separatorLength;
        }
        memcpy(buffer + used, list->entries[i], entryLength);
        // NOLINTEND(bugprone-not-null-terminated-result)
        used += entryLength;
    }
    // The joined length without the NUL.
    return static_cast<int>(used);
}

int QLIBCStrTok(const char* text, const char* delimiters, SzList** ref) {
    if (!text || !delimiters || !ref || !*ref) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // Tokens are cut from a private copy, so `text` stays as given and the copy is freed after
    // every token is pushed.
    ScopedMalloc<char> copy(strdup(text));
    if (!copy.ptr) {
        LIB_ERROR_SET(ERR_NO_MEMORY);
        return -1;
    }
    int pushed = 0;
    char* cursor = copy.ptr;
    while (const char* token = StrSepNonEmpty(&cursor, delimiters)) {
        // Tokens pushed before a failure stay in the list.
        if (QLIBCSzListPush(ref, token) < 0) {
            return -1;
        }
        ++pushed;
    }
    return pushed;
}
