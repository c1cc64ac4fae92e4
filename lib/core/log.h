// The one system-log convention of the program: every line at error priority,
// "<source file>:<line> " followed by the text; library failures end with
// LIBERR_FMT filled by LIBERR_ARGS. The library layers (lib/) never log a
// failure they report through LibError; their callers do.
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
