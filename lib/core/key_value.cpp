#include "lib/core/key_value.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/core/atomic_file.h"
#include "lib/core/lib_error.h"
#include "lib/core/log.h"
#include "lib/core/safe_open.h"
#include "lib/core/scoped.h"

namespace {

constexpr int kCheckValueSize = 512;
// A new file gets every permission the umask leaves, as fopen gives.
constexpr mode_t kCreateMode = 0666;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsCommentLine(const char* line) {
    return line[0] == '#' || line[0] == ';';
}

bool AsciiEqualNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        unsigned char cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z') {
            ca = static_cast<unsigned char>(ca - 'A' + 'a');
        }
        if (cb >= 'A' && cb <= 'Z') {
            cb = static_cast<unsigned char>(cb - 'A' + 'a');
        }
        if (ca != cb) {
            return false;
        }
        if (ca == '\0') {
            return true;
        }
    }
}

// Applies an entry format to (key, value). The format is a parameter, so it is
// interpreted here rather than handed to printf: only literal text, "%%" and
// exactly two "%s" are accepted, which keeps a hostile format from reading
// memory. Returns 0, or -1 for any other format.
int FormatEntry(const char* format, const char* key, const char* value, std::string& out) {
    const char* args[] = {key, value};
    int used = 0;
    out.clear();
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        ++p;
        if (*p == '%') {
            out.push_back('%');
        } else if (*p == 's' && used < 2) {
            out.append(args[used++]);
        } else {
            return -1;
        }
    }
    return used == 2 ? 0 : -1;
}

// Copy of a line for QLIBCFileLineKeyMatch, which writes into its argument.
int LineMatchesKey(const char* line, size_t length, const char* key) {
    ScopedMalloc<char> copy(static_cast<char*>(malloc(length + 1)));
    if (!copy.ptr) {
        return 0;
    }
    memcpy(copy.ptr, line, length + 1);
    return QLIBCFileLineKeyMatch(copy.ptr, key);
}

bool WriteAll(FILE* out, const char* data, size_t length) {
    return fwrite(data, 1, length, out) == length;
}

// The entry that replaces a matching line. Its key is the line's own text
// before the first '=', spacing and quotes kept; a line without '=' or with
// nothing but blanks before it ('k', '=k=v') gets the caller's key, so the
// rewritten line is still read back as the key's new value.
int FormatReplacement(const char* line, size_t length, const char* key, const char* value,
                      const char* format, std::string& out) {
    const char* equals = static_cast<const char*>(memchr(line, '=', length));
    if (equals) {
        std::string ownKey(line, static_cast<size_t>(equals - line));
        for (char c : ownKey) {
            if (!IsBlank(c)) {
                return FormatEntry(format, ownKey.c_str(), value, out);
            }
        }
    }
    return FormatEntry(format, key, value, out);
}

// The set transformation: the first line of key is replaced, later ones are
// dropped, other lines are copied byte for byte; the entry is appended when
// the key is missing.
int RewriteEntry(FILE* in, FILE* out, const char* key, const char* value, const char* format) {
    LineBuffer line;
    std::string entry;
    bool replaced = false;
    char last = '\n';
    ssize_t length;
    while ((length = line.read(in)) > 0) {
        size_t n = static_cast<size_t>(length);
        if (!LineMatchesKey(line.data, n, key)) {
            if (!WriteAll(out, line.data, n)) {
                LIB_ERROR_SET(ERR_WRITE);
                return -1;
            }
            last = line.data[n - 1];
            continue;
        }
        if (replaced) {
            continue;
        }
        replaced = true;
        if (FormatReplacement(line.data, n, key, value, format, entry) != 0) {
            LIB_ERROR_SET(ERR_BAD_PARAMETER);
            return -1;
        }
        if (!WriteAll(out, entry.data(), entry.size())) {
            LIB_ERROR_SET(ERR_WRITE);
            return -1;
        }
        last = entry.empty() ? last : entry.back();
    }
    if (!feof(in)) {
        LIB_ERROR_SET(ERR_WRITE);
        return -1;
    }
    if (!replaced) {
        FormatEntry(format, key, value, entry);
        if ((last != '\n' && fputc('\n', out) == EOF) ||
            !WriteAll(out, entry.data(), entry.size())) {
            LIB_ERROR_SET(ERR_WRITE);
            return -1;
        }
    }
    return 1;
}

