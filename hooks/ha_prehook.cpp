// High-availability pre-update hook. The partner's name and address come from
// the high-availability tool and go to the programs as single arguments of an
// argument vector; no shell ever sees them.
#include "hooks/ha_prehook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "hooks/hooks.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/core/safe_open.h"
#include "lib/core/scoped.h"
#include "lib/ha/ha_state.h"

const HAPreHookPaths kHAPreHookPaths = {
    .haTool = "/usr/quil/quilha/sbin/quilha",
    .pairGuardInfo = "/var/packages/PairGuard/INFO",
    .script = "/tmp/ha/handle_ais.sh",
    .sed = "/bin/sed",
    .rsync = "/usr/bin/rsync",
    .rsyncPasswordFile = "/usr/quil/quilha/etc/confsync/rsync.pw",
    .crmNode = "/bin/crm_node",
};

namespace {

constexpr int kStatusSize = 64;
constexpr int kTextSize = 1024;

FILE* OpenTool(const HAPreHookPaths* paths, const char* option) {
    return QLIBCProcPopen(paths->haTool, "r", option, nullptr);
}

// The editor works by path: only a directory that no one else can change
// keeps the file it edits the file checked here. A real directory of root
// (or of this user) that nobody else may write.
bool HandlerDirectoryIsOwn(const char* script) {
    std::string dir(script);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    struct stat st;
    return QLIBCSafeIsDirectory(dir.c_str()) == 0 && lstat(dir.c_str(), &st) == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A missing handler is left to the editor and the copy, which fail on it.
bool HandlerIsOwnFile(const char* script) {
    if (!HandlerDirectoryIsOwn(script)) {
        return false;
    }
    ScopedFd fd(QLIBCSafeOpen(script, O_RDONLY));
    return fd.fd >= 0 || errno == ENOENT;
}

}  // namespace

int UPDTHAPreHookRun(const HAPreHookPaths* paths) {
    if (access(paths->pairGuardInfo, F_OK) == 0) {
        return 0;
    }

    char status[kStatusSize] = {};
    {
        ScopedProcStream stream(OpenTool(paths, "--status"));
        if (stream.fp == nullptr || fscanf(stream.fp, "%63s", status) != 1) {
            ULOG("Failed to get HA status");
            return -1;
        }
        if (strcmp(status, kHaStatusHealthy) != 0) {
            ULOG("HA is not healthy(%s), skip run pre hook", status);
            return 0;
        }
    }

    char remoteName[kTextSize] = {};
    {
        ScopedProcStream stream(OpenTool(paths, "--remote-name"));
        if (stream.fp == nullptr || fscanf(stream.fp, "%1023s", remoteName) != 1 ||
            remoteName[0] == '\0') {
            ULOG("Failed to get remote host name");
            return -1;
        }
    }

    // The address is used as read, line feed included if the tool printed one.
    char remoteIp[kTextSize] = {};
    ScopedProcStream ipStream(OpenTool(paths, "--remote-drbdip"));
    if (ipStream.fp == nullptr ||
        QLIBCProcFgets(remoteIp, sizeof(remoteIp), ipStream.fp) == nullptr || remoteIp[0] == '\0') {
        ULOG("Failed to get remote drbd ip");
        return -1;
    }

    // The handler is edited and sent to the partner only when it is a regular
    // file of this program: never what a link planted there points to.
    if (!HandlerIsOwnFile(paths->script) ||
        QLIBCExec(paths->sed, "-i", kHaPreHookSedExpr, paths->script) < 0) {
        ULOG("Failed to sed file: %s", paths->script);
        return -1;
    }

    char target[kTextSize];
    char passwordArg[kTextSize];
    snprintf(target, sizeof(target), kHaRsyncTargetFormat, remoteIp);
    snprintf(passwordArg, sizeof(passwordArg), "--password-file=%s", paths->rsyncPasswordFile);
    if (QLIBCProcExecl(paths->rsync, kForkFlagsExec, kHaRsyncPortArg, kHaRsyncModeArg, passwordArg,
                       paths->script, target, nullptr) != 0) {
        ULOG("Failed to sync the updated handle ais file to remote");
        return -1;
    }

    char nodeArg[kTextSize];
    char mesgArg[kTextSize];
    snprintf(nodeArg, sizeof(nodeArg), "--node=%s", remoteName);
    snprintf(mesgArg, sizeof(mesgArg), "--mesg=%s", kHaPreHookMessage);
    if (QLIBCExec(paths->crmNode, nodeArg, mesgArg) < 0) {
        ULOG("Failed to send ais to remote");
        return -1;
    }
    return 0;
}

int UPDTHAPreHook() {
    if (QUILHAIsRunning() != 1 || QUILHAIsActiveRole() != 1) {
        return 0;
    }
    return UPDTHAPreHookRun(&kHAPreHookPaths);
}
