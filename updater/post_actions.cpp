// Post-update actions that depend on the installed build: the database dump
// before an update from an old system, and the service reason reset after a
// failed update from build 7135.
#include "updater/post_actions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/core/safe_open.h"
#include "lib/core/scoped.h"
#include "lib/core/sz_list.h"
#include "lib/storage/service_cfg.h"
#include "lib/storage/service_cfg_enum.h"
#include "lib/storage/service_cfg_write.h"
#include "updater/post_actions_internal.h"
#include "version/version_info.h"

namespace {

// Builds above this number skip the dump. Builds at or below it run the dump, and so does a build
// number that strtol reads as 0.
constexpr long kLastBuildNeedingDump = 5873;
// Matched against the build text by exact string comparison, not by number.
constexpr const char* kResetBuild = "7135";
// The custom-info entry that is removed from each package service on that build.
constexpr const char* kUpgradeReason = "orx-upgrade";
constexpr int kDumpBuildSize = 256;
constexpr int kResetBuildSize = 16;
constexpr int kListSize = 1024;
constexpr mode_t kDumpScriptMode = 0600;

void RemoveDumpScript() {
    (void)unlink(kPgsqlDumpScript);
}

// Writes the script afresh. The old file is removed first and the new one is
// created exclusively, so nothing planted at the path can be followed or kept.
int WriteDumpScript() {
    ScopedFd fd(QLIBCSafeCreateFresh(kPgsqlDumpScript, O_WRONLY, kDumpScriptMode));
    if (fd.fd < 0) {
        ULOG("failed to create script for upgrading PostgreSQL [%m]");
        return -1;
    }
    (void)!write(fd.fd, kPgsqlDumpScriptText, strlen(kPgsqlDumpScriptText));
    return 0;
}

}  // namespace

void UPDTDumpPgsql() {
    char build[kDumpBuildSize] = {};
    // A failed read is logged and falls through to the common failure end below, so no dump is
    // tried.
    if (QLIBCFileGetKeyValue(kSystemVersionFile, "buildnumber", build, sizeof(build), 0) < 0) {
        ULOG("Failed to get build number");
    } else if (strtol(build, nullptr, 10) > kLastBuildNeedingDump) {
        RemoveDumpScript();
        return;
    } else if (WriteDumpScript() == 0) {
        // The script is run through /bin/sh, so mode 0600 needs no execute bit; the script is
        // removed after success and after failure alike.
        if (access(kPgsqlDumpScript, F_OK) == 0 && QLIBCExec("/bin/sh", kPgsqlDumpScript) == 0) {
            RemoveDumpScript();
            return;
        }
        ULOG("failed to dump database" LIBERR_FMT, LIBERR_ARGS);
    }
    RemoveDumpScript();
    ULOG("Failed to dump pgsql database.");
}

void UPDTResetServiceReason() {
    char build[kResetBuildSize] = {};
    if (QLIBCFileGetKeyValue(kSystemVersionFile, "buildnumber", build, sizeof(build), 0) < 0) {
        ULOG("Failed to get build number " LIBERR_FMT, LIBERR_ARGS);
        return;
    }
    if (strcmp(build, kResetBuild) != 0) {
        ULOG("No need to reset reason for v.%s ", build);
        return;
    }
    ULOG("Start reset reason for v.%s ", build);

    SzListHolder services(QLIBCSzListAlloc(kListSize));
    SzListHolder reasons(QLIBCSzListAlloc(kListSize));
    if (!services.list || !reasons.list) {
        ULOG("Failed to alloc list " LIBERR_FMT, LIBERR_ARGS);
        return;
    }
    if (QUILServiceEnum(&services.list) != 0) {
        ULOG("Failed to enum service " LIBERR_FMT, LIBERR_ARGS);
        return;
    }
    for (int i = 0; i < services.list->count; ++i) {
        const char* service = QLIBCSzListGet(services.list, i);
        if (!service || !*service || !QUILServiceIsPackage(service)) {
            continue;
        }
        // One reason list serves every service, so it is emptied before each read.
        QLIBCSzListClear(reasons.list);
        if (QUILServiceCfgConfigInfoGet(service, SERVICE_INFO_CUSTOM, &reasons.list) != 0) {
            ULOG("Failed to get info of %s " LIBERR_FMT, service, LIBERR_ARGS);
            continue;
        }
        // A service without the entry is skipped, so its configuration is never rewritten.
        int index = QLIBCSzListFind(reasons.list, kUpgradeReason);
        if (index < 0) {
            continue;
        }
        // The list is written back only when the removal succeeded; either failure is logged, and
        // the loop goes on with the next service.
        if (!QLIBCSzListRemove(reasons.list, index) ||
            QUILServiceCfgConfigInfoSet(service, SERVICE_INFO_CUSTOM, reasons.list) != 0) {
            ULOG("Failed to reset %s " LIBERR_FMT, service, LIBERR_ARGS);
        }
    }
}
