// Data volumes: the volume table, volume paths and the volume list.
#pragma once

#include <cstdint>

inline constexpr const char* kVolumeTableFile = "/run/quilstorage/volumetab";

enum VolumeLocationMask : int {
    VOLUME_LOC_INTERNAL = 1,
    VOLUME_LOC_EUNIT = 2,
    VOLUME_LOC_USB = 4,
    VOLUME_LOC_ESATA = 8,
};

enum VolumePathType : int {
    VOLUME_PATH_INTERNAL = 1,  // "/volume<digits>"
    VOLUME_PATH_EUNIT = 2,     // "/volumeX<digits>"
    VOLUME_PATH_USB = 4,
    VOLUME_PATH_SATA = 8,
    VOLUME_PATH_GLUSTER = 64,
};

struct VolumePathInfo {
    int number;
    int pathType;
};

struct VolumeRootPathInfo {
    char rootPath[128];
    int pathType;
};

// Column values of a volume table row.
inline constexpr int kVolumeStatusCrashed = 2;
inline constexpr int kVolumeTaskBuilding = 2;
inline constexpr int kVolumeColumnOther = 1;

struct VolumeTabRow {
    char devPath[128];
    char mountPoint[128];
    int status;  // 2 crashed, 1 otherwise
    int task;    // 2 building, 1 otherwise
    int container;
    int location;  // VolumeLocationMask bit
    VolumeTabRow* next;
};

// Filter verdicts for QUILVolumeTableEnum.
enum VolumeTabFilterResult : int {
    VOLUME_TAB_KEEP = 0,
    VOLUME_TAB_DROP = 1,
    VOLUME_TAB_KEEP_STOP = 2,
    VOLUME_TAB_ABORT = 3,
};
typedef int (*VolumeTabFilter)(const VolumeTabRow* row, void* user);

struct VolumeInfo {
    int number;
    int pathType;
    int container;
    int fsType;
    char devPath[32];
    int mounted;
    char mountPath[32];
    uint64_t availBytes;
    uint64_t totalBytes;
    int writable;
    VolumeInfo* next;
};
static_assert(sizeof(VolumeInfo) == 120, "VolumeInfo keeps its 64-bit layout");

// 1 volume path (info filled), 0 not a volume path, -1 bad arguments.
int QUILVolumePathParse(const char* path, VolumePathInfo* info);
int QUILVolumeRootPathParse(const char* path, VolumeRootPathInfo* info);
int QUILVolumeTableEnum(VolumeTabRow** rows, VolumeTabFilter filter, void* user);
// The same over the table file at path.
int QUILVolumeTableEnumFrom(const char* path, VolumeTabRow** rows, VolumeTabFilter filter,
                            void* user);
void QUILVolumeTableFree(VolumeTabRow* rows);
VolumeInfo* QUILVolumeMountVolAllEnum(int stopAfterFirst, int locationMask, int includeBricks);
VolumeInfo* QUILVolumeMountVolInfoEnum(int stopAfterFirst, int includeBricks);
void QUILVolumeInfoListFree(VolumeInfo* list);
int QUILVolumeIsUsedByGlusterfs(const char* mountPath);
