// Small helpers shared by the simulator programs and its test fixture: whole-file
// I/O, directory creation and removal, and starting host programs by argument vector.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace orxsim {

// Owns one file descriptor; closing keeps errno.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Writes all of `content` to a descriptor, retrying short writes.
bool WriteAllToFd(int fd, const std::string& content);
// Reads a whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string* content);
// Writes a whole file (truncating) with the given mode; false on any failure.
bool WriteWholeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// Appends with one write() so that concurrent appenders never interleave a line.
bool AppendToFile(const std::string& path, const std::string& content);
// mkdir -p; true when the directory exists afterwards.
bool MakeDirs(const std::string& path, mode_t mode = 0755);
// rm -rf that never crosses into another mounted filesystem.
bool RemoveTree(const std::string& path);
// Directory part and last component of a path.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

// Runs a host program by absolute path and waits; returns its exit code,
// 128+signal when killed, -1 when it could not be started. Output is
// discarded unless `quiet` is false.
int RunProgram(const std::vector<std::string>& argv, bool quiet = true);

// Splits "a\nb\n" into lines without their line feeds.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace orxsim
