/*
 * Recognises --version as the first argument and prints one line with the build's release and
 * commit, flushed at once.
 */
#include "updater/program_version.h"

#include <cstring>

#include "updater/build_version.h"

bool UPDTIsVersionRequest(int argc, char* argv[]) {
    return argc >= 2 && argv && argv[1] && strcmp(argv[1], kUpdtVersionOption) == 0;
}

void UPDTPrintVersion(FILE* out) {
    fprintf(out, "updater %s (commit %s)\n", kUpdtBuildVersion, kUpdtBuildCommit);
    fflush(out);
}
