// The high-availability pre-update hook: on the active node of a healthy pair,
// teach the pair's message handler the "UPDT_PRE" message, copy the handler to
// the partner and send the partner that message.
#pragma once

#include <cstddef>

// Programs and files the hook uses; the defaults are the device's own.
struct HAPreHookPaths {
    const char* haTool;         // high-availability tool
    const char* pairGuardInfo;  // add-on package marker: when present the hook does nothing
    const char* script;         // the pair's message handler script
    const char* sed;
    const char* rsync;
    const char* rsyncPasswordFile;  // the partner daemon's credential, named here only
    const char* crmNode;
};

extern const HAPreHookPaths kHAPreHookPaths;

inline constexpr const char* kHaPreHookMessage = "UPDT_PRE";
inline constexpr const char* kHaStatusHealthy = "healthy";
inline constexpr const char* kHaRsyncPortArg = "--port=874";
inline constexpr const char* kHaRsyncModeArg = "-ltsRcp";
inline constexpr const char* kHaRsyncTargetFormat = "root@%s::quilha_root";

// The sed program that inserts the "UPDT_PRE" branch before the STRUCT branch
// label of the handler script. Every "\n" is a backslash and an n, every "\\"
// two backslashes: sed makes line breaks and single backslashes of them.
inline constexpr char kHaPreHookSedExpr[] =
    R"SED(/"STRUCT  ")/ i "UPDT_PRE")\nlog "[UPDT_PRE]"\n{\nwhile [ 1 ]; do\nif ([ -f /user@example.com ] || [ -f /upd@te_passv.pat ]) && [ "" != "$(/bin/crm status|grep standby|grep "\\<$($HA_PREFIX/sbin/quilha --local-name)\\>")" ]; then\nbreak\nfi\nsleep 1\ndone\ncount=0\nwhile [ 1 ]; do\nif [ -f /tmp/ha/ha_remote_busy ]; then\n/bin/rm /tmp/ha/ha_remote_busy\nfi\nif [ $count -ge 10 ]; then\nif [ "" != "$(/bin/crm status|grep Online|grep "\\<$($HA_PREFIX/sbin/quilha --local-name)\\>")" ]; then\nbreak\nfi\ncount=0\nelse\ncount=$(( count + 1 ))\nsleep 1\nfi\ndone\n}&\n;;)SED";

// Everything after the running/active test: 0 done or nothing to do, -1 failure.
int UPDTHAPreHookRun(const HAPreHookPaths* paths);
