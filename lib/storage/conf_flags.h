// Yes/no facts of the platform, from the system configuration files.
#pragma once

inline constexpr const char* kConfDefaultsFile = "/etc.defaults/quilinfo.conf";
inline constexpr const char* kConfCurrentFile = "/etc/quilinfo.conf";

int QUILConfYesFlag(const char* key);
int QUILConfIsUsbStation();
int QUILConfSupportRaid();
int QUILConfSupportDualHead();
int QUILConfSystemDRRunning();
