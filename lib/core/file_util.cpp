#include "lib/core/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/core/key_value.h"
#include "lib/core/lib_error.h"
#include "lib/core/log.h"
#include "lib/core/safe_open.h"
#include "lib/core/scoped.h"
#include "lib/core/unicode.h"

namespace {

constexpr int kReadLinesChunk = 1024;
constexpr size_t kEnumPathSize = 4096;
constexpr size_t kSectionLineSize = 1024;
constexpr mode_t kTouchMode = 0666;

bool IsSectionSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A copy of text for matching, upper-cased when asked. A result that does not
// fit the buffer of the text's own length becomes the empty string. 0 or -1.
int MatchCopy(const char* text, bool upper, ScopedMalloc<char>& out) {
    size_t size = strlen(text) + 1;
    out.ptr = static_cast<char*>(malloc(size));
    if (!out.ptr) {
        LIB_ERROR_SET(ERR_NO_MEMORY);
        return -1;
    }
    if (!upper) {
        memcpy(out.ptr, text, size);
        return 0;
    }
    return QLIBCUnicodeUtf8StrUpper(text, out.ptr, static_cast<int>(size)) < 0 ? -1 : 0;
}

bool MatchesAtEnd(const char* text, const char* pattern) {
    const char* end = strrchr(text, '\n');
    if (!end) {
        end = text + strlen(text);
    }
    size_t patternLength = strlen(pattern);
    size_t available = static_cast<size_t>(end - text);
    return available >= patternLength && memcmp(end - patternLength, pattern, patternLength) == 0;
}

// A section line: '[' first and ']' as the last byte that is not white space.
bool IsSectionLine(const char* line, size_t length) {
    if (length == 0 || line[0] != '[') {
        return false;
    }
    while (length > 0 && IsSectionSpace(line[length - 1])) {
        --length;
    }
    return length > 0 && line[length - 1] == ']';
}

// Empties the directory open at fd (which this takes over), depth first.
// Returns 0, or the errno of the first failure.
int EmptyDirectory(int fd) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int saved = errno;
        close(fd);
        return saved;
    }
    // The names are taken first: removing while reading may skip entries.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    int first = 0;
    int at = dirfd(dir);
    for (const std::string& name : names) {
        if (unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) {
            continue;
        }
        int failure = errno;
        if (failure == EISDIR) {
            int below = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            failure = below < 0 ? errno : EmptyDirectory(below);
            if (unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
                continue;
            }
            failure = failure != 0 ? failure : errno;
        }
        first = first != 0 ? first : failure;
    }
    closedir(dir);
    return first;
}

}  // namespace

