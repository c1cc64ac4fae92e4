#include <gtest/gtest.h>

#include <cstdint>

#include "updater/staging_internal.h"

namespace {

struct ProgressCase {
    int64_t sizeBytes;
    int64_t expectedKiB;
    int value;
};

TEST(DecompressProgress, FollowsTheStagedSize) {
    const ProgressCase cases[] = {
        {0, 1000, 0},
        {500 * 1024, 1000, 35},
        // 90 x 0.7 lies just below 63 in floating point.
        {900 * 1024, 1000, 62},
        {1000 * 1024, 1000, 70},
        // Bytes below a whole KiB do not count.
        {1023, 1, 0},
        // An archive larger than announced grows past 70; the writer caps at 100.
        {3000 * 1024, 1000, 210},
        // Nothing announced: the value stays 0 instead of dividing by zero.
        {4096, 0, 0},
        {4096, -5, 0},
    };
    for (const ProgressCase& c : cases) {
        EXPECT_EQ(UPDTDecompressProgress(c.sizeBytes, c.expectedKiB), c.value)
            << c.sizeBytes << " of " << c.expectedKiB << " KiB";
    }
}

}  // namespace
