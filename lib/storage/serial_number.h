// The device's serial numbers, from the kernel.
#pragma once

inline constexpr int kSerialKindDevice = 0;
inline constexpr int kSerialKindCustom = 1;

// Copies the serial of kind into buffer (size bytes) without its trailing LF.
// A serial that does not fit leaves the buffer cleared (LibError bad
// parameter, result still 0). 0, or -1.
int QUILSerialNumberGet(char* buffer, int size, int kind);
