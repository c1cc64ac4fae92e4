// orx-floor PLAN: the floor of the work an update run must do, replayed from
// the plan the bench took from a traced run, in the run's order:
//   start                  a child start through posix_spawn (/bin/true)
//   flush ROOT BYTES       fsync of a file of BYTES on the file system at ROOT
//   dirflush ROOT          fsync of a directory on the file system at ROOT
//   syncfs ROOT            syncfs of the file system at ROOT
//   mount SRC DIR TYPE FLAGS BY, umount DIR FLAGS BY   a mount cycle's calls,
//                          BY "own" (the run's) or "child" (its mount tool's)
// A flush pushes out data a child wrote (the run's copies and decompression
// write, the run flushes): so the child start before a flush, within the same
// mount of its file system, is this program writing that file ("--write PATH
// BYTES ..."), not /bin/true; with no such start the floor writes it itself.
// Likewise the child start before a mount tool's call is this program making
// that call ("--mount SRC DIR TYPE FLAGS", "--umount DIR FLAGS"). The scratch
// files are removed before their file system is unmounted; those on file
// systems that stay mounted are left for the bench to remove. Run under
// orx-measure, its own CPU and wall are the floor.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kTrue = "/bin/true";
constexpr const char* kSelf = "/proc/self/exe";
constexpr const char* kWriteOption = "--write";
constexpr const char* kMountOption = "--mount";
constexpr const char* kUmountOption = "--umount";
constexpr const char* kScratchName = "/.orx-floor-";
constexpr size_t kChunk = 64 * 1024;

struct Step {
    std::string kind;  // start, flush, dirflush, mount, umount
    std::string root;  // flush, dirflush: the file system's mount point
    long long bytes = 0;
    std::string source, target, type;
    unsigned long flags = 0;
    std::vector<size_t> writes;   // start: the flushes whose data it writes
    long mountCall = -1;          // start: the mount tool's call it makes
    bool byChild = false;         // mount, umount: made by a child
    bool writtenByChild = false;  // flush
    std::string scratch;          // flush: the file it flushes
    bool made = false;            // flush: the scratch file is there
};

std::vector<Step> ReadPlan(const char* path, bool* ok) {
    std::vector<Step> steps;
    std::ifstream in(path);
    *ok = static_cast<bool>(in);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Step step;
        words >> step.kind;
        if (step.kind == "flush") {
            words >> step.root >> step.bytes;
        } else if (step.kind == "dirflush" || step.kind == "syncfs") {
            words >> step.root;
        } else if (step.kind == "mount") {
            std::string by;
            words >> step.source >> step.target >> step.type >> step.flags >> by;
            step.byChild = by == "child";
        } else if (step.kind == "umount") {
            std::string by;
            words >> step.target >> step.flags >> by;
            step.byChild = by == "child";
        } else if (step.kind != "start") {
            continue;
        }
        *ok = *ok && !words.fail();
        steps.push_back(step);
    }
    return steps;
}

// Gives each call of the mount tool to the last child start before it.
void AssignMountCalls(std::vector<Step>* steps) {
    for (size_t i = 0; i < steps->size(); ++i) {
        Step& call = (*steps)[i];
        if ((call.kind != "mount" && call.kind != "umount") || !call.byChild) {
            continue;
        }
        call.byChild = false;  // made here unless a start takes it
        for (size_t j = i; j-- > 0;) {
            Step& earlier = (*steps)[j];
            if (earlier.kind == "start" && earlier.mountCall < 0) {
                earlier.mountCall = static_cast<long>(i);
                call.byChild = true;
                break;
            }
        }
    }
}

// Gives each flush's data to the last child start before it that writes
// nothing yet, within the same mount of its file system.
void AssignWriters(std::vector<Step>* steps) {
    for (size_t i = 0; i < steps->size(); ++i) {
        Step& flush = (*steps)[i];
        if (flush.kind != "flush") {
            continue;
        }
        flush.scratch = (flush.root == "/" ? "" : flush.root) + kScratchName + std::to_string(i);
        for (size_t j = i; j-- > 0;) {
            Step& earlier = (*steps)[j];
            if ((earlier.kind == "mount" || earlier.kind == "umount") &&
                earlier.target == flush.root) {
                break;
            }
            if (earlier.kind == "start" && earlier.writes.empty() && earlier.mountCall < 0) {
                earlier.writes.push_back(i);
                flush.writtenByChild = true;
                break;
            }
        }
    }
}

