// Virtual-machine cluster: state tests, compatibility of the new version with
// the cluster, the pre-update checks, and the preparation and its rollback.
// The cluster tools belong to the virtual-machine package; they are run by
// path and read only through their exit statuses.
#include "precheck/ccc.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lib/core/file_util.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "version/version_info.h"

namespace {

constexpr const char* kCccInfoFile = "/usr/quil/etc/ccc/cccinfo.conf";
// When this flag file is present, each check and the preparation return early, because an
// incompatible upgrade is already under way.
constexpr const char* kCccIncompatibleFlag = "/usr/quil/etc/ccc/incompatible.upgrading";
// When present, the new version is treated as incompatible whatever the version numbers are.
constexpr const char* kCccForceIncompatibleFlag = "/tmp/.ccc.force.incompatible.upgrade";
// This file supplies vernum_compatible and critnum_compatible, which replace the built-in minimum
// version.
constexpr const char* kCccRecordOverrideFile = "/tmp/ccc.compatibility.record.overwrite.qc";

constexpr const char* kCccTool = "/var/packages/VmDeck/target/bin/quilccctool";
constexpr const char* kCccGuestTool = "/var/packages/VmDeck/target/bin/quilcccguest";
// The first program that exists is run and the rest are not tried. The cluster tool's
// --orx-upgrade-prepare is the last fallback.
constexpr const char* kCccPreparePrograms[] = {
    "/usr/quil/bin/quilcccupgradeprepare",
    "/var/packages/VmDeck/target/bin/quilcccupgradeprepare",
};

constexpr const char* kArgClusterSize = "--cluster-size";
constexpr const char* kArgAllVmStopped = "--is-all-vm-stop-in-cluster";
constexpr const char* kArgUpgradePrepare = "--orx-upgrade-prepare";
constexpr const char* kArgPrepareRollback = "--orx-upgrade-prepare-rollback";
constexpr const char* kArgBootupFlagRemove = "--bootup-init-flag-remove";
constexpr const char* kArgGuestShutdown = "-S";

// The cluster tool's exit statuses.
constexpr int kClusterSizeFailed = 0;
// A size result other than 0, 1 or 255 is taken as the member count.
constexpr int kClusterSingleHost = 1;
constexpr int kToolTooOld = 255;
constexpr int kVmAllStopped = 0;
// CCCUpgradePreHardCheck passes 1 and 2 through as its own results.
constexpr int kVmClusterUnhealthy = 1;
constexpr int kVmStillRunning = 2;

// The oldest installed version the cluster is compatible with, unless the
// override file names another.
constexpr int64_t kCompatibleBuild = 23527;
// Versions are compared as the pair (build, smallfix): the build number first, and the smallfix
// only when the builds are equal.
constexpr int64_t kCompatibleSmallfix = 0;

constexpr int kBuildnumberSize = 64;
constexpr int kSmallfixSize = 16;

// Results of CCCCompatibilityCheck.
constexpr int kCccCompatible = 0;
// Callers treat any result other than kCccCompatible or kCccIncompatible as a failed check.
constexpr int kCccVersionUnknown = 1;
constexpr int kCccIncompatible = 2;

// Result of CCCUpgradePrepare when no preparation could be run.
constexpr int kCccPrepareFailed = 4;

// Runs the file tests of the state queries with root as effective group and
// user, and puts the previous ids back afterwards. The updater runs as root,
// where this changes nothing and logs nothing.
struct ScopedRootPrivileges {
    gid_t savedGid;
    uid_t savedUid;

    // The group is raised first, while the user may still be root. If that fails, the user is left
    // unchanged.
    ScopedRootPrivileges() : savedGid(getegid()), savedUid(geteuid()) {
        if (savedGid != 0 && !SetGid(0, "ENTER")) {
            return;
        }
        if (savedUid != 0) {
            (void)SetUid(0, "ENTER");
        }
    }
    ScopedRootPrivileges(const ScopedRootPrivileges&) = delete;
    ScopedRootPrivileges& operator=(const ScopedRootPrivileges&) = delete;
    ~ScopedRootPrivileges() {
        // errno is saved and restored so that the caller still sees the errno of the guarded
        // query, not one from the id changes.
        int savedErrno = errno;
        // The group can only be restored while the user is root.
        if (geteuid() != 0 && !SetUid(0, "LEAVE")) {
            errno = savedErrno;
            return;
        }
        // The group is restored only if it differs, and before the user drops back from root.
        if (getegid() != savedGid && !SetGid(savedGid, "LEAVE")) {
            errno = savedErrno;
            return;
        }
        if (geteuid() != savedUid) {
            (void)SetUid(savedUid, "LEAVE");
        }
        errno = savedErrno;
    }

