#include "fuzz/fuzz_util.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

constexpr const char* kDirTemplate = "orx-fuzz.XXXXXX";
constexpr const char* kDirOptions = "size=64m,mode=0700";
constexpr const char* kDeviceDirOptions = "size=64m,mode=0755";

// True once this process has a mount namespace of its own, whose mounts
// vanish with it and are never seen outside.
bool PrivateMountNamespace() {
    static const bool made = unshare(CLONE_NEWNS) == 0 &&
                             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return made;
}

bool MountTmpfs(const std::string& dir, const char* options) {
    return PrivateMountNamespace() && mount("orx-fuzz", dir.c_str(), "tmpfs", 0, options) == 0;
}

std::string MakeDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + kDirTemplate;
    if (!mkdtemp(pattern.data())) {
        perror("mkdtemp");
        abort();
    }
    // Without the right to mount the plain directory serves, only slower.
    (void)MountTmpfs(pattern, kDirOptions);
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

bool FuzzDeviceTmpfs(const std::string& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        return false;
    }
    // Already in memory: a child of a merge run inherits its parent's tmpfs,
    // and must see the files the parent keeps there (/tmp holds libFuzzer's
    // merge control file).
    struct statfs info;
    if (statfs(dir.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC) {
        return true;
    }
    return MountTmpfs(dir, kDeviceDirOptions);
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

// Freed memory waits in a small quarantine: the default one (256 MB) makes
// nearly every allocation touch fresh pages, which costs file-based targets
// far more than their parsers. A use after free within one input still shows.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}
