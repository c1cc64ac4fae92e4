#include "lib/storage/mount_list.h"

#include <cstring>

namespace {

constexpr const char* kFieldSeparators = " \t\n";

// Decodes the kernel's \ooo escapes in place.
void DecodeOctalEscapes(char* text) {
    char* out = text;
    for (const char* in = text; *in;) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' &&
            in[3] >= '0' && in[3] <= '7') {
            *out++ = static_cast<char>(((in[1] - '0') << 6) | ((in[2] - '0') << 3) | (in[3] - '0'));
            in += 4;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

// Reads the rest of an over-long line and throws it away.
void SkipRestOfLine(FILE* file) {
    int c;
    while ((c = fgetc(file)) != EOF && c != '\n') {
    }
}

}  // namespace

int MountListNext(FILE* file, char* line, int size, MountEntry* entry) {
    // A buffer without room for one character reads nothing, so it could
    // never reach the end of the list.
    if (!file || !line || !entry || size < 2) {
        return 0;
    }
    while (fgets(line, size, file)) {
        if (!strchr(line, '\n') && !feof(file)) {
            SkipRestOfLine(file);
            continue;
        }
        char* cursor = line;
        char* fields[4] = {};
        int found = 0;
        for (; found < 4; ++found) {
            cursor += strspn(cursor, kFieldSeparators);
            if (!*cursor) {
                break;
            }
            fields[found] = cursor;
            cursor += strcspn(cursor, kFieldSeparators);
            if (*cursor) {
                *cursor++ = '\0';
            }
        }
        if (found < 4) {
            continue;
        }
        DecodeOctalEscapes(fields[0]);
        DecodeOctalEscapes(fields[1]);
        entry->device = fields[0];
        entry->mountPoint = fields[1];
        entry->type = fields[2];
        entry->options = fields[3];
        return 1;
    }
    return 0;
}

int MountOptionsReadOnly(const char* options) {
    return strncmp(options, "ro", 2) == 0 || strstr(options, "corrupt") ? 1 : 0;
}
