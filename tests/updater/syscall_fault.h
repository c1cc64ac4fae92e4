// Faults a device test puts under the code it runs: from the call on, the
// named system calls of this process and of every child it starts fail with
// one error number, as a full process table (EAGAIN) or a failing disk (EIO)
// makes them fail. A test calls it in a child it forked for the purpose.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <vector>

namespace orxtest {

// 0 once installed, -1 when the kernel refused the filter.
inline int FailSyscalls(std::initializer_list<long> numbers, int error) {
    std::vector<sock_filter> program;
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    const auto count = static_cast<unsigned char>(numbers.size());
    unsigned char left = count;
    for (long number : numbers) {
        // Jump over the remaining comparisons and the allow to the error.
        program.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), left, 0));
        --left;
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)));
    struct sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        return -1;
    }
    return 0;
}

// Runs body in a child: its exit status is what body returns (0..255), -1
// when the child could not be made or waited for, or did not exit.
inline int RunInChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// RunInChild with the listed system calls failing with error there; 99 when
// the filter could not be installed.
inline int RunWithFailingSyscalls(std::initializer_list<long> numbers, int error,
                                  const std::function<int()>& body) {
    return RunInChild([&] { return FailSyscalls(numbers, error) == 0 ? body() : 99; });
}

}  // namespace orxtest
