// The recover patch file list and copy on private directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot/recover_patch.h"
#include "lib/core/scoped.h"
#include "tests/boot/boot_images_test_util.h"

namespace {

using boottest::Exists;
using boottest::ReadFile;
using boottest::WriteFile;

using NameArray = char[kRecoverPatchMaxFiles][kRecoverPatchNameSize];
// The full capacity handed to the list call, kRecoverPatchMaxFiles slots of kRecoverPatchNameSize
// bytes; a smaller byte count means fewer slots, as 2 * kRecoverPatchNameSize gives two.
constexpr size_t kListBytes = sizeof(NameArray);

class RecoverPatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills the XXXXXX in place, so base_ takes the created name from tmpl.
        char tmpl[] = "/tmp/recover_patch_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        patch_ = base_ + "/patch";
        target_ = base_ + "/target";
        collect_ = base_ + "/collect";
        ASSERT_EQ(mkdir(patch_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(target_.c_str(), 0755), 0);
        // The caller stays where it is: the copies find the files through
        // the directory they are given.
        ASSERT_NE(getcwd(savedCwd_, sizeof(savedCwd_)), nullptr);
        // An O_PATH descriptor only names the directory; Patch() hands it to the copy together
        // with the path.
        dir_ = ScopedFd(open(patch_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(dir_.fd, 0);
    }
    void TearDown() override {
        dir_.reset();
        // The single quotes hold because mkdtemp fills the template with letters and digits only.
        std::string command = "rm -rf '" + base_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    std::vector<std::string> List(int expected) {
        NameArray names = {};
        // The loop reads names only when success is expected, so a failing call never has its
        // slots read, whatever it leaves in count.
        int count = -1;
        EXPECT_EQ(QUILSystemPatchFileGet(patch_.c_str(), names, kListBytes, &count), expected);
        std::vector<std::string> out;
        for (int i = 0; expected == 0 && i < count; ++i) {
            out.push_back(names[i]);
        }
        // Sorted because the call returns names in directory order.
        std::sort(out.begin(), out.end());
        return out;
    }

    PatchDir Patch() const { return PatchDir{dir_.fd, patch_.c_str()}; }

    std::string base_, patch_, target_, collect_;
    ScopedFd dir_;
    char savedCwd_[PATH_MAX];
};

TEST_F(RecoverPatchTest, ListsRegularFilesExceptTheExcludedOnes) {
    for (const char* name : {"zImage", "rd.gz", "hda1.tgz", "indexdb.txz", "quilhdpack_img.txz",
                             "checksum.quil", "Quilmark.sig", "RedBoot.msys", "Checksum.quil"}) {
        WriteFile(patch_ + "/" + name, "x");
    }
    ASSERT_EQ(mkdir((patch_ + "/EFI").c_str(), 0755), 0);
    ASSERT_EQ(symlink("zImage", (patch_ + "/link").c_str()), 0);
    // Of nine files only three pass: hda1.tgz, indexdb.txz, quilhdpack_img.txz, checksum.quil,
    // Quilmark.sig and RedBoot.msys are excluded, while Checksum.quil differs in case and stays;
    // the EFI directory and the symlink are not regular files.
    EXPECT_EQ(List(0), (std::vector<std::string>{"Checksum.quil", "rd.gz", "zImage"}));
}

TEST_F(RecoverPatchTest, ListFailures) {
    NameArray names = {};
    int count = 0;
    // Each null or zero argument is refused with -1 before the directory is read; a directory that
    // cannot be opened gives -5.
    EXPECT_EQ(QUILSystemPatchFileGet(nullptr, names, kListBytes, &count), -1);
    EXPECT_EQ(QUILSystemPatchFileGet(patch_.c_str(), nullptr, kListBytes, &count), -1);
    EXPECT_EQ(QUILSystemPatchFileGet(patch_.c_str(), names, 0, &count), -1);
    EXPECT_EQ(QUILSystemPatchFileGet(patch_.c_str(), names, kListBytes, nullptr), -1);
    EXPECT_EQ(QUILSystemPatchFileGet((base_ + "/none").c_str(), names, kListBytes, &count), -5);

    // Two slots for three files.
    for (const char* name : {"a", "b", "c"}) {
        WriteFile(patch_ + "/" + name, "x");
    }
    // 2 * kRecoverPatchNameSize bytes make two slots, too few for a, b and c, so the call returns
    // -7.
    EXPECT_EQ(QUILSystemPatchFileGet(patch_.c_str(), names, 2 * kRecoverPatchNameSize, &count), -7);
    // A name that a slot cannot hold whole is not cut to another name.
    WriteFile(patch_ + "/" + std::string(kRecoverPatchNameSize, 'n'), "x");
    // A name of kRecoverPatchNameSize characters leaves no byte for its terminator in a slot, so
    // the call fails with -1 instead of storing a shortened name.
    EXPECT_EQ(QUILSystemPatchFileGet(patch_.c_str(), names, kListBytes, &count), -1);
}

TEST_F(RecoverPatchTest, ThirtyTwoFilesFitAndAThirtyThirdDoesNot) {
    for (int i = 0; i < kRecoverPatchMaxFiles; ++i) {
        WriteFile(patch_ + "/f" + std::to_string(i), "x");
    }
    // hda1.tgz is excluded, so the list still holds exactly kRecoverPatchMaxFiles names and fills
    // every slot.
    WriteFile(patch_ + "/hda1.tgz", "x");
    EXPECT_EQ(List(0).size(), static_cast<size_t>(kRecoverPatchMaxFiles));
    WriteFile(patch_ + "/one_more", "x");
    // one_more is the first name with no slot left, so only the -7 is checked.
    List(-7);
}

TEST_F(RecoverPatchTest, HostileNamesAreCopiedAsPlainFilesWithTheirLines) {
    const std::vector<std::string> files = {"$(touch x)", "a;b", "-rf", "`touch y`"};
    std::string manifest;
    for (size_t i = 0; i < files.size(); ++i) {
        WriteFile(patch_ + "/" + files[i], "content " + std::to_string(i));
        // Each line reads "<i> 9 <name> 9 1"; the name is the third field, which the copy matches
        // against the list.
        manifest += std::to_string(i) + " 9 " + files[i] + " 9 1\n";
    }
    manifest += "7 7 unrelated 7 7\n";
    WriteFile(patch_ + "/checksum.quil", manifest);
    NameArray names = {};
    for (size_t i = 0; i < files.size(); ++i) {
        snprintf(names[i], sizeof(names[i]), "%s", files[i].c_str());
    }
    // The names are filled in directly, so the copy is tested without the list call's exclusions.
    ASSERT_EQ(QUILRecoverPatchCopy(Patch(), names, static_cast<int>(files.size()), target_.c_str(),
                                   collect_.c_str()),
              0);
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(ReadFile(target_ + "/" + files[i]), "content " + std::to_string(i)) << files[i];
    }
    // Only the lines of the listed files are kept, in list order; the "unrelated" line is dropped.
    EXPECT_EQ(ReadFile(target_ + "/checksum.quil"),
              "0 9 $(touch x) 9 1\n1 9 a;b 9 1\n2 9 -rf 9 1\n3 9 `touch y` 9 1\n");
    // Nothing ran: no file appeared beside the copies, the patch or the caller.
    for (const std::string& dir : {patch_, target_, base_, std::string(savedCwd_)}) {
        EXPECT_FALSE(Exists(dir + "/x")) << dir;
        EXPECT_FALSE(Exists(dir + "/y")) << dir;
    }
    // "-rf" arrives as a file name, not as an option.
    EXPECT_TRUE(Exists(target_ + "/-rf"));
}

TEST_F(RecoverPatchTest, CopyFailures) {
    struct Case {
        const char* what;
        std::vector<std::string> listed;  // files of the list; "missing" is not written
        const char* manifest;
        std::vector<std::string> copied;  // what the target holds afterwards
    };
    // First case: zImage is copied before "missing" fails. Second: both files are copied, but
    // rd.gz has no manifest line. Third: an empty list fails too.
    const Case cases[] = {
        {"second copy fails",
         {"zImage", "missing"},
         "1 1 zImage 1 1\n1 1 missing 1 1\n",
         {"zImage"}},
        {"no manifest line", {"zImage", "rd.gz"}, "1 1 zImage 1 1\n", {"zImage", "rd.gz"}},
        {"nothing to copy", {}, "1 1 zImage 1 1\n", {}},
    };
    for (const Case& c : cases) {
        // The target is emptied between cases so each case sees only its own copies.
        ASSERT_EQ(system(("rm -rf '" + target_ + "'/*").c_str()), 0);
        WriteFile(patch_ + "/checksum.quil", c.manifest);
        NameArray names = {};
        for (size_t i = 0; i < c.listed.size(); ++i) {
            snprintf(names[i], sizeof(names[i]), "%s", c.listed[i].c_str());
            // "missing" is listed but never written, so its copy is the one that fails.
            if (c.listed[i] != "missing") {
                WriteFile(patch_ + "/" + c.listed[i], c.listed[i]);
            }
        }
        EXPECT_EQ(QUILRecoverPatchCopy(Patch(), names, static_cast<int>(c.listed.size()),
                                       target_.c_str(), collect_.c_str()),
                  -1)
            << c.what;
        for (const std::string& name : c.copied) {
            EXPECT_EQ(ReadFile(target_ + "/" + name), name) << c.what;
        }
        // In each of these failing cases the target ends without a checksum.quil, even where every
        // file was copied.
        EXPECT_FALSE(Exists(target_ + "/checksum.quil")) << c.what;
    }
}

}  // namespace
