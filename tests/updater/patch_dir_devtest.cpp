// Finding and entering the patch directory from the program path as invoked.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib/updater_base/settings.h"
#include "tests/boot/boot_images_devutil.h"
#include "tests/boot/boot_lock_devutil.h"
#include "updater/run_context.h"
#include "updater/update_run.h"

namespace {

using bootimg::CountLogged;
using boottest::SyslogMark;
using boottest::TempDir;

constexpr const char* kFile = "update_run.cpp";

std::string Cwd() {
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof(cwd)) ? cwd : "";
}

class PatchDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(chdir(root_.path().c_str()), 0);
        snprintf(UPDTSettings.szVolume, sizeof(UPDTSettings.szVolume), "%s", root_.path().c_str());
    }
    void TearDown() override {
        (void)chdir("/");
        snprintf(UPDTSettings.szVolume, sizeof(UPDTSettings.szVolume), "/volume1");
    }
    // Creates dir (relative to the test root) and returns its absolute path.
    std::string MakeDir(const std::string& dir) {
        std::filesystem::create_directories(root_ / dir);
        return root_ / dir;
    }

    TempDir root_;
};

TEST_F(PatchDirTest, ProgramPathNamesTheDirectory) {
    // Directory names that make the absolute path 200 and 260 characters long.
    std::string fits(200 - root_.path().size() - 1, 'f');
    std::string tooLong(260 - root_.path().size() - 1, 'l');
    MakeDir("a/upd@te");
    MakeDir("upd@te");
    MakeDir(fits);
    MakeDir(tooLong);
    // Cut at 255 characters, this path would name the test root.
    std::string cutPrefix = root_ / std::string(300, 'c');
    struct Case {
        const char* what;
        std::string program;
        int rc;
        std::string entered;  // the patch directory afterwards; "" when refused
        std::string logged;   // the failure line; "" for none
    } cases[] = {
        {"relative with a slash", "a/upd@te/updater", 0, root_ / "a/upd@te", ""},
        {"absolute", root_ / "a/upd@te/updater", 0, root_ / "a/upd@te", ""},
        {"bare name", "updater", 0, root_ / "upd@te", ""},
        {"absolute path of 200", fits + "/updater", 0, root_ / fits, ""},
        {"root only", "/updater", -1, "", "fail to chdir, errno = 2, No such file or directory"},
        {"program path over 255", cutPrefix + "/updater", -1, "",
         "fail to chdir, errno = 36, File name too long"},
        // The field holds the directory: a long name after it runs as before.
        {"long program name", root_ / ("a/upd@te/" + std::string(300, 'n')), 0, root_ / "a/upd@te",
         ""},
        {"long bare name", std::string(300, 'n'), 0, root_ / "upd@te", ""},
        {"directory part of 255", root_ / (std::string(254 - root_.path().size(), 'd') + "/x"), -1,
         "", "fail to chdir, errno = 36, File name too long"},
        {"absolute path over 255", tooLong + "/updater", -1, "",
         "fail to chdir, errno = 36, File name too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chdir(root_.path().c_str()), 0);
        SyslogMark log;
        RunContext ctx = UPDTRunContextMake();
        EXPECT_EQ(UPDTFindPatchDir(&ctx, c.program.c_str()), c.rc);
        std::string logged = log.Since();
        // The run never moves: the directory is held, not entered.
        EXPECT_EQ(Cwd(), root_.path());
        if (c.rc == 0) {
            EXPECT_STREQ(ctx.patchDirPath, c.entered.c_str());
            EXPECT_STREQ(UPDTSettings.szPatchDir, c.entered.c_str());
            struct stat held, named;
            ASSERT_EQ(fstat(ctx.patchDirFd.fd, &held), 0);
            ASSERT_EQ(stat(c.entered.c_str(), &named), 0);
            EXPECT_EQ(held.st_ino, named.st_ino);
            EXPECT_EQ(logged, "");
        } else {
            EXPECT_EQ(CountLogged(logged, kFile, c.logged), 1) << logged;
        }
    }
}

}  // namespace
