// Listing the services: the valid base files, invalid ones moved aside.
#pragma once

#include "lib/core/sz_list.h"

// Appends the full path of every valid base file; an invalid one is moved to
// the error directory. 0 or -1.
int QUILServiceCfgEnum(SzList** ref);
// Appends the name of every service with a valid base file. 0 or -1.
int QUILServiceEnum(SzList** ref);
