// Service configuration: three JSON layers per service, merged on read; the
// layer files, their validation and the values read from them.
#pragma once

#include <json-c/json.h>

#include "lib/core/sz_list.h"

enum ServiceCfgLayer : int {
    SERVICE_CFG_BASE = 0,
    SERVICE_CFG_OVERRIDE = 1,
    SERVICE_CFG_RUNTIME = 2,
};

enum ServiceCfgInfoType : int {
    SERVICE_INFO_VOLUME = 1,
    SERVICE_INFO_SHARE = 2,
    SERVICE_INFO_UPSTART = 4,
    SERVICE_INFO_SYSV = 8,
    SERVICE_INFO_REQUIRED = 16,
    SERVICE_INFO_CONFLICT = 32,
    SERVICE_INFO_FIREWALL = 64,
    SERVICE_INFO_CUSTOM = 128,
    SERVICE_INFO_REQUEST = 256,
};

enum ServiceRunState : int {
    SERVICE_ENABLED = 1,
    SERVICE_DISABLED = 2,
    SERVICE_PAUSED = 3,
};

int QUILServiceCfgConfigPathGet(int layer, const char* service, char* buffer, int size);
json_object* QUILServiceCfgRootObjectGet(const char* service, int layer);
json_object* QUILServiceCfgMergedGet(const char* service);
int QUILServiceCfgValidate(const char* path);
int QUILServiceCfgStringValueGet(const char* service, const char* key, char* buffer, int size);
int QUILServiceCfgRunStateGet(const char* service, ServiceRunState* state);
int QUILServiceIsEnabled(const char* service);
int QUILServiceIsPackage(const char* service);
int QUILServiceCfgConfigInfoGet(const char* service, int type, SzList** ref);

// A list-valued item: its key, the object holding it and the layer a
// replacement is written to.
struct ServiceCfgInfoItem {
    int type;  // ServiceCfgInfoType
    const char* key;
    const char* holder;  // null for the top level
    int layer;
};

// The item of type, or null for a type that is none.
const ServiceCfgInfoItem* ServiceCfgInfoItemFind(int type);

// The object holding a key: the top level when holder is null, else the value
// of holder at the top level (null when absent).
json_object* ServiceCfgHolderGet(json_object* root, const char* holder);
