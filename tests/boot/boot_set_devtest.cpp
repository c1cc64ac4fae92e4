// A set of files replaced as one on the device's ext2 boot partition: whole
// after the call, untouched after a failure, one file at a time when the
// partition is nearly full, and every step in the order a power cut needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "boot/boot_lock.h"
#include "boot/boot_set.h"
#include "lib/core/proc.h"
#include "lib/core/scoped.h"
#include "tests/boot/boot_images_devutil.h"
#include "tests/boot/boot_lock_devutil.h"

namespace {

using bootimg::Files;
using bootimg::ReadDir;

constexpr const char* kSetDir = "/tmp/bootmnt/settest";
constexpr size_t kBigFile = 64 * 1024;

// The steps a replace took, as "<step> <name>" lines.
std::vector<std::string> gSteps;
// Inode numbers of the second names at the first directory flush.
std::map<std::string, ino_t> gOldAtFlush;

const char* StepName(BootSetStep step) {
    switch (step) {
        case BootSetStep::kSyncNew:
            return "sync-new";
        case BootSetStep::kLinkOld:
            return "link-old";
        case BootSetStep::kRename:
            return "rename";
        case BootSetStep::kSyncDir:
            return "sync-dir";
        case BootSetStep::kUnlinkOld:
            return "unlink-old";
        case BootSetStep::kRemoveOld:
            return "remove-old";
    }
    return "?";
}

void Record(BootSetStep step, const char* name) {
    std::string shown = step == BootSetStep::kSyncDir ? "dir" : name;
    gSteps.push_back(std::string(StepName(step)) + " " + shown);
    if (step == BootSetStep::kSyncDir && gOldAtFlush.empty()) {
        for (const char* file : {"a", "b", "c"}) {
            struct stat st;
            std::string old = std::string(kSetDir) + "/" + file + kBootSetOldSuffix;
            if (stat(old.c_str(), &st) == 0) {
                gOldAtFlush[file] = st.st_ino;
            }
        }
    }
}

ino_t Inode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class BootSetDevTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(QUILBootPartitionMount(), 0);
        QLIBCExec("/bin/rm", "-rf", kSetDir);
        ASSERT_EQ(mkdir(kSetDir, 0755), 0);
        gSteps.clear();
        gOldAtFlush.clear();
        QUILBootSetObserve(Record);
    }
    void TearDown() override {
        QUILBootSetObserve(nullptr);
        QLIBCExec("/bin/rm", "-rf", kSetDir);
        QUILBootPartitionUnmount();
    }
    static std::string In(const char* name) { return std::string(kSetDir) + "/" + name; }
    // The old set on the partition and the new one in the scratch directory.
    void Sets(const Files& old, const Files& fresh) {
        for (const auto& [name, content] : old) {
            boottest::WriteFile(std::string(kSetDir) + "/" + name, content);
        }
        for (const auto& [name, content] : fresh) {
            boottest::WriteFile(src_ / name, content);
        }
    }
    std::vector<BootSetFile> Plan(const std::vector<std::string>& names) {
        sources_.clear();
        names_ = names;
        for (const std::string& name : names) {
            sources_.push_back(src_ / name);
        }
        std::vector<BootSetFile> plan;
        for (size_t i = 0; i < names.size(); ++i) {
            plan.push_back({sources_[i].c_str(), names_[i].c_str(), false});
        }
        return plan;
    }
    // Fills the partition, then frees about `room` bytes of it again.
    void FillLeaving(size_t room) {
        ScopedFd fd(open(In("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        ASSERT_GE(fd.fd, 0);
        std::string chunk(4096, 'f');
        off_t size = 0;
        ssize_t n;
        while ((n = write(fd.fd, chunk.data(), chunk.size())) > 0) {
            size += n;
        }
        ASSERT_EQ(errno, ENOSPC);
        ASSERT_GT(size, static_cast<off_t>(room));
        ASSERT_EQ(ftruncate(fd.fd, size - static_cast<off_t>(room)), 0);
        ASSERT_EQ(fsync(fd.fd), 0);
    }

    boottest::TempDir src_;
    std::vector<std::string> sources_;
    std::vector<std::string> names_;
};

TEST_F(BootSetDevTest, ReplacedSetIsWholeAndNoWorkFileStays) {
    Sets({{"a", "old a"}, {"b", "old b"}, {"keep", "not in the set"}},
         {{"a", "new a, longer"}, {"b", "new b"}, {"c", "new c"}});
    ino_t oldA = Inode(In("a"));
    // A reader of the old file keeps reading the old bytes: nothing is
    // rewritten in place.
    ScopedFd reader(open(In("a").c_str(), O_RDONLY));
    ASSERT_GE(reader.fd, 0);
    std::vector<BootSetFile> plan = Plan({"a", "b", "c"});
    int failed = 7;
    ASSERT_EQ(QUILBootSetReplace(kSetDir, plan.data(), 3, &failed), 0);
    EXPECT_EQ(failed, -1);
    EXPECT_EQ(
        ReadDir(kSetDir),
        (Files{
            {"a", "new a, longer"}, {"b", "new b"}, {"c", "new c"}, {"keep", "not in the set"}}));
    EXPECT_NE(Inode(In("a")), oldA);
    char bytes[16] = {};
    EXPECT_EQ(pread(reader.fd, bytes, sizeof(bytes), 0), 5);
    EXPECT_STREQ(bytes, "old a");
}

// Every new file is flushed before the first rename, the renames run back to
// back, one directory flush makes them durable, and only then do the old
// inodes lose their second names.
TEST_F(BootSetDevTest, OldInodesKeepASecondNameUntilTheDirectoryIsFlushed) {
    Sets({{"a", "old a"}, {"b", "old b"}}, {{"a", "new a"}, {"b", "new b"}, {"c", "new c"}});
    ino_t oldA = Inode(In("a"));
    ino_t oldB = Inode(In("b"));
    std::vector<BootSetFile> plan = Plan({"a", "b", "c"});
    ASSERT_EQ(QUILBootSetReplace(kSetDir, plan.data(), 3, nullptr), 0);
    EXPECT_EQ(gSteps, (std::vector<std::string>{"sync-new a", "sync-new b", "sync-new c",
                                                "link-old a", "link-old b", "rename a", "rename b",
                                                "rename c", "sync-dir dir", "unlink-old a",
                                                "unlink-old b", "sync-dir dir"}));
    EXPECT_EQ(gOldAtFlush, (std::map<std::string, ino_t>{{"a", oldA}, {"b", oldB}}));
    EXPECT_FALSE(bootimg::Exists(In("a") + kBootSetOldSuffix));
}

// A run cut short leaves work names: a half-written new file, and the old
// file still linked under its second name. The next replace of the set
// removes both and ends with the new set alone.
TEST_F(BootSetDevTest, WorkNamesOfACutRunAreCleared) {
    Sets({{"a", "old a"}}, {{"a", "new a"}});
    boottest::WriteFile(In("a") + kBootSetNewSuffix, "torn");
    ASSERT_EQ(link(In("a").c_str(), (In("a") + kBootSetOldSuffix).c_str()), 0);
    std::vector<BootSetFile> plan = Plan({"a"});
    ASSERT_EQ(QUILBootSetReplace(kSetDir, plan.data(), 1, nullptr), 0);
    EXPECT_EQ(ReadDir(kSetDir), (Files{{"a", "new a"}}));
}

// A copy that fails before the renames leaves the old set as it was, with no
// work file beside it; the index names the file.
TEST_F(BootSetDevTest, FailingCopyLeavesTheOldSetWhole) {
    struct Case {
        const char* what;
        const char* secondSource;  // under the scratch directory; made a directory when "dir"
        int failed;
    };
    const Case cases[] = {
        {"source missing", "missing", 1},
        {"source is a directory", "dir", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sets({{"a", "old a"}, {"b", "old b"}}, {{"a", "new a"}});
        if (std::string(c.secondSource) == "dir") {
            ASSERT_EQ(mkdir((src_ / "dir").c_str(), 0755), 0);
        }
        std::string first = src_ / "a";
        std::string second = src_ / c.secondSource;
        const BootSetFile plan[] = {{first.c_str(), "a", false}, {second.c_str(), "b", false}};
        int failed = -1;
        EXPECT_EQ(QUILBootSetReplace(kSetDir, plan, 2, &failed), -1);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(ReadDir(kSetDir), (Files{{"a", "old a"}, {"b", "old b"}}));
        EXPECT_EQ(gSteps, (std::vector<std::string>{"sync-new a"}));
        gSteps.clear();
    }
}

// On a nearly full partition the set goes one file at a time, each still
// replaced whole; with no room even for one new file beside its old one, the
// old file is removed first. Either way the log says so.
TEST_F(BootSetDevTest, NearlyFullPartitionReplacesOneFileAtATime) {
    struct Case {
        const char* what;
        size_t room;
        bool removesOld;
    };
    const Case cases[] = {
        {"room for one new file", kBigFile * 3 / 2, false},
        {"room for none beside its old one", kBigFile / 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string oldBytes(kBigFile, 'o');
        std::string newBytes(kBigFile, 'n');
        Sets({{"a", oldBytes}, {"b", oldBytes}}, {{"a", newBytes}, {"b", newBytes}});
        FillLeaving(c.room);
        boottest::SyslogMark log;
        gSteps.clear();
        std::vector<BootSetFile> plan = Plan({"a", "b"});
        ASSERT_EQ(QUILBootSetReplace(kSetDir, plan.data(), 2, nullptr), 0);
        Files after = ReadDir(kSetDir);
        after.erase("filler");
        EXPECT_EQ(after, (Files{{"a", newBytes}, {"b", newBytes}}));
        std::string logged = log.Since();
        EXPECT_EQ(bootimg::CountLogged(logged, "boot_set.cpp",
                                       std::string("no room on ") + kSetDir +
                                           " for the new set beside the old one, replacing one "
                                           "file at a time"),
                  1)
            << logged;
        std::vector<std::string> perFile = {"rename a",     "sync-dir dir", "unlink-old a",
                                            "sync-dir dir", "sync-new b",   "link-old b",
                                            "rename b"};
        if (c.removesOld) {
            perFile = {"remove-old a", "sync-dir dir", "sync-new a",
                       "rename a",     "sync-dir dir", "remove-old b"};
        }
        auto at = std::search(gSteps.begin(), gSteps.end(), perFile.begin(), perFile.end());
        EXPECT_NE(at, gSteps.end()) << ::testing::PrintToString(gSteps);
        unlink(In("filler").c_str());
    }
}

}  // namespace
