// A durable replace leaves the target wholly old or wholly new, leaves no new
// file behind on any failure, and never writes through a planted link.
#include "lib/core/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/lib_error.h"
#include "tests/lib/core/core_test_util.h"

namespace {

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    ScopedDir d(opendir(dir.c_str()));
    while (dirent* entry = d.dir ? readdir(d.dir) : nullptr) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    return names;
}

DurableFillFn Writes(const std::string& text) {
    return [text](int fd) { return DurableWriteAll(fd, text.data(), text.size()); };
}

TEST(DurableFile, ReplacesWholeFileWithModeAndNoLeftovers) {
    ScopedUmask mask(022);  // the new file's mode passes through the mask
    TempDir dir;
    WriteFile(dir.file("target"), "old content that is longer than the new one\n");
    DurableStep step = DurableStep::kOpen;
    ASSERT_EQ(DurableReplace(dir.file("target").c_str(), 0640, Writes("new\n"), &step), 0);
    EXPECT_EQ(step, DurableStep::kNone);
    EXPECT_EQ(ReadFile(dir.file("target")), "new\n");
    struct stat st {};
    ASSERT_EQ(stat(dir.file("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_EQ(Names(dir.path), std::vector<std::string>{"target"});
}

TEST(DurableFile, FailureKeepsTargetAndRemovesNewFile) {
    struct Case {
        const char* name;
        bool fill_fails;
        bool target_is_dir;  // a non-empty directory cannot be renamed over
        DurableStep step;
    };
    const Case cases[] = {
        {"fill fails", true, false, DurableStep::kWrite},
        {"rename fails", false, true, DurableStep::kRename},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.target_is_dir) {
            ASSERT_EQ(mkdir(dir.file("target").c_str(), 0755), 0);
            WriteFile(dir.file("target/inside"), "x");
        } else {
            WriteFile(dir.file("target"), "old\n");
        }
        DurableStep step = DurableStep::kNone;
        DurableFillFn fill = Writes("new\n");
        if (c.fill_fails) {
            fill = [](int fd) {
                (void)DurableWriteAll(fd, "partial", 7);
                LIB_ERROR_SET(ERR_WRITE);
                return -1;
            };
        }
        EXPECT_EQ(DurableReplace(dir.file("target").c_str(), 0644, fill, &step), -1);
        EXPECT_EQ(step, c.step);
        EXPECT_EQ(Names(dir.path), std::vector<std::string>{"target"});
        if (!c.target_is_dir) {
            EXPECT_EQ(ReadFile(dir.file("target")), "old\n");
        }
    }
}

// A link planted at a fixed new-file name is removed, never written through.
TEST(DurableFile, FixedNewNameNeverFollowsPlantedLink) {
    TempDir dir;
    WriteFile(dir.file("victim"), "untouched\n");
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("target.new").c_str()), 0);
    ScopedFd dirfd(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
    {
        DurableFile file;
        ASSERT_EQ(DurableOpenAt(&file, dirfd.fd, "target", "target.new", 0600), 0);
        ASSERT_EQ(DurableWriteAll(file.fd.fd, "new\n", 4), 0);
        ASSERT_EQ(DurableSync(&file), 0);
        ASSERT_EQ(DurableCommit(&file, "target"), 0);
        ASSERT_EQ(DurableSyncDir(dirfd.fd), 0);
    }
    EXPECT_EQ(ReadFile(dir.file("victim")), "untouched\n");
    EXPECT_EQ(ReadFile(dir.file("target")), "new\n");
}

// A new file that is never committed goes when its owner leaves scope.
TEST(DurableFile, UncommittedNewFileIsRemoved) {
    TempDir dir;
    ScopedFd dirfd(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
    {
        DurableFile file;
        ASSERT_EQ(DurableOpenAt(&file, dirfd.fd, "target", nullptr, 0600), 0);
        EXPECT_EQ(Names(dir.path).size(), 1U);
    }
    EXPECT_TRUE(Names(dir.path).empty());
}

// A tree's flush takes its directories and regular files; a link is held by
// its directory and a FIFO is never opened: a writer waiting at the FIFO for a
// reader still waits afterwards.
TEST(DurableFile, TreeFlushOpensNoFifoAndFollowsNoLink) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    WriteFile(dir.file("sub/file"), "x");
    ASSERT_EQ(symlink("/nonexistent", dir.file("sub/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("sub/fifo").c_str(), 0600), 0);
    std::atomic<bool> writerOpened{false};
    std::thread writer([&] {
        ScopedFd fd(open(dir.file("sub/fifo").c_str(), O_WRONLY | O_CLOEXEC));
        writerOpened = true;
    });
    EXPECT_EQ(DurableSyncTree(dir.path.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(writerOpened);
    // Lets the writer go.
    ScopedFd reader(open(dir.file("sub/fifo").c_str(), O_RDONLY | O_CLOEXEC));
    writer.join();
    EXPECT_TRUE(writerOpened);
}

}  // namespace
