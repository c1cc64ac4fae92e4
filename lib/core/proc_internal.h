// Helpers shared by the forking and the process-open code.
#pragma once

#include <cstdarg>

// path followed by the arguments of args up to their null, and a final null;
// malloc'd (free it), or null when it cannot be allocated.
char** BuildArgv(const char* path, va_list args);

// Puts "/dev/null" on the chosen standard descriptors; if it cannot be opened
// they stay as they are.
void RedirectToNull(bool toStdin, bool toStdout, bool toStderr);

#include <spawn.h>
#include <sys/types.h>

// A posix_spawn file action list, destroyed with the guard.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    bool ok;
    SpawnActions();
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions();
};

// "/dev/null" opened read-write and close-on-exec on a descriptor above the
// standard ones, or -1.
int OpenNullAboveStdio();

// Adds the file actions that put nullFd on the chosen standard descriptors;
// nothing when nullFd is negative (the streams stay as they are). 0 or -1.
int AddNullRedirect(SpawnActions* actions, int nullFd, bool toStdin, bool toStdout, bool toStderr);

// Starts path with argv in a child prepared as the fork flags ask, without
// copying the process. The child's pid, or -1 when the flags have no spawn
// form (FORK_DETACH, a priority reset away from the caller's) or the start
// failed, in which case the caller forks and gets the classic failure
// results (exit status 255 for a program that cannot be executed).
pid_t SpawnPrepared(const char* path, char* const argv[], int flags);