int WriteFile(const char* path, long long bytes) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    static char chunk[kChunk];
    memset(chunk, 'f', sizeof(chunk));
    for (long long left = bytes; left > 0;) {
        ssize_t wrote = write(fd, chunk, left < static_cast<long long>(kChunk) ? left : kChunk);
        if (wrote <= 0) {
            close(fd);
            return -1;
        }
        left -= wrote;
    }
    return close(fd);
}

int Start(char* const argv[]) {
    pid_t pid = -1;
    int status = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "orx-floor: %s failed\n", argv[0]);
        return -1;
    }
    return 0;
}

// Removes the scratch files made under root.
void RemoveScratch(std::vector<Step>* steps, const std::string& root) {
    for (Step& step : *steps) {
        if (step.made && step.root == root) {
            (void)unlink(step.scratch.c_str());
            step.made = false;
        }
    }
}

int StartChild(std::vector<Step>* steps, const Step& start) {
    std::vector<std::string> words = {kTrue};
    if (!start.writes.empty()) {
        words = {kSelf, kWriteOption};
        for (size_t flush : start.writes) {
            words.push_back((*steps)[flush].scratch);
            words.push_back(std::to_string((*steps)[flush].bytes));
            (*steps)[flush].made = true;
        }
    } else if (start.mountCall >= 0) {
        const Step& call = (*steps)[start.mountCall];
        std::string flags = std::to_string(call.flags);
        if (call.kind == "mount") {
            words = {kSelf, kMountOption, call.source, call.target, call.type, flags};
        } else {
            RemoveScratch(steps, call.target);
            words = {kSelf, kUmountOption, call.target, flags};
        }
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return Start(argv.data());
}

// fsync of path, or syncfs of the file system it is on.
int Flush(const char* path, int flags, bool wholeFileSystem = false) {
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0 || (wholeFileSystem ? syncfs(fd) : fsync(fd)) != 0) {
        perror(path);
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return close(fd);
}

// A failed attempt (another type tried first) is part of the work.
void Mount(const char* source, const char* target, const char* type, unsigned long flags) {
    (void)mkdir(target, 0755);
    (void)mount(source, target, type, flags, nullptr);
}

int Replay(std::vector<Step>* steps) {
    int failed = 0;
    for (Step& step : *steps) {
        if (step.kind == "start") {
            failed |= StartChild(steps, step);
        } else if (step.kind == "flush") {
            if (!step.writtenByChild) {
                failed |= WriteFile(step.scratch.c_str(), step.bytes);
                step.made = true;
            }
            failed |= Flush(step.scratch.c_str(), O_RDONLY);
        } else if (step.kind == "dirflush") {
            failed |= Flush(step.root.c_str(), O_RDONLY | O_DIRECTORY);
        } else if (step.kind == "syncfs") {
            failed |= Flush(step.root.c_str(), O_RDONLY | O_DIRECTORY, true);
        } else if (step.kind == "mount" && !step.byChild) {
            Mount(step.source.c_str(), step.target.c_str(), step.type.c_str(), step.flags);
        } else if (step.kind == "umount" && !step.byChild) {
            RemoveScratch(steps, step.target);
            (void)umount2(step.target.c_str(), static_cast<int>(step.flags));
        }
    }
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc > 1 && strcmp(argv[1], kWriteOption) == 0) {
        for (int i = 2; i + 1 < argc; i += 2) {
            if (WriteFile(argv[i], atoll(argv[i + 1])) != 0) {
                perror(argv[i]);
                return 1;
            }
        }
        return 0;
    }
    if (argc == 6 && strcmp(argv[1], kMountOption) == 0) {
        Mount(argv[2], argv[3], argv[4], strtoul(argv[5], nullptr, 10));
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], kUmountOption) == 0) {
        (void)umount2(argv[2], atoi(argv[3]));
        return 0;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: orx-floor PLAN\n");
        return 2;
    }
    bool ok = false;
    std::vector<Step> steps = ReadPlan(argv[1], &ok);
    if (!ok) {
        fprintf(stderr, "orx-floor: cannot read the plan %s\n", argv[1]);
        return 2;
    }
    AssignMountCalls(&steps);
    AssignWriters(&steps);
    return Replay(&steps);
}
