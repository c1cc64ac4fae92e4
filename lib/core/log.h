// The one system-log convention of the program: every line at error priority,
// "<source file>:<line> " followed by the text; library failures end with
// LIBERR_FMT filled by LIBERR_ARGS.
//
// The support libraries (lib/core, lib/storage, lib/ha) report a failure
// through LibError and leave the log line to their caller. They log only the
// lines the system defines for them: in lib/core the debug line of
// QLIBCFileCheckKeyValue, the parameter lines of the string list join and of
// QLIBCFileTouch, the fork failures of the process functions and the failed
// descriptor flag of a process stream (and a fork handler that cannot be
// registered); in lib/storage the lines of the mount list, free space, volume,
// service configuration and marker-file flag queries. lib/ha never logs.
// lib/updater_base is part of the updater proper and logs every failure.
#pragma once

#include <syslog.h>

#include "lib/core/lib_error.h"

#define LIBERR_FMT "[0x%04X %s:%d]"
#define LIBERR_ARGS LibErrorCode(), LibErrorFileText(), LibErrorLine()

// "%s:%d <text>" at error priority.
#define ULOG(fmt, ...) \
    syslog(LOG_ERR, "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The same at a chosen priority (retried failures go out at LOG_INFO).
#define ULOG_AT(priority, fmt, ...) \
    syslog((priority), "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// "<function>(<line>): <text>", the form some boot-media steps use.
#define ULOG_FN(fmt, ...) \
    syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
