// Starting programs: by path, with an argument vector, never through a shell.
#pragma once

#include <sys/types.h>

#include <cstdio>

enum ForkFlags : int {
    FORK_STDIO_NULL = 0x01,
    FORK_RELEASE_LOCKS = 0x02,
    FORK_CLOSE_FDS = 0x04,
    FORK_CLEAN_ENV = 0x08,
    FORK_CHDIR_ROOT = 0x10,
    FORK_SETSID = 0x20,
    FORK_DETACH = 0x40,
    FORK_RESET_PRIORITY = 0x80,
};

// The driver's copies: keep the working directory.
inline constexpr int kForkFlagsKeepCwd = 0xAB;
// QLIBCExec: the same plus the working directory "/".
inline constexpr int kForkFlagsExec = 0xBB;

int QLIBCProcFork(int flags);
// Exit code 0..255, or -1. The argument list ends with nullptr.
int QLIBCProcExecl(const char* path, int flags, ...) __attribute__((sentinel));
// The same with the program started in workDir (null: the caller's directory);
// a child that cannot enter it ends as one whose program cannot be executed.
int QLIBCProcExeclIn(const char* workDir, const char* path, int flags, ...)
    __attribute__((sentinel));
int QLIBCExec(const char* path, const char* arg1 = nullptr, const char* arg2 = nullptr,
              const char* arg3 = nullptr, const char* arg4 = nullptr);
pid_t QLIBCProcForkCloseIO();
// command run by "/bin/sh -c" with the semantics of system(3): the raw wait
// status (exit status 127 when the interpreter cannot run), -1 when no child
// could be started; a null command asks whether the interpreter exists.
int QLIBCProcSystem(const char* command);
// The same with the command started in workDir (null: the caller's directory);
// a command that cannot enter it ends with exit status 127.
int QLIBCProcSystemIn(const char* workDir, const char* command);
// Starts "/bin/sh -c command" the same way, with its standard streams on
// /dev/null and no other descriptor of the caller, and returns at once: the
// shell's pid for the caller to wait for, or -1 when it could not be started.
pid_t QLIBCProcSystemStart(const char* command);
FILE* QLIBCProcPopenV(const char* path, const char* mode, char* const argv[]);
// The same with the program started in workDir (null: the caller's directory);
// a child that cannot enter it ends as one whose program cannot be executed.
FILE* QLIBCProcPopenVIn(const char* workDir, const char* path, const char* mode,
                        char* const argv[]);
FILE* QLIBCProcPopen(const char* path, const char* mode, ...) __attribute__((sentinel));
// Raw wait status, 0 when already reaped, -1 on failure.
int QLIBCProcPclose(FILE* stream);
char* QLIBCProcFgets(char* buffer, int size, FILE* stream);
ssize_t QLIBCProcWrite(int fd, const void* buffer, size_t length);
