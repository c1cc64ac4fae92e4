// The patch directory of a run as the steps below the driver receive it.
#pragma once

struct PatchDir {
    int fd;            // open on the directory: its files are opened relative to it
    const char* path;  // the directory's path, for children and messages that name it
};
