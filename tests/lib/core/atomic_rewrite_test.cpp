// A writer killed at any moment of a rewrite leaves the target wholly old or
// wholly new; a reader never sees a mixture. A rewrite that fails leaves the
// target as it was and no temporary file behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "lib/core/atomic_file.h"
#include "lib/core/key_value.h"
#include "lib/core/scoped.h"
#include "tests/lib/core/core_test_util.h"

namespace {

// RewriteForever treats any replacement count other than kLines as a failure, which fits Content
// putting the token once on every line.
constexpr int kLines = 40000;  // about 2.5 MB
constexpr int kKills = 15;

std::string Content(const char* token) {
    std::string content;
    for (int i = 0; i < kLines; ++i) {
        content += "line " + std::to_string(i) + " value=" + token + " padding padding\n";
    }
    return content;
}

// Rewrites the file back and forth between the two contents until killed.
[[noreturn]] void RewriteForever(const std::string& path) {
    for (;;) {
        // Each pass turns the file new and then old again. If the file is already new when a pass
        // starts, the first call finds no AAAA and the child exits.
        if (QLIBCFileReplaceSubStr(path.c_str(), "AAAA", "BBBB") != kLines ||
            QLIBCFileReplaceSubStr(path.c_str(), "BBBB", "AAAA") != kLines) {
            // _exit ends the forked child without running the parent's atexit handlers or flushing
            // its copied stdio buffers. The exit status 1 then fails the WIFSIGNALED check in the
            // parent.
            _exit(1);
        }
    }
}

// Leftover temporary files of killed writers: "<name>.XXXXXX".
int RemoveLeftovers(const std::string& dir, const std::string& name) {
    int count = 0;
    DIR* handle = opendir(dir.c_str());
    while (const dirent* entry = readdir(handle)) {
        std::string entryName = entry->d_name;
        if (entryName == "." || entryName == ".." || entryName == name) {
            continue;
        }
        // The name and a dot plus six characters. For "big.conf" (8 characters), a leftover such
        // as "big.conf.Ab12Cd" is 15 characters.
        EXPECT_EQ(entryName.size(), name.size() + 7) << entryName;
        EXPECT_EQ(entryName.rfind(name + ".", 0), 0u) << entryName;
        // The entry is unlinked even when an expectation failed, so the next round starts with
        // only the target in the directory.
        unlink((dir + "/" + entryName).c_str());
        ++count;
    }
    closedir(handle);
    return count;
}

// Names in dir other than the target.
std::string OtherEntries(const std::string& dir, const std::string& name) {
    std::string others;
    DIR* handle = opendir(dir.c_str());
    while (const dirent* entry = readdir(handle)) {
        std::string entryName = entry->d_name;
        // The names are joined with a trailing space each, so a directory holding only the target
        // yields "".
        if (entryName != "." && entryName != ".." && entryName != name) {
            others += entryName + " ";
        }
    }
    closedir(handle);
    return others;
}

// Files written by this process may not grow past limit bytes while it lives;
// a write beyond fails with EFBIG instead of raising SIGXFSZ.
struct FileSizeLimit {
    struct rlimit saved = {};
    void (*savedHandler)(int) = SIG_DFL;
    explicit FileSizeLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &saved);
        // Under the default action a write past the limit would kill the whole test process. With
        // SIGXFSZ ignored, the write returns EFBIG and the rewrite reports an error instead.
        savedHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit lowered = saved;
        // Only the soft limit is lowered. The destructor puts back both saved limits and the old
        // handler.
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, savedHandler);
    }
};

}  // namespace

TEST(AtomicRewrite, FailedRewriteKeepsTargetAndLeavesNoTemporary) {
    // The content is about 20 KB, well past the 1000-byte limit, so neither rewrite can finish its
    // copy. The trailing "k=old" line gives QLIBCFileSetKeyValue a key to change.
    const std::string content = Content("AAAA").substr(0, 20000) + "k=old\n";
    struct Case {
        const char* name;
        std::function<int(const std::string& path)> rewrite;
        uint32_t code;
    } cases[] = {
        {"set, the copy cannot be written",
         [](const std::string& path) {
             // The limit lives only inside the lambda. It is lifted again before the loop reads
             // the target and lists the directory.
             FileSizeLimit limit(1000);
             return QLIBCFileSetKeyValue(path.c_str(), "k", "new", nullptr);
         },
         0x0B00},
        {"replacement, the copy cannot be written",
         [](const std::string& path) {
             FileSizeLimit limit(1000);
             return QLIBCFileReplaceSubStr(path.c_str(), "AAAA", "BBBB");
         },
         0x0B00},
        {"the open target cannot be examined",
         [](const std::string& path) {
             ScopedFile in(fopen(path.c_str(), "r"));
             // The FILE stays open while its descriptor is gone, so AtomicRewrite gets an input it
             // cannot examine.
             close(fileno(in.fp));  // fstat on it now fails
             int result = AtomicRewrite(path.c_str(), in.fp, [](FILE*, FILE* out) {
                 return fputs("new\n", out) >= 0 ? 1 : -1;
             });
             return result;
         },
         0x2700},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string path = dir.file("settings.conf");
        WriteFile(path, content);
        // The seeded value differs from every expected code, so a match proves the rewrite set its
        // own error.
        SeedLibError();
        EXPECT_EQ(c.rewrite(path), -1) << c.name;
        EXPECT_EQ(LibErrorCode(), c.code) << c.name;
        EXPECT_EQ(ReadFile(path), content) << c.name;
        EXPECT_EQ(OtherEntries(dir.path, "settings.conf"), "") << c.name;
    }
}

TEST(AtomicRewrite, KilledWriterLeavesOldOrNewFile) {
    TempDir dir;
    std::string path = dir.file("big.conf");
    const std::string oldContent = Content("AAAA");
    const std::string newContent = Content("BBBB");
    WriteFile(path, oldContent);

    // The fixed seed makes the kill delays, 1 to 120 ms, repeat from run to run.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delayUsec(1000, 120000);
    int seenOld = 0;
    int seenNew = 0;
    for (int round = 0; round < kKills; ++round) {
        pid_t writer = fork();
        ASSERT_GE(writer, 0);
        // The child never returns from RewriteForever, so everything below runs only in the
        // parent.
        if (writer == 0) {
            RewriteForever(path);
        }
        // Readers while the writer runs see whole files only.
        for (int read = 0; read < 3; ++read) {
            std::string seen = ReadFile(path);
            ASSERT_TRUE(seen == oldContent || seen == newContent)
                << "round " << round << ": a mixed file of " << seen.size() << " bytes";
        }
        usleep(static_cast<useconds_t>(delayUsec(random)));
        ASSERT_EQ(kill(writer, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        // A child that left on its own took the _exit(1) path after a failed replacement.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed before it was killed";

        std::string seen = ReadFile(path);
        ASSERT_TRUE(seen == oldContent || seen == newContent)
            << "round " << round << ": a mixed file of " << seen.size() << " bytes";
        (seen == oldContent ? seenOld : seenNew)++;
        // A writer killed in mid-copy can leave its temporary file behind. Removing it also checks
        // that the file's name follows the temporary pattern.
        RemoveLeftovers(dir.path, "big.conf");
        if (seen == newContent) {
            // RewriteForever's first call needs AAAA in the file, so each round must begin with
            // the old content.
            WriteFile(path, oldContent);
        }
    }
    // These counts only report how often each outcome occurred; nothing asserts on them.
    RecordProperty("old", seenOld);
    RecordProperty("new", seenNew);
}
