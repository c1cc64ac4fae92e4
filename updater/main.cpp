// updater: applies a system update from the patch directory it lives in, or
// answers one of the questions asked before an update (see the run modes).
#include "updater/cmdline.h"

int main(int argc, char* argv[]) {
    return UPDTMain(argc, argv);
}
