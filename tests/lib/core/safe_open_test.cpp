// Opening files in shared directories: every kind of object another program
// can plant at a path, against every opener. Nothing planted is followed,
// written through or waited on; a scratch file replaces what was there.
#include "lib/core/safe_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "lib/core/scoped.h"
#include "tests/lib/core/core_test_util.h"

namespace {

// Owner given to planted objects of another user; every test that chowns to it first skips unless
// running as root, so it always differs from the effective uid.
constexpr uid_t kOtherUser = 65534;
constexpr const char* kVictimText = "victim\n";

// A directory with a victim file and the planted object at "path".
struct Planted {
    TempDir dir;
    // With a reader open, a write open of the FIFO returns at once instead of blocking, so the
    // held-open kind checks that openers refuse a FIFO even when opening it would not hang.
    ScopedFd fifoReader;  // holds a FIFO open for reading, never reads
    std::string path() const { return dir.file("path"); }
    std::string victim() const { return dir.file("victim"); }
    // Never created; a link to it dangles, and ExpectNothingTouched fails if opening through that
    // link made the file.
    std::string missingTarget() const { return dir.file("nologin"); }
};

// The enumerator order is the column order of OpenerCase::expected, because the test indexes that
// array by the cast value; a new kind means widening the array and every row.
enum class Kind {
    kMissing,
    kOwnFile,
    kLinkToVictim,
    kDanglingLink,
    kFifo,
    kFifoHeldOpen,
    kHardLink,
    kDirectory,
    kOtherOwner,
};

// Labels each case for SCOPED_TRACE; the final empty return is reached only for a value outside
// the enumerators.
const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kMissing:
            return "missing";
        case Kind::kOwnFile:
            return "own regular file";
        case Kind::kLinkToVictim:
            return "symlink to a victim";
        case Kind::kDanglingLink:
            return "symlink to a missing target";
        case Kind::kFifo:
            return "FIFO";
        case Kind::kFifoHeldOpen:
            return "FIFO held open, never read";
        case Kind::kHardLink:
            return "hard link to a victim";
        case Kind::kDirectory:
            return "directory";
        case Kind::kOtherOwner:
            return "file of another user";
    }
    return "";
}

void Plant(Planted& p, Kind kind) {
    // The victim is written for every kind, so the untouched-victim check means the same thing
    // whether or not the planted object points at it.
    WriteFile(p.victim(), kVictimText);
    const std::string path = p.path();
    switch (kind) {
        case Kind::kMissing:
            break;
        case Kind::kOwnFile:
            WriteFile(path, "old record");
            break;
        case Kind::kLinkToVictim:
            ASSERT_EQ(symlink(p.victim().c_str(), path.c_str()), 0);
            break;
        case Kind::kDanglingLink:
            ASSERT_EQ(symlink(p.missingTarget().c_str(), path.c_str()), 0);
            break;
        case Kind::kFifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
            break;
        case Kind::kFifoHeldOpen:
            ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
            // O_NONBLOCK lets the read open return without waiting for a writer, which a plain
            // read open of a FIFO would do.
            p.fifoReader = ScopedFd(open(path.c_str(), O_RDONLY | O_NONBLOCK));
            ASSERT_GE(p.fifoReader.fd, 0);
            break;
        case Kind::kHardLink:
            // The link raises the victim's link count to two, which sets this kind apart from
            // kOwnFile; the expected EMLINK and the st_nlink check below rest on it.
            ASSERT_EQ(link(p.victim().c_str(), path.c_str()), 0);
            break;
        case Kind::kDirectory:
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            break;
        case Kind::kOtherOwner:
            WriteFile(path, "old record");
            ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
            break;
    }
}

using Opener = std::function<int(const char*)>;

struct OpenerCase {
    const char* name;
    Opener open;
    // errno per kind, 0 for a descriptor; indexed by Kind.
    int expected[9];
};

