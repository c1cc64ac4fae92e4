// Helpers shared by the fuzz targets: a private scratch directory, input
// splitting and file writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A private directory of this process, created on first use. When the process
// may, the directory is a tmpfs mounted in a mount namespace of its own, so
// that the many small writes and syncs of a run never reach a disk.
const std::string& FuzzDir();

// Puts an empty tmpfs over the directory dir (created when missing), in this
// process's own mount namespace: a device target's fixed directories then
// live in memory and vanish with the process. A directory that is a tmpfs
// already is kept as it is. False when it cannot.
bool FuzzDeviceTmpfs(const std::string& dir);

// The input cut at every byte equal to separator (at most maxParts pieces;
// the last piece holds the rest, separators included).
std::vector<std::string> FuzzSplit(const uint8_t* data, size_t size, char separator,
                                   size_t maxParts);

// Replaces the file at path with bytes; false when it cannot be written.
bool FuzzWriteFile(const std::string& path, const std::string& bytes);
