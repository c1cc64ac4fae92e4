// Replacing an existing file by a complete new copy: the copy is written to a
// temporary file beside the target, given the target's owner, group and mode,
// synced, renamed over it, and the directory synced (lib/core/durable_file.h).
// Readers see either the whole old or the whole new file, also after a power
// cut; a failure leaves the target untouched and removes the temporary file.
#pragma once

#include <cstdio>
#include <functional>

// Produces the new content: reads the target from in, writes the copy to out.
// Returns 1 to install the copy, 0 to keep the target as it is (the copy is
// discarded), -1 on failure with LibError recorded.
using RewriteFn = std::function<int(FILE* in, FILE* out)>;

// The target is already open for reading as in (the caller owns it). Returns
// the result of produce (1 or 0), or -1 with LibError recorded.
int AtomicRewrite(const char* path, FILE* in, const RewriteFn& produce);
