/*
 * Host tests for the status writers: the progress record, the locked write beneath it, the
 * time-stamped update log and the extramsg key in the message file. Each case works in its own
 * TempDir and checks the exact file bytes after the call. LockHolder forks a process that holds an
 * exclusive flock on the progress file, so the bounded retry and the -2 busy result can be
 * observed; Release lets that process go. The ownership test needs root, since it hands files to
 * another uid.
 */
#include "lib/updater_base/status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>

#include "temp_dir.h"

namespace {

struct ProgressCase {
    const char* name;
    const char* before;  // nullptr: the file does not exist
    char stage;
    int value;
    const char* after;
};

TEST(ProgressRecord, OverwritesInPlaceWithExactBytes) {
    // The record is the stage, a colon, the value with anything above 100 cut to 100, a colon and
    // six spaces, written at offset 0 without truncating. "R:0:" plus six spaces is 10 bytes, so
    // written over the 12-byte "C:100:" record it leaves the last two old spaces and the file
    // stays 12 bytes.
    const ProgressCase cases[] = {
        {"created when missing", nullptr, 'A', -21, "A:-21:      "},
        {"longer old record keeps its tail", "C:100:      ", 'R', 0, "R:0:        "},
        {"above 100 is written as 100", nullptr, 'C', 150, "C:100:      "},
        {"exactly 100", nullptr, 'P', 100, "P:100:      "},
        {"negative keeps its sign", "P:70:      ", 'A', -26, "A:-26:      "},
        {"shorter old content is covered", "R:0", 'S', 0, "S:0:      "},
        {"foreign text after the record stays", "0123456789abcdefghij\nrest", 'C', 7,
         "C:7:      abcdefghij\nrest"},
        {"int minimum", nullptr, 'A', -2147483647 - 1, "A:-2147483648:      "},
    };
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        std::string file = dir.path("update.progress");
        if (c.before) {
            WriteFileBytes(file, c.before);
        }
        EXPECT_EQ(UPDTSetProgressTo(file.c_str(), c.stage, c.value), 0);
        EXPECT_EQ(ReadFileBytes(file), c.after);
    }
}

// The record goes into any regular file with one link, whoever owns it; a
// link, a FIFO or a hard link at the path gets nothing.
TEST(ProgressRecord, AnyOwnersFileButNoPlantedObject) {
    // Giving a file to another uid with chown needs root, so other users skip the test.
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a file away needs root";
    }
    constexpr uid_t kOtherUser = 4321;
    // rc is the expected return value. after is null for the FIFO, because opening it to read back
    // would block with no writer.
    struct Case {
        const char* what;
        int rc;
        const char* after;  // the target's content afterwards
    } cases[] = {
        {"another user's file", 0, "C:5:      "},
        {"link to another user's file", -1, "old"},
        {"hard link", -1, "old"},
        {"fifo", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        std::string file = dir.path("update.progress");
        std::string target = dir.path("target");
        std::string what = c.what;
        if (what == "fifo") {
            ASSERT_EQ(mkfifo(file.c_str(), 0666), 0);
        } else {
            // In the plain case the progress path itself belongs to the other user. In the link
            // cases the foreign file is the target, and it must keep "old".
            WriteFileBytes(what == "another user's file" ? file : target, "old");
            ASSERT_EQ(chown(what == "another user's file" ? file.c_str() : target.c_str(),
                            kOtherUser, kOtherUser),
                      0);
            if (what == "link to another user's file") {
                ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
            } else if (what == "hard link") {
                ASSERT_EQ(link(target.c_str(), file.c_str()), 0);
            }
        }
        EXPECT_EQ(UPDTSetProgressTo(file.c_str(), 'C', 5), c.rc);
        if (c.after) {
            EXPECT_EQ(ReadFileBytes(what == "another user's file" ? file : target), c.after);
        }
    }
}

