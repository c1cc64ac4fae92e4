/*
 * Reads the internal and expansion-unit volumes from the table and orders them by volume number
 * before handing them out.
 */
#include "lib/core/log.h"
#include "lib/storage/volume_info_build.h"

namespace {

// Stable insertion sort by volume number, ascending.
VolumeInfo* SortByNumber(VolumeInfo* list) {
    VolumeInfo* sorted = nullptr;
    while (list) {
        VolumeInfo* item = list;
        list = list->next;
        VolumeInfo** slot = &sorted;
        // Using <= puts an item after equal numbers already placed: input 3a, 1, 3b sorts to 1,
        // 3a, 3b.
        while (*slot && (*slot)->number <= item->number) {
            slot = &(*slot)->next;
        }
        item->next = *slot;
        *slot = item;
    }
    return sorted;
}

}  // namespace

int VolumeInfoEnumInternal(int stopAfterFirst, int includeBricks, VolumeInfo** out) {
    VolumeInfo* list = nullptr;
    const VolumeEnumResult result = VolumeInfoListFromTable(VOLUME_LOC_INTERNAL | VOLUME_LOC_EUNIT,
                                                            stopAfterFirst, includeBricks, &list);
    if (VOLUME_ENUM_CHECK(result) != 0) {
        return -1;
    }
    *out = SortByNumber(list);
    return 0;
}

VolumeInfo* QUILVolumeMountVolInfoEnum(int stopAfterFirst, int includeBricks) {
    VolumeInfo* list = nullptr;
    // Returns null both on failure and when no volume matched.
    if (VolumeInfoEnumInternal(stopAfterFirst, includeBricks, &list) != 0) {
        return nullptr;
    }
    return list;
}
