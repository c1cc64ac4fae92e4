// A rewrite whose final rename is refused (the target is a mount point) keeps
// the target as it was and removes its temporary copy.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <functional>
#include <string>

#include "lib/core/key_value.h"
#include "tests/lib/core/core_test_util.h"

namespace {

TEST(AtomicRewriteDev, RefusedRenameKeepsTargetAndLeavesNoTemporary) {
    const std::string content = "# settings\nk=old\nother=AAAA\n";
    struct Case {
        const char* name;
        std::function<int(const char* path)> rewrite;
    } cases[] = {
        {"set", [](const char* path) { return QLIBCFileSetKeyValue(path, "k", "new", nullptr); }},
        {"replacement",
         [](const char* path) { return QLIBCFileReplaceSubStr(path, "AAAA", "BBBB"); }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        std::string target = dir.file("settings.conf");
        std::string source = dir.file("source");
        WriteFile(target, "");
        WriteFile(source, content);
        // A file bind-mounted over the target: renaming onto it fails with EBUSY.
        ASSERT_EQ(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0);
        SeedLibError();
        EXPECT_EQ(c.rewrite(target.c_str()), -1) << c.name;
        EXPECT_EQ(LibErrorCode(), 0x2800u) << c.name;
        EXPECT_EQ(ReadFile(target), content) << c.name;
        ASSERT_EQ(umount(target.c_str()), 0);
        ASSERT_EQ(unlink(source.c_str()), 0);
        ASSERT_EQ(unlink(target.c_str()), 0);
        // Nothing else is left in the directory: the temporary copy is gone.
        EXPECT_EQ(rmdir(dir.path.c_str()), 0) << c.name;
    }
}

}  // namespace
