// Collecting the lines of a manifest that name a file into the manifest
// being built.
#pragma once

#include <sys/types.h>

// A collect file is created fresh for each run with this mode (before the umask).
inline constexpr mode_t kManifestCollectMode = 0666;

// Result of collecting a file's manifest lines, with the exit statuses of a
// grep that would do the same.
enum ManifestCollectResult : int {
    MANIFEST_COLLECT_OK = 0,        // at least one line appended
    MANIFEST_COLLECT_NO_LINE = 1,   // the manifest has no line for the name
    MANIFEST_COLLECT_IO_ERROR = 2,  // manifest unreadable or collection not written
};

// Appends to collectPath every line of manifestPath that contains name,
// ignoring ASCII case. The name is matched as plain text, never as a pattern.
// A last line without a line feed is appended with one.
int QUILManifestCollectLines(const char* manifestPath, const char* name, const char* collectPath);
