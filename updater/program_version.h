// The program's own version, asked for with --version: the release and the
// commit it was built from. It is answered before anything else runs, so a
// version probe during an update leaves every status file alone.
#pragma once

#include <cstdio>

inline constexpr const char* kUpdtVersionOption = "--version";

// True when the command line is exactly a version request (its first word).
bool UPDTIsVersionRequest(int argc, char* argv[]);
// One line: "updater VERSION (commit COMMIT)".
void UPDTPrintVersion(FILE* out);
