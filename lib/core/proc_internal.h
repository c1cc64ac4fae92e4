// Helpers shared by the forking and the process-open code.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdarg>
#include <cstddef>

// The first descriptor that FORK_CLOSE_FDS closes.
inline constexpr int kFirstClosedFd = 3;
// Exit status of a started child whose program cannot be executed.
inline constexpr int kExecFailedStatus = 255;

// path followed by the arguments of args up to their null, and a final null;
// malloc'd (free it), or null when it cannot be allocated.
char** BuildArgv(const char* path, va_list args);

// Closes every descriptor from first on.
void CloseDescriptorsFrom(int first);

// Puts "/dev/null" on the chosen standard descriptors; if it cannot be opened
// they stay as they are.
void RedirectToNull(bool toStdin, bool toStdout, bool toStderr);

// Sources of a child's standard descriptor: left as it is, or "/dev/null".
inline constexpr int kChildKeep = -1;
inline constexpr int kChildNull = -2;

// What a child does between its start and its program.
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;  // null: the caller's environment
    // Per standard descriptor: kChildKeep, kChildNull or the descriptor to put there.
    int stdioFrom[3] = {kChildKeep, kChildKeep, kChildKeep};
    // Descriptors the child closes (other streams' ends).
    const int* closeFds = nullptr;
    size_t closeCount = 0;
    // The child's signal mask (null: the caller's when the child starts), and
    // signals it sets back to their defaults besides the caught ones.
    const sigset_t* mask = nullptr;
    const sigset_t* defaultSignals = nullptr;
    // FORK_RESET_PRIORITY, FORK_CLOSE_FDS, FORK_SETSID and FORK_CHDIR_ROOT.
    int flags = 0;
    // The directory the program starts in; null: the caller's. A child that
    // cannot enter it ends with execFailedStatus.
    const char* workDir = nullptr;
    // The child's exit status when the program cannot be executed.
    int execFailedStatus = 0;
};

// Starts plan.path in a child prepared as the plan asks, through posix_spawn
// where its attributes cover the plan, else through fork. The program is
// executed at most once: a start whose program could not be executed gives a
// child that ends with plan.execFailedStatus. The caller's errno is kept. The
// pid, or -1 with errno when no child could be made.
pid_t StartChild(const ChildPlan& plan);

// Starts path with argv in a child prepared as the fork flags ask, in workDir
// (null: the caller's directory). The child's pid, or -1 when the flags need
// the caller's own fork (FORK_DETACH) or no child could be made.
pid_t SpawnPrepared(const char* path, char* const argv[], int flags, const char* workDir);
