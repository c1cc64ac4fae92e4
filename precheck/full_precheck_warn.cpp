// The warning rules of the full precheck: packages that will not work after
// the update, room on the volumes for the staged packages, an old office
// package, and a virtual-machine cluster that will become incompatible. All
// are collected into one reason written with "can_continue" = "yes".
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "lib/core/file_util.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/core/sz_list.h"
#include "precheck/ccc.h"
#include "precheck/full_precheck_internal.h"
#include "precheck/full_precheck_text.h"
#include "precheck/space_check.h"
#include "version/version_info.h"

namespace {

// id builds the enabled-flag path, and displayName is the text shown in the list item.
struct PackageRow {
    const char* id;
    const char* displayName;
};

// Enabled packages from this table are listed under the incompatible_desc heading.
constexpr PackageRow kIncompatiblePackages[] = {
    {"Marigold", "Marigold"},
    {"Tessera", "Tessera"},
    {"Juniper", "Juniper"},
};
// Enabled packages from this table are listed under the never_support_desc heading.
constexpr PackageRow kNeverSupportedPackages[] = {
    {"Calliope", "Calliope"},      {"Ferrule", "Ferrule"},          {"StoneLedger", "Stone Ledger"},
    {"CopperKite", "Copper Kite"}, {"GlassWarden", "Glass Warden"},
};

// A package counts as enabled when this path is a regular file.
constexpr const char* kPackageEnabledFormat = "/var/packages/%s/enabled";
constexpr const char* kListItemFormat = "<li style=\"list-style-position: inside;\">%s</li>";
constexpr int kListTextSize = 2048;
constexpr int kOfficeVersionSize = 32;
constexpr const char* kOfficeInfo = "/var/packages/SheetWork/INFO";
constexpr const char* kCloudSyncInfo = "/var/packages/DriveSync/INFO";
// Office major versions 1 and 2 get the warning. A version read as 0 is treated as unknown and
// skipped.
constexpr long kLastOldOfficeMajor = 2;
constexpr const char* kCheckName = "CheckPackageSizeFullVolume";
// The extract size is doubled before the room check and capped at INT64_MAX rather than
// overflowing.
constexpr int64_t kStagedPackageFactor = 2;

// The parts of the composed reason, in the order they are shown.
struct WarningParts {
    // Each part is either empty or ends in "<br>", so concatenating them in this order gives the
    // shown reason. This part is long because it can hold two headed HTML lists.
    char packages[kPrecheckLongTextSize];
    char volume[kPrecheckTextSize];
    char office[kPrecheckTextSize];
    char cluster[kPrecheckTextSize];
};

// A key missing from the strings file still yields "<br>" alone. That makes the part nonempty, and
// so the run stops with "yes".
void ReadWarning(const PrecheckContext* ctx, const char* key, char* part, size_t size) {
    char text[kPrecheckTextSize];
    PrecheckReadString(ctx, key, text, sizeof(text));
    snprintf(part, size, "%s<br>", text);
}

// A failed push is logged and the row left out, and the remaining rows are still checked.
void CollectEnabled(const PackageRow* rows, size_t count, SzList** list) {
    for (size_t i = 0; i < count; ++i) {
        char path[kPrecheckPathSize];
        snprintf(path, sizeof(path), kPackageEnabledFormat, rows[i].id);
        if (!QLIBCFileIsRegular(path)) {
            continue;
        }
        char item[kPrecheckPathSize];
        snprintf(item, sizeof(item), kListItemFormat, rows[i].displayName);
        if (QLIBCSzListPush(list, item) < 0) {
            ULOG("Failed to append %s to list", rows[i].displayName);
        }
    }
}

// The package part; -1 when the lists cannot be allocated (logged).
int PackageWarnings(const PrecheckContext* ctx, char* part, size_t size) {
    // Returns 0 with part untouched when no listed package is enabled. The headings are read only
    // when something is listed.
    SzListHolder incompatible(QLIBCSzListAlloc(kPrecheckListSize));
    SzListHolder never(QLIBCSzListAlloc(kPrecheckListSize));
    if (incompatible.list == nullptr || never.list == nullptr) {
        ULOG("Failed to allocate list");
        return -1;
    }
    CollectEnabled(kIncompatiblePackages, std::size(kIncompatiblePackages), &incompatible.list);
    CollectEnabled(kNeverSupportedPackages, std::size(kNeverSupportedPackages), &never.list);
    bool hasIncompatible = incompatible.list->count > 0;
    bool hasNever = never.list->count > 0;
    if (!hasIncompatible && !hasNever) {
        return 0;
    }
    char incompatibleHead[kPrecheckTextSize];
    char neverHead[kPrecheckTextSize];
    PrecheckReadString(ctx, "incompatible_desc", incompatibleHead, sizeof(incompatibleHead));
    PrecheckReadString(ctx, "never_support_desc", neverHead, sizeof(neverHead));
    char incompatibleItems[kListTextSize] = {};
    char neverItems[kListTextSize] = {};
    // Items are dumped with an empty separator, so the list items sit side by side. A failed dump
    // leaves the zeroed buffer empty, and only the heading shows.
    if (QLIBCSzListDump2Str(incompatible.list, "", incompatibleItems, sizeof(incompatibleItems)) <
        0) {
        ULOG("Failed to dump incompatible list to string");
    }
    if (QLIBCSzListDump2Str(never.list, "", neverItems, sizeof(neverItems)) < 0) {
        ULOG("Failed to dump never_support list to string");
    }
    if (hasIncompatible && hasNever) {
        // Example: with only Tessera enabled, the else-if branch gives the incompatible_desc text,
        // then the Tessera list item, then "<br>".
        snprintf(part, size, "%s%s<br>%s%s<br>", incompatibleHead, incompatibleItems, neverHead,
                 neverItems);
    } else if (hasIncompatible) {
        snprintf(part, size, "%s%s<br>", incompatibleHead, incompatibleItems);
    } else {
        snprintf(part, size, "%s%s<br>", neverHead, neverItems);
    }
    return 0;
}

// The leading number of the office package's version, 0 when unknown (logged).
long OfficeMajorVersion() {
    char version[kOfficeVersionSize] = {};
    if (QLIBCFileGetKeyValue(kOfficeInfo, "version", version, sizeof(version), 0) < 0) {
        ULOG("Failed to get Office version " LIBERR_FMT, LIBERR_ARGS);
        return 0;
    }
    SzListHolder fields(QLIBCSzListAlloc(kPrecheckListSize));
    if (fields.list == nullptr) {
        ULOG("Failed to allocate memory " LIBERR_FMT, LIBERR_ARGS);
        return 0;
    }
    // Example: "2.5.1" splits on "." into "2", "5", "1", and the first field parses to 2. A
    // non-numeric first field parses to 0, which counts as unknown.
    if (QLIBCStrTok(version, ".", &fields.list) < 0) {
        ULOG("Failed to get Office token from %s. " LIBERR_FMT, version, LIBERR_ARGS);
        return 0;
    }
    if (fields.list->count < 1) {
        ULOG("Failed to get Office version from %s", version);
        return 0;
    }
    return strtol(QLIBCSzListGet(fields.list, 0), nullptr, 10);
}

void OfficeWarning(const PrecheckContext* ctx, char* part, size_t size) {
    // Without the office INFO file there is no office warning.
    if (access(kOfficeInfo, F_OK) != 0) {
        return;
    }
    long major = OfficeMajorVersion();
    if (major == 0 || major > kLastOldOfficeMajor) {
        return;
    }
    // The replace-cloud variant is chosen when the DriveSync INFO file is a regular file.
    ReadWarning(ctx,
                QLIBCFileIsRegular(kCloudSyncInfo) ? "update_to_office3_and_replace_cloud"
                                                   : "update_to_office3",
                part, size);
}

void ClusterWarning(const PrecheckContext* ctx, char* part, size_t size) {
    if (!CCCIsRunning()) {
        return;
    }
    // Result 1 adds the cluster warning. Any other nonzero result is logged and leaves the part
    // empty.
    int ret = CCCUpgradePreSoftCheck();
    if (ret == 1) {
        ReadWarning(ctx, "vmm_will_enter_incompatible_after_update_desc", part, size);
    } else if (ret != 0) {
        ULOG("VMM precheck softcheck error: [%d].", ret);
    }
}

// Room on an internal volume for the staged packages, unpacked: twice their
// size. No internal volume at all counts as room.
bool VolumeHasRoom(int64_t packageKiB) {
    int64_t needed = packageKiB > INT64_MAX / kStagedPackageFactor
                         ? INT64_MAX
                         : packageKiB * kStagedPackageFactor;
    // A listing failure (-1) also returns false, so the volume warning is shown then too. Only 0
    // logs the closing err=-1 line, which FindVolumeRoom leaves to its callers.
    int room = FindVolumeRoom(needed, kCheckName);
    if (room == 0) {
        ULOG("%s, err=%d", kCheckName, -1);
    }
    return room == 1;
}

int SoftCheckFailed() {
    ULOG("soft check failed");
    return kPrecheckResultStop;
}

}  // namespace

