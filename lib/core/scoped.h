// Move-only scope guards for the resources the libraries open: a descriptor,
// a stdio stream, a child's process stream, a directory stream, a malloc'd
// buffer and a getline buffer.
// Each destructor copes with the empty state and keeps errno, so a failure
// path can release everything and still report why it failed.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "lib/core/proc.h"

struct ScopedFd {
    int fd = -1;
    ScopedFd() = default;
    explicit ScopedFd(int f) : fd(f) {}
    ScopedFd(ScopedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ~ScopedFd() { reset(); }
    int release() { return std::exchange(fd, -1); }
    void reset() {
        if (fd >= 0) {
            int saved = errno;
            (void)close(fd);
            errno = saved;
        }
        fd = -1;
    }
};

struct ScopedFile {
    FILE* fp = nullptr;
    ScopedFile() = default;
    explicit ScopedFile(FILE* f) : fp(f) {}
    ScopedFile(ScopedFile&& other) noexcept : fp(std::exchange(other.fp, nullptr)) {}
    ScopedFile& operator=(ScopedFile&& other) noexcept {
        if (this != &other) {
            reset();
            fp = std::exchange(other.fp, nullptr);
        }
        return *this;
    }
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;
    ~ScopedFile() { reset(); }
    FILE* release() { return std::exchange(fp, nullptr); }
    void reset() {
        if (fp) {
            int saved = errno;
            (void)fclose(fp);
            errno = saved;
        }
        fp = nullptr;
    }
};

// A stream of QLIBCProcPopen: closing it reaps the child.
struct ScopedProcStream {
    FILE* fp = nullptr;
    explicit ScopedProcStream(FILE* f) : fp(f) {}
    ScopedProcStream(const ScopedProcStream&) = delete;
    ScopedProcStream& operator=(const ScopedProcStream&) = delete;
    ~ScopedProcStream() {
        if (fp) {
            int saved = errno;
            (void)QLIBCProcPclose(fp);
            errno = saved;
        }
    }
    // The child's raw wait status, or -1.
    int close() { return QLIBCProcPclose(std::exchange(fp, nullptr)); }
};

struct ScopedDir {
    DIR* dir = nullptr;
    explicit ScopedDir(DIR* d) : dir(d) {}
    ScopedDir(const ScopedDir&) = delete;
    ScopedDir& operator=(const ScopedDir&) = delete;
    ~ScopedDir() {
        if (dir) {
            int saved = errno;
            (void)closedir(dir);
            errno = saved;
        }
    }
};

// A malloc'd block owned for a scope.
template <typename T>
struct ScopedMalloc {
    T* ptr = nullptr;
    ScopedMalloc() = default;
    explicit ScopedMalloc(T* p) : ptr(p) {}
    ScopedMalloc(const ScopedMalloc&) = delete;
    ScopedMalloc& operator=(const ScopedMalloc&) = delete;
    ~ScopedMalloc() { free(ptr); }
    T* release() { return std::exchange(ptr, nullptr); }
};

// A growing line buffer for getline: lines have no length limit.
struct LineBuffer {
    char* data = nullptr;
    size_t capacity = 0;
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { free(data); }
    // Length of the next line (LF included), or -1 at end of file or on a read error.
    ssize_t read(FILE* fp) { return getline(&data, &capacity, fp); }
};
