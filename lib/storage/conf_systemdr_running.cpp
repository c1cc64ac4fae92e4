#include "lib/core/log.h"
#include "lib/storage/conf_flags.h"
#include "lib/storage/conf_marker.h"
#include "lib/storage/storage_paths.h"

namespace {

constexpr ConfMarkerFlag kSystemdrFlag = {kMarkerSystemdrRunning, kMarkerSystemdrNotRunning,
                                          kConfCurrentFile, "runsystemdr"};

}  // namespace

// Not kept in memory: every call looks at the markers again.
int QUILConfSystemDRRunning() {
    const char* failedMarker = nullptr;
    const int answer = ConfMarkerFlagGet(&kSystemdrFlag, &failedMarker);
    if (failedMarker) {
        ULOG("Failed to touch '%s'", failedMarker);
    }
    return answer;
}
