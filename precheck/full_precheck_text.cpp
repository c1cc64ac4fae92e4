// The texts of the full precheck: the strings file of the run's language,
// the placeholder substitution that keeps its texts data, and the reason file.
#include "precheck/full_precheck_text.h"

#include <libgen.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "precheck/full_precheck.h"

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
    // "%%" is a percent sign and the first "%s" the argument, as a format
    // would have them; any other '%' is copied as it stands.
    bool substituted = false;
    const char* p = text;
    while (*p != '\0') {
        size_t plain = strcspn(p, "%");
        append(p, plain);
        p += plain;
        if (*p == '\0') {
            break;
        }
        if (p[1] == '%') {
            append(p, 1);
            p += 2;
        } else if (p[1] == 's' && !substituted) {
            append(arg, strlen(arg));
            substituted = true;
            p += 2;
        } else {
            append(p, 1);
            p += 1;
        }
    }
    out[used] = '\0';
    return used;
}

void PrecheckReadString(const PrecheckContext* ctx, const char* key, char* buffer, int size) {
    buffer[0] = '\0';
    if (QLIBCFileGetKeyValue(ctx->stringsPath, key, buffer, size, 0) <= 0) {
        ULOG("Failed to find key " LIBERR_FMT, LIBERR_ARGS);
        buffer[0] = '\0';
    }
}

void PrecheckWriteReason(const char* canContinue, const char* reason) {
    if (QLIBCFileSetKeyValue(kPrecheckReasonFile, kPrecheckCanContinueKey, canContinue, nullptr) <
        0) {
        ULOG("Failed to set key value " LIBERR_FMT, LIBERR_ARGS);
    }
    if (QLIBCFileSetKeyValue(kPrecheckReasonFile, kPrecheckReasonKey, reason, nullptr) < 0) {
        ULOG("Failed to set key value " LIBERR_FMT, LIBERR_ARGS);
    }
}

int PrecheckProgramDir(const char* programPath, char* out, size_t size) {
    char* copy = strdup(programPath);
    if (copy == nullptr) {
        ULOG("Failed to strdup, err=%m");
        return -1;
    }
    snprintf(out, size, "%s", dirname(copy));
    free(copy);
    return 0;
}
