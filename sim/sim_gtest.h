// GoogleTest glue for end-to-end tests: skip loudly where no device can be built.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sim/sim_device.h"

// Skips the current test, with the reason, when simulated devices are unavailable.
#define ORX_REQUIRE_SIM()                                            \
    do {                                                             \
        std::string orx_sim_why_;                                    \
        if (!::orxsim::SimAvailable(&orx_sim_why_)) {                \
            GTEST_SKIP() << "no simulated device: " << orx_sim_why_; \
        }                                                            \
    } while (0)