    // Success is logged at info level and failure with the errno text and step name. The result
    // says whether the call succeeded.
    static bool Report(int result, const char* which, int id, const char* step) {
        if (result == 0) {
            ULOG_AT(LOG_AUTH | LOG_INFO, "WARNING: set%s(%d, %d, %d)", which, -1, id, -1);
            return true;
        }
        ULOG_AT(LOG_AUTH | LOG_ERR, "ERROR: set%s(%d, %d, %d) [%s]", which, -1, id, -1,
                strerror(errno));
        ULOG_AT(LOG_AUTH | LOG_ERR, "ERROR: %sCriticalSection", step);
        return false;
    }
    static bool SetGid(gid_t gid, const char* step) {
        // Passing -1 leaves the real and saved group ids unchanged, so only the effective id
        // moves.
        return Report(setresgid(-1, gid, -1), "resgid", static_cast<int>(gid), step);
    }
    static bool SetUid(uid_t uid, const char* step) {
        return Report(setresuid(-1, uid, -1), "resuid", static_cast<int>(uid), step);
    }
};

bool ClusterToolExists() {
    // Only a result of 1 counts as present; any other result counts as absent.
    return QLIBCFileIsRegular(kCccTool) == 1;
}

int RunClusterTool(const char* argument) {
    // This returns QLIBCExec's result, which callers compare against the exit statuses above;
    // callers treat negative values as a failed run.
    return QLIBCExec(kCccTool, argument);
}

bool ForceIncompatible() {
    return QLIBCFileIsRegular(kCccForceIncompatibleFlag) == 1;
}

// Reads the compatible version record from the override file; false when the
// file is missing or lacks either key.
bool ReadRecordOverride(int64_t* build, int64_t* smallfix) {
    if (QLIBCFileIsRegular(kCccRecordOverrideFile) != 1) {
        return false;
    }
    char buildText[kBuildnumberSize] = {};
    char smallfixText[kSmallfixSize] = {};
    // Both keys are needed. A result of 0 or below for either one rejects the override and leaves
    // the outputs at their defaults.
    if (QLIBCFileGetKeyValue(kCccRecordOverrideFile, "vernum_compatible", buildText,
                             sizeof(buildText), 0) <= 0 ||
        QLIBCFileGetKeyValue(kCccRecordOverrideFile, "critnum_compatible", smallfixText,
                             sizeof(smallfixText), 0) <= 0) {
        return false;
    }
    *build = VersionDecimal(buildText);
    *smallfix = VersionDecimal(smallfixText);
    return true;
}

// Runs the first preparation program that exists: its exit status, or
// kCccPrepareFailed when none exists or none could run.
int RunUpgradePrepare() {
    int status = 0;
    bool found = false;
    for (const char* program : kCccPreparePrograms) {
        // The first regular file is run even if it then fails; later candidates are not tried.
        if (QLIBCFileIsRegular(program) == 1) {
            status = QLIBCExec(program);
            found = true;
            break;
        }
    }
    if (!found && ClusterToolExists()) {
        status = RunClusterTool(kArgUpgradePrepare);
        found = true;
    }
    if (!found) {
        ULOG("Failed to find upgrade prepare binary");
        ULOG("CCC upgrade prepare failed");
        return kCccPrepareFailed;
    }
    // A negative result means the program could not run. A positive exit status is passed through
    // unchanged.
    if (status < 0) {
        ULOG("CCC upgrade prepare failed");
        return kCccPrepareFailed;
    }
    if (status > 0) {
        ULOG("CCC upgrade prepare result[%d]", status);
        return status;
    }
    ULOG("CCC upgrade prepare success");
    return 0;
}

void ShutdownGuests() {
    ULOG("New version ORX is compatible with current cluster");
    ULOG("Start to shutdown guests before upgrading");
    // A missing guest tool is only logged and does not stop the preparation.
    if (QLIBCFileIsRegular(kCccGuestTool) != 1) {
        ULOG("Failed to exec %s, file not exist", kCccGuestTool);
        return;
    }
    // Only a negative result counts as failure; a nonzero exit status is not checked.
    if (QLIBCExec(kCccGuestTool, kArgGuestShutdown) < 0) {
        ULOG("Failed to shutdown guests before upgrading");
    }
}

}  // namespace

