// orx-floor PLAN: the floor of the work an update run must do, replayed from
// the plan the bench took from a traced run, in the run's order:
//   start                  a child start through posix_spawn (/bin/true)
//   flush ROOT BYTES       fsync of a file of BYTES on the file system at ROOT
//   dirflush ROOT          fsync of a directory on the file system at ROOT
//   mount SRC DIR TYPE FLAGS, umount DIR FLAGS   a mount cycle's calls
// A flush pushes out data a child wrote (the run's copies and decompression
// write, the run flushes): so the child start before a flush, within the same
// mount of its file system, is this program writing that file ("--write PATH
// BYTES ..."), not /bin/true; with no such start the floor writes it itself.
// The scratch files are removed before their file system is unmounted and at
// the end. Run under orx-measure, its own CPU and wall are the floor.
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
constexpr const char* kScratchName = "/.orx-floor-";
constexpr size_t kChunk = 64 * 1024;

struct Step {
    std::string kind;  // start, flush, dirflush, mount, umount
    std::string root;  // flush, dirflush: the file system's mount point
    long long bytes = 0;
    std::string source, target, type;
    unsigned long flags = 0;
    std::vector<size_t> writes;   // start: the flushes whose data it writes
    bool writtenByChild = false;  // flush
    std::string scratch;          // flush: the file it flushes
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
        } else if (step.kind == "dirflush") {
            words >> step.root;
        } else if (step.kind == "mount") {
            words >> step.source >> step.target >> step.type >> step.flags;
        } else if (step.kind == "umount") {
            words >> step.target >> step.flags;
        } else if (step.kind != "start") {
            continue;
        }
        *ok = *ok && !words.fail();
        steps.push_back(step);
    }
    return steps;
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
            if (earlier.kind == "start" && earlier.writes.empty()) {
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

int StartChild(const std::vector<Step>& steps, const Step& start) {
    if (start.writes.empty()) {
        std::string path = kTrue;
        char* argv[] = {path.data(), nullptr};
        return Start(argv);
    }
    std::vector<std::string> words = {kSelf, kWriteOption};
    for (size_t flush : start.writes) {
        words.push_back(steps[flush].scratch);
        words.push_back(std::to_string(steps[flush].bytes));
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return Start(argv.data());
}

int Flush(const char* path, int flags) {
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        perror(path);
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return close(fd);
}

// Removes the scratch files under root (all of them when root is empty).
void RemoveScratch(std::vector<Step>* steps, const std::string& root) {
    for (Step& step : *steps) {
        if (!step.scratch.empty() && (root.empty() || step.root == root)) {
            (void)unlink(step.scratch.c_str());
            step.scratch.clear();
        }
    }
}

int Replay(std::vector<Step>* steps) {
    int failed = 0;
    for (Step& step : *steps) {
        if (step.kind == "start") {
            failed |= StartChild(*steps, step);
        } else if (step.kind == "flush") {
            if (!step.writtenByChild) {
                failed |= WriteFile(step.scratch.c_str(), step.bytes);
            }
            failed |= Flush(step.scratch.c_str(), O_RDONLY);
        } else if (step.kind == "dirflush") {
            failed |= Flush(step.root.c_str(), O_RDONLY | O_DIRECTORY);
        } else if (step.kind == "mount") {
            (void)mkdir(step.target.c_str(), 0755);
            // A failed attempt (another type tried first) is part of the work.
            (void)mount(step.source.c_str(), step.target.c_str(), step.type.c_str(), step.flags,
                        nullptr);
        } else if (step.kind == "umount") {
            RemoveScratch(steps, step.target);
            (void)umount2(step.target.c_str(), static_cast<int>(step.flags));
        }
    }
    RemoveScratch(steps, "");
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
    AssignWriters(&steps);
    return Replay(&steps);
}
