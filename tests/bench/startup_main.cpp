// orx-startup N CMD [ARGS...]: starts CMD and /bin/true alternately N times
// each (output to /dev/null) and prints the mean CPU time of one start of
// each, user and system together, from the kernel's accounting of the reaped
// child: "startup_us=<n> floor_us=<n>". Alternating keeps a busy machine's
// noise the same for both.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace {

// CPU time of one run of argv in microseconds, -1 when it did not exit with 0.
long long RunOnce(char* const argv[], const posix_spawn_file_actions_t* actions) {
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], actions, nullptr, argv, environ) != 0) {
        return -1;
    }
    int status = 0;
    struct rusage usage = {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

}  // namespace

int main(int argc, char* argv[]) {
    int runs = argc > 2 ? atoi(argv[1]) : 0;
    if (runs <= 0) {
        fprintf(stderr, "usage: orx-startup N CMD [ARGS...]\n");
        return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char floorPath[] = "/bin/true";
    char* floorArgv[] = {floorPath, nullptr};
    long long programUs = 0, floorUs = 0;
    for (int i = 0; i < runs; ++i) {
        long long program = RunOnce(argv + 2, &actions);
        long long floor = RunOnce(floorArgv, &actions);
        if (program < 0 || floor < 0) {
            fprintf(stderr, "orx-startup: a run failed\n");
            return 1;
        }
        programUs += program;
        floorUs += floor;
    }
    printf("startup_us=%lld floor_us=%lld\n", programUs / runs, floorUs / runs);
    return 0;
}
