// SzList: an ordered, growable list of string copies in one memory block.
#pragma once

#include <cstdint>

struct SzList {
    int size;         // whole block in bytes
    int count;        // entries
    int free;         // unused bytes between entry array and string area
    int mode;         // SZLIST_MODE_*
    char* top;        // lowest byte used by the string area
    char* empty;      // last byte of the block, always NUL: the placeholder string
    char* entries[];  // count pointers
};

inline constexpr int kSzlistModeUnsorted = 0;
inline constexpr int kSzlistModeSorted = 1;
inline constexpr int kSzlistModeSortedCase = 0x10;

SzList* QLIBCSzListAlloc(int size);
void QLIBCSzListFree(SzList* list);
void QLIBCSzListClear(SzList* list);
const char* QLIBCSzListGet(const SzList* list, int index);
int QLIBCSzListInsert(SzList** ref, int index, const char* text);
int QLIBCSzListPush(SzList** ref, const char* text);
const char* QLIBCSzListRemove(SzList* list, int index);
int QLIBCSzListFind(const SzList* list, const char* text);
int QLIBCSzListDump2Str(const SzList* list, const char* separator, char* buffer, int size);
SzList* QLIBCSzListExpand(SzList* list);
int QLIBCStrTok(const char* text, const char* delimiters, SzList** ref);

// Owns an SzList for a scope.
struct SzListHolder {
    SzList* list = nullptr;
    explicit SzListHolder(SzList* l) : list(l) {}
    SzListHolder(const SzListHolder&) = delete;
    SzListHolder& operator=(const SzListHolder&) = delete;
    ~SzListHolder() { QLIBCSzListFree(list); }
};
