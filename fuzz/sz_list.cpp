// String lists: splitting a text at delimiters, then every list operation
// over the pieces. Input: one control byte, the delimiters, '\0', the text.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "lib/core/sz_list.h"

namespace {

constexpr int kModes[] = {kSzlistModeUnsorted, kSzlistModeSorted, kSzlistModeSortedCase};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t control = data[0];
    const auto parts = FuzzSplit(data + 1, size - 1, '\0', 2);
    const std::string& delimiters = parts[0];
    const std::string text = parts.size() > 1 ? parts[1] : std::string();

    SzListHolder list(QLIBCSzListAlloc(control & 0x3F));
    if (!list.list) {
        return 0;
    }
    list.list->mode = kModes[(control >> 6) % 3];
    if (QLIBCStrTok(text.c_str(), delimiters.c_str(), &list.list) < 0) {
        return 0;
    }
    // Sorted lists take every piece again through the sorted insert.
    for (int i = 0, n = list.list->count; i < n && list.list->mode != kSzlistModeUnsorted; ++i) {
        std::string piece = QLIBCSzListGet(list.list, i);
        (void)QLIBCSzListInsert(&list.list, -1, piece.c_str());
    }
    for (int i = -1; i <= list.list->count; ++i) {
        const char* entry = QLIBCSzListGet(list.list, i);
        if (entry) {
            std::string copy = entry;
            (void)QLIBCSzListFind(list.list, copy.c_str());
        }
    }
    // An exact-size buffer, so that any write past the end shows.
    const int bufferSize = static_cast<int>(text.size() % 97);
    char* buffer = static_cast<char*>(malloc(bufferSize ? bufferSize : 1));
    (void)QLIBCSzListDump2Str(list.list, delimiters.c_str(), bufferSize ? buffer : nullptr,
                              bufferSize);
    free(buffer);
    (void)QLIBCSzListInsert(&list.list, control % 5, delimiters.c_str());
    (void)QLIBCSzListRemove(list.list, control % 7);
    (void)QLIBCSzListPush(&list.list, text.c_str());
    QLIBCSzListClear(list.list);
    return 0;
}
