// Linked into every *_devtest binary: such a test writes the device's fixed
// paths (/tmp/update.progress, /etc.defaults, /bin/umount, ...), which on a
// development machine are the host's own. Started anywhere but inside a
// simulated device, the binary stops before any test runs and changes nothing.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/device/sim_paths.h"

namespace {

constexpr int kNotInDeviceStatus = 2;

bool InsideDevice() {
    const char* device = getenv(orxsim::kDeviceEnv);
    struct stat st;
    return device != nullptr && strcmp(device, "1") == 0 && stat(orxsim::kSimStateDir, &st) == 0 &&
           S_ISDIR(st.st_mode);
}

// Runs before main, so not even a test's static set-up reaches the host.
[[maybe_unused]] const bool kGuarded = [] {
    if (!InsideDevice()) {
        fprintf(stderr,
                "this test binary changes the device's fixed paths and runs only inside a "
                "simulated device: ctest runs it there, or by hand\n"
                "  sim/orx-sim run -- %s [--gtest_filter=SUITE.CASE]\n"
                "(with an absolute path)\n",
                program_invocation_name);
        exit(kNotInDeviceStatus);
    }
    return true;
}();

}  // namespace
