// Run modes whose modules are not in the program yet. Each one refuses to run.
// Delete an entry here as soon as its real definition lands.
#include "boot/factory.h"
#include "firmware/bios.h"
#include "lib/core/log.h"

int UPDTCheckRecoverPatch(const char*) {
    ULOG("recover patch check not available");
    return -1;
}

int QUILBiosUpdate() {
    ULOG("BIOS update not available");
    return -1;
}

int QUILFactoryUpdate(int*) {
    ULOG("factory partition update not available");
    return -1;
}
