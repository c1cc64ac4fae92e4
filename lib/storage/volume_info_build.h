// Building VolumeInfo records from volume table rows.
#pragma once

#include "lib/core/log.h"
#include "lib/storage/volume.h"

// Table filter keeping rows whose location is in the mask user points to (an int).
int VolumeLocationFilter(const VolumeTabRow* row, void* user);

// Builds one record per row, in row order, and appends them after the records
// already in *out. Rows of internal or expansion-unit volumes that serve as
// bricks are left out unless includeBricks. 0, or -1 when a mount point is no
// volume path (the records of this call are freed, *out is unchanged).
int VolumeInfoListFromRows(const VolumeTabRow* rows, int stopAfterFirst, int includeBricks,
                           VolumeInfo** out);

enum VolumeEnumResult : int {
    VOLUME_ENUM_OK = 0,
    VOLUME_ENUM_TABLE_FAILED = 1,  // the volume table could not be read
    VOLUME_ENUM_BUILD_FAILED = 2,  // a row could not be turned into a record
};

// Reads the table rows of the locations in mask and appends their records to
// *out as VolumeInfoListFromRows does. The caller logs the failure.
VolumeEnumResult VolumeInfoListFromTable(int mask, int stopAfterFirst, int includeBricks,
                                         VolumeInfo** out);

// Logs a failed VolumeInfoListFromTable in the calling file; 0 for success, else -1.
#define VOLUME_ENUM_CHECK(result)                  \
    ((result) == VOLUME_ENUM_OK ? 0                \
     : (result) == VOLUME_ENUM_TABLE_FAILED        \
         ? (ULOG("Fail to enum volume table"), -1) \
         : (ULOG("Fail to get vol info list by vol tab list"), -1))

// The internal and expansion-unit volumes sorted by number into *out. 0 or -1.
int VolumeInfoEnumInternal(int stopAfterFirst, int includeBricks, VolumeInfo** out);
