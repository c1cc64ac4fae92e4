/*
 * Looks up uid in a passwd-format file to get its name and primary group, then scans a
 * group-format file for groups that list that name as a member. The result holds the primary group
 * first, then each matching group once, in file order, and stops growing at the system's group
 * limit.
 */
#include "lib/core/owner_ids.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "lib/core/scoped.h"

namespace {

bool ListsMember(const struct group& entry, const std::string& name) {
    for (char** member = entry.gr_mem; member && *member; ++member) {
        if (name == *member) {
            return true;
        }
    }
    return false;
}

// A linear search keeps first-seen order and drops repeats, such as a group file entry that also
// lists the user under the primary group.
void AddGroup(std::vector<gid_t>* groups, gid_t gid) {
    if (std::find(groups->begin(), groups->end(), gid) == groups->end()) {
        groups->push_back(gid);
    }
}

}  // namespace

bool QLIBCOwnerIdsFromFiles(uid_t uid, const char* passwdPath, const char* groupPath,
                            OwnerIds* ids) {
    if (!passwdPath || !groupPath || !ids) {
        return false;
    }
    ScopedFile accounts(fopen(passwdPath, "re"));
    if (!accounts.fp) {
        return false;
    }
    std::string name;
    gid_t gid = 0;
    bool found = false;
    // fgetpwent skips lines it cannot parse; the first entry of the uid wins.
    while (const struct passwd* entry = fgetpwent(accounts.fp)) {
        if (entry->pw_uid == uid) {
            name = entry->pw_name;
            gid = entry->pw_gid;
            found = true;
            break;
        }
    }
    if (!found) {
        return false;
    }
    ids->gid = gid;
    ids->groups.assign(1, gid);
    // A limit of zero or less means no cap.
    long limit = sysconf(_SC_NGROUPS_MAX);
    ScopedFile groups(fopen(groupPath, "re"));
    // When the group file cannot be opened, the list stays as the primary group alone and the call
    // still succeeds.
    while (groups.fp) {
        const struct group* entry = fgetgrent(groups.fp);
        // The cap is checked before each entry is read. With a limit of 2, the primary group plus
        // one matching group stops the scan.
        if (!entry || (limit > 0 && ids->groups.size() >= static_cast<size_t>(limit))) {
            break;
        }
        if (ListsMember(*entry, name)) {
            AddGroup(&ids->groups, entry->gr_gid);
        }
    }
    return true;
}
