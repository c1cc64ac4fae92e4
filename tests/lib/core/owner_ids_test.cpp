// A user's groups read from the account files, as a static program needs.
#include "lib/core/owner_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/lib/core/core_test_util.h"

namespace {

// The uid 1001 has two entries, and the cases expect gid 200 from it, so the first matching entry
// is the one used; the comment and fieldless lines sit before it and must not stop the scan.
constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "# a comment line\n"
    "broken line without fields\n"
    "pkg:x:1001:200:package owner:/var/pkg:/bin/false\n"
    "twin:x:1001:300:second entry of the same uid:/:/bin/false\n"
    "lone:x:1002:400::/:/bin/false\n";

// For uid 1001 the expected list {200, 10, 12} puts the primary gid first, then admin and storage
// in file order.
constexpr const char* kGroup =
    "root:x:0:\n"
    "pkgprimary:x:200:\n"
    "admin:x:10:pkg,other\n"
    "other:x:11:someone\n"
    "storage:x:12:other,pkg\n"
    "primaryagain:x:200:pkg\n"
    "pkgs:x:13:pkgx\n";

TEST(OwnerIds, GroupsComeFromTheAccountFiles) {
    TempDir dir;
    WriteFile(dir.file("passwd"), kPasswd);
    WriteFile(dir.file("group"), kGroup);
    struct Case {
        const char* name;
        uid_t uid;
        const char* groupFile;  // under dir; "absent" is never written
        bool found;
        gid_t gid;
        std::vector<gid_t> groups;
    };
    const Case cases[] = {
        // Member of admin and storage; its primary group listed again is kept
        // once; "pkgx" is another user.
        {"member of two groups", 1001, "group", true, 200, {200, 10, 12}},
        {"member of none", 1002, "group", true, 400, {400}},
        {"root", 0, "group", true, 0, {0}},
        {"no entry", 4242, "group", false, 0, {}},
        {"group file unreadable", 1001, "absent", true, 200, {200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnerIds ids;
        // With the "absent" group file the user is still found, with only its primary gid as its
        // group list.
        bool found = QLIBCOwnerIdsFromFiles(c.uid, dir.file("passwd").c_str(),
                                            dir.file(c.groupFile).c_str(), &ids);
        EXPECT_EQ(found, c.found);
        // The gid and groups are checked only on success; the cases give no expected contents
        // after a failed lookup.
        if (c.found) {
            EXPECT_EQ(ids.gid, c.gid);
            EXPECT_EQ(ids.groups, c.groups);
        }
    }
    // Without a readable passwd file the lookup fails, even for uid 0.
    OwnerIds ids;
    EXPECT_FALSE(
        QLIBCOwnerIdsFromFiles(0, dir.file("absent").c_str(), dir.file("group").c_str(), &ids));
    EXPECT_FALSE(QLIBCOwnerIdsFromFiles(0, nullptr, dir.file("group").c_str(), &ids));
}

}  // namespace
