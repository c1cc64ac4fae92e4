// The patch directory of a run as the steps below the driver receive it.
#pragma once

#include <string>

struct PatchDir {
    int fd;            // open on the directory: its files are opened relative to it
    const char* path;  // the directory's absolute path, for children and messages that name it
};

// Whether the directory holds name (a link is followed).
bool PatchDirHas(const PatchDir& dir, const char* name);
// The path of name in the directory, for calls that take a path.
std::string PatchDirFile(const PatchDir& dir, const char* name);