TEST(LockedWrite, CannotOpenOrCreate) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // A missing parent directory, a path that is a directory and a null path all give -1; true
    // asks the call to wait for the lock.
    EXPECT_EQ(UPDTLockedWrite(dir.path("missing/dir/file").c_str(), "A:1:", true), -1);
    EXPECT_EQ(UPDTLockedWrite(dir.root().c_str(), "A:1:", true), -1);
    EXPECT_EQ(UPDTLockedWrite(nullptr, "A:1:", true), -1);
}

TEST(LockedWrite, OpensAnExistingFileWithoutTruncating) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string file = dir.path("f");
    WriteFileBytes(file, "0123456789");
    EXPECT_EQ(UPDTLockedWrite(file.c_str(), "ab", false), 0);
    // Only the first two bytes change, so the file is opened without truncation and written from
    // its start.
    EXPECT_EQ(ReadFileBytes(file), "ab23456789");
}

// A second process holds flock on the file until told to let go.
class LockHolder {
  public:
    // Two pipes order the processes. The child reports on ready whether it got the lock, then
    // blocks reading release until the parent closes its end. If a pipe cannot be made, no child
    // is forked and the holder stays unlocked.
    explicit LockHolder(const std::string& path) {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            // The child opens the file itself, so the lock belongs to its own open file
            // description and the parent's open sees it as held by someone else.
            int fd = open(path.c_str(), O_RDWR);
            char done = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
            (void)!write(ready[1], &done, 1);
            char ignored;
            (void)!read(release[0], &ignored, 1);  // returns at EOF: the parent let go
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        releaseFd_ = release[1];
        char done = 'n';
        // A short read or an 'n' leaves locked_ false, and the test stops at its assertion before
        // timing anything.
        locked_ = read(ready[0], &done, 1) == 1 && done == 'y';
        close(ready[0]);
    }
    ~LockHolder() { Release(); }
    bool locked() const { return locked_; }
    // Closing the write end gives the child EOF, and waitpid then reaps it. Both members are
    // reset, so the destructor does nothing after an explicit Release.
    void Release() {
        if (releaseFd_ >= 0) {
            close(releaseFd_);
            releaseFd_ = -1;
        }
        if (pid_ > 0) {
            int status;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
    bool locked_ = false;
};

TEST(LockedWrite, BusyFileDropsTheRecordAfterTheBoundedWait) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string file = dir.path("update.progress");
    WriteFileBytes(file, "C:40:      ");
    LockHolder holder(file);
    ASSERT_TRUE(holder.locked());

    auto start = std::chrono::steady_clock::now();
    // -2 reports a busy file, apart from -1 for a file that cannot be opened; the old record must
    // stay as it was.
    EXPECT_EQ(UPDTSetProgressTo(file.c_str(), 'C', 50), -2);
    auto waited = std::chrono::steady_clock::now() - start;
    // 20 pauses of 337 microseconds at the least, and no blocking wait.
    EXPECT_GE(waited,
              std::chrono::microseconds(kUpdtProgressLockRetries * kUpdtProgressLockPauseUs));
    // Two seconds lies far above the 20 × 337 µs = 6740 µs minimum, which leaves room for
    // scheduling delays.
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_EQ(ReadFileBytes(file), "C:40:      ");

    // Without waiting the refusal is immediate.
    EXPECT_EQ(UPDTLockedWrite(file.c_str(), "C:60:      ", false), -2);

    holder.Release();
    // With the child gone its lock is released, and the write succeeds on the first try.
    EXPECT_EQ(UPDTSetProgressTo(file.c_str(), 'C', 70), 0);
    EXPECT_EQ(ReadFileBytes(file), "C:70:      ");
}

// An entry is the date and the time to the second, a tab, then the text; group 1 captures the
// text.
const std::regex kLogEntry(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\t(.*))");

TEST(UpdateLog, AppendsTimeStampedEntries) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string log = dir.path("quilupdate.log");
    WriteFileBytes(log, "earlier line\n");
    UPDTLogTo(log.c_str(), "Start of the update...");
    UPDTLogTo(log.c_str(), "Failed to accomplish the update! (errno = 21)");