// Set on a file that does not exist yet: it is created with the one entry.
int CreateWithEntry(const char* path, const std::string& entry) {
    ScopedFile fp(QLIBCSafeStream(QLIBCSafeCreate(path, O_WRONLY, kCreateMode), "w"));
    if (!fp.fp) {
        LIB_ERROR_SET(ERR_OPEN);
        return -1;
    }
    if (!WriteAll(fp.fp, entry.data(), entry.size()) || fflush(fp.fp) != 0 ||
        fsync(fileno(fp.fp)) != 0) {
        LIB_ERROR_SET(ERR_WRITE);
        return -1;
    }
    if (fclose(fp.release()) != 0) {
        LIB_ERROR_SET(ERR_WRITE);
        return -1;
    }
    return 1;
}

// One pass over a line: every leftmost occurrence of oldText, not rescanning
// what was inserted. Returns the number of replacements, or -1 on a write failure.
long ReplaceInLine(const char* line, size_t length, const char* oldText, const char* newText,
                   FILE* out) {
    size_t oldLength = strlen(oldText);
    size_t newLength = strlen(newText);
    long count = 0;
    const char* rest = line;
    size_t restLength = length;
    const char* hit;
    while ((hit = static_cast<const char*>(memmem(rest, restLength, oldText, oldLength)))) {
        size_t before = static_cast<size_t>(hit - rest);
        if (!WriteAll(out, rest, before) || !WriteAll(out, newText, newLength)) {
            return -1;
        }
        ++count;
        rest = hit + oldLength;
        restLength -= before + oldLength;
    }
    return WriteAll(out, rest, restLength) ? count : -1;
}

}  // namespace

char* StrSepNonEmpty(char** cursor, const char* delimiters) {
    if (!cursor || !*cursor || !delimiters) {
        return nullptr;
    }
    char* token;
    while ((token = strsep(cursor, delimiters))) {
        if (*token) {
            return token;
        }
    }
    return nullptr;
}

int QLIBCStrTrimSpace(char* src, char* dst) {
    if (!src) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    size_t length = strlen(src);
    if (!dst) {
        dst = src;
    }
    if (dst > src && dst <= src + length) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    const char* begin = src;
    while (*begin && IsBlank(*begin)) {
        ++begin;
    }
    if (!*begin) {
        *dst = '\0';
        return 0;
    }
    const char* last = src + length - 1;
    while (last > begin && IsBlank(*last)) {
        --last;
    }
    if (last > begin && *begin == '"' && *last == '"') {
        ++begin;
        --last;
    }
    size_t kept = static_cast<size_t>(last - begin + 1);
    memmove(dst, begin, kept);
    dst[kept] = '\0';
    return static_cast<int>(kept);
}

int QLIBCFileLineKeyMatch(char* line, const char* key) {
    if (!line || !key) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return 0;
    }
    if (IsCommentLine(line)) {
        return 0;
    }
    char* cursor = line;
    char* token = StrSepNonEmpty(&cursor, "=");
    if (!token) {
        return 0;
    }
    ScopedMalloc<char> cleaned(static_cast<char*>(malloc(strlen(token) + 1)));
    if (!cleaned.ptr) {
        return 0;
    }
    if (QLIBCStrTrimSpace(token, cleaned.ptr) < 0) {
        return 0;
    }
    return strcmp(cleaned.ptr, key) == 0 ? 1 : 0;
}

