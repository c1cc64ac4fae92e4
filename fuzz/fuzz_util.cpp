#include "fuzz/fuzz_util.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

constexpr const char* kDirTemplate = "orx-fuzz.XXXXXX";

std::string MakeDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + kDirTemplate;
    if (!mkdtemp(pattern.data())) {
        perror("mkdtemp");
        abort();
    }
    // A tmpfs in a private mount namespace vanishes with the process; without
    // the right to make one the plain directory serves, only slower.
    if (unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        (void)mount("orx-fuzz", pattern.c_str(), "tmpfs", 0, "size=64m,mode=0700");
    }
    return pattern;
}

void RemoveDir() {
    std::error_code ignored;
    const std::string& dir = FuzzDir();
    (void)umount2(dir.c_str(), MNT_DETACH);
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace

const std::string& FuzzDir() {
    // Never destroyed: the removal at exit still needs it.
    static const std::string* dir = [] {
        auto* made = new std::string(MakeDir());
        (void)atexit(RemoveDir);
        return made;
    }();
    return *dir;
}

std::vector<std::string> FuzzSplit(const uint8_t* data, size_t size, char separator,
                                   size_t maxParts) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == separator && parts.size() < maxParts) {
            parts.emplace_back();
        } else {
            parts.back().push_back(c);
        }
    }
    return parts;
}

bool FuzzWriteFile(const std::string& path, const std::string& bytes) {
    FILE* file = fopen(path.c_str(), "we");
    if (!file) {
        return false;
    }
    const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && written;
}

// The system log is not wanted while fuzzing: every line is still formatted in
// full (so that a bad argument shows), then dropped.
extern "C" __attribute__((format(printf, 2, 0))) void vsyslog(int, const char* format,
                                                              va_list args) {
    char line[4096];
    (void)vsnprintf(line, sizeof(line), format, args);
}

extern "C" __attribute__((format(printf, 2, 3))) void syslog(int priority, const char* format,
                                                             ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}
