// Reading the kernel mount list one entry at a time.
#pragma once

#include <cstdio>

// Fields of one mount line; they point into the caller's line buffer.
struct MountEntry {
    const char* device;
    const char* mountPoint;
    const char* type;
    const char* options;
};

// Reads the next well-formed entry of an open mount list into line (size
// bytes) and fills entry. Lines longer than the buffer and lines of fewer than
// four fields are skipped whole. Octal escapes of the kernel (\040 for a blank)
// in device and mount point are decoded. 1 entry read, 0 end of list.
int MountListNext(FILE* file, char* line, int size, MountEntry* entry);

// 1 when the options mark the mount read-only ("ro..." or a corrupt filesystem).
int MountOptionsReadOnly(const char* options);
