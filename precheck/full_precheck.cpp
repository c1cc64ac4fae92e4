// The full precheck: blocking rules first, and the first that fails writes
// "can_continue" = "no" with its reason; when all pass, the warnings are
// collected and written with "can_continue" = "yes". The user-facing texts
// come from the strings file of the run's language beside the program.
#include "precheck/full_precheck.h"

#include <unistd.h>

#include <cstdio>

#include "lib/core/file_util.h"
#include "lib/core/log.h"
#include "lib/ha/ha_state.h"
#include "precheck/full_precheck_internal.h"
#include "precheck/full_precheck_text.h"

namespace {

constexpr const char* kStringsPathFormat = "%s/texts/%s/strings";

}  // namespace

int CheckPackageSizeFullVolume(const char* programPath, const char* lang) {
    // The passive node of a pair is updated by its partner: nothing to decide here.
    if (QUILHAIsRunning() == 1 && QUILHAIsActiveRole() != 1) {
        return kPrecheckResultOk;
    }

    PrecheckContext ctx = {};
    ctx.programPath = programPath;
    char dir[kPrecheckPathSize];
    if (PrecheckProgramDir(programPath, dir, sizeof(dir)) != 0) {
        return kPrecheckResultStop;
    }
    snprintf(ctx.stringsPath, sizeof(ctx.stringsPath), kStringsPathFormat, dir, lang);

    (void)unlink(kPrecheckReasonFile);
    if (!QLIBCFileIsRegular(ctx.stringsPath)) {
        ULOG("Failed to get strings! %s" LIBERR_FMT, ctx.stringsPath, LIBERR_ARGS);
        return kPrecheckResultStop;
    }

    int ret = PrecheckBlockingRules(&ctx);
    if (ret != kPrecheckResultOk) {
        return ret;
    }
    return PrecheckWarningRules(&ctx);
}
