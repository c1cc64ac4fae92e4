#include <climits>
#include <cstring>

#include "lib/core/log.h"
#include "lib/storage/volume.h"

namespace {

struct VolumePrefix {
    const char* prefix;
    int pathType;
    bool digitsOnly;  // the rest up to the first "/" must be digits
};

// Tried in this order: longer prefixes before "/volume", which they all extend.
constexpr VolumePrefix kVolumePrefixes[] = {
    {"/volumeX", VOLUME_PATH_EUNIT, true},    {"/volumeUSB", VOLUME_PATH_USB, false},
    {"/volumeSATA", VOLUME_PATH_SATA, false}, {"/volumeGluster", VOLUME_PATH_GLUSTER, false},
    {"/volume", VOLUME_PATH_INTERNAL, true},
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Value of the leading digits of text (0 without any); -1 when it exceeds an int.
int LeadingNumber(const char* text) {
    long long value = 0;
    for (; IsDigit(*text); ++text) {
        value = value * 10 + (*text - '0');
        if (value > INT_MAX) {
            return -1;
        }
    }
    return static_cast<int>(value);
}

bool OnlyDigitsToSlash(const char* text) {
    for (; *text && *text != '/'; ++text) {
        if (!IsDigit(*text)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int QUILVolumePathParse(const char* path, VolumePathInfo* info) {
    if (!path || !info) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    for (const VolumePrefix& candidate : kVolumePrefixes) {
        const size_t length = strlen(candidate.prefix);
        if (strncmp(path, candidate.prefix, length) != 0) {
            continue;
        }
        const char* rest = path + length;
        const int number = LeadingNumber(rest);
        if ((candidate.digitsOnly && !OnlyDigitsToSlash(rest)) || number < 0) {
            break;
        }
        info->number = number;
        info->pathType = candidate.pathType;
        return 1;
    }
    ULOG_AT(LOG_DEBUG, "NOT supported volume path: %s", path);
    return 0;
}
