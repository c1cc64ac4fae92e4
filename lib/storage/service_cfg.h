// Service configuration: three JSON layers per service, merged on read.
#pragma once

#include <json-c/json.h>
#include <sys/types.h>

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
int QUILServiceCfgRootObjectSet(const char* path, json_object* object);
int QUILServiceCfgValidate(const char* path);
int QUILServiceCfgEnum(SzList** ref);
int QUILServiceEnum(SzList** ref);
int QUILServiceCfgStringValueGet(const char* service, const char* key, char* buffer, int size);
int QUILServiceCfgRunStateGet(const char* service, ServiceRunState* state);
int QUILServiceIsEnabled(const char* service);
int QUILServiceIsPackage(const char* service);
int QUILServiceCfgConfigInfoGet(const char* service, int type, SzList** ref);
int QUILServiceCfgConfigInfoSet(const char* service, int type, const SzList* list);
int QUILFSMkdirP(const char* path, const char** outPos, int replaceNonDir, uid_t uid, gid_t gid,
                 int mode);