// The result is 1 only when runccc is exactly "yes"; a missing key, another value or a read error
// gives 0.
int CCCIsRunning() {
    ScopedRootPrivileges privileges;
    return QLIBCFileCheckKeyValue(kCccInfoFile, "runccc", "yes", 0) == 1 ? 1 : 0;
}

int CCCIsIncompatibleUpgrading() {
    ScopedRootPrivileges privileges;
    return QLIBCFileIsRegular(kCccIncompatibleFlag) == 1 ? 1 : 0;
}

// Example with the defaults: build 23526 returns 2 and 23527 returns 0. With an override of
// 23527:3, an installed 23527 with smallfix 2 returns 2.
int CCCCompatibilityCheck() {
    char buildText[kBuildnumberSize] = {};
    // An unreadable build number makes the version unknown, which returns 1.
    if (QLIBCFileGetKeyValue(kSystemVersionFile, "buildnumber", buildText, sizeof(buildText), 0) <
        0) {
        ULOG("Get buildnumber fail" LIBERR_FMT, LIBERR_ARGS);
        return kCccVersionUnknown;
    }
    char smallfixText[kSmallfixSize] = {};
    // A missing smallfix does not stop the check; its value is parsed from an empty text instead.
    if (QLIBCFileGetKeyValue(kSystemVersionFile, "smallfixnumber", smallfixText,
                             sizeof(smallfixText), 0) < 0) {
        ULOG("Get smallfixnumber fail" LIBERR_FMT, LIBERR_ARGS);
        smallfixText[0] = '\0';
    }
    int64_t build = VersionDecimal(buildText);
    int64_t smallfix = VersionDecimal(smallfixText);

    int64_t compatibleBuild = kCompatibleBuild;
    int64_t compatibleSmallfix = kCompatibleSmallfix;
    if (ReadRecordOverride(&compatibleBuild, &compatibleSmallfix)) {
        ULOG("use compatibility.record.overwrite.qc %d:%d", static_cast<int>(compatibleBuild),
             static_cast<int>(compatibleSmallfix));
    }

    if (build < compatibleBuild || (build == compatibleBuild && smallfix < compatibleSmallfix)) {
        return kCccIncompatible;
    }
    return kCccCompatible;
}

// The result is 0 to pass, -1 on failure, 1 when the cluster is unhealthy, and 2 when some VMs are
// still running.
int CCCUpgradePreHardCheck() {
    ULOG("CCC host upgrade pre-hardchecking...");
    if (CCCIsIncompatibleUpgrading()) {
        ULOG("Cluster is already under incompatible upgrading during pre-hardcheck");
        return 0;
    }

    // Without the tool, VM state cannot be queried, so an incompatible version fails this check
    // with -1.
    bool hasTool = ClusterToolExists();
    if (hasTool) {
        int size = RunClusterTool(kArgClusterSize);
        if (size == kClusterSingleHost) {
            return 0;
        }
        // A tool too old to answer passes the size check, and so does a single host.
        if (size == kToolTooOld) {
            ULOG("Old package version, skip check cluster size");
            return 0;
        }
        if (size == kClusterSizeFailed) {
            ULOG("Failed to check cluster size");
            return -1;
        }
        ULOG("Cluster has %d member, need to check incompatible version", size);
    }

    // The force flag skips the version comparison and goes straight to the incompatible path.
    if (!ForceIncompatible()) {
        int compatibility = CCCCompatibilityCheck();
        if (compatibility == kCccCompatible) {
            return 0;
        }
        if (compatibility != kCccIncompatible) {
            ULOG("Failed to check compatible version [%d]", compatibility);
            return -1;
        }
    }

    ULOG("New version ORX is INCOMPATIBLE");
    if (!hasTool) {
        return -1;
    }
    int stopped = RunClusterTool(kArgAllVmStopped);
    switch (stopped) {
        case kVmAllStopped:
            return 0;
        case kVmClusterUnhealthy:
            ULOG("Cluster is not health during precheck");
            return 1;
        case kVmStillRunning:
            ULOG("Some vm are still running during precheck");
            return 2;
        // A tool that cannot answer the VM-stop query lets the check pass.
        case kToolTooOld:
            ULOG("Old package version, skip check all vm stop");
            return 0;
        default:
            ULOG("Unknown error %d during precheck vm stop", stopped);
            return -1;
    }
}

