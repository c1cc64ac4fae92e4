/*
 * Answers whether dual-head support is on. The answer is computed once per process through the
 * boot markers and kept in dualHead, and it is cached even when the marker could not be created,
 * after that failure is logged.
 */
#include "lib/core/log.h"
#include "lib/storage/conf_flags.h"
#include "lib/storage/conf_marker.h"
#include "lib/storage/storage_paths.h"

namespace {

constexpr ConfMarkerFlag kDualHeadFlag = {kMarkerDualHead, kMarkerNotDualHead, kConfDefaultsFile,
                                          "support_dual_head"};

// -1 until the first call decides it for the process.
int dualHead = -1;

}  // namespace

int QUILConfSupportDualHead() {
    if (dualHead >= 0) {
        return dualHead;
    }
    const char* failedMarker = nullptr;
    const int answer = ConfMarkerFlagGet(&kDualHeadFlag, &failedMarker);
    if (failedMarker) {
        ULOG("Failed to touch '%s'", failedMarker);
    }
    dualHead = answer;
    return answer;
}
