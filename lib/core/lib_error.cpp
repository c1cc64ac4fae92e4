/*
 * Keeps each thread's last library error (code, source file, line), written by LibErrorSet and
 * read back by the getters; a thread never sees another thread's error. Also appends a line of
 * text to a log file.
 */
#include "lib/core/lib_error.h"

#include <unistd.h>

#include <cstdio>

namespace {
thread_local LibError tlsLastError = {0, nullptr, 0};
}  // namespace

void LibErrorSet(uint32_t code, const char* file, int line) {
    tlsLastError.code = code;
    tlsLastError.file = file;
    tlsLastError.line = line;
}

uint32_t LibErrorCode() {
    return tlsLastError.code;
}

const char* LibErrorFile() {
    return tlsLastError.file;
}

int LibErrorLine() {
    return tlsLastError.line;
}

// Gives "(null)" when no file was recorded, so the result can always be printed.
const char* LibErrorFileText() {
    return tlsLastError.file ? tlsLastError.file : "(null)";
}

int QLIBCErrorLogSet(const char* path, const char* text) {
    if (!path || !text) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // "a+" creates a missing file, and every write lands at its end.
    FILE* file = fopen(path, "a+");
    if (!file) {
        LIB_ERROR_SET(ERR_OPEN);
        return -1;
    }
    if (fputs(text, file) == EOF || fputc('\n', file) == EOF) {
        LIB_ERROR_SET(ERR_WRITE);
        fclose(file);
        return -1;
    }
    (void)fflush(file);
    (void)fsync(fileno(file));
    (void)fclose(file);
    return 0;
}
