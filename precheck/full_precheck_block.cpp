// The blocking rules of the full precheck, in their order: cluster state,
// minimum version, room for iSCSI LUNs, directory server and conflicting
// packages on a high-availability pair, system disaster recovery.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/core/file_util.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/core/sz_list.h"
#include "lib/ha/ha_state.h"
#include "lib/storage/conf_flags.h"
#include "lib/storage/filesystem.h"
#include "lib/storage/service_cfg.h"
#include "lib/storage/volume.h"
#include "precheck/ccc.h"
#include "precheck/full_precheck.h"
#include "precheck/full_precheck_internal.h"
#include "precheck/full_precheck_text.h"
#include "version/version_info.h"

namespace {

// Builds above this value pass the minimum-version rule. A build of 7320 or lower is blocked, and
// the reason names the oldest release it may be updated from.
constexpr int kLastTooOldBuild = 7320;
// The directory-server rule can block only builds up to and including this one.
constexpr int kLastLdapConflictBuild = 15016;
constexpr int kVersionLabelSize = 128;
// Compared directly with QUILFSGetFSAvailSize, in bytes. A volume with more available than this is
// skipped without its LUN files being read.
constexpr uint64_t kLunFreeSpaceLimit = 104857600;  // 100 MiB
// The location bits passed to the volume enumeration. Volumes of both kinds are walked for LUNs.
constexpr int kLunVolumeMask = VOLUME_LOC_INTERNAL | VOLUME_LOC_EUNIT;
// LUN configurations below a volume's mount path, newer layout first.
constexpr const char* kLunConfFiles[] = {
    "/@iSCSITrg/iscsi_lun.conf",
    "/@iSCSI/LUN/iscsi_lun.conf",
};
constexpr const char* kLdapService = "ldap-server";
constexpr const char* kPackageTool = "/usr/quil/bin/quilpkg";
// Each id is queried with "quilpkg version <id>", and a zero exit counts the package as installed.
// The installed ids go into the reason separated by commas.
constexpr const char* kHaConflictPackages[] = {"VmDeck", "SiteRescue", "MailHub-Server",
                                               "ScaleVault"};
// While this file exists, the disaster-recovery rule passes even when system DR is running.
constexpr const char* kSkipDrCheckFile = "/tmp/.skip_dr_upgrade_check";

// Writes "no" with the text of key formatted "%s<br>", the form of most rules.
void BlockWithText(const PrecheckContext* ctx, const char* key) {
    char text[kPrecheckTextSize];
    char reason[kPrecheckTextSize];
    PrecheckReadString(ctx, key, text, sizeof(text));
    snprintf(reason, sizeof(reason), "%s<br>", text);
    PrecheckWriteReason(kPrecheckNo, reason);
}

// Passes when the cluster is not running. Only hard-check results 1 and 2 block, and their
// suggestion text is written as is, without a trailing "<br>". Any other nonzero result is only
// logged, and the run goes on.
int CheckClusterHard(const PrecheckContext* ctx) {
    if (!CCCIsRunning()) {
        return kPrecheckResultOk;
    }
    int ret = CCCUpgradePreHardCheck();
    if (ret == 1 || ret == 2) {
        char reason[kPrecheckLongTextSize];
        PrecheckReadString(ctx, "vmm_incompatible_upgrade_suggest", reason, sizeof(reason));
        PrecheckWriteReason(kPrecheckNo, reason);
        ULOG("vmm related check fail %d.", ret);
        return kPrecheckResultStop;
    }
    if (ret != 0) {
        ULOG("Unknown error %d when precheck", ret);
    }
    return kPrecheckResultOk;
}

int CheckMinimumVersion(const PrecheckContext* ctx) {
    SysVersionInfo sys = {};
    int error = 0;
    if (GetSysVersionInfo(kPrecheckRunningRoot, &sys, &error) != 0) {
        ULOG("Failed to get system info, errorNum = %d", error);
        ULOG("Failed to parse version to update");
        return kPrecheckResultStop;
    }
    // Example: version 450 at build 7000 fails here, so the reason gets "<os_name> 5.0" in place
    // of the first "%s" of the not_enough_version text.
    if (sys.buildnumber > kLastTooOldBuild) {
        return kPrecheckResultOk;
    }
    ULOG("orgORXVersion=%d", sys.version);
    char text[kPrecheckTextSize];
    PrecheckReadString(ctx, "not_enough_version", text, sizeof(text));
    char label[kVersionLabelSize];
    snprintf(label, sizeof(label), "%s %s", sys.os_name,
             PrecheckMinVersionLabel(sys.version, sys.buildnumber));
    char reason[kPrecheckLongTextSize];
    PrecheckFormatText(reason, sizeof(reason), text, label);
    PrecheckWriteReason(kPrecheckNo, reason);
    if (reason[0] == '\0') {
        // Without a text there is nothing to show; a later rule rewrites the file.
        return kPrecheckResultOk;
    }
    ULOG("Version not enough");
    return kPrecheckResultStop;
}

// 1 when the volume holds a LUN configuration with a section, 0 when not,
// -1 when the section list cannot be allocated (logged).
int VolumeHasLun(const char* mountPath) {
    SzListHolder sections(QLIBCSzListAlloc(kPrecheckListSize));
    if (sections.list == nullptr) {
        ULOG("Failed to allocate memory for list. " LIBERR_FMT, LIBERR_ARGS);
        return -1;
    }
    for (const char* file : kLunConfFiles) {
        char path[kPrecheckPathSize];
        snprintf(path, sizeof(path), "%s%s", mountPath, file);
        // Cleared before each file, so the list holds only the sections of the file being read.
        QLIBCSzListClear(sections.list);
        // A file that is missing or has no section falls through to the next layout. Either file
        // with at least one section counts as a LUN.
        if (QLIBCFileIsRegular(path) && QLIBCFileEnumSection(path, &sections.list) > 0) {
            return 1;
        }
    }
    return 0;
}

// The walk stops at the first volume at or under the limit whose check returns 1 or -1. Only the
// LUN case writes a reason. An allocation failure returns 62 with the reason file left as earlier
// rules wrote it.
int CheckLunFreeSpace(const PrecheckContext* ctx) {
    VolumeInfo* volumes = QUILVolumeMountVolAllEnum(0, kLunVolumeMask, 0);
    int ret = kPrecheckResultOk;
    for (VolumeInfo* v = volumes; v != nullptr; v = v->next) {
        if (QUILFSGetFSAvailSize(v->mountPath) > kLunFreeSpaceLimit) {
            continue;
        }
        int hasLun = VolumeHasLun(v->mountPath);
        if (hasLun == 0) {
            continue;
        }
        if (hasLun > 0) {
            ULOG("Out of free space for iSCSI LUN updater. root path: %s", v->mountPath);
            char text[kPrecheckTextSize];
            char reason[kPrecheckTextSize];
            PrecheckReadString(ctx, "full_volume_desc", text, sizeof(text));
            // The mount path is cut to 31 characters and bracketed after the text, for example
            // "[/volume1]".
            snprintf(reason, sizeof(reason), "%s<br>[%.31s]", text, v->mountPath);
            PrecheckWriteReason(kPrecheckNo, reason);
        }
        ULOG("Failed to pass free volume space hard check for iSCSI LUN updater.");
        ret = kPrecheckResultStop;
        break;
    }
    // Freed on every way out of the loop, the break included.
    QUILVolumeInfoListFree(volumes);
    return ret;
}

int CheckLdapOnPair(const PrecheckContext* ctx) {
    if (QUILHAIsRunning() != 1) {
        return kPrecheckResultOk;
    }
    SysVersionInfo sys = {};
    int error = 0;
    // A failure here stops the run without writing a reason.
    if (GetSysVersionInfo(kPrecheckRunningRoot, &sys, &error) != 0) {
        ULOG("Failed to get system info, errorNum = %d", error);
        ULOG("Failed to check ldap server enable state.");
        return kPrecheckResultStop;
    }
    // Blocks only when the build is 15016 or lower and the ldap-server service is enabled.
    if (sys.buildnumber > kLastLdapConflictBuild || !QUILServiceIsEnabled(kLdapService)) {
        return kPrecheckResultOk;
    }
    BlockWithText(ctx, "ldap_with_qha_desc");
    ULOG("Failed to check ldap server enable state.");
    return kPrecheckResultStop;
}

int CheckPairConflicts(const PrecheckContext* ctx) {
    if (QUILHAIsRunning() != 1) {
        return kPrecheckResultOk;
    }
    char installed[kPrecheckTextSize] = {};
    for (const char* id : kHaConflictPackages) {
        if (QLIBCExec(kPackageTool, "version", id) != 0) {
            continue;
        }
        size_t used = strlen(installed);
        // Example: with VmDeck and ScaleVault installed, the buffer becomes "VmDeck, ScaleVault".
        // Each append is bounded by the room left.
        snprintf(installed + used, sizeof(installed) - used, used == 0 ? "%s" : ", %s", id);
    }
    if (installed[0] == '\0') {
        return kPrecheckResultOk;
    }
    char text[kPrecheckTextSize];
    char reason[kPrecheckTextSize];
    PrecheckReadString(ctx, "not_supported_pkg_for_qha", text, sizeof(text));
    PrecheckFormatText(reason, sizeof(reason), text, installed);
    PrecheckWriteReason(kPrecheckNo, reason);
    ULOG("Failed to check if any conflict pkg exists.");
    return kPrecheckResultStop;
}

int CheckSystemDR(const PrecheckContext* ctx) {
    // Passes when DR is not running or when the skip file exists.
    if (!QUILConfSystemDRRunning() || access(kSkipDrCheckFile, F_OK) == 0) {
        return kPrecheckResultOk;
    }
    BlockWithText(ctx, "block_new_orx_dr_desc");
    ULOG("Failed to upgrade due to some reason in HaloDR.");
    return kPrecheckResultStop;
}

}  // namespace

// The bounds are tested in ascending order, so the first one the version is at or under decides.
// For example, 300 gives "4.3", 500 at build 5000 gives "5.2-5565", and 500 at build 6000 gives
// "6.0-7321".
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

// Rules run in array order, and the first result that is not Ok is returned unchanged, so no later
// rule runs. Reordering the array changes which reason the user sees when several rules would
// fail.
int PrecheckBlockingRules(const PrecheckContext* ctx) {
    using Rule = int (*)(const PrecheckContext*);
    constexpr Rule kRules[] = {CheckClusterHard, CheckMinimumVersion, CheckLunFreeSpace,
                               CheckLdapOnPair,  CheckPairConflicts,  CheckSystemDR};
    for (Rule rule : kRules) {
        int ret = rule(ctx);
        if (ret != kPrecheckResultOk) {
            return ret;
        }
    }
    return kPrecheckResultOk;
}
