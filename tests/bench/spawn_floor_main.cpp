// orx-spawn-floor N: starts /bin/true N times with posix_spawn, one at a time,
// waiting for each. Run under orx-measure, its CPU time is the floor for a
// program that starts N children.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

int main(int argc, char* argv[]) {
    int count = argc == 2 ? atoi(argv[1]) : -1;
    if (count < 0) {
        fprintf(stderr, "usage: orx-spawn-floor N\n");
        return 2;
    }
    char path[] = "/bin/true";
    char* childArgv[] = {path, nullptr};
    for (int i = 0; i < count; ++i) {
        pid_t pid = -1;
        int status = 0;
        if (posix_spawn(&pid, path, nullptr, nullptr, childArgv, environ) != 0 ||
            waitpid(pid, &status, 0) != pid) {
            perror("orx-spawn-floor");
            return 1;
        }
    }
    return 0;
}