int PrecheckWarningRules(const PrecheckContext* ctx) {
    WarningParts parts = {};
    // Checked before the patch record is read. This failure, and those of the program directory
    // and patch record, return 62 through SoftCheckFailed without writing a reason.
    if (PackageWarnings(ctx, parts.packages, sizeof(parts.packages)) != 0) {
        return SoftCheckFailed();
    }

    char dir[kPrecheckPathSize];
    if (PrecheckProgramDir(ctx->programPath, dir, sizeof(dir)) != 0) {
        return SoftCheckFailed();
    }
    PatchVersionInfo patch = {};
    int error = 0;
    if (GetPatchVersionInfo(dir, &patch, &error) != 0) {
        ULOG("Failed to get patch info, errorNum = %d", error);
        return SoftCheckFailed();
    }

    // packageextractsize comes from the patch beside the program.
    if (!VolumeHasRoom(patch.packageextractsize)) {
        ReadWarning(ctx, "full_volume_desc", parts.volume, sizeof(parts.volume));
    }
    OfficeWarning(ctx, parts.office, sizeof(parts.office));
    ClusterWarning(ctx, parts.cluster, sizeof(parts.cluster));

    char reason[kPrecheckLongTextSize] = {};
    // With every part empty the reason is empty; "yes" is still written, and 0 is returned.
    snprintf(reason, sizeof(reason), "%s%s%s%s", parts.packages, parts.volume, parts.office,
             parts.cluster);
    PrecheckWriteReason(kPrecheckYes, reason);
    if (reason[0] == '\0') {
        return kPrecheckResultOk;
    }
    ULOG("Inform user or block update flow");
    return kPrecheckResultStop;
}
