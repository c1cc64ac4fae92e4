// Helpers of the storage device tests: files put in place and taken back,
// log lines of one step, and runs in a fresh process for flags that a
// process caches.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fixture/sim_inside.h"

namespace storage_test {

namespace fs = std::filesystem;

inline std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Puts a file of the device back as it was (or removes it) at scope end.
struct RestoredFile {
    std::string path;
    std::optional<std::string> saved;
    explicit RestoredFile(std::string p) : path(std::move(p)), saved(ReadFile(path)) {}
    RestoredFile(const RestoredFile&) = delete;
    RestoredFile& operator=(const RestoredFile&) = delete;
    ~RestoredFile() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
        if (saved) {
            WriteFile(path, *saved);
        }
    }
};

// Runs fn in a child process, where every in-memory cache starts empty, and
// returns its result (0..255), or -1 when the child did not exit normally.
inline int InChild(const std::function<int()>& fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The log lines written since construction, as "<source>:<line> <text>".
struct LogWatch {
    size_t mark = orxsim::SimInsideSyslogMark();
    std::vector<std::string> Lines() const { return orxsim::SimInsideSyslogSince(mark); }
    // True when source logged exactly text (at any line of it).
    bool Has(const std::string& source, const std::string& text) const {
        for (const std::string& line : Lines()) {
            const std::string head = source + ":";
            if (line.rfind(head, 0) != 0) {
                continue;
            }
            const size_t space = line.find(' ');
            if (space == std::string::npos) {
                continue;
            }
            const std::string number = line.substr(head.size(), space - head.size());
            if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
                line.substr(space + 1) == text) {
                return true;
            }
        }
        return false;
    }
    std::string Dump() const {
        std::string all;
        for (const std::string& line : Lines()) {
            all += line + "\n";
        }
        return all;
    }
};

}  // namespace storage_test
