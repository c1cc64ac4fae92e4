// Targets that read or write the device's fixed paths run only inside a
// simulated device (orx-sim run -- fuzz_NAME ...), never on a host.
#pragma once

#include <cstdio>
#include <cstdlib>

inline int FuzzRequireDevice() {
    const char* device = getenv("ORX_SIM_DEVICE");
    if (!device || device[0] != '1') {
        fprintf(stderr, "this fuzz target uses the device's fixed paths: run it in orx-sim\n");
        exit(2);
    }
    return 0;
}
