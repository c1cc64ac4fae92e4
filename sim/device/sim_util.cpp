/*
 * Whole-file reads and writes go through UniqueFd, so a descriptor is closed on every return path,
 * and close() does not overwrite the errno a failed call left for its caller. MakeDirs climbs
 * parents with DirName. RemoveTree walks directories with nftw. RunProgram forks, execs and turns
 * the wait status into one integer.
 */
#include "sim/device/sim_util.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace orxsim {

void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) {
        // A failed read or write leaves errno for the caller, and this close, run from the
        // destructor on that return path, would otherwise replace it.
        int saved = errno;
        (void)close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

bool ReadWholeFile(const std::string& path, std::string* content) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        return false;
    }
    // Cleared only after open succeeds, so a failed open leaves `content` unchanged; a failed read
    // leaves it partly filled.
    content->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.Get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        content->append(buf, static_cast<size_t>(n));
    }
}

bool WriteAllToFd(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte write would never advance `done`, so it counts as failure instead of
        // looping.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteWholeFile(const std::string& path, const std::string& content, mode_t mode) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.Valid()) {
        return false;
    }
    // The open mode applies only when the file is created and is reduced by the umask; fchmod sets
    // `mode` on existing files too.
    if (fchmod(fd.Get(), mode) != 0) {
        return false;
    }
    return WriteAllToFd(fd.Get(), content);
}

bool AppendToFile(const std::string& path, const std::string& content) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.Valid()) {
        return false;
    }
    // No retry after a short write: a second write could let another appender's line land in the
    // middle.
    ssize_t n = write(fd.Get(), content.data(), content.size());
    return n == static_cast<ssize_t>(content.size());
}

bool MakeDirs(const std::string& path, mode_t mode) {
    if (path.empty()) {
        return false;
    }
    struct stat st;
    // An existing path that is not a directory, or a symlink to one, gives false rather than an
    // error from mkdir.
    if (stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    std::string parent = DirName(path);
    // Recursion ends where DirName returns its input: "a/b" goes to "a", then ".", which maps to
    // itself.
    if (parent != path && !MakeDirs(parent, mode)) {
        return false;
    }
    // EEXIST covers another process creating the directory between the stat and the mkdir.
    return mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    if (remove(path) != 0 && errno != ENOENT) {
        return -1;
    }
    return 0;
}

bool RemoveTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        // A path that is already gone counts as removed.
        return errno == ENOENT;
    }
    if (!S_ISDIR(st.st_mode)) {
        return unlink(path.c_str()) == 0;
    }
    // Depth first, physical, and staying on this filesystem: a mount left
    // inside the tree is never emptied.
    return nftw(path.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0;
}

std::string DirName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int RunProgram(const std::vector<std::string>& argv, bool quiet) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        if (quiet) {
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
        }
        execv(args[0], args.data());
        // Exit status 127 when exec fails, so the caller sees 127, not -1.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A child killed by SIGKILL (9) gives 137.
    return 128 + WTERMSIG(status);
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Empty text yields no lines; a final line feed adds no empty line, while "a\n\nb" gives "a",
    // "", "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace orxsim
