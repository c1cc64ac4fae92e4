// Collecting the lines of a manifest that name a file, as "grep -i -F" does.
#include "boot/manifest_collect.h"

#include <fcntl.h>
#include <sys/types.h>

#include <cstdio>
#include <string_view>

#include "lib/core/safe_open.h"
#include "lib/core/scoped.h"

namespace {

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ContainsNoCase(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) {
        return false;
    }
    for (size_t start = 0; start + needle.size() <= text.size(); ++start) {
        size_t i = 0;
        while (i < needle.size() && AsciiLower(text[start + i]) == AsciiLower(needle[i])) {
            ++i;
        }
        if (i == needle.size()) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Lines are compared without their line feed, and each written line gets exactly one back, so a
// last line "zImage" with no line feed is appended as "zImage\n".
int QUILManifestCollectLines(const char* manifestPath, const char* name, const char* collectPath) {
    ScopedFile manifest(fopen(manifestPath, "r"));
    if (manifest.fp == nullptr) {
        return MANIFEST_COLLECT_IO_ERROR;
    }
    ScopedFile collect(QLIBCSafeStream(
        QLIBCSafeOpenOrCreate(collectPath, O_WRONLY | O_APPEND, kManifestCollectMode), "a"));
    if (collect.fp == nullptr) {
        return MANIFEST_COLLECT_IO_ERROR;
    }
    std::string_view needle(name);
    LineBuffer line;
    ssize_t length;
    int matched = 0;
    bool writeFailed = false;
    // The loop ends at the first read returning zero or less; a read error is not told apart here
    // but caught by ferror below.
    while ((length = line.read(manifest.fp)) > 0) {
        std::string_view text(line.data, static_cast<size_t>(length));
        if (text.back() == '\n') {
            text.remove_suffix(1);
        }
        // An empty name matches at offset zero, so every line, even a blank one, is appended.
        if (!ContainsNoCase(text, needle)) {
            continue;
        }
        ++matched;
        if (fwrite(text.data(), 1, text.size(), collect.fp) != text.size() ||
            fputc('\n', collect.fp) == EOF) {
            writeFailed = true;
            break;
        }
    }
    bool readFailed = ferror(manifest.fp) != 0;
    // Everything written must have reached the file.
    bool closeFailed = fclose(collect.release()) != 0;
    if (closeFailed || writeFailed || readFailed) {
        return MANIFEST_COLLECT_IO_ERROR;
    }
    // Any error wins over the count.
    return matched > 0 ? MANIFEST_COLLECT_OK : MANIFEST_COLLECT_NO_LINE;
}
