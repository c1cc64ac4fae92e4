/*
 * Decides a yes/no flag from its boot markers, falling back to a configuration key, and creates
 * the matching marker. Logging a marker that could not be created is left to the caller.
 */
#include "lib/storage/conf_marker.h"

#include <unistd.h>

#include "lib/core/file_util.h"
#include "lib/core/key_value.h"

int ConfMarkerFlagGet(const ConfMarkerFlag* flag, const char** failedMarker) {
    *failedMarker = nullptr;
    if (access(flag->yesMarker, F_OK) == 0) {
        return 1;
    }
    if (access(flag->noMarker, F_OK) == 0) {
        return 0;
    }
    const int answer = QLIBCFileCheckKeyValue(flag->file, flag->key, "yes", 0) == 1 ? 1 : 0;
    const char* marker = answer ? flag->yesMarker : flag->noMarker;
    if (QLIBCFileTouch(marker) != 0) {
        *failedMarker = marker;
    }
    return answer;
}
