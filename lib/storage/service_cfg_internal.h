// Argument checks and JSON references shared by the service configuration files.
#pragma once

#include <json-c/json.h>

#include <utility>

#include "lib/core/lib_error.h"
#include "lib/core/log.h"

// Rejects an invalid argument: records a bad parameter, logs the condition
// that failed (as text) and returns failValue.
#define SERVICE_CFG_REQUIRE(condition, conditionText, failValue)      \
    do {                                                              \
        if (!(condition)) {                                           \
            LIB_ERROR_SET(ERR_BAD_PARAMETER);                         \
            ULOG("Invaild Argument (%s)=[%d]\n", (conditionText), 0); \
            return (failValue);                                       \
        }                                                             \
    } while (0)

// Owns one reference to a JSON value.
struct JsonRef {
    json_object* obj = nullptr;
    explicit JsonRef(json_object* o) : obj(o) {}
    JsonRef(const JsonRef&) = delete;
    JsonRef& operator=(const JsonRef&) = delete;
    ~JsonRef() { (void)json_object_put(obj); }
    json_object* release() { return std::exchange(obj, nullptr); }
};
