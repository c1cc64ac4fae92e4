// Inside a simulated device: running a program with its output to a log,
// mounts, and saving, restoring and restarting the device's disks and /tmp.
// The walk programs (orx-killwalk, orx-crashreplay) share these.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace orxsim {

inline constexpr const char* kBootMount = "/tmp/bootmnt";
inline constexpr const char* kRootMount = "/tmpRoot";
inline constexpr const char* kWalkVolume = "/volume1";
inline constexpr const char* kLostFound = "lost+found";
inline constexpr int kBootSemKey = 0x09335808;

// Runs argv with its output appended to `log`; returns the status as a shell
// reports it (128+N for signal N).
int RunLogged(const std::vector<std::string>& argv, const std::string& log);

bool IsMountRoot(const char* path);
// Unmounts everything stacked on path.
void UnmountAll(const char* path);

// Names in a directory, lost+found left out.
std::vector<std::string> Entries(const std::string& dir);

// Copies a file's bytes over another (a block device included) and flushes.
bool CopyBytes(const std::string& from, const std::string& to);

// Relative path -> "f" + content, "d" or "l" + link target; lost+found left out.
using Tree = std::map<std::string, std::string>;
bool ReadTree(const std::string& root, Tree* tree);
// Reads a partition's files, mounted read-only on `mnt`.
bool ReadPartition(const std::string& mnt, const char* device, Tree* tree);

// The partitions a walk saves and restores.
const std::vector<std::string>& WalkDevices();
// Saves the volume and the partitions under `work`, and puts them back.
bool SaveDisks(const std::string& work, const std::string& log);
bool RestoreDisks(const std::string& work, const std::string& log);
// The file under `work` that holds a saved partition.
std::string SavedImagePath(const std::string& work, const std::string& device);

// Empties /tmp but for the names listed in `keep`.
void ClearTmp(const std::vector<std::string>& keep);
// A machine restart: mounts and /tmp gone, System V IPC afresh.
void Reboot();

}  // namespace orxsim