// After an opener ran: the victim is as it was, no missing target was
// created, and a descriptor (if any) is a regular file of this user at path.
void ExpectNothingTouched(const Planted& p, int fd) {
    EXPECT_EQ(ReadFile(p.victim()), kVictimText);
    EXPECT_FALSE(Exists(p.missingTarget()));
    if (fd < 0) {
        return;
    }
    struct stat viaFd, viaPath;
    ASSERT_EQ(fstat(fd, &viaFd), 0);
    // lstat does not follow a link, so matching inode numbers show the descriptor is the entry now
    // at path, not whatever a link there pointed at.
    ASSERT_EQ(lstat(p.path().c_str(), &viaPath), 0);
    EXPECT_TRUE(S_ISREG(viaFd.st_mode));
    EXPECT_EQ(viaFd.st_ino, viaPath.st_ino);
    // A link count of one rules out a descriptor that shares its file with the hard-linked victim.
    EXPECT_EQ(viaFd.st_nlink, 1u);
    EXPECT_EQ(viaFd.st_uid, geteuid());
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace

// Runs every opener against every planted kind, each pair in a fresh directory; for example
// SafeCreate on kHardLink reads expected[6], so it must fail with EEXIST and leave the victim as
// written.
TEST(SafeOpen, PlantedObjectsAreNeverFollowedOrWrittenThrough) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "planting a file of another user needs root";
    }
    // Kinds in enum order: missing, own, link, dangling, FIFO, held FIFO,
    // hard link, directory, other owner.
    const OpenerCase openers[] = {
        {"SafeOpen",
         [](const char* path) { return QLIBCSafeOpen(path, O_RDWR); },
         {ENOENT, 0, ELOOP, ELOOP, EINVAL, EINVAL, EMLINK, EISDIR, EPERM}},
        {"SafeOpenOrCreate",
         [](const char* path) { return QLIBCSafeOpenOrCreate(path, O_RDWR, 0644); },
         {0, 0, ELOOP, ELOOP, EINVAL, EINVAL, EMLINK, EISDIR, EPERM}},
        {"SafeCreate",
         [](const char* path) { return QLIBCSafeCreate(path, O_WRONLY, 0644); },
         {0, EEXIST, EEXIST, EEXIST, EEXIST, EEXIST, EEXIST, EISDIR, EEXIST}},
        {"SafeCreateFresh",
         [](const char* path) { return QLIBCSafeCreateFresh(path, O_WRONLY, 0644); },
         {0, 0, 0, 0, 0, 0, 0, EISDIR, 0}},
    };
    const Kind kinds[] = {Kind::kMissing,      Kind::kOwnFile,   Kind::kLinkToVictim,
                          Kind::kDanglingLink, Kind::kFifo,      Kind::kFifoHeldOpen,
                          Kind::kHardLink,     Kind::kDirectory, Kind::kOtherOwner};
    for (const OpenerCase& opener : openers) {
        for (Kind kind : kinds) {
            SCOPED_TRACE(std::string(opener.name) + ", " + KindName(kind));
            Planted p;
            Plant(p, kind);
            // Cleared so the errno compared or printed below comes from this opener alone.
            errno = 0;
            ScopedFd fd(opener.open(p.path().c_str()));
            int expected = opener.expected[static_cast<int>(kind)];
            if (expected == 0) {
                EXPECT_GE(fd.fd, 0) << strerror(errno);
                // Writing proves the descriptor is writable; ExpectNothingTouched then shows the
                // bytes landed in a file at path and not in the victim, as for SafeCreateFresh
                // over a link to the victim.
                EXPECT_EQ(write(fd.fd, "new", 3), 3);
            } else {
                EXPECT_EQ(fd.fd, -1);
                EXPECT_EQ(errno, expected) << strerror(errno);
            }
            ExpectNothingTouched(p, fd.fd);
        }
    }
}

TEST(SafeOpen, FreshFileIsEmptyAndReadBackOnlyFromOwnRegularFile) {
    // With mask 022 the requested 0640 keeps all its bits (0640 & ~022 = 0640), so the mode check
    // below sees exactly what was asked.
    ScopedUmask mask(022);  // the new file's mode passes through the mask
    Planted p;
    WriteFile(p.path(), "stale copy of an earlier run");
    // The path already holds old text; a zero size afterwards shows the fresh file did not keep
    // it.
    ScopedFd fd(QLIBCSafeCreateFresh(p.path().c_str(), O_WRONLY, 0640));
    ASSERT_GE(fd.fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd.fd, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // write is unbuffered, so the line is in the file before QLIBCSafeOpenRead opens it for
    // reading.
    ASSERT_EQ(write(fd.fd, "line\n", 5), 5);
    ScopedFile in(QLIBCSafeOpenRead(p.path().c_str()));
    ASSERT_NE(in.fp, nullptr);
    char line[16] = {};
    EXPECT_NE(fgets(line, sizeof(line), in.fp), nullptr);
    EXPECT_STREQ(line, "line\n");

    ASSERT_EQ(unlink(p.path().c_str()), 0);
    // The same path now links to the victim, which the read opener must refuse with ELOOP rather
    // than read through.
    ASSERT_EQ(symlink(p.victim().c_str(), p.path().c_str()), 0);
    WriteFile(p.victim(), kVictimText);
    errno = 0;
    EXPECT_EQ(QLIBCSafeOpenRead(p.path().c_str()), nullptr);
    EXPECT_EQ(errno, ELOOP);
}

// Both directory calls must agree on each case; in the missing case QLIBCSafeDirectory runs first
// and creates the directory, so QLIBCSafeIsDirectory then finds a real own one and returns 0.
TEST(SafeOpen, DirectoryOnlyWhenRealAndOwn) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "planting a directory of another user needs root";
    }
    struct Case {
        const char* name;
        std::function<void(const Planted&)> plant;
        int expected;
    };
    const Case cases[] = {
        {"missing: created", [](const Planted&) {}, 0},
        {"real directory", [](const Planted& p) { mkdir(p.path().c_str(), 0755); }, 0},
        {"symlink to a directory",
         [](const Planted& p) {
             // The link target is a real directory, so only the link itself can be the reason for
             // -1.
             mkdir(p.dir.file("elsewhere").c_str(), 0755);
             symlink(p.dir.file("elsewhere").c_str(), p.path().c_str());
         },
         -1},
        {"dangling symlink",
         [](const Planted& p) { symlink(p.missingTarget().c_str(), p.path().c_str()); }, -1},
        {"regular file", [](const Planted& p) { WriteFile(p.path(), "x"); }, -1},
        {"FIFO", [](const Planted& p) { mkfifo(p.path().c_str(), 0666); }, -1},
        {"directory of another user",
         [](const Planted& p) {
             // Mode 0777 is open to all, so a refusal here rests on the owner alone.
             mkdir(p.path().c_str(), 0777);
             chown(p.path().c_str(), kOtherUser, kOtherUser);
         },
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Planted p;
        c.plant(p);
        EXPECT_EQ(QLIBCSafeDirectory(p.path().c_str(), 0755), c.expected);
        EXPECT_EQ(QLIBCSafeIsDirectory(p.path().c_str()), c.expected);
        EXPECT_FALSE(Exists(p.missingTarget()));
    }
}
