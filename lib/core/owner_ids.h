// A user's group credentials read from the account files themselves, without
// the C library's name service (which a statically linked program cannot use).
#pragma once

#include <sys/types.h>

#include <vector>

struct OwnerIds {
    gid_t gid = 0;              // the primary group
    std::vector<gid_t> groups;  // the primary group first, then every group listing the user
};

// True with ids filled when uid has an entry in passwdPath; false when it has
// none or the file cannot be read. The groups are those of groupPath that name
// the user as a member, each once, cut at the system's limit; a group file
// that cannot be read leaves the primary group alone, as the name service does.
bool QLIBCOwnerIdsFromFiles(uid_t uid, const char* passwdPath, const char* groupPath,
                            OwnerIds* ids);
