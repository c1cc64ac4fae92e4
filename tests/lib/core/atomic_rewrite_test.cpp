// A writer killed at any moment of a rewrite leaves the target wholly old or
// wholly new; a reader never sees a mixture.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "lib/core/key_value.h"
#include "tests/lib/core/core_test_util.h"

namespace {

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
        if (QLIBCFileReplaceSubStr(path.c_str(), "AAAA", "BBBB") != kLines ||
            QLIBCFileReplaceSubStr(path.c_str(), "BBBB", "AAAA") != kLines) {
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
        EXPECT_EQ(entryName.size(), name.size() + 7) << entryName;
        EXPECT_EQ(entryName.rfind(name + ".", 0), 0u) << entryName;
        unlink((dir + "/" + entryName).c_str());
        ++count;
    }
    closedir(handle);
    return count;
}

}  // namespace

TEST(AtomicRewrite, KilledWriterLeavesOldOrNewFile) {
    TempDir dir;
    std::string path = dir.file("big.conf");
    const std::string oldContent = Content("AAAA");
    const std::string newContent = Content("BBBB");
    WriteFile(path, oldContent);

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delayUsec(1000, 120000);
    int seenOld = 0;
    int seenNew = 0;
    for (int round = 0; round < kKills; ++round) {
        pid_t writer = fork();
        ASSERT_GE(writer, 0);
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
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed before it was killed";

        std::string seen = ReadFile(path);
        ASSERT_TRUE(seen == oldContent || seen == newContent)
            << "round " << round << ": a mixed file of " << seen.size() << " bytes";
        (seen == oldContent ? seenOld : seenNew)++;
        RemoveLeftovers(dir.path, "big.conf");
        if (seen == newContent) {
            WriteFile(path, oldContent);
        }
    }
    RecordProperty("old", seenOld);
    RecordProperty("new", seenNew);
}
