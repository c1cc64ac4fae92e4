// A set of files replaced as one on the device's ext2 boot partition: whole
// after the call, untouched after a failure, one file at a time when the
// partition is nearly full, and every step in the order a power cut needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "boot/boot_lock.h"
#include "boot/boot_set.h"
#include "boot/boot_set_record.h"
#include "lib/core/proc.h"
#include "lib/core/scoped.h"
#include "tests/boot/boot_images_devutil.h"
#include "tests/boot/boot_lock_devutil.h"
#include "tests/boot/tool_trace_devutil.h"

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
        case BootSetStep::kWriteRecord:
            return "write-record";
        case BootSetStep::kDropRecord:
            return "drop-record";
        case BootSetStep::kUnlinkOld:
            return "unlink-old";
        case BootSetStep::kRemoveOld:
            return "remove-old";
    }
    return "?";
}

// "<step> <name>", the directory shown as "dir".
std::string StepLine(BootSetStep step, const char* name) {
    bool onDir = step == BootSetStep::kSyncDir || step == BootSetStep::kWriteRecord ||
                 step == BootSetStep::kDropRecord;
    return std::string(StepName(step)) + " " + (onDir ? "dir" : name);
}

void Record(BootSetStep step, const char* name) {
    gSteps.push_back(StepLine(step, name));
    bool renamed = std::find(gSteps.begin(), gSteps.end(), "rename a") != gSteps.end();
    if (step == BootSetStep::kSyncDir && renamed && gOldAtFlush.empty()) {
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

// Every new file is flushed and every work name made durable before the
// intent record is written; the renames run back to back after it, one
// directory flush makes them durable, and only then do the record and the old
// inodes' second names go.
TEST_F(BootSetDevTest, OldInodesKeepASecondNameUntilTheDirectoryIsFlushed) {
    Sets({{"a", "old a"}, {"b", "old b"}}, {{"a", "new a"}, {"b", "new b"}, {"c", "new c"}});
    ino_t oldA = Inode(In("a"));
    ino_t oldB = Inode(In("b"));
    std::vector<BootSetFile> plan = Plan({"a", "b", "c"});
    ASSERT_EQ(QUILBootSetReplace(kSetDir, plan.data(), 3, nullptr), 0);
    EXPECT_EQ(gSteps, (std::vector<std::string>{"sync-new a", "sync-new b", "sync-new c",
                                                "link-old a", "link-old b", "sync-dir dir",
                                                "write-record dir", "rename a", "rename b",
                                                "rename c", "sync-dir dir", "drop-record dir",
                                                "unlink-old a", "unlink-old b", "sync-dir dir"}));
    EXPECT_EQ(gOldAtFlush, (std::map<std::string, ino_t>{{"a", oldA}, {"b", oldB}}));
    EXPECT_FALSE(bootimg::Exists(In("a") + kBootSetOldSuffix));
}

// Without a copy of its own a member is made by "/bin/cp" by argument
// vector, "-af" or "-f" as it asks, started in its working directory so
// that a bare source is a file of it, onto the work name beside its final
// name (one slash between, however the directory is given).
TEST_F(BootSetDevTest, DefaultCopyIsCpStartedInTheWorkingDirectory) {
    const std::string dirs[] = {kSetDir, std::string(kSetDir) + "/"};
    for (const std::string& dir : dirs) {
        SCOPED_TRACE(dir);
        Sets({{"a", "old a"}}, {{"a", "new a"}, {"b", "new b"}});
        const BootSetFile plan[] = {{"a", "a", true, nullptr, src_.path().c_str()},
                                    {"b", "b", false, nullptr, src_.path().c_str()}};
        boottest::ToolTrace cp("/bin/cp");
        ASSERT_TRUE(cp.ok());
        ASSERT_EQ(QUILBootSetReplace(dir.c_str(), plan, 2, nullptr), 0);
        EXPECT_EQ(cp.Take(), (std::vector<std::string>{
                                 src_.path() + "\t/bin/cp\t-af\ta\t" + kSetDir + "/a.upd-new",
                                 src_.path() + "\t/bin/cp\t-f\tb\t" + kSetDir + "/b.upd-new"}));
        EXPECT_EQ(ReadDir(kSetDir), (Files{{"a", "new a"}, {"b", "new b"}}));
        unlink(In("b").c_str());
    }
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

// A member that cannot take its new file after the commit point (a
// directory stands at its name) fails the replace with its index; the other
// members are new, and neither the record nor a work name stays to block the
// caller's next replace of the directory (its restore).
TEST_F(BootSetDevTest, AMemberThatCannotBeRenamedLeavesTheOthersNewAndNoRecord) {
    Sets({{"a", "old a"}}, {{"a", "new a"}, {"b", "new b"}, {"c", "new c"}});
    ASSERT_EQ(mkdir(In("b").c_str(), 0755), 0);
    boottest::WriteFile(In("b") + "/in-the-way", "x");
    std::vector<BootSetFile> plan = Plan({"a", "b", "c"});
    int failed = -1;
    EXPECT_EQ(QUILBootSetReplace(kSetDir, plan.data(), 3, &failed), -1);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(ReadDir(kSetDir), (Files{{"a", "new a"}, {"c", "new c"}}));
    EXPECT_FALSE(bootimg::Exists(In(kBootSetRecordName)));
    EXPECT_FALSE(bootimg::Exists(In("b") + kBootSetNewSuffix));
    EXPECT_EQ(boottest::ReadFile(In("b") + "/in-the-way"), "x");
    unlink((In("b") + "/in-the-way").c_str());
    rmdir(In("b").c_str());
}

// On a nearly full partition the set goes one file at a time, each still
// replaced whole; with no room even for one new file beside its old one, the
// old file is removed first, but only when the new one fits in the room that
// frees. When a file of the set does not fit even there, nothing is changed:
// the old set stays whole. The log says which way it went.
TEST_F(BootSetDevTest, NearlyFullPartitionReplacesOneFileAtATime) {
    struct Case {
        const char* what;
        size_t room;
        size_t newA, newB;  // sizes of the new files; the old ones are kBigFile each
        int rc;
        int failed;
        bool removesOld;
    };
    const Case cases[] = {
        {"room for one new file", kBigFile * 3 / 2, kBigFile, kBigFile, 0, -1, false},
        {"room for none beside its old one", kBigFile / 2, kBigFile, kBigFile, 0, -1, true},
        {"second does not fit in place of its old one", kBigFile / 2, kBigFile, kBigFile * 3, -1, 1,
         false},
        {"first does not fit in place of its old one", kBigFile / 2, kBigFile * 3, kBigFile, -1, 0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string oldBytes(kBigFile, 'o');
        std::string newA(c.newA, 'n');
        std::string newB(c.newB, 'm');
        Sets({{"a", oldBytes}, {"b", oldBytes}}, {{"a", newA}, {"b", newB}});
        FillLeaving(c.room);
        boottest::SyslogMark log;
        gSteps.clear();
        std::vector<BootSetFile> plan = Plan({"a", "b"});
        int failed = 7;
        ASSERT_EQ(QUILBootSetReplace(kSetDir, plan.data(), 2, &failed), c.rc);
        EXPECT_EQ(failed, c.failed);
        Files after = ReadDir(kSetDir);
        after.erase("filler");
        EXPECT_EQ(after, c.rc == 0 ? (Files{{"a", newA}, {"b", newB}})
                                   : (Files{{"a", oldBytes}, {"b", oldBytes}}));
        std::string logged = log.Since();
        EXPECT_EQ(bootimg::CountLogged(logged, "boot_set.cpp",
                                       std::string("no room on ") + kSetDir +
                                           " for the new set beside the old one, replacing one "
                                           "file at a time"),
                  1)
            << logged;
        if (c.rc != 0) {
            EXPECT_EQ(bootimg::CountLogged(logged, "boot_set.cpp",
                                           std::string("no room on ") + kSetDir + " for " +
                                               (c.failed == 0 ? "a" : "b") +
                                               " even in place of the old file, the old set is "
                                               "kept"),
                      1)
                << logged;
            EXPECT_EQ(std::count_if(gSteps.begin(), gSteps.end(),
                                    [](const std::string& step) {
                                        return step.starts_with("rename") ||
                                               step.starts_with("remove-old");
                                    }),
                      0)
                << ::testing::PrintToString(gSteps);
            unlink(In("filler").c_str());
            continue;
        }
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

// What a cut replace leaves, settled by the next mount through the boot lock.
// The set lies in a partition directory that sets are written in: two files
// replaced, one added, one removed.
const Files kOldSet = {{"set-a", "old a"}, {"set-b", "old b"}, {"set-c", "old c"}};
const Files kNewSet = {{"set-a", "new a"}, {"set-b", "new b"}, {"set-d", "new d"}};
const std::vector<BootSetRecordMember> kRecorded = {
    {"set-a", false}, {"set-b", false}, {"set-d", false}, {"set-c", true}};
constexpr const char* kSettleLine = "settled an interrupted replace on ";

// The steps a killed child saw, and the one it dies at.
int gKillAt = -1;
int gSeen = 0;

void KillAtStep(BootSetStep, const char*) {
    if (gSeen++ == gKillAt) {
        raise(SIGKILL);
    }
}

class BootSetSettleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        while (umount(kBootMountPoint) == 0) {
        }
        for (const auto& [name, content] : kNewSet) {
            boottest::WriteFile(src_ / name, content);
        }
        for (const BootSetRecordMember& m : kRecorded) {
            names_.push_back(m.name);
        }
        for (size_t i = 0; i < kRecorded.size(); ++i) {
            sources_.push_back(src_ / kRecorded[i].name);
            const char* source = kRecorded[i].remove ? nullptr : sources_.back().c_str();
            plan_.push_back({source, names_[i].c_str(), false});
        }
    }
    void TearDown() override {
        QUILBootSetObserve(nullptr);
        while (umount(kBootMountPoint) == 0) {
        }
        ClearSet(QUILBootPartitionMount, QUILBootPartitionUnmount, kBootMountPoint);
        ClearSet(QUILFactoryPartitionMount, QUILFactoryPartitionUnmount, kFactoryEfi);
    }

    static constexpr const char* kFactoryEfi = "/tmp/bootmnt/EFI/boot/";

    // Removes the set's names, their work names and the record from dir.
    static void ClearSet(int (*mountFn)(), int (*unmountFn)(), const char* dir) {
        ASSERT_EQ(mountFn(), 0);
        for (const auto& [name, content] : SetFiles(dir)) {
            unlink((std::string(dir) + "/" + name).c_str());
        }
        unlink((std::string(dir) + "/" + kBootSetRecordName).c_str());
        unmountFn();
    }
    // The set's names in dir, with work names and the record (of any kind).
    static Files SetFiles(const char* dir) {
        Files files;
        DIR* d = opendir(dir);
        if (d == nullptr) {
            return files;
        }
        while (dirent* entry = readdir(d)) {
            std::string name = entry->d_name;
            if (name.starts_with("set-") || name.starts_with(kBootSetRecordName)) {
                std::string path = std::string(dir) + "/" + name;
                files[name] = boottest::ReadFile(path);
            }
        }
        closedir(d);
        return files;
    }
    // The old set alone in dir, which is mounted.
    static void PutOldSet(const char* dir) {
        for (const auto& [name, content] : SetFiles(dir)) {
            unlink((std::string(dir) + "/" + name).c_str());
        }
        for (const auto& [name, content] : kOldSet) {
            boottest::WriteFile(std::string(dir) + "/" + name, content);
        }
    }

    boottest::TempDir src_;
    std::vector<std::string> names_;
    std::vector<std::string> sources_;
    std::vector<BootSetFile> plan_;
};

// A replace killed before each of its steps (a child that gets SIGKILL from
// the observer, dying with the lock and the mount), then the boot partition
// mounted through the lock as the next run of any mode mounts it: the
// directory holds the whole old set or the whole new set, no work name and no
// record. It is the new set exactly when the kill came after the intent
// record was written, and the settle says what it did whenever the kill left
// something.
TEST_F(BootSetSettleTest, AReplaceKilledAtAnyStepIsSettledByTheNextMount) {
    // The steps of a replace that runs to its end: each is a kill point.
    ASSERT_EQ(QUILBootPartitionMount(), 0);
    PutOldSet(kBootMountPoint);
    gSteps.clear();
    QUILBootSetObserve(Record);
    ASSERT_EQ(QUILBootSetReplace(kBootMountPoint, plan_.data(), 4, nullptr), 0);
    QUILBootSetObserve(nullptr);
    EXPECT_EQ(SetFiles(kBootMountPoint), kNewSet);
    QUILBootPartitionUnmount();
    const std::vector<std::string> steps = {
        "sync-new set-a",   "sync-new set-b",  "sync-new set-d",   "link-old set-a",
        "link-old set-b",   "link-old set-c",  "sync-dir dir",     "write-record dir",
        "rename set-a",     "rename set-b",    "rename set-d",     "rename set-c",
        "sync-dir dir",     "drop-record dir", "unlink-old set-a", "unlink-old set-b",
        "unlink-old set-c", "sync-dir dir"};
    ASSERT_EQ(gSteps, steps);
    const int commit = 7;  // "write-record dir"

    for (int k = 0; k <= static_cast<int>(steps.size()); ++k) {
        const bool killed = k < static_cast<int>(steps.size());
        SCOPED_TRACE(killed ? "killed before " + steps[static_cast<size_t>(k)] : "not killed");
        ASSERT_EQ(QUILBootPartitionMount(), 0);
        PutOldSet(kBootMountPoint);
        QUILBootPartitionUnmount();

        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (QUILBootPartitionMount() != 0) {
                _exit(2);
            }
            gKillAt = killed ? k : -1;
            gSeen = 0;
            QUILBootSetObserve(KillAtStep);
            int rc = QUILBootSetReplace(kBootMountPoint, plan_.data(), 4, nullptr);
            QUILBootPartitionUnmount();
            _exit(rc == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (killed) {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        // What the kill left, seen through the mount the child left behind.
        const Files left = SetFiles(kBootMountPoint);
        const bool leftovers = killed && left != kOldSet && left != kNewSet;

        boottest::SyslogMark log;
        ASSERT_EQ(QUILBootPartitionMount(), 0);
        EXPECT_EQ(SetFiles(kBootMountPoint), k > commit ? kNewSet : kOldSet)
            << "left by the kill: " << ::testing::PrintToString(left);
        QUILBootPartitionUnmount();
        std::string logged = log.Since();
        EXPECT_EQ(
            logged.find(std::string(kSettleLine) + kBootMountPoint + ": ") != std::string::npos,
            leftovers)
            << logged;
    }
}

// Leftovers as a cut or a hostile writer may leave them, in either directory
// that sets are written in. Only a whole record of ours is followed: a
// record that does not check out, one planted as a link (never followed) and
// one cut while it was written leave the final names as they are, even with
// every new file complete beside them; the work names and the record go.
TEST_F(BootSetSettleTest, OnlyAWholeRecordOfOursIsFollowed) {
    struct Case {
        const char* what;
        bool factory;        // "EFI/boot/" of the factory partition, else the boot partition's root
        const char* record;  // "whole", "damaged", "link" or "unfinished"
        bool newSet;
        const char* logged;  // the settle's line after "<dir>: "
    };
    const Case cases[] = {
        {"whole record", false, "whole", true, "completed the new set: set-a set-b set-d -set-c"},
        {"whole record in EFI/boot/", true, "whole", true,
         "completed the new set: set-a set-b set-d -set-c"},
        {"record that does not check out", false, "damaged", false,
         "its record does not check out, the final names are left as they are, dropped"},
        {"record planted as a link to a whole record", false, "link", false,
         "its record does not check out, the final names are left as they are, dropped"},
        {"record cut while it was written", true, "unfinished", false,
         "kept the set under the final names, dropped"},
    };
    const std::string planted = src_ / "planted-record";
    const std::string whole = BootSetRecordFormat(kRecorded);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto mountFn = c.factory ? QUILFactoryPartitionMount : QUILBootPartitionMount;
        auto unmountFn = c.factory ? QUILFactoryPartitionUnmount : QUILBootPartitionUnmount;
        const char* dir = c.factory ? kFactoryEfi : kBootMountPoint;
        const std::string at = std::string(dir) + "/";
        ASSERT_EQ(mountFn(), 0);
        PutOldSet(dir);
        for (const auto& [name, content] : kNewSet) {
            boottest::WriteFile(at + name + kBootSetNewSuffix, content);
        }
        for (const auto& [name, content] : kOldSet) {
            ASSERT_EQ(link((at + name).c_str(), (at + name + kBootSetOldSuffix).c_str()), 0);
        }
        const std::string record = at + kBootSetRecordName;
        const std::string record_text =
            c.record == std::string("damaged")
                ? std::string(whole).replace(whole.find("set-d"), 5, "set-x")
                : whole;
        if (c.record == std::string("link")) {
            boottest::WriteFile(planted, whole);
            ASSERT_EQ(symlink(planted.c_str(), record.c_str()), 0);
        } else if (c.record == std::string("unfinished")) {
            boottest::WriteFile(record + kBootSetNewSuffix, whole);
        } else {
            boottest::WriteFile(record, record_text);
        }
        unmountFn();

        boottest::SyslogMark log;
        ASSERT_EQ(mountFn(), 0);
        EXPECT_EQ(SetFiles(dir), c.newSet ? kNewSet : kOldSet);
        unmountFn();
        std::string logged = log.Since();
        EXPECT_NE(logged.find(kSettleLine + std::string(dir) + ": " + c.logged), std::string::npos)
            << logged;
        if (c.record == std::string("link")) {
            EXPECT_EQ(boottest::ReadFile(planted), whole);
        }
    }
}

// A recorded replace that cannot be completed (a directory stands at a
// member's name) is not handed on half done: the mount fails, leaving nothing
// mounted and the lock free, and the record waits. Once the name is free the
// next mount completes the set.
TEST_F(BootSetSettleTest, ASetThatCannotBeCompletedFailsTheMountUntilItCan) {
    const std::string at = std::string(kBootMountPoint) + "/";
    ASSERT_EQ(QUILBootPartitionMount(), 0);
    PutOldSet(kBootMountPoint);
    for (const auto& [name, content] : kNewSet) {
        boottest::WriteFile(at + name + kBootSetNewSuffix, content);
    }
    ASSERT_EQ(unlink((at + "set-b").c_str()), 0);
    ASSERT_EQ(mkdir((at + "set-b").c_str(), 0755), 0);
    boottest::WriteFile(at + "set-b/in-the-way", "x");
    boottest::WriteFile(at + kBootSetRecordName, BootSetRecordFormat(kRecorded));
    QUILBootPartitionUnmount();

    boottest::SyslogMark log;
    if (QUILBootPartitionMount() == 0) {
        ADD_FAILURE() << "the half replaced set was mounted";
        QUILBootPartitionUnmount();
    }
    EXPECT_NE(boottest::BootSemValue(), 0);
    std::string logged = log.Since();
    EXPECT_NE(logged.find("failed to settle an interrupted replace on /tmp/bootmnt at set-b"),
              std::string::npos)
        << logged;

    ASSERT_EQ(mount(kBootPartitionDevice, kBootMountPoint, "ext2", MS_SILENT, nullptr), 0);
    EXPECT_TRUE(bootimg::Exists(at + kBootSetRecordName));
    ASSERT_EQ(unlink((at + "set-b/in-the-way").c_str()), 0);
    ASSERT_EQ(rmdir((at + "set-b").c_str()), 0);
    ASSERT_EQ(umount(kBootMountPoint), 0);
    ASSERT_EQ(QUILBootPartitionMount(), 0);
    EXPECT_EQ(SetFiles(kBootMountPoint), kNewSet);
    QUILBootPartitionUnmount();
}

}  // namespace
