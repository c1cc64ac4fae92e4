// Run modes whose modules are not in the program yet. Each one refuses to run.
// Delete an entry here as soon as its real definition lands.
#include "firmware/bios.h"
#include "lib/core/log.h"

int QUILBiosUpdate() {
    ULOG("BIOS update not available");
    return -1;
}