int QLIBCFileGetKeyValue(const char* path, const char* key, char* buffer, int size, int flags) {
    if (flags < 0 || size < 0 || !path || !key || (!buffer && size != 0)) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    ScopedFile fp(fopen(path, "re"));
    if (!fp.fp) {
        LIB_ERROR_SET(ERR_OPEN);
        return -1;
    }
    return QLIBCStreamGetKeyValue(fp.fp, key, buffer, size, flags);
}

int QLIBCStreamGetKeyValue(FILE* stream, const char* key, char* buffer, int size, int flags) {
    if (flags < 0 || size < 0 || !stream || !key || (!buffer && size != 0)) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    LineBuffer line;
    int found = 0;  // length + 1 of the value that decides, 0 while none
    ssize_t length;
    while ((length = line.read(stream)) > 0) {
        if (!LineMatchesKey(line.data, static_cast<size_t>(length), key)) {
            continue;
        }
        char* cursor = line.data;
        (void)StrSepNonEmpty(&cursor, "=");
        char* value = StrSepNonEmpty(&cursor, "\n");
        if (value) {
            int n = QLIBCStrTrimSpace(value, nullptr) + 1;
            if (buffer && n <= size) {
                memcpy(buffer, value, static_cast<size_t>(n));
            }
            found = n;
        }
        if (!(flags & kKeyValueLastMatch)) {
            break;
        }
    }
    if (found > size && buffer) {
        LIB_ERROR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (!found) {
        LIB_ERROR_SET(ERR_NOT_FOUND);
        return 0;
    }
    return found;
}

int QLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format) {
    if (!path || !key || !value) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (!format) {
        format = kKeyValueDefaultFormat;
    }
    std::string entry;
    if (FormatEntry(format, key, value, entry) != 0) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // Only a regular file with one link is rewritten, never what a link or
    // FIFO planted at the path leads to.
    ScopedFile in(QLIBCSafeOpenRead(path));
    if (!in.fp) {
        // Only a missing file is created; any other failure to open must not
        // truncate a file that exists.
        if (errno != ENOENT) {
            LIB_ERROR_SET(ERR_OPEN);
            return -1;
        }
        return CreateWithEntry(path, entry);
    }
    return AtomicRewrite(path, in.fp, [&](FILE* src, FILE* out) {
        return RewriteEntry(src, out, key, value, format);
    });
}

int QLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected,
                           int valueIfAbsent) {
    if (!path || !key || !expected) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return 0;
    }
    char value[kCheckValueSize] = {};
    int result = QLIBCFileGetKeyValue(path, key, value, sizeof(value), 0);
    if (result < 0) {
        ULOG_AT(LOG_DEBUG, "QLIBCFileGetKeyValue(%s) failed " LIBERR_FMT, key, LIBERR_ARGS);
        return 0;
    }
    if (result == 0) {
        return valueIfAbsent;
    }
    return AsciiEqualNoCase(value, expected) ? 1 : 0;
}

int QLIBCFileReplaceSubStr(const char* path, const char* oldText, const char* newText) {
    if (!path || !oldText || !newText || !*oldText) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    ScopedFile in(QLIBCSafeOpenRead(path));
    if (!in.fp) {
        LIB_ERROR_SET(ERR_OPEN);
        return -1;
    }
    long count = 0;
    int result = AtomicRewrite(path, in.fp, [&](FILE* src, FILE* out) {
        LineBuffer line;
        ssize_t length;
        while ((length = line.read(src)) > 0) {
            long n = ReplaceInLine(line.data, static_cast<size_t>(length), oldText, newText, out);
            if (n < 0) {
                LIB_ERROR_SET(ERR_WRITE);
                return -1;
            }
            count += n;
        }
        if (!feof(src)) {
            LIB_ERROR_SET(ERR_READ);
            return -1;
        }
        if (count == 0) {
            LIB_ERROR_SET(ERR_NOT_FOUND);
            return 0;
        }
        return 1;
    });
    return result == 1 ? static_cast<int>(count) : result;
}