    std::string content = ReadFileBytes(log);
    // rfind at position 0 is a prefix test: the earlier content must still be there, so entries
    // are appended.
    ASSERT_EQ(content.rfind("earlier line\n", 0), 0u) << content;
    std::string rest = content.substr(strlen("earlier line\n"));
    size_t end = rest.find('\n');
    ASSERT_NE(end, std::string::npos);
    std::smatch match;
    std::string first = rest.substr(0, end);
    ASSERT_TRUE(std::regex_match(first, match, kLogEntry)) << first;
    EXPECT_EQ(match[1], "Start of the update...");
    std::string second = rest.substr(end + 1);
    ASSERT_FALSE(second.empty());
    // Every entry ends with a newline, which is stripped before the second entry is matched.
    EXPECT_EQ(second.back(), '\n');
    second.pop_back();
    ASSERT_TRUE(std::regex_match(second, match, kLogEntry)) << second;
    EXPECT_EQ(match[1], "Failed to accomplish the update! (errno = 21)");
}

TEST(UpdateLog, NothingWrittenWithoutTextOrWithoutAFile) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string log = dir.path("quilupdate.log");
    UPDTLogTo(log.c_str(), nullptr);
    EXPECT_NE(access(log.c_str(), F_OK), 0);
    // The entry is lost and the caller goes on.
    UPDTLogTo(dir.path("no/such/dir/quilupdate.log").c_str(), "Start of the update...");
    // The missing directories are not created.
    EXPECT_NE(access(dir.path("no").c_str(), F_OK), 0);
}

TEST(UpdateLog, LongTextIsWrittenWhole) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string log = dir.path("quilupdate.log");
    std::string text(70000, 'x');
    UPDTLogTo(log.c_str(), text.c_str());
    std::string content = ReadFileBytes(log);
    // 19 bytes of time stamp (yyyy/mm/dd hh:mm:ss), one tab, the 70000 bytes and a newline: the
    // text is not cut at any fixed buffer size.
    ASSERT_EQ(content.size(), 19 + 1 + text.size() + 1);
    EXPECT_EQ(content.substr(20, text.size()), text);
}

struct MessageCase {
    const char* name;
    const char* before;  // nullptr: the file does not exist
    const char* text;
    const char* after;
};

TEST(ExtraMessage, ReplacesOnlyItsOwnKey) {
    // Each value is written as key="text" on its own line. An existing extramsg line is replaced
    // where it stands, and every other line keeps its place.
    const MessageCase cases[] = {
        {"created when missing", nullptr, "Please upgrade to ORX 5.0 first.",
         "extramsg=\"Please upgrade to ORX 5.0 first.\"\n"},
        {"other keys kept", "a=\"1\"\nextramsg=\"old\"\nb=\"2\"\n",
         "Please upgrade to ORX 6.0-7321 first.",
         "a=\"1\"\nextramsg=\"Please upgrade to ORX 6.0-7321 first.\"\nb=\"2\"\n"},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        std::string file = dir.path("update.message");
        if (c.before) {
            WriteFileBytes(file, c.before);
        }
        EXPECT_EQ(UPDTSetExtraMessageIn(file.c_str(), c.text, "caller.cpp", 12), 0);
        EXPECT_EQ(ReadFileBytes(file), c.after);
    }
}

TEST(ExtraMessage, FailureIsReportedAndNothingIsWritten) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string file = dir.path("no/such/dir/update.message");
    // The parent directory is missing, so the call returns -1 and no directory is created.
    EXPECT_EQ(UPDTSetExtraMessageIn(file.c_str(), "text", "caller.cpp", 12), -1);
    EXPECT_NE(access(dir.path("no").c_str(), F_OK), 0);
}

}  // namespace
