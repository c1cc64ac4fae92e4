// Per-thread last error of the support libraries, and the durable log-line append.
#pragma once

#include <cstdint>

// What went wrong; recorded only on failure, read by the caller for its log line.
struct LibError {
    uint32_t code;
    const char* file;
    int line;
};

enum LibErrorCodes : uint32_t {
    ERR_BUFFER_TOO_SMALL = 0x0100,
    ERR_NO_MEMORY = 0x0200,
    ERR_OPEN = 0x0900,
    ERR_READ = 0x0A00,
    ERR_WRITE = 0x0B00,
    ERR_BAD_PARAMETER = 0x0D00,
    ERR_NOT_FOUND = 0x2000,
    ERR_STAT = 0x2700,
    ERR_RENAME = 0x2800,
    ERR_EXEC = 0x2A00,
    ERR_UNICODE = 0x8000,
    ERR_PIPE = 0x8100,
    ERR_FORK = 0x9700,
    ERR_JOIN_TOO_LONG = 0xBF00,
    ERR_NOT_OUR_STREAM = 0xE300,
};

void LibErrorSet(uint32_t code, const char* file, int line);
uint32_t LibErrorCode();
const char* LibErrorFile();
int LibErrorLine();

// The file field for a log line: never null, so it can go straight into "%s".
const char* LibErrorFileText();

// Records a failure at the calling statement.
#define LIB_ERROR_SET(code) LibErrorSet((code), __FILE_NAME__, __LINE__)

// Appends text and one LF to the file at path and forces it to disk. 0 or -1.
int QLIBCErrorLogSet(const char* path, const char* text);
