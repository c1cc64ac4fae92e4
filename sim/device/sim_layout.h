// Where a path of the device lives in the device directory on the host, and
// installing or removing stand-in tools in the device's upper layer.
#pragma once

#include <string>

namespace orxsim {

// The file in the overlay's upper layer that backs `devicePath`. Symbolic
// links of the host root (such as /bin -> usr/bin) are resolved in the parent
// directories, so that the upper layer never shadows them with a directory.
std::string UpperPathFor(const std::string& dir, const std::string& devicePath);

// Writes a file into the upper layer, creating parent directories.
bool WriteUpperFile(const std::string& dir, const std::string& devicePath,
                    const std::string& content, mode_t mode = 0644);

// The stand-in tool program next to the running program ("<dir of exe>/sim-tool").
std::string SimToolBinary();

// Copies the stand-in tool to `devicePath` in the upper layer.
bool InstallTool(const std::string& dir, const std::string& devicePath, std::string* err);
// Removes a tool again (and hides a host program of that name, if any).
bool RemoveTool(const std::string& dir, const std::string& devicePath, std::string* err);

}  // namespace orxsim
