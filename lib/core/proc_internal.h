// Helpers shared by the forking and the process-open code.
#pragma once

#include <cstdarg>

// path followed by the arguments of args up to their null, and a final null;
// malloc'd (free it), or null when it cannot be allocated.
char** BuildArgv(const char* path, va_list args);

// Puts "/dev/null" on the chosen standard descriptors; if it cannot be opened
// they stay as they are.
void RedirectToNull(bool toStdin, bool toStdout, bool toStderr);