int QLIBCFileIsRegular(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int QLIBCPathExists(const char* path) {
    struct stat st;
    return path && lstat(path, &st) == 0 ? 1 : 0;
}

int QLIBCRemoveTree(const char* path) {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    if (unlink(path) == 0 || errno == ENOENT) {
        return 0;
    }
    if (errno != EISDIR) {
        return -1;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int failure = fd < 0 ? errno : EmptyDirectory(fd);
    if (rmdir(path) == 0 || errno == ENOENT) {
        return 0;
    }
    errno = failure != 0 ? failure : errno;
    return -1;
}

namespace {

// Makes one directory of a mkdir -p walk: 0 when it was made or a directory
// (also one reached through a link) already stands there, else -1 with
// errno (ENOTDIR for anything else in the way); parentMissing tells that
// mkdir itself found no parent.
int MakeDirectory(const char* directory, mode_t mode, bool exactMode, bool* parentMissing) {
    if (mkdir(directory, mode) == 0) {
        if (!exactMode) {
            return 0;
        }
        // The mode goes to the directory just made, never through a link put
        // in its place meanwhile.
        ScopedFd made(open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return made.fd >= 0 && fchmod(made.fd, mode) == 0 ? 0 : -1;
    }
    struct stat st;
    int saved = errno;
    *parentMissing = saved == ENOENT;
    if (saved != EEXIST || stat(directory, &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = saved == EEXIST ? ENOTDIR : saved;
        return -1;
    }
    return 0;
}

}  // namespace

int QLIBCMakeDirectories(const char* path, mode_t mode, bool exactMode) {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    // Parents are walked only when one is missing: mostly they all exist.
    bool parentMissing = false;
    int made = MakeDirectory(path, mode, exactMode, &parentMissing);
    if (made == 0 || !parentMissing) {
        return made;
    }
    std::string prefix(path);
    // Each slash after a name ends a parent; the whole path is the last one.
    for (size_t end = prefix.find('/', 1);; end = prefix.find('/', end + 1)) {
        bool last = end == std::string::npos;
        std::string directory = last ? prefix : prefix.substr(0, end);
        if (!last && (directory.back() == '/' || end + 1 == prefix.size())) {
            continue;  // a repeated or trailing slash names no new directory
        }
        if (MakeDirectory(directory.c_str(), mode, last && exactMode, &parentMissing) != 0) {
            return -1;
        }
        if (last) {
            return 0;
        }
    }
}

int QLIBCFileTouch(const char* path) {
    if (!path) {
        ULOG("Bad parameters");
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (QLIBCFileIsRegular(path)) {
        return 0;
    }
    // Only a new file is created: a link, FIFO or other object planted at the
    // path is neither followed nor opened, so the touch fails.
    int fd = QLIBCSafeCreate(path, O_WRONLY, kTouchMode);
    if (fd < 0) {
        ULOG("file exist: %s, errno=%m", path);
        return -1;
    }
    (void)close(fd);
    return 0;
}

int QLIBCFileReadLines(const char* path, SzList** ref) {
    if (!path || !ref || !*ref) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    ScopedFile fp(fopen(path, "re"));
    if (!fp.fp) {
        LIB_ERROR_SET(ERR_OPEN);
        return -1;
    }
    char chunk[kReadLinesChunk];
    while (fgets(chunk, sizeof(chunk), fp.fp)) {
        if (QLIBCSzListPush(ref, chunk) < 0) {
            return -1;
        }
    }
    return feof(fp.fp) ? 0 : -1;
}

int QLIBCFileEnumDir(const char* dir, const char* pattern, SzList** ref, int flags) {
    if (!dir || !ref || !*ref || flags < 0) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    ScopedDir handle(opendir(dir));
    if (!handle.dir) {
        LIB_ERROR_SET(ERR_OPEN);
        return -1;
    }
    bool wantDirs = flags & FILE_ENUM_DIRS;
    bool wantFiles = flags & FILE_ENUM_REGULAR;
    if (!wantDirs && !wantFiles) {
        wantDirs = wantFiles = true;
    }
    while (const struct dirent* entry = readdir(handle.dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        char path[kEnumPathSize];
        int n = snprintf(path, sizeof(path), "%s/%s", dir, entry->d_name);
        struct stat st;
        if (n < 0 || static_cast<size_t>(n) >= sizeof(path) || stat(path, &st) != 0) {
            continue;
        }
        bool kept = (S_ISDIR(st.st_mode) && wantDirs) || (S_ISREG(st.st_mode) && wantFiles);
        if (!kept || (pattern && !QLIBCFileLineMatch(entry->d_name, pattern, flags))) {
            continue;
        }
        (void)QLIBCSzListPush(ref, entry->d_name);
    }
    return (*ref)->count;
}

int QLIBCFileLineMatch(const char* text, const char* pattern, int flags) {
    if (!text || !pattern || flags < 0) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return 0;
    }
    if (text[0] == ';' || text[0] == '#') {
        return 0;
    }
    bool upper = flags & FILE_MATCH_NOCASE;
    ScopedMalloc<char> textCopy;
    ScopedMalloc<char> patternCopy;
    if (MatchCopy(text, upper, textCopy) != 0 || MatchCopy(pattern, upper, patternCopy) != 0) {
        return 0;
    }
    if (flags & FILE_MATCH_AT_START) {
        return strstr(textCopy.ptr, patternCopy.ptr) == textCopy.ptr ? 1 : 0;
    }
    if (flags & FILE_MATCH_AT_END) {
        return MatchesAtEnd(textCopy.ptr, patternCopy.ptr) ? 1 : 0;
    }
    return strstr(textCopy.ptr, patternCopy.ptr) ? 1 : 0;
}

int QLIBCFileEnumSection(const char* path, SzList** ref) {
    if (!path || !ref || !*ref) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    ScopedFile fp(fopen(path, "re"));
    if (!fp.fp) {
        LIB_ERROR_SET(ERR_OPEN);
        return -1;
    }
    LineBuffer line;
    ssize_t length;
    while ((length = line.read(fp.fp)) > 0) {
        size_t n = static_cast<size_t>(length);
        if (!IsSectionLine(line.data, n)) {
            continue;
        }
        if (n >= kSectionLineSize) {
            return -1;
        }
        char section[kSectionLineSize] = {};
        memcpy(section, line.data, n);
        (void)QLIBCStrTrimSpace(section, nullptr);
        char* close = strrchr(section, ']');
        if (close) {
            *close = '\0';
        }
        if (QLIBCSzListPush(ref, section + 1) < 0) {
            return -1;
        }
    }
    return (*ref)->count;
}
