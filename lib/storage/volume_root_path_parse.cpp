/*
 * Reduces a path under a volume to that volume's root directory and classifies it by path type. It
 * tries sscanf patterns in a fixed order and copies the root out only when one of them matches.
 */
#include <cstdio>
#include <cstring>

#include "lib/core/lib_error.h"
#include "lib/storage/volume.h"

namespace {

// Share directory names read from a path; longer names are cut to this.
constexpr int kShareNameSize = 128;
constexpr const char* kUsbSharePrefix = "usbshare";
constexpr const char* kSataShareName = "satashare";
constexpr const char* kSataShareRoot = "/volumeSATA/satashare";

// The root of a volume path and its type. Each pattern matches once all its
// numbers (and share name) have converted; what follows them does not matter,
// so a bare volume root maps to itself.
int ParseRoot(const char* path, char* root, int size) {
    int n = 0;
    int m = 0;
    int a = 0;
    int b = 0;
    char name[kShareNameSize] = {};
    // Snapshot roots go first because /volume1.snap_2 would otherwise match the plain pattern with
    // 1 and give /volume1.
    if (sscanf(path, "/volume%d.snap_%d/%*s", &n, &m) == 2) {
        snprintf(root, size, "/volume%d.snap_%d", n, m);
        return VOLUME_PATH_INTERNAL;
    }
    // %d stops at the first non-digit, so /volume1abc still gives /volume1, while /volumeX3 fails
    // here and reaches the X pattern.
    if (sscanf(path, "/volume%d/%*s", &n) == 1) {
        snprintf(root, size, "/volume%d", n);
        return VOLUME_PATH_INTERNAL;
    }
    if (sscanf(path, "/volumeGluster%d/%*s", &n) == 1) {
        snprintf(root, size, "/volumeGluster%d", n);
        return VOLUME_PATH_GLUSTER;
    }
    if (sscanf(path, "/volumeX%d/%*s", &n) == 1) {
        snprintf(root, size, "/volumeX%d", n);
        return VOLUME_PATH_EUNIT;
    }
    if (sscanf(path, "/volumeUSB%d/usbshare%d-%d/%*s", &n, &a, &b) == 3) {
        snprintf(root, size, "/volumeUSB%d/usbshare%d-%d", n, a, b);
        return VOLUME_PATH_USB;
    }
    // The literal * after the scanset does not change the count, so any name of up to 127
    // characters that starts with usbshare is accepted whole.
    if (sscanf(path, "/volumeUSB%d/%127[^/]*/%*s", &n, name) == 2 &&
        strncmp(name, kUsbSharePrefix, strlen(kUsbSharePrefix)) == 0) {
        snprintf(root, size, "/volumeUSB%d/%s", n, name);
        return VOLUME_PATH_USB;
    }
    if (sscanf(path, "/volumeSATA%d/satashare%d-%d/%*s", &n, &a, &b) == 3) {
        snprintf(root, size, "/volumeSATA%d/satashare%d-%d", n, a, b);
        return VOLUME_PATH_SATA;
    }
    // Here the name must be exactly satashare.
    if (sscanf(path, "/volumeSATA%d/%127[^/]*/%*s", &n, name) == 2 &&
        strcmp(name, kSataShareName) == 0) {
        snprintf(root, size, "/volumeSATA%d/%s", n, kSataShareName);
        return VOLUME_PATH_SATA;
    }
    if (sscanf(path, "/volumeSATA/satashare%d-%d/%*s", &a, &b) == 2) {
        snprintf(root, size, "/volumeSATA/satashare%d-%d", a, b);
        return VOLUME_PATH_SATA;
    }
    // Any path starting with /volumeSATA/satashare, such as /volumeSATA/satashare_x, maps to that
    // fixed root.
    if (strncmp(path, kSataShareRoot, strlen(kSataShareRoot)) == 0) {
        snprintf(root, size, "%s", kSataShareRoot);
        return VOLUME_PATH_SATA;
    }
    return -1;
}

}  // namespace

int QUILVolumeRootPathParse(const char* path, VolumeRootPathInfo* info) {
    if (!path || !info) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // root is sized to rootPath and zeroed, so the whole buffer can be copied; info is written
    // only on success.
    char root[sizeof(info->rootPath)] = {};
    const int type = ParseRoot(path, root, sizeof(root));
    if (type < 0) {
        return -1;
    }
    memcpy(info->rootPath, root, sizeof(root));
    info->pathType = type;
    return 0;
}
