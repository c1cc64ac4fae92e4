// Flashing the BIOS with the tool an update carries.
#pragma once

// 0 flashed or nothing to flash, -1 failure. Runs in the current directory.
int QUILBiosUpdate();
