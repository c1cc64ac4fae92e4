// Writing service configuration: a whole layer file, or one list-valued item
// of the layer it belongs to.
#pragma once

#include <json-c/json.h>

#include "lib/core/sz_list.h"

// Replaces the file at path with object, pretty-printed, mode 0644, durably;
// its directory is made first. 0 or -1.
int QUILServiceCfgRootObjectSet(const char* path, json_object* object);
// Sets the item of type in its layer to the strings of list; an empty or null
// list removes it from that layer. 0 or -1.
int QUILServiceCfgConfigInfoSet(const char* service, int type, const SzList* list);