// The result is 0 when there is no concern, 1 to warn of an incompatible version, and -1 when
// compatibility is unknown. A failed size query does not stop the check.
int CCCUpgradePreSoftCheck() {
    ULOG("CCC host upgrade pre-softchecking...");
    if (CCCIsIncompatibleUpgrading()) {
        ULOG("Cluster is already under incompatible upgrading during pre-softcheck");
        return 0;
    }

    if (ClusterToolExists()) {
        int size = RunClusterTool(kArgClusterSize);
        if (size == kClusterSingleHost) {
            return 0;
        }
        // A warning only: whatever the size query says, look at the versions.
        if (size == kToolTooOld) {
            ULOG("Old package version, skip softcheck cluster size");
        } else if (size == kClusterSizeFailed) {
            ULOG("Failed to softcheck cluster size");
        } else {
            ULOG("Cluster has %d member, need to softcheck incompatible version", size);
        }
    }

    if (ForceIncompatible()) {
        return 1;
    }
    int compatibility = CCCCompatibilityCheck();
    if (compatibility == kCccCompatible) {
        return 0;
    }
    if (compatibility == kCccIncompatible) {
        return 1;
    }
    ULOG("Failed to check compatible version [%d]", compatibility);
    return -1;
}

// The result is 1 when an incompatible upgrade is already under way and -1 on a size or version
// failure. Otherwise it is the preparation's nonzero result, or 0 on success.
int CCCUpgradePrepare() {
    ULOG("CCC host upgrade preparing...");
    if (CCCIsIncompatibleUpgrading()) {
        ULOG("Cluster is already under incompatible upgrading...");
        return 1;
    }

    bool hasTool = ClusterToolExists();
    // A single host skips the version work entirely but still has its bootup flag removed.
    bool singleHost = false;
    if (hasTool) {
        int size = RunClusterTool(kArgClusterSize);
        if (size == kClusterSingleHost) {
            singleHost = true;
        } else if (size == kToolTooOld) {
            ULOG("Old package version, skip check cluster size");
        } else if (size == kClusterSizeFailed) {
            ULOG("Failed to check cluster size");
            return -1;
        } else {
            ULOG("Cluster has %d member, need to check incompatible version", size);
        }
    }

    if (!singleHost) {
        int compatibility = ForceIncompatible() ? kCccIncompatible : CCCCompatibilityCheck();
        if (compatibility == kCccCompatible) {
            // A compatible version only shuts the guests down; no preparation program is run.
            ShutdownGuests();
        } else if (compatibility == kCccIncompatible) {
            ULOG("New version ORX is INCOMPATIBLE");
            int result = RunUpgradePrepare();
            if (result != 0) {
                // A failed preparation returns here, before the bootup flag is removed.
                return result;
            }
        } else {
            ULOG("Failed to check compatible version");
            return -1;
        }
    }

    if (hasTool) {
        (void)RunClusterTool(kArgBootupFlagRemove);
    }
    return 0;
}

int CCCUpgradePrepareRollback() {
    if (!ClusterToolExists()) {
        ULOG("Failed to exec %s, file not exist", kCccTool);
        return -1;
    }
    // Only a negative QLIBCExec result counts as failure, so the logged result is 0 whatever the
    // tool's exit status.
    if (RunClusterTool(kArgPrepareRollback) < 0) {
        ULOG("CCC upgrade prepare rollback failed");
        return -1;
    }
    ULOG("CCC upgrade prepare rollback result[%d]", 0);
    return 0;
}
