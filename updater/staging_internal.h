// Pieces of the staging exposed for tests and the benchmark.
#pragma once

#include <sys/types.h>

#include <cstdint>

// The decompression writes one progress record per interval.
inline constexpr int kProgressIntervalMs = 1000;

// Progress value C for a target of sizeBytes when expectedKiB are expected:
// (size KiB * 100 / expected) * 0.7, truncated; 0 when nothing is expected.
int UPDTDecompressProgress(int64_t sizeBytes, int64_t expectedKiB);

// Waits for child, writing the progress record C for the growing target once
// per interval. Returns as soon as the child ends (not at the next tick).
// 0 with *status the child's wait status, -1 when waiting failed.
int UPDTWaitWithProgress(pid_t child, const char* target, int64_t expectedKiB, int intervalMs,
                         int* status);
