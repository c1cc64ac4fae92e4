// The full precheck: blocking rules first, and the first that fails writes
// "can_continue" = "no" with its reason; when all pass, the warnings are
// collected and written with "can_continue" = "yes". The user-facing texts
// come from the strings file of the run's language beside the program.
#include "precheck/full_precheck.h"

#include <libgen.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/core/file_util.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/ha/ha_state.h"
#include "lib/updater_base/settings.h"
#include "precheck/full_precheck_internal.h"

namespace {

constexpr const char* kStringsPathFormat = "%s/texts/%s/strings";
constexpr const char* kPlaceholder = "%s";

}  // namespace

size_t PrecheckFormatText(char* out, size_t size, const char* text, const char* arg) {
    if (out == nullptr || size == 0) {
        return 0;
    }
    if (text == nullptr) {
        text = "";
    }
    if (arg == nullptr) {
        arg = "";
    }
    size_t used = 0;
    auto append = [&](const char* bytes, size_t length) {
        size_t room = size - 1 - used;
        size_t take = length < room ? length : room;
        memcpy(out + used, bytes, take);
        used += take;
    };
    const char* slot = strstr(text, kPlaceholder);
    if (slot == nullptr) {
        append(text, strlen(text));
    } else {
        append(text, static_cast<size_t>(slot - text));
        append(arg, strlen(arg));
        const char* rest = slot + strlen(kPlaceholder);
        append(rest, strlen(rest));
    }
    out[used] = '\0';
    return used;
}

const char* PrecheckMinVersionLabel(int version, int buildnumber) {
    if (version <= 200) {
        return "2.1";
    }
    if (version <= 402) {
        return "4.3";
    }
    if (version <= 499) {
        return "5.0";
    }
    return buildnumber <= 5564 ? "5.2-5565" : "6.0-7321";
}

void PrecheckReadString(const PrecheckContext* ctx, const char* key, char* buffer, int size) {
    buffer[0] = '\0';
    if (QLIBCFileGetKeyValue(ctx->stringsPath, key, buffer, size, 0) <= 0) {
        ULOG("Failed to find key " LIBERR_FMT, LIBERR_ARGS);
        buffer[0] = '\0';
    }
}

void PrecheckWriteReason(const char* canContinue, const char* reason) {
    if (QLIBCFileSetKeyValue(PRECHECK_REASON_FILE, PRECHECK_CAN_CONTINUE_KEY, canContinue,
                             nullptr) < 0) {
        ULOG("Failed to set key value " LIBERR_FMT, LIBERR_ARGS);
    }
    if (QLIBCFileSetKeyValue(PRECHECK_REASON_FILE, PRECHECK_REASON_KEY, reason, nullptr) < 0) {
        ULOG("Failed to set key value " LIBERR_FMT, LIBERR_ARGS);
    }
}

int PrecheckProgramDir(char* out, size_t size) {
    char* copy = strdup(UPDTSettings.szProgPath);
    if (copy == nullptr) {
        ULOG("Failed to strdup, err=%m");
        return -1;
    }
    snprintf(out, size, "%s", dirname(copy));
    free(copy);
    return 0;
}

int CheckPackageSizeFullVolume() {
    // The passive node of a pair is updated by its partner: nothing to decide here.
    if (QUILHAIsRunning() == 1 && QUILHAIsActiveRole() != 1) {
        return kPrecheckResultOk;
    }

    PrecheckContext ctx = {};
    char dir[kPrecheckPathSize];
    if (PrecheckProgramDir(dir, sizeof(dir)) != 0) {
        return kPrecheckResultStop;
    }
    snprintf(ctx.stringsPath, sizeof(ctx.stringsPath), kStringsPathFormat, dir,
             UPDTSettings.szLang);

    (void)unlink(PRECHECK_REASON_FILE);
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
