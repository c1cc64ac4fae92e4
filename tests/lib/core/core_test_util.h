// Private temporary directories and whole-file helpers for the host tests.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/core/lib_error.h"

struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/orx-core-test.XXXXXX";
        const char* made = mkdtemp(pattern);
        path = made ? made : "";
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        if (!path.empty()) {
            (void)nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    static int RemoveOne(const char* entry, const struct stat*, int, struct FTW*) {
        (void)remove(entry);
        return 0;
    }
};

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The file mode creation mask a test needs, whatever the caller's; the
// caller's again at the end of the scope.
struct ScopedUmask {
    mode_t saved;
    explicit ScopedUmask(mode_t mask) : saved(umask(mask)) {}
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { (void)umask(saved); }
};

// Puts a recognisable entry in the calling thread's LibError.
inline void SeedLibError() {
    LibErrorSet(0x7777, "seed", 1);
}
