/*
 * Collects volumes over a location mask. Internal and expansion-unit volumes come first, sorted by
 * number, and USB and eSATA volumes are then appended unsorted.
 */
#include "lib/core/log.h"
#include "lib/storage/volume_info_build.h"

namespace {

constexpr int kInternalLocations = VOLUME_LOC_INTERNAL | VOLUME_LOC_EUNIT;
constexpr int kExternalLocations = VOLUME_LOC_USB | VOLUME_LOC_ESATA;

// Appends the USB and eSATA volumes of mask, unsorted and never as bricks. 0 or -1.
int AppendExternal(int stopAfterFirst, int mask, VolumeInfo** out) {
    const VolumeEnumResult result =
        VolumeInfoListFromTable(mask & kExternalLocations, stopAfterFirst, 0, out);
    return VOLUME_ENUM_CHECK(result);
}

}  // namespace

VolumeInfo* QUILVolumeMountVolAllEnum(int stopAfterFirst, int locationMask, int includeBricks) {
    // A zero mask means internal volumes only.
    const int mask = locationMask == 0 ? VOLUME_LOC_INTERNAL : locationMask;
    VolumeInfo* list = nullptr;
    if ((mask & kInternalLocations) &&
        VolumeInfoEnumInternal(stopAfterFirst, includeBricks, &list) != 0) {
        return nullptr;
    }
    // stopAfterFirst applies per group, so up to two records can come back; a failure here frees
    // the internal records too.
    if ((mask & kExternalLocations) && AppendExternal(stopAfterFirst, mask, &list) != 0) {
        ULOG("Fail to enum external volume");
        QUILVolumeInfoListFree(list);
        return nullptr;
    }
    return list;
}
