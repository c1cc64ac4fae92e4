// The kernel mount list, read one entry at a time into buffers of several
// sizes. Input: one control byte, the list.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lib/storage/filesystem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    FILE* list = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "r");
    if (!list) {
        return 0;
    }
    // An exact-size heap buffer, so that a write past its end shows.
    const int lineSize = 1 + data[0];
    char* line = static_cast<char*>(malloc(lineSize));
    MountEntry entry;
    while (MountListNext(list, line, lineSize, &entry) == 1) {
        if (!entry.device || !entry.mountPoint || !entry.type || !entry.options) {
            abort();
        }
        (void)MountOptionsReadOnly(entry.options);
    }
    free(line);
    fclose(list);
    return 0;
}
